// Cost of the signaling's cryptography: sealing and opening one 1,200-byte
// datagram body with AES-128-GCM the way the UDP channel does (a fresh
// cipher object per datagram), and one P-256 key agreement; and the latency
// of a room entry on loopback against the local room service (the
// room-service program of the same build tree, started as a child process on
// 127.0.0.222; the benchmark is skipped when it is not there).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/loop/io_looper.h"
#include "benchmark/benchmark.h"
#include "net/env/zv_global_env_config.h"
#include "room/kivo_network.h"
#include "signaling/crypto/aes_crypto.h"
#include "signaling/crypto/ecdh_key.h"
#include "signaling/engine/kivo_signaling_impl.h"
#include "transport/udp_channel.h"
#include "support/temp_path.h"

namespace {

using zvmorvik::ZVCAes;
using zvmorvik::ZVCopyOnWriteBuffer;

// Times the signaling's cost at several depths. The crypto benchmarks call the cipher and the key
// agreement directly; the entry benchmarks need the ServiceProcess child, whose first output line
// they pass to the global environment before creating a client. One entry benchmark drives the
// signaling engine through BenchSession, the other the KIVONetwork facade through
// BenchRoomDelegate. Both start an entry and block the benchmark thread on a condition variable
// until a callback records the result code. In the cached-token rows an untimed first entry
// supplies the token that the timed ones start with.
void BM_SealOpen(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  const uint32_t tag_len = static_cast<uint32_t>(state.range(1));
  const uint8_t key_bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ZVCopyOnWriteBuffer key(key_bytes, sizeof(key_bytes));
  std::vector<uint8_t> data(size, 0x5A);
  uint8_t nonce[12] = {0, 0, 0, 30, 8, 1, 18, 26, 8, 1, 2, 3};
  uint8_t tag[16];
  for (auto _ : state) {
    {
      ZVCAes seal(key, zvmorvik::kAESModeGCM, 16, tag_len);
      // Input and output are the same buffer: the seal overwrites the plaintext and the open below
      // restores it, so each iteration starts from the same 0x5A bytes.
      if (seal.EncryptByAES(data.data(), size, nonce, 12, data.data(), tag) != 0) {
        state.SkipWithError("seal failed");
        break;
      }
    }
    {
      ZVCAes open(key, zvmorvik::kAESModeGCM, 16, tag_len);
      // Opening needs the nonce, tag and tag length of the seal above; a mismatch in one of them
      // makes GCM authentication fail.
      if (open.DecryptByAES(data.data(), size, nonce, 12, tag, tag_len, data.data()) != 0) {
        state.SkipWithError("open failed");
        break;
      }
    }
    benchmark::DoNotOptimize(data.data());
  }
  // The body is counted once per iteration although it passes through the cipher twice, so the
  // rate is for a seal and open pair: 1,000 iterations of 1,200 bytes count as 1.2 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.SetLabel("one seal + one open per iteration");
}
// The two rows differ only in tag length, 16 bytes against 8.
BENCHMARK(BM_SealOpen)->Args({1200, 16})->Args({1200, 8})->Unit(benchmark::kMicrosecond);

void BM_ECDHAgreement(benchmark::State& state) {
  for (auto _ : state) {
    // Both buffers are created inside the loop, so no iteration starts with the result of the one
    // before.
    ZVCopyOnWriteBuffer share;
    ZVCopyOnWriteBuffer own;
    if (zvmorvik::GetECDHShareKey(share, own) != 0) {
      state.SkipWithError("agreement failed");
      break;
    }
    benchmark::DoNotOptimize(share.cdata());
  }
  state.SetLabel("key pair + agreement + MD5");
}
BENCHMARK(BM_ECDHAgreement)->Unit(benchmark::kMillisecond);

// ---- room entry on loopback ----

// The room-service child process, started once for the program.
class ServiceProcess {
 public:
  // The function-local static starts the child on the first call, so a run that selects only the
  // crypto benchmarks does not start it. Its destructor stops the child at normal program exit.
  static ServiceProcess& Get() {
    static ServiceProcess service;
    return service;
  }
  // Needs a child and a first line from it. A failed fork leaves pid_ at -1, and a child that
  // exits without printing leaves override_ empty.
  bool ok() const { return pid_ > 0 && !override_.empty(); }
  const std::string& envOverride() const { return override_; }
  // Waits for the child to end before deleting the folder, because the child was given it as its
  // data directory.
  ~ServiceProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  ServiceProcess() {
    char self[4096] = {};
    // readlink does not add a terminator; the zero-filled array and the size less one guarantee a
    // NUL at the end.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return;
    // The path is relative to the benchmark's own binary, not the working directory: build/bench/x
    // looks for build/tools/room-service/room-service.
    const std::filesystem::path program =
        std::filesystem::path(self).parent_path() / ".." / "tools" / "room-service" / "room-service";
    if (!std::filesystem::exists(program)) return;
    dir_ = kivo_bench::MakeTempDir("kivo-bench-room-");
    if (dir_.empty()) return;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe. Both original descriptors can then be
      // closed, as the duplicate keeps the write end open across exec.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string path = program.string();
      // The null that ends the list is cast because execl is variadic and a bare null constant
      // might not be passed as a pointer.
      execl(path.c_str(), path.c_str(), "--address", "127.0.0.222", "--access-port", "0", "--data-dir",
            dir_.c_str(), "--lifetime", "300", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and static destructors that
      // the child inherited from the benchmark.
      _exit(127);
    }
    // The parent must drop its copy of the write end, or fgets below would see no end of file if
    // the child exits without printing.
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[8192];
    // Blocks until the child prints its first line or exits. The line, without its line ending,
    // becomes the environment override.
    if (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
      override_ = line;
      while (!override_.empty() && (override_.back() == '\n' || override_.back() == '\r')) override_.pop_back();
    }
    // The rest of the child's output is not read; it prints one more line.
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string override_;
};

// The least of a room session: keys the room channel from the token and
// forwards its signaling packets to the engine.
class BenchSession : public zvmorvik::KIvoSignalSink,
                     public zvmorvik::KIVOUDPChannel::Delegate,
                     public std::enable_shared_from_this<BenchSession> {
 public:
  // The session must already be owned by a shared_ptr, since shared_from_this is used for the
  // channel's delegate and the engine's sink. Both loopers are started before the channel and
  // engine that are built on them. A default-constructed token stands for a first entry.
  void Start(const std::string& user, const zvmorvik::JQ_NetworkResult& token) {
    work_ = std::make_shared<zvmorvik::ZVCIOLooper>("KivoWorkThread", false);
    net_ = std::make_shared<zvmorvik::ZVCIOLooper>("KivoNetThread", true);
    work_->Start();
    net_->Start();
    channel_ = std::make_shared<zvmorvik::KIVOUDPChannel>(net_, false);
    channel_->SetDelegate(std::static_pointer_cast<zvmorvik::KIVOUDPChannel::Delegate>(shared_from_this()));
    channel_->Start();
    engine_ = zvmorvik::KIvoSignalingImpl::create(
        work_, net_, channel_, std::static_pointer_cast<zvmorvik::KIvoSignalSink>(shared_from_this()));
    // The engine is initialised on the work loop, where its later calls and incoming packets also
    // run.
    Run([&] {
      zvmorvik::UserAccount account;
      account.sdkAppId = 1400000001;
      account.userId = user;
      account.userSig = "bench";
      engine_->init(account, zvmorvik::JQ_SdkCommInfo(), token, {});
    });
  }
  void Stop() {
    // The engine is released first and on its own loop: Run needs that loop still running, and
    // packet tasks queued later then find engine_ null.
    Run([&] { engine_.reset(); });
    channel_->Close();
    work_->Stop();
    net_->Stop();
  }
  // Runs the call on the work loop and blocks until it returns, which is why capturing locals by
  // reference works. Calling it from the work loop itself would deadlock, waiting for a task that
  // cannot start.
  void Run(const std::function<void()>& call) {
    std::promise<void> done;
    work_->PostTask(ZV_FROM_HERE, [&] {
      call();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Enters and waits for the answer; false on a failure or after 10 s.
  bool Enter() {
    Run([&] {
      zvmorvik::EnterRoomPara para;
      para.uint32_groupid = 777;
      para.uint32_role = 20;
      engine_->enterroom(para);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // result_ starts at 1 and is not set back, so a session serves a single entry. On a timeout it
    // is still 1 and Enter returns false.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return result_ != 1; });
    return result_ == 0;
  }
  zvmorvik::JQ_NetworkResult token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
  }

  // Keeps a copy of the record for a later session and keys the channel with it. A failed answer
  // changes neither.
  void onRequestToken(int32_t code, const std::string&, zvmorvik::JQ_NetworkResult* record) override {
    if (code != 0 || record == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      token_ = *record;
    }
    channel_->SetEncryptParam(zvmorvik::ZVCopyOnWriteBuffer(record->str_token_key.data(),
                                                            record->str_token_key.size()),
                              record->uint32_encrypt_param);
  }
  void onRequestACCIP(int32_t code, const std::string&, const zvmorvik::JQ_GroupVideoQueryAccessBodyRes* body,
                      const zvmorvik::JQ_Server&, zvmorvik::JQ_NetworkResult*) override {
    if (code == 0 && body != nullptr) {
      // The flag is inverted: a uint32_nocrypt of 0 turns encryption on. Success does not end the
      // wait here, because the enter answer is still to come.
      channel_->SetEncrypt(body->uint32_nocrypt == 0);
    } else {
      // A zero code without a body is turned into -1; passing the 0 on would make Enter report
      // success.
      Done(code == 0 ? -1 : code);
    }
  }
  void onRequestEnterRoom(int32_t code, const std::string&, const zvmorvik::JQ_CreateRoomAndInRes*,
                          const zvmorvik::JQ_Server&) override {
    Done(code);
  }
  void OnRecvPb(zvmorvik::ZVCopyOnWriteBuffer packet, const sockaddr_storage& from, uint64_t ms) override {
    // The task holds only a weak reference, so a queued packet does not keep a finished session
    // alive. The engine is checked as well, because Stop may have released it first.
    std::weak_ptr<BenchSession> weak = weak_from_this();
    work_->PostTask(ZV_FROM_HERE, [weak, packet, from, ms] {
      auto self = weak.lock();
      if (self && self->engine_) self->engine_->incomming(packet, from, ms);
    });
  }

 private:
  // Ends the wait in Enter. The code is written under the mutex so the waiter cannot miss it
  // between its test and its sleep.
  void Done(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = code;
    cv_.notify_all();
  }

  std::shared_ptr<zvmorvik::ZVCIOLooper> work_;
  std::shared_ptr<zvmorvik::ZVCIOLooper> net_;
  std::shared_ptr<zvmorvik::KIVOUDPChannel> channel_;
  std::shared_ptr<zvmorvik::KIvoSignalingImpl> engine_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int32_t result_ = 1;  // 1: waiting
  zvmorvik::JQ_NetworkResult token_;
};

// Arg 0: a first entry (key agreement, access query, enter); arg 1: an
// entry that reuses the cached token. Time from enterroom to the enter answer.
void BM_EnterLatencyLoopback(benchmark::State& state) {
  ServiceProcess& service = ServiceProcess::Get();
  if (!service.ok()) {
    state.SkipWithError("room-service program not found next to this benchmark");
    return;
  }
  zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
  // The override is applied after the default; in the reverse order the default would be the last
  // setting made.
  zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(service.envOverride().c_str());
  zvmorvik::JQ_NetworkResult token;
  if (state.range(0) == 1) {
    auto first = std::make_shared<BenchSession>();
    first->Start("bench-user", token);
    if (!first->Enter()) {
      first->Stop();
      state.SkipWithError("first entry failed");
      return;
    }
    // The token is read only after the entry has succeeded, and the first session is stopped
    // before the timed ones start.
    token = first->token();
    first->Stop();
  }
  for (auto _ : state) {
    // Creating the loopers, channel and engine is left out of the time, as is stopping them; only
    // Enter is measured.
    state.PauseTiming();
    auto session = std::make_shared<BenchSession>();
    session->Start("bench-user", token);
    state.ResumeTiming();
    const bool ok = session->Enter();
    state.PauseTiming();
    session->Stop();
    state.ResumeTiming();
    // Tested after Stop, so a failed session is shut down as well before the loop ends.
    if (!ok) {
      state.SkipWithError("entry failed");
      break;
    }
  }
  state.SetLabel(state.range(0) == 1 ? "cached token" : "key agreement");
}
// Wall time is needed because the entry runs on other threads while this one waits.
BENCHMARK(BM_EnterLatencyLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The room facade's delegate of the facade benchmark: signals the enter
// result and keeps the persisted token record.
class BenchRoomDelegate : public zvmorvik::KIVONetwork::Delegate {
 public:
  // The enter result, or -1 after 20 s.
  int WaitEnter() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits on a separate flag because code_ starts at 0, which is also the success code. The flag
    // is not cleared, so each entry needs a new delegate.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; })) return -1;
    return code_;
  }
  std::string token() {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_;
  }
  void onRequestToken(int code, const std::string&, uint64_t, const zvmorvik::ZVCopyOnWriteBuffer& t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The record is kept as raw bytes with its explicit length, so zero bytes inside it survive.
    // Failed or empty answers do not replace an earlier token.
    if (code == 0 && !t.empty()) token_.assign(reinterpret_cast<const char*>(t.cdata()), t.size());
  }
  // Flag and code are set under one lock, so WaitEnter cannot see the flag with an old code.
  void onEnterRoom(int code, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entered_ = true;
    code_ = code;
    cv_.notify_all();
  }
  // The callbacks from here to the storage pair are empty because the benchmark needs only the
  // token and the enter result.
  void onRequestAccIP(int, const std::string&, bool) override {}
  void onExitRoom(int, const std::string&) override {}
  void onKickOut(int, const std::string&) override {}
  void onConnectOtherRoom(const std::string&, int, const std::string&) override {}
  void onDisConnectOtherRoom(int, const std::string&) override {}
  void onSwitchRoom(int, const std::string&) override {}
  void onReceiveCustomJsonCMD(int, const std::string&) override {}
  void onAVUserListChange(const std::vector<zvmorvik::_KIVOAccountInfo>&,
                          const std::vector<zvmorvik::_KIVOAccountInfo>&,
                          const std::vector<zvmorvik::_KIVOAccountInfo>&) override {}
  void onWholeUserListChange(const std::vector<zvmorvik::_KIVOAccountInfo>&,
                             const std::vector<zvmorvik::_KIVOAccountInfo>&) override {}
  void onAddUpStream(int, const std::string&, KivoStreamType) override {}
  void onRemoveUpStream(int, const std::string&, KivoStreamType) override {}
  void onRequestDownStream(int, const std::string&, uint64_t, KivoStreamType) override {}
  void onCancelDownStream(int, const std::string&, uint64_t, KivoStreamType) override {}
  void onNotify(uint64_t, KivoStreamType, int, const std::string&) override {}
  void onSpeedTest(const zvmorvik::_KIVOSpeedInfo&, uint32_t, uint32_t) override {}
  void onVideoQosChanged(const zvmorvik::VideoQosPara&) override {}
  void onAudioQosChanged(const zvmorvik::AudioQosPara&) override {}
  void onIdrFpsChanged(int) override {}
  void onVideoBlockThresholdChanged(uint32_t) override {}
  void onVideoConfigChanged(const zvmorvik::ZVVideoConfig&) override {}
  void onRecvFirstAudio(uint64_t) override {}
  void onRecvFirstVideo(uint64_t, KivoStreamType) override {}
  void onConnectionLost() override {}
  void onTryToReconnect() override {}
  void onConnectionRecovery() override {}
  void onSendCustomCmdMsgResult(uint32_t, uint32_t, int, const std::string&) override {}
  void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem&) override {}
  void onRecvSEIMsg(uint64_t, int, const zvmorvik::ZVCopyOnWriteBuffer&) override {}
  void onStreamPublished(int, const std::string&) override {}
  void onStreamUnpublished(int, const std::string&) override {}
  void onTranscodingUpdated(int, const std::string&) override {}
  void onCancelTranscoding(int, const std::string&) override {}
  void onStartPublishing(int, const std::string&) override {}
  void onStopPublishing(int, const std::string&) override {}
  void onChangeRole(int, const std::string&) override {}
  void onSendFirstLocalVideoFrame(int) override {}
  void onSendFirstLocalAudioFrame() override {}
  void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig&) override {}
  void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig&) override {}
  void onRecvEnterRoomVideoConfig(bool) override {}
  // Nothing is stored: store drops its value and query returns 0 without writing to its output.
  // The token reaches the next client through the init parameters instead.
  void store(const std::string&, const std::string&) override {}
  int query(const std::string&, std::string*) override { return 0; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  int code_ = 0;
  std::string token_;
};

// Through the room facade: ms from EnterRoom to onEnterRoom(0, ""). Arg 0
// agrees a key, arg 1 enters with the token record persisted by a first run.
void BM_FacadeEnterLatencyLoopback(benchmark::State& state) {
  ServiceProcess& service = ServiceProcess::Get();
  if (!service.ok()) {
    state.SkipWithError("room-service program not found next to this benchmark");
    return;
  }
  zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
  zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(service.envOverride().c_str());
  // Builds and initialises a client but does not enter, so the caller can keep this work out of
  // the timing. The caller also holds the delegate, to wait on it.
  auto make = [](const std::string& token, std::shared_ptr<BenchRoomDelegate> delegate) {
    auto network = std::make_shared<zvmorvik::KIVONetwork>(2u, 0x01200003u);
    zvmorvik::_KIVONetworkInitParam init;
    init.sdkAppId = 1400000001;
    init.userId = "bench-facade";
    init.userSig = "signature-of-bench-facade";
    // With an empty token init.token keeps its default, which is the key agreement case.
    if (!token.empty()) init.token.SetData(reinterpret_cast<const uint8_t*>(token.data()), token.size());
    network->Init(delegate, init);
    return network;
  };
  zvmorvik::_KIVONetworkEnterRoomParam param;
  param.roomId = 4321;
  param.role = 20;
  std::string token;
  if (state.range(0) == 1) {
    auto delegate = std::make_shared<BenchRoomDelegate>();
    // This client is local to the block, so its reference is dropped before the timed loop begins.
    auto first = make("", delegate);
    first->EnterRoom(param);
    if (delegate->WaitEnter() != 0) {
      state.SkipWithError("first entry failed");
      return;
    }
    token = delegate->token();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto delegate = std::make_shared<BenchRoomDelegate>();
    auto network = make(token, delegate);
    state.ResumeTiming();
    network->EnterRoom(param);
    // The measured span runs from the EnterRoom call until this thread wakes with the result, so
    // it includes the thread hand-over.
    const int code = delegate->WaitEnter();
    state.PauseTiming();
    // The client is released while timing is paused and before the code is checked, so teardown
    // does not count on success or failure.
    network.reset();
    state.ResumeTiming();
    if (code != 0) {
      state.SkipWithError("entry failed");
      break;
    }
  }
  state.SetLabel(state.range(0) == 1 ? "cached token" : "key agreement");
}
BENCHMARK(BM_FacadeEnterLatencyLoopback)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

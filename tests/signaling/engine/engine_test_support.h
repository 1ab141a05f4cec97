// Shared pieces of the signaling engine tests: a work-loop runner on a
// virtual clock, a sink that records every result, and a fixture that
// builds an engine against fake servers on unused loopback addresses
// (127.3.x.y) with every datagram it hands to a channel recorded.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/loop/io_looper.h"
#include "net/env/zv_global_env_config.h"
#include "platform/data_root.h"
#include "signaling/engine/kivo_signaling_impl.h"
#include "signaling/msgchannel/kivo_msg_channel_runner.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "support/test_support.h"
#include "telemetry/key_point_report.h"
#include "transport/udp_channel.h"

namespace zvmorvik::engine_test {

// A whole number of seconds (2000000), so token expiry times, which are kept in seconds, can be
// placed exactly on a limit without rounding.
constexpr uint64_t kStartMs = 2000000000;

// Runs posted and delayed tasks on the test thread when the test advances
// the clock; any thread may post.
class ManualRunner : public KIVOMsgChannelRunner {
 public:
  // The thread that builds the runner counts as the loop thread, so it has to be the one that
  // later advances the clock.
  explicit ManualRunner(uint64_t start) : now_(start), owner_(std::this_thread::get_id()) {}

  bool IsAlive() override { return true; }
  bool IsCurrentThread() override { return std::this_thread::get_id() == owner_; }
  // Even a task without delay is queued and not run inside the call. It waits for the next
  // AdvanceTo, Advance or RunPending.
  void PostTask(Task task) override { PostDelayedTask(0, std::move(task)); }
  int PostDelayedTask(int64_t delay_ms, Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = ++next_id_;
    // A negative delay counts as 0. While a task runs, the clock stands at its due time, so a
    // timer set from within it is exact: a task due at 500 that asks for 500 more gets 1000.
    tasks_.push_back({now_ + static_cast<uint64_t>(std::max<int64_t>(0, delay_ms)), id, std::move(task)});
    return id;
  }
  // An id that has already run or was never given out matches no entry, and the call then does
  // nothing.
  void CancelDelayedTask(int id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [id](const Entry& e) { return e.id == id; }),
                 tasks_.end());
  }
  uint64_t NowMs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  // Runs every task due at or before `t`, earliest first, with the clock at
  // each task's due time; then the clock stands at `t`.
  void AdvanceTo(uint64_t t) {
    // The earliest task is looked up afresh in each round because the last one may have added or
    // cancelled others. New tasks due by `t` still run in this same call.
    for (;;) {
      Task task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::min_element(tasks_.begin(), tasks_.end(), [](const Entry& a, const Entry& b) {
          // Tasks with the same due time run in the order they were posted, since ids only grow.
          return a.due != b.due ? a.due < b.due : a.id < b.id;
        });
        if (it == tasks_.end() || it->due > t) break;
        now_ = std::max(now_, it->due);
        // The task is taken out of the list before it runs, so cancelling its own id from inside
        // is harmless.
        task = std::move(it->task);
        tasks_.erase(it);
      }
      // Runs after the inner block has released the lock. The task may post, cancel or read the
      // clock, and each of these takes the same mutex, which cannot be locked twice by one thread.
      task();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Also moves the clock when nothing was due; the maximum keeps it from going backwards.
    now_ = std::max(now_, t);
  }
  void Advance(uint64_t ms) { AdvanceTo(NowMs() + ms); }
  // Also runs tasks without delay that are posted by the tasks it runs, so one that keeps posting
  // itself this way would hold the loop forever.
  void RunPending() { AdvanceTo(NowMs()); }

 private:
  struct Entry {
    // Absolute time on the virtual clock, not the delay.
    uint64_t due;
    int id;
    Task task;
  };
  // Guards the clock, the id counter and the task list, as other threads may post while the test
  // thread advances.
  std::mutex mutex_;
  uint64_t now_;
  int next_id_ = 0;
  std::vector<Entry> tasks_;
  const std::thread::id owner_;
};

// One sink callback: its name, code and message.
struct SinkCall {
  std::string name;
  int32_t code;
  std::string msg;
  // Whatever the sink's clock gives; the fixture passes one that counts milliseconds from
  // kStartMs.
  uint64_t at;
};

// Flattens the engine's callbacks into one list of short names, so a test can check the order
// across different kinds of result. The result structures passed by pointer are not read. The list
// has no lock, so callbacks are expected on the test thread.
class RecordingSink : public KIvoSignalSink {
 public:
  explicit RecordingSink(std::function<uint64_t()> clock) : clock_(std::move(clock)) {}

  void onRequestToken(int32_t code, const std::string& msg, JQ_NetworkResult*) override {
    Add("token", code, msg);
  }
  void onRequestACCIP(int32_t code, const std::string& msg, const JQ_GroupVideoQueryAccessBodyRes*,
                      const JQ_Server&, JQ_NetworkResult*) override {
    Add("accip", code, msg);
  }
  void onRequestQueryConfig(int32_t code, const std::string& msg,
                            const JQ_GroupVideoQueryConfigBodyRes*) override {
    Add("config", code, msg);
  }
  void onRequestEnterRoom(int32_t code, const std::string& msg, const JQ_CreateRoomAndInRes*,
                          const JQ_Server&) override {
    Add("enter", code, msg);
  }
  void onUnsealedEnterError(int32_t code, const std::string& msg) override { Add("unsealed", code, msg); }
  void onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t value) override {
    Add("seat", code, msg);
    // Stored after Add, so an on_call hook still sees the value of the previous callback. The same
    // holds for last_text in the two callbacks that set it.
    seat_value = value;
  }
  void onRequestStatusReport(int32_t code, const std::string& msg, const JQ_StatusReportRes*) override {
    Add("status", code, msg);
  }
  void onRequestChangeAbility(int32_t code, const std::string& msg, const JQ_ChangeAbilityRes*) override {
    Add("ability", code, msg);
  }
  void onRequestQuitRoom(int32_t code, const std::string& msg) override { Add("quit", code, msg); }
  void onCloseVideo(int32_t code, const std::string& msg) override { Add("closevideo", code, msg); }
  void onSetVideoReceive(int32_t code, const std::string& msg) override { Add("setrecv", code, msg); }
  void onRequestConnectOtherRoom(const std::string& text, int32_t code, const std::string& msg) override {
    Add("connect", code, msg);
    last_text = text;
  }
  void onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) override {
    Add("disconnect", code, msg);
  }
  void onReceiveCustomJsonCMD(int32_t code, const std::string& msg, const std::string& text) override {
    Add("json", code, msg);
    last_text = text;
  }
  void onRequestChangeRole(int32_t code, const std::string& msg) override { Add("role", code, msg); }
  void onRequestStartPublishCDN(int32_t code, const std::string& msg) override { Add("startcdn", code, msg); }
  void onRequestStopPublishCDN(int32_t code, const std::string& msg) override { Add("stopcdn", code, msg); }
  void onRequestStartMCUMix(int32_t code, const std::string& msg) override { Add("startmix", code, msg); }
  void onRequestStopMCUMix(int32_t code, const std::string& msg) override { Add("stopmix", code, msg); }
  void onRequestStartPublishing(int32_t code, const std::string& msg) override {
    Add("startpub", code, msg);
  }
  void onRequestStopPublishing(int32_t code, const std::string& msg) override { Add("stoppub", code, msg); }

  void Add(const std::string& name, int32_t code, const std::string& msg) {
    calls.push_back({name, code, msg, clock_()});
    // The entry is stored before the hook runs, so the hook finds it in calls. It gets a reference
    // into the vector, which a nested callback can invalidate by growing it.
    if (on_call) on_call(calls.back());
  }
  // Returns copies in order of arrival, which stay valid when calls grows or is cleared.
  std::vector<SinkCall> Named(const std::string& name) const {
    std::vector<SinkCall> out;
    for (const auto& c : calls) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }

  std::vector<SinkCall> calls;
  std::function<void(const SinkCall&)> on_call;
  uint32_t seat_value = 0;
  std::string last_text;

 private:
  std::function<uint64_t()> clock_;
};

// One datagram the engine handed to a channel.
struct Sent {
  uint64_t at;  // ms since the test started
  uint32_t cmd;
  uint32_t seq;
  std::string ip;
  uint32_t port;
  size_t size;
};

// inet_addr gives network byte order, and IpText puts the same value into s_addr unchanged. Ports,
// in contrast, are kept as plain numbers.
inline uint32_t Ip(const char* text) { return inet_addr(text); }

inline JQ_Server Server(const char* ip, uint32_t port, uint32_t type = 0) {
  JQ_Server s;
  s.ip = Ip(ip);
  s.port = port;
  s.type = type;
  s.addr_family = AF_INET;
  return s;
}

inline std::string IpText(const JQ_Server& s) {
  char text[INET6_ADDRSTRLEN] = {};
  // The choice rests on the IPv6 bytes and not on addr_family, so a server that carries both
  // addresses prints the IPv6 one. The bytes must be 16 long.
  if (s.IPv6.empty()) {
    in_addr a{};
    a.s_addr = s.ip;
    inet_ntop(AF_INET, &a, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, s.IPv6.data(), text, sizeof(text));
  }
  return text;
}

// Sets the environment's information servers and the server key.
inline void SetEnvironment(const std::vector<std::string>& access_ips, const std::string& signal_host = "",
                           const std::string& public_key = "") {
  std::string list;
  // Puts each address in quotes with a comma before all but the first, so two addresses a and b
  // give "a","b" and no addresses give an empty array.
  for (const auto& ip : access_ips) list += (list.empty() ? "\"" : ",\"") + ip + "\"";
  ZVGlobalEnvConfig::setGlobalEnv("default");
  const std::string json = "{\"kivo_env\":{\"access_ip\":[" + list + "],\"access_host\":\"" + signal_host +
                           "\",\"anycast_domain\":\"\"" +
                           (public_key.empty() ? std::string() : ",\"access_public_key\":\"" + public_key + "\"") +
                           "}}";
  // An ASSERT leaves only this helper, so the calling test would go on after the failure is
  // recorded.
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(json.c_str()), 0) << json;
}

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kInfo1 = "127.3.0.1";
  static constexpr const char* kInfo2 = "127.3.0.2";
  static constexpr const char* kInfo3 = "127.3.0.3";

  void SetUp() override {
    // Settings the engine keeps (sequence records of cached keys) stay here.
    kivo::platform::SetDataRoot(data_root_.path());
    // The environment is set through static calls and outlives a test, so it is set again here. A
    // test may replace it later, as long as it does so before enterroom.
    SetEnvironment({kInfo1, kInfo2, kInfo3});
    // The report module is a single shared instance and would still hold entries of the previous
    // test.
    ZVCKeyPointReportModule::getInstance()->clearForTesting();
    // Channels use this real thread, while the engine's timers run on the virtual clock of
    // runner_.
    looper_ = std::make_shared<ZVCIOLooper>("KivoNetThread", true);
    looper_->Start();
    media_ = std::make_shared<KIVOUDPChannel>(looper_, true);
    media_->Start();
    runner_ = std::make_shared<ManualRunner>(kStartMs);
    sink_ = std::make_shared<RecordingSink>([this] { return runner_->NowMs() - kStartMs; });
    // Comes last because the engine takes the runner, looper, channel and sink made above.
    MakeEngine();
  }

  void TearDown() override {
    // The engine goes first because it holds the channel and the looper; the channel is closed
    // while its loop still runs.
    engine_.reset();
    media_->Close();
    media_.reset();
    looper_->Stop();
  }

  // Can be called again within a test to start with another token. The runner, the sink and sent_
  // carry over, so old records stay until the test clears them.
  void MakeEngine(const JQ_NetworkResult& token = JQ_NetworkResult()) {
    engine_ = KIvoSignalingImpl::create(runner_, looper_, media_, sink_);
    UserAccount account;
    // The same application id and user name as in ValidToken, so a token from there belongs to
    // this account.
    account.sdkAppId = 1400000001;
    account.userId = "alice";
    account.userSig = "signature";
    engine_->init(account, JQ_SdkCommInfo(), token, std::weak_ptr<KIVOIMsgChannelDelegate>());
    // The lambdas hold their own shared reference to the runner and do not depend on the fixture.
    // Both clock functions read virtual time, and the third function does nothing.
    auto runner = runner_;
    engine_->protocol()->setClockForTesting(KIVOProtocolClock{[runner] { return runner->NowMs(); },
                                                              [runner] { return runner->NowMs(); },
                                                              [](uint64_t) {}});
    engine_->setSendObserverForTesting(
        [this](uint32_t cmd, uint32_t seq, const ZVCopyOnWriteBuffer& packet, const JQ_Server& to) {
          // Resends are recorded too, under the same sequence number, and of the packet itself
          // only the size is kept.
          sent_.push_back({runner_->NowMs() - kStartMs, cmd, seq, IpText(to), to.port, packet.size()});
        });
  }

  // A token that enterroom may reuse at the current time.
  JQ_NetworkResult ValidToken(uint64_t valid_seconds = 86400) {
    JQ_NetworkResult t;
    t.uint32_sdkappid = 1400000001;
    t.str_identifier = "alice";
    t.uint32_encrypt_param = 16;
    t.uint64_tinyid = 0x0001000200030004ULL;
    // Expiry is in seconds: at the start of a test, 2000000 + 86400 gives 2086400.
    t.uint64_expire_time = runner_->NowMs() / 1000 + valid_seconds;
    t.str_token_key = std::string(16, '\x42');
    t.str_token = "token-text";
    // Has to be one of the environment's information servers, or the engine does not reuse the
    // token.
    t.str_access_ip = kInfo1;
    return t;
  }

  // An access answer listing `servers`.
  static JQ_GroupVideoQueryAccessBodyRes AccessAnswer(const std::vector<JQ_Server>& servers) {
    JQ_GroupVideoQueryAccessBodyRes body;
    body.str_sign = "sign";
    body.rpt_access_server = servers;
    body.uint32_groupid = 1234;
    return body;
  }

  std::vector<Sent> SentCmd(uint32_t cmd) const {
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.cmd == cmd) out.push_back(s);
    }
    return out;
  }
  // The first send of every distinct sequence number of `cmd`, in order.
  std::vector<Sent> FirstSends(uint32_t cmd) const {
    std::vector<Sent> out;
    for (const auto& s : SentCmd(cmd)) {
      // Keeps a datagram only if its sequence number is not in the result yet: sends 1, 2, 1, 3
      // give 1, 2, 3. Resends drop out and one entry per query is left.
      if (std::none_of(out.begin(), out.end(), [&](const Sent& o) { return o.seq == s.seq; })) out.push_back(s);
    }
    return out;
  }
  std::shared_ptr<SendTask> PendingTask(uint32_t seq) const {
    for (const auto& t : *engine_->pendingQueue()) {
      if (t->seq() == seq) return t;
    }
    // Null when no queued task has the number, so callers check before using the result.
    return nullptr;
  }

  kivo::test::TempDir data_root_;
  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<KIVOUDPChannel> media_;
  std::shared_ptr<ManualRunner> runner_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<KIvoSignalingImpl> engine_;
  std::vector<Sent> sent_;
};

}  // namespace zvmorvik::engine_test

// The screen-share tunnel over its Unix socket: video packets per second and
// MB/s from a raw extension-side socket to the delegate, microseconds per
// packet one at a time, and frame copies per packet (the read buffer
// becomes the frame, so the target is 0).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "pipeline/zvc_media_stream_ipc_tunnel.h"
#include "platform/darwin_notify.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "support/temp_path.h"

namespace {

using zvmorvik::ZVCMediaStreamIPCTunnel;
using zvmorvik::ZVCNALMarshal;

// Runs both ends of the tunnel in one process. Link starts a listening tunnel and connects a plain
// socket to it, VideoPacket builds the framed bytes, and each benchmark writes them and blocks
// until CountingDelegate has counted as many packets as were sent. The count runs on for the whole
// life of a Link, so the benchmarks wait for a running total, not a number per iteration. The
// delegate's mutex guards that total between the tunnel's callback and the waiting benchmark
// thread.
class CountingDelegate : public zvmorvik::ZVCMediaStreamIPCTunnelDelegate {
 public:
  void tunnelOnReceivePacket(ZVCMediaStreamIPCTunnel*, const zvmorvik::ZVSNALPacketPtr&) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++packets;
    }
    // Notified after the lock is released, so the woken waiter does not run straight into a mutex
    // still held here.
    changed.notify_all();
  }
  void tunnelOnReceivePCMPacket(ZVCMediaStreamIPCTunnel*, const std::shared_ptr<zvmorvik::ZVSAudioPacket>&) override {}
  void onTunnelConnected(ZVCMediaStreamIPCTunnel*) override {}
  void onTunnelDisconnected(ZVCMediaStreamIPCTunnel*, bool) override {}
  void waitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is tested before sleeping, so packets counted before this call are not missed.
    changed.wait(lock, [&] { return packets >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t packets = 0;
};

// A listening tunnel in a private folder and a connected raw client.
struct Link {
  // Both folders are set before the tunnel is created, and the client connects only after the
  // listen call, since connecting to a Unix path needs a listener behind it.
  Link() {
    root = kivo_bench::MakeTempDir("kivo-bench-");
    kivo::platform::SetDataRoot(root);
    kivo::platform::ZVDarwinNotifyCenter::SetFolder(root + "/n");
    tunnel = ZVCMediaStreamIPCTunnel::initWithAppGroup(std::string("group.bench"), delegate,
                                                       kivo::platform::DispatchQueue::Create("bench.delegate"),
                                                       nullptr, nullptr, nullptr, nullptr);
    zvmorvik::ZVC264TunnelEncodeParam params;
    std::string error;
    tunnel->startListenWithParams(&params, &error);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL; path and NUL together must fit sun_path.
    std::memcpy(addr.sun_path, tunnel->socketURL()->c_str(), tunnel->socketURL()->size() + 1);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Link() {
    close(fd);
    tunnel.reset();
    kivo::platform::ZVDarwinNotifyCenter::SetFolder("");
    std::string command = "rm -rf " + root;
    if (std::system(command.c_str()) != 0) return;
  }
  // A stream socket may take only part of the buffer, so the loop continues from what was
  // accepted. MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the
  // program.
  bool send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string root;
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  std::shared_ptr<ZVCMediaStreamIPCTunnel> tunnel;
  int fd = -1;
  bool connected = false;
};

std::vector<uint8_t> VideoPacket(size_t frameBytes) {
  zvmorvik::ZVSNALPacket packet;
  packet.nalType = 1;
  packet.nalData.assign(frameBytes, 0x5a);
  const std::vector<uint8_t> payload = ZVCNALMarshal::dataFromZVSNALPacket(packet);
  // The frame is a type byte 1, a four-byte big-endian length and the payload. The length leaves
  // out these five header bytes: a payload of 20,500 bytes gives 00 00 50 14.
  std::vector<uint8_t> out{1};
  const auto length = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void BM_TunnelVideoThroughput(benchmark::State& state) {
  Link link;
  if (!link.connected) {
    state.SkipWithError("tunnel did not accept");
    return;
  }
  const size_t frameBytes = static_cast<size_t>(state.range(0));
  constexpr int kBatch = 32;
  std::vector<uint8_t> batch;
  const std::vector<uint8_t> one = VideoPacket(frameBytes);
  for (int i = 0; i < kBatch; ++i) batch.insert(batch.end(), one.begin(), one.end());
  // The copy counter is not reset here, so the result uses the difference from this starting
  // value.
  const uint64_t copiesBefore = ZVCNALMarshal::frameCopyCount();
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!link.send(batch)) {
      state.SkipWithError("send failed");
      break;
    }
    sent += kBatch;
    link.delegate->waitFor(sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * one.size()));
  state.counters["copies_per_nal"] =
      sent ? static_cast<double>(ZVCNALMarshal::frameCopyCount() - copiesBefore) / static_cast<double>(sent) : 0;
}
// Wall time is used because the benchmark thread sleeps while the tunnel works, and its own CPU
// time would leave that out.
BENCHMARK(BM_TunnelVideoThroughput)->Arg(1 << 10)->Arg(20 << 10)->Arg(200 << 10)->UseRealTime();

void BM_TunnelPacketLatency(benchmark::State& state) {
  Link link;
  if (!link.connected) {
    state.SkipWithError("tunnel did not accept");
    return;
  }
  const std::vector<uint8_t> one = VideoPacket(static_cast<size_t>(state.range(0)));
  uint64_t sent = 0;
  for (auto _ : state) {
    link.send(one);
    // Waiting for each packet before sending the next keeps one in flight, so this measures the
    // trip and not batching.
    link.delegate->waitFor(++sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_TunnelPacketLatency)->Arg(20 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

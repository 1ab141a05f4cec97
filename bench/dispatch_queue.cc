// What the public layer's queues and the engine adapter cost on every host
// call and callback:
// - post-to-run latency of a serial queue, the main queue and a global
//   queue with posts paced at 10 k/s, as counters "p50_us" and "p99_us"
//   ("posts_per_s" reads the rate actually reached, so a slow poster shows);
// - the SyncRun round trip on an idle serial queue (the wait for the queue
//   to drain, the hand-over and the return), with its own "p50_us"/"p99_us";
// - KIVOEngineAdapter's cost per forwarded onAVUserListChange carrying 8
//   users: the weak lock plus the conversion into user records, with a
//   handler that does nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/kivo_core_report_handler.h"
#include "api/kivo_engine_adapter.h"
#include "platform/dispatch_queue.h"
#include "room/kivo_account_info.h"

namespace {

using kivo::platform::DispatchQueue;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One iteration is one post, due every 100 us on an absolute schedule, so a
// late post does not lower the average rate. Each task notes when it ran;
// the latencies are read once every task has run. The task is a capturing
// closure as the library's own posts are, so its wrapping is in the figure.
void PacedPosts(benchmark::State& state, DispatchQueue& queue) {
  constexpr auto kPeriod = std::chrono::microseconds(100);
  // Slots are sized for this run up front: the tasks write while the
  // poster is still posting, so the vector must never move.
  const auto slots = static_cast<size_t>(state.max_iterations);
  std::vector<int64_t> posted_ns(slots), ran_ns(slots);
  std::atomic<int64_t> done{0};
  // The queue's thread (the main queue's own, started on first post) is up
  // before the first measured post.
  queue.Sync([] {}).wait();

  size_t index = 0;
  auto due = Clock::now();
  const auto start = due;
  for (auto _ : state) {
    due += kPeriod;
    std::this_thread::sleep_until(due);
    const size_t i = index++;
    posted_ns[i] = NowNs();
    queue.Async([&ran_ns, &done, i] {
      ran_ns[i] = NowNs();
      done.fetch_add(1, std::memory_order_release);
    });
  }
  const auto elapsed = Clock::now() - start;
  while (done.load(std::memory_order_acquire) < static_cast<int64_t>(index)) std::this_thread::yield();

  std::vector<double> latencies_us(index);
  for (size_t i = 0; i < index; ++i) latencies_us[i] = static_cast<double>(ran_ns[i] - posted_ns[i]) / 1000.0;
  state.counters["p50_us"] = Percentile(latencies_us, 0.5);
  state.counters["p99_us"] = Percentile(latencies_us, 0.99);
  state.counters["posts_per_s"] = static_cast<double>(index) / std::chrono::duration<double>(elapsed).count();
}

void BM_SerialQueuePostToRun(benchmark::State& state) {
  auto queue = DispatchQueue::Create("BenchSerial");
  PacedPosts(state, *queue);
  queue->Stop();
}
BENCHMARK(BM_SerialQueuePostToRun)->UseRealTime();

void BM_MainQueuePostToRun(benchmark::State& state) { PacedPosts(state, DispatchQueue::Main()); }
BENCHMARK(BM_MainQueuePostToRun)->UseRealTime();

void BM_GlobalQueuePostToRun(benchmark::State& state) {
  PacedPosts(state, *DispatchQueue::Global(DispatchQueue::GlobalKind::kDefault));
}
BENCHMARK(BM_GlobalQueuePostToRun)->UseRealTime();

// The caller's whole wait, back to back on an idle queue: the queue thread's
// wake-up to drain and the hand-back of the run to the caller.
void BM_SyncRunRoundTrip(benchmark::State& state) {
  auto queue = DispatchQueue::Create("BenchSyncRun");
  queue->Sync([] {}).wait();
  std::vector<double> round_trip_us;
  round_trip_us.reserve(static_cast<size_t>(state.max_iterations));
  int64_t runs = 0;
  for (auto _ : state) {
    const int64_t before = NowNs();
    queue->SyncRun([&runs] { ++runs; });
    round_trip_us.push_back(static_cast<double>(NowNs() - before) / 1000.0);
  }
  benchmark::DoNotOptimize(runs);
  state.counters["p50_us"] = Percentile(round_trip_us, 0.5);
  state.counters["p99_us"] = Percentile(round_trip_us, 0.99);
  queue->Stop();
}
BENCHMARK(BM_SyncRunRoundTrip)->UseRealTime();

// Takes the lists and does nothing else, so only the adapter is measured.
class NullHandler : public kivo::api::KIVOCoreReportHandler {
 public:
  size_t users = 0;

  void onAVUserListChange(const kivo::api::UserInfoList& a, const kivo::api::UserInfoList& b,
                          const kivo::api::UserInfoList& c) override {
    users += a.size() + b.size() + c.size();
  }

  void onRequestToken(int, std::string, uint64_t, const zvmorvik::ZVCopyOnWriteBuffer*) override {}
  void onRequestAccIP(int, std::string, bool) override {}
  void onEnterRoom(int, std::string) override {}
  void onExitRoom(int, std::string) override {}
  void onKickOut(int, std::string) override {}
  void onConnectOtherRoom(std::string, int, std::string) override {}
  void onDisconnectOtherRoom(int, std::string) override {}
  void onSwitchRoom(int, std::string) override {}
  void onCallExperimentalAPI(int, std::string) override {}
  void onWholeUserListChange(const kivo::api::UserInfoList&, const kivo::api::UserInfoList&) override {}
  void onAddUpStream(int, std::string, KivoStreamType) override {}
  void onRemoveUpStream(int, std::string, KivoStreamType) override {}
  void onRequestDownStream(int, std::string, uint64_t, KivoStreamType) override {}
  void onNotify(uint64_t, KivoStreamType, int, std::string) override {}
  void onNetworkTestCallback(std::shared_ptr<kivo::api::KIVOSpeedTestResult>, uint32_t, uint32_t) override {}
  void onVideoQosChange(const zvmorvik::VideoQosPara*) override {}
  void onAudioQosChange(const zvmorvik::AudioQosPara*) override {}
  void onIdrFpsChanged(int) override {}
  void onVideoBlockThresholdChanged(uint32_t) override {}
  void onVideoConfigChanged(const zvmorvik::ZVVideoConfig*) override {}
  void onRecvFirstAudio(const uint64_t*) override {}
  void onRecvFirstVideo(const uint64_t*, KivoStreamType) override {}
  void onConnectionLost() override {}
  void onTryToReconnect() override {}
  void onConnectionRecovery() override {}
  void onSendCustomCmdMsgResult(uint32_t, uint32_t, int, std::string) override {}
  void onRecvCustomCmdMsg(const zvmorvik::ZVSMsgItem*) override {}
  void onRecvSEIMsg(uint64_t, int, const zvmorvik::ZVCopyOnWriteBuffer*) override {}
  void onStreamPublished(int, std::string) override {}
  void onStreamUnpublished(int, std::string) override {}
  void onTranscodingUpdated(int, std::string) override {}
  void onCancelTranscoding(int, std::string) override {}
  void onStartPublishing(int, std::string) override {}
  void onStopPublishing(int, std::string) override {}
  void onChangeRole(int, std::string) override {}
  void onSendFirstLocalVideoFrame(int) override {}
  void onSendFirstLocalAudioFrame() override {}
  void onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig*) override {}
  void onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig*) override {}
  void onRecvEnterRoomVideoConfig(bool) override {}
  void store(const std::string*, const std::string*) override {}
  bool query(const std::string*, std::string*) override { return false; }
  void OnRemoteVideoStatusUpdated(std::string, int32_t, int32_t, int32_t) override {}
  void OnRemoteAudioStatusUpdated(std::string, int32_t, int32_t) override {}
};

// Three users enter, three leave and two change, as one report can carry;
// user ids as long as the service's typical ones, past the short-string
// buffer, so their copies are paid as in a real room.
void BM_AdapterAVUserListChange8(benchmark::State& state) {
  auto handler = std::make_shared<NullHandler>();
  auto adapter = std::make_shared<zvmorvik::KIVOEngineAdapter>();
  adapter->setWeakKivoCloud(handler);
  std::vector<zvmorvik::_KIVOAccountInfo> lists[3];
  for (int i = 0; i < 8; ++i) {
    zvmorvik::_KIVOAccountInfo a;
    a.tinyId = 144115188075855872ULL + static_cast<uint64_t>(i);
    a.userId = "bench_user_" + std::to_string(100000 + i);
    a.state = 1 | 8;
    lists[i < 3 ? 0 : i < 6 ? 1 : 2].push_back(a);
  }
  zvmorvik::KIVONetwork::Delegate& delegate = *adapter;
  for (auto _ : state) {
    delegate.onAVUserListChange(lists[0], lists[1], lists[2]);
  }
  benchmark::DoNotOptimize(handler->users);
  state.counters["users"] = static_cast<double>(handler->users) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(state.iterations());
  adapter->setWeakKivoCloud(nullptr);
}
BENCHMARK(BM_AdapterAVUserListChange8);

}  // namespace

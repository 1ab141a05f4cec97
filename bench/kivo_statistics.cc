// The room object's statistics report with 8 remote users, stage by stage:
// stage 1 (room figures and the main local entry, statistics queue), stage
// 2 (the time the engine queue is held: small and sub local entries and the
// copy of the users), stage 3 (the remote entries and grades, statistics
// queue), stage 4 (delivery to a host), and one whole report through the
// three queues until the host has it. Also the playout path of one remote
// user: the engine's KIVORemoteAudioStreamDataCallback through the remote
// stream controller to a host receiver, per 10 ms block, with its heap
// allocations per call (expected 0).
#include <benchmark/benchmark.h>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_records.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_info.h"
#include "audio/engine/audio_frame.h"
#include "base/status/zvc_status.h"
#include "base/status/zvc_status_recorder.h"
#include "pipeline/zvc_render_and_dec.h"
#include "platform/dispatch_queue.h"
#include "support/alloc_counter.h"

namespace {

using kivo::api::KIVOCloudImpl;
using kivo::api::KIVOQualityInfo;
using kivo::api::KIVOStatistics;
using zvmorvik::ZVCStatus;

constexpr int kUsers = 8;

class MainRender : public kivo::api::KIVORemoteStreamRender {
 public:
  void setAudioPlayDataDelegate(std::weak_ptr<kivo::api::KIVOAudioPlayDataDelegate>) override {}
};

// Counts reports and lets a waiter block until the next one.
class Host : public kivo::api::KIVOCloudDelegate {
 public:
  void onStatistics(std::shared_ptr<KIVOStatistics> s) override {
    benchmark::DoNotOptimize(s->remoteStatistics.size());
  }
  void onNetworkQuality(std::shared_ptr<KIVOQualityInfo> local,
                        const std::vector<std::shared_ptr<KIVOQualityInfo>>& remote) override {
    benchmark::DoNotOptimize(local->quality);
    std::lock_guard<std::mutex> lock(mutex_);
    reports_ += remote.size() == kUsers ? 1 : 0;
    cv_.notify_all();
  }
  void WaitFor(int64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return reports_ >= count; });
  }
  int64_t reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t reports_ = 0;
};

// A room object in a room with 8 remote users (audio and big video, every
// third one with a sub stream too), figures in the status store, the small
// stream on and the sub stream published. Without queues each stage runs
// alone; with them, a report goes through all four.
std::shared_ptr<KIVOCloudImpl> MakeRoom(bool withQueues, const std::shared_ptr<Host>& host) {
  auto cloud = std::make_shared<KIVOCloudImpl>();
  cloud->_roomInfo = std::make_shared<kivo::api::KIVORoomInfo>();
  cloud->_roomState = 2;
  cloud->_startedLocalAudio = true;
  cloud->_enableSmallVideo = true;
  cloud->_streamsTypes = {KivoStreamTypeAudio, KivoStreamTypeBigVideo, KivoStreamTypeSubVideo};
  if (withQueues) {
    cloud->_queue = KIVOCloudImpl::createQueue();
    cloud->_statisticTimerQueue =
        kivo::platform::DispatchQueue::Global(kivo::platform::DispatchQueue::GlobalKind::kUtility);
    cloud->setDelegateQueueValue(kivo::platform::DispatchQueue::Create("BenchStatsHost"));
  }
  cloud->setDelegateValue(host);
  const std::string local = zvmorvik::kZVCStatusLocalID;
  ZVCStatus::startRecord(local);
  ZVCStatus::setValue(int64_t{80}, local, 12002);
  ZVCStatus::setValue(int64_t{2}, local, 12005);
  ZVCStatus::setValue(int64_t{(1280 << 16) | 720}, local, 4003, 2);
  ZVCStatus::setValue(15.0, local, 1001, 2);
  for (int i = 0; i < kUsers; ++i) {
    const uint64_t tinyId = 9000 + i;
    const std::string id = std::to_string(tinyId);
    ZVCStatus::startRecord(id);
    ZVCStatus::setValue(int64_t{i}, id, 18014);
    ZVCStatus::setValue(int64_t{48000}, id, 18003);
    ZVCStatus::setValue(int64_t{(640 << 16) | 360}, id, 5003, 2);
    ZVCStatus::setValue(int64_t{150}, id, 18031);
    ZVCStatus::setValue(int64_t{10000}, id, 18030);
    auto user = std::make_shared<kivo::api::KIVOUserInfo>();
    user->userId = "user" + id;
    user->tinyId = tinyId;
    user->strTinyId = id;
    user->videoState = 1 | 8 | (i % 3 == 0 ? 4 : 0);
    user->setRender(std::make_shared<MainRender>());
    cloud->_roomInfo->addUser(user, user->userId);
  }
  return cloud;
}

std::vector<KIVOCloudImpl::StatisticsUser> Users(KIVOCloudImpl& cloud) {
  std::vector<KIVOCloudImpl::StatisticsUser> users;
  for (const auto& user : cloud._roomInfo->allUsers()) {
    users.push_back({user->userId, user->strTinyId, user->videoState, 2});
  }
  return users;
}

// µs of stage 1 (no engine queue: the stage ends where it would post).
void BM_StatisticsStage1(benchmark::State& state) {
  auto host = std::make_shared<Host>();
  auto cloud = MakeRoom(false, host);
  for (auto _ : state) cloud->_onStatisticsTimer();
}
BENCHMARK(BM_StatisticsStage1)->Unit(benchmark::kMicrosecond);

// µs the engine queue is held by stage 2 with 8 users.
void BM_StatisticsStage2EngineQueueHold(benchmark::State& state) {
  auto host = std::make_shared<Host>();
  auto cloud = MakeRoom(false, host);
  auto quality = std::make_shared<KIVOQualityInfo>();
  for (auto _ : state) {
    auto statistics = std::make_shared<KIVOStatistics>();
    cloud->statisticsEngineStage(statistics, quality);
    benchmark::DoNotOptimize(statistics->localStatistics.size());
  }
}
BENCHMARK(BM_StatisticsStage2EngineQueueHold)->Unit(benchmark::kMicrosecond);

// µs of stage 3 for 8 users (11 remote entries, 8 grades).
void BM_StatisticsStage3(benchmark::State& state) {
  auto host = std::make_shared<Host>();
  auto cloud = MakeRoom(false, host);
  const auto users = Users(*cloud);
  auto quality = std::make_shared<KIVOQualityInfo>();
  for (auto _ : state) {
    auto statistics = std::make_shared<KIVOStatistics>();
    cloud->statisticsRemoteStage(statistics, quality, users);
    benchmark::DoNotOptimize(statistics->remoteStatistics.size());
  }
}
BENCHMARK(BM_StatisticsStage3)->Unit(benchmark::kMicrosecond);

// µs of stage 4: delivery of both callbacks to a host.
void BM_StatisticsStage4(benchmark::State& state) {
  auto host = std::make_shared<Host>();
  auto cloud = MakeRoom(false, host);
  auto statistics = std::make_shared<KIVOStatistics>();
  auto quality = std::make_shared<KIVOQualityInfo>();
  std::vector<std::shared_ptr<KIVOQualityInfo>> remote(kUsers, quality);
  for (auto _ : state) cloud->statisticsDeliverStage(statistics, quality, remote);
}
BENCHMARK(BM_StatisticsStage4)->Unit(benchmark::kMicrosecond);

// µs of one whole report, from stage 1 until the host has it (three queues,
// thread hand-overs included).
void BM_StatisticsReportThroughQueues(benchmark::State& state) {
  auto host = std::make_shared<Host>();
  auto cloud = MakeRoom(true, host);
  auto global = kivo::platform::DispatchQueue::Global(kivo::platform::DispatchQueue::GlobalKind::kUtility);
  for (auto _ : state) {
    const int64_t next = host->reports() + 1;
    global->Async([cloud] { cloud->_onStatisticsTimer(); });
    host->WaitFor(next);
  }
  cloud->delegateQueue()->Stop();
  cloud->_queue->Stop();
}
BENCHMARK(BM_StatisticsReportThroughQueues)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The host side of one user's playout PCM: reads one sample, like a host
// that copies or measures it would touch it.
class PlayReceiver : public zvmorvik::ZVIAudioPlayDataDelegate {
 public:
  void onAudioPlayData(std::span<const uint8_t> pcm, uint32_t, int32_t, int32_t,
                       std::span<const uint8_t>) override {
    sum += pcm[pcm.size() / 2];
  }
  uint64_t sum = 0;
};

// µs per 10 ms block (48 kHz stereo) from the engine's playout listener to
// the host receiver; the counter "allocs" is heap allocations per call.
void BM_PlayoutCallbackToHost(benchmark::State& state) {
  auto controller = std::make_shared<zvmorvik::ZVCRenderAndDec>();
  controller->init();
  controller->setID("9100");
  auto receiver = std::make_shared<PlayReceiver>();
  controller->setAudioPlayDataDelegate(receiver);
  zvmorvik::KIVORemoteAudioStreamDataCallback callback(controller);
  zvmorvik::AudioFrame frame(480 * 2 * 2);
  auto* p = reinterpret_cast<int16_t*>(frame.data);
  for (int i = 0; i < 480; ++i) {
    p[2 * i] = p[2 * i + 1] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 600 * i / 48000.0));
  }
  frame.length = frame.capacity;
  frame.sample_rate = 48000;
  frame.channels = 2;
  frame.bits_per_sample = 16;
  frame.frame_len_ms = 10;
  const std::string user = "9100";
  kivo_bench::SetCountingThisThread(true);
  const int64_t before = kivo_bench::g_allocations.load();
  for (auto _ : state) callback.OnRemoteStreamPlayoutData(&frame, user);
  const int64_t allocations = kivo_bench::g_allocations.load() - before;
  kivo_bench::SetCountingThisThread(false);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(receiver->sum);
}
BENCHMARK(BM_PlayoutCallbackToHost)->Unit(benchmark::kMicrosecond);

}  // namespace

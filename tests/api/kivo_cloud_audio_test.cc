// The room object's local audio (start, stop, mute and the publisher of the
// audio stream), its audio quality, remote mutes and volumes, and the volume
// evaluation, driven through a recording room core; setters called in a
// storm reach the engine once per kind with the last value; and the volume
// evaluator on its own with a scripted level source.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_test_fixture.h"
#include "api/zvc_audio_volume_evaluator.h"

namespace kivo::api {
namespace {

using platform::DispatchQueue;
using std::chrono::seconds;

using CloudAudioTest = CloudTestFixture;

// Counts the engine's "set software play volume" events: one per volume
// the engine applied.
class PlayVolumeEvents : public zvmorvik::basic::EventCallback {
 public:
  void OnEvent(const std::string&, int code, const std::string&, const std::string&) override {
    if (code == 10008) count.fetch_add(1);
  }
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  std::atomic<int> count{0};
};

// Online-log lines name the room object once, whether the text named it
// already or the log adds it.
TEST_F(CloudAudioTest, OnlineLogLinesNameTheObjectOnce) {
  cloud_->muteLocalAudio(true);  // "muteLocalAudio mute:1 self:..."
  cloud_->muteRemoteAudio("bob", true);
  cloud_->stopLocalAudio();
  settle();
  std::lock_guard<std::mutex> lock(Lines::mu);
  size_t named = 0;
  for (const std::string& line : Lines::lines) {
    const size_t first = line.find("self:");
    if (first == std::string::npos) continue;
    ++named;
    EXPECT_EQ(std::string::npos, line.find("self:", first + 1)) << line;
  }
  EXPECT_GT(named, 0u);
}

// Eight threads call setters while the engine queue is busy (held by one
// long task, as a storm of other calls would hold it); then one more
// playout volume. Each kind of setter waits on the queue once, so the
// engine applies the playout volume once, with the last value, instead of
// working through every earlier call first.
TEST_F(CloudAudioTest, ASetterStormReachesTheEngineOncePerKindWithTheLastValue) {
  auto events = std::make_shared<PlayVolumeEvents>();
  zvmorvik::audio::AudioEngine::GetInstance()->AddEventCallback(events);
  AddUser("bob", 7);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  cloud_->_queue->Async([gate] { gate.wait(); });

  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  std::vector<std::thread> storm;
  for (int t = 0; t < kThreads; ++t) {
    storm.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int value = (t * kCalls + i) % 100;  // never 100
        cloud_->setAudioPlayoutVolume(value);
        cloud_->setAudioCaptureVolume(value);
        cloud_->setRemoteAudioVolume("bob", value);
        cloud_->setLocalViewFillMode(i % 2);
      }
    });
  }
  for (auto& thread : storm) thread.join();
  cloud_->setAudioPlayoutVolume(100);
  cloud_->setMicVolumeOnMixing(60);
  events->count.store(0);
  release.set_value();
  settle();

  EXPECT_EQ(100, zvmorvik::audio::AudioEngine::GetInstance()->GetMixingPlayoutVolume());
  EXPECT_EQ(60, zvmorvik::audio::AudioEngine::GetInstance()->GetSoftwareCaptureVolume());
  EXPECT_EQ(100, cloud_->getAudioPlayoutVolume());
  EXPECT_EQ(1, events->count.load()) << "playout volumes applied after the storm";
}

TEST_F(CloudAudioTest, StartMuteAndStopDriveTheAudioUpStreamOnce) {
  cloud_->startLocalAudio(1);
  settle();
  EXPECT_TRUE(cloud_->_startedLocalAudio);
  EXPECT_NE(0, cloud_->exitedRoomFlags & KIVOCloudImpl::kExitedCaptureRunning);
  EXPECT_EQ((std::vector<std::string>{"Add(1)", "Audio"}), core_->Calls());
  EXPECT_EQ(16000, EncoderConfig().sample_rate.value);

  // A second start does nothing; its quality is refused with a line.
  core_->Clear();
  cloud_->startLocalAudio(3);
  settle();
  EXPECT_TRUE(core_->Calls().empty());
  EXPECT_EQ(1u, Lines::Count("setAudioQuality ignored, startedLocalAudio: 1, enableCustomAudioCapture: 0"));
  EXPECT_EQ(16000, EncoderConfig().sample_rate.value);

  // Muting and unmuting by the publisher itself removes no stream (each
  // reaches the queue before the next: back to back, the last one wins).
  cloud_->muteLocalAudio(true);
  settle();
  cloud_->muteLocalAudio(false);
  settle();
  EXPECT_EQ((std::vector<std::string>{"Mute(1,1,1)", "Mute(1,0,1)"}), core_->Calls());

  core_->Clear();
  cloud_->stopLocalAudio();
  cloud_->stopLocalAudio();
  settle();
  EXPECT_FALSE(cloud_->_startedLocalAudio);
  EXPECT_EQ((std::vector<std::string>{"Remove(1)"}), core_->Calls());
  EXPECT_EQ(2u, Lines::Count("stopLocalAudioInternal"));
  // The engine's capture-stopped report clears the capture bit (it may
  // already have arrived while the queues settled).
  EXPECT_TRUE(kivo::test::WaitUntil([&] {
    int64_t flags = 0;
    onQueue([&] { flags = cloud_->exitedRoomFlags; });
    return (flags & KIVOCloudImpl::kExitedCaptureRunning) == 0;
  }));

  EXPECT_EQ((std::vector<int>{0, 1, 3, 2}), states_->States());
}

TEST_F(CloudAudioTest, ALateCaptureStoppedReportLeavesARestartedCaptureCounted) {
  cloud_->startLocalAudio(1);
  settle();
  // The report of an earlier stop, delivered after the start.
  cloud_->onAudioEngineEventInternal("", 2029, "stop capture device success", "");
  settle();
  EXPECT_NE(0, cloud_->exitedRoomFlags & KIVOCloudImpl::kExitedCaptureRunning);

  cloud_->stopLocalAudio();
  settle();
  cloud_->onAudioEngineEventInternal("", 2029, "stop capture device success", "");
  settle();
  EXPECT_EQ(0, cloud_->exitedRoomFlags & KIVOCloudImpl::kExitedCaptureRunning);
}

TEST_F(CloudAudioTest, CustomCaptureKeepsTheUpStreamOnStop) {
  cloud_->startLocalAudio();
  settle();
  onQueue([&] { cloud_->_enableCustomAudioCapture = true; });
  core_->Clear();
  cloud_->stopLocalAudio();
  settle();
  EXPECT_TRUE(core_->Calls().empty());
}

TEST_F(CloudAudioTest, AudienceIsWarnedAndStartsAnyway) {
  onQueue([&] { cloud_->currentRole = 21; });
  cloud_->startLocalAudio();
  settle();
  EXPECT_TRUE(cloud_->_startedLocalAudio);
  EXPECT_EQ(1u, host_->CountPrefix("warning:6001:ignore audio upload for role audience"));
  EXPECT_EQ((std::vector<std::string>{"Add(1)", "Audio"}), core_->Calls());
}

TEST_F(CloudAudioTest, QualityFollowsThePriorityOfItsSource) {
  struct Case {
    int64_t scene, hostQuality;
    int sampleRate, channels;
  } cases[] = {
      {3, 0, 48000, 1},   // the voice chat scene: default quality at scene priority
      {2, 0, 16000, 1},   // the audio call scene: speech
      {3, 1, 16000, 1},   // the host's speech wins over the scene
      {0, 3, 48000, 2},   // the host's music wins over the scene's speech
      {3, 7, 48000, 1},   // an unknown value changes nothing
  };
  for (const Case& c : cases) {
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    cloud_->setAudioQualityByScene(c.scene);
    if (c.hostQuality != 0) cloud_->setAudioQuality(c.hostQuality);
    settle();
    EXPECT_EQ(c.sampleRate, EncoderConfig().sample_rate.value) << c.scene << "/" << c.hostQuality;
    EXPECT_EQ(c.channels, EncoderConfig().channels.value) << c.scene << "/" << c.hostQuality;
  }
  // A later scene does not override the host's choice.
  zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
  cloud_->setAudioQuality(1);
  settle();
  cloud_->setAudioQualityByScene(3);
  EXPECT_EQ(16000, EncoderConfig().sample_rate.value);

  // Quality is refused while custom capture runs.
  zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
  onQueue([&] { cloud_->_enableCustomAudioCapture = true; });
  cloud_->setAudioQuality(3);
  settle();
  EXPECT_EQ(1u, Lines::Count("setAudioQuality ignored, startedLocalAudio: 0, enableCustomAudioCapture: 1"));
  EXPECT_EQ(1, EncoderConfig().channels.value);
}

TEST_F(CloudAudioTest, UnmuteFromAnotherRoomObjectMovesThePublisher) {
  auto sub = KIVOCloudImpl::initInternal(cloud_->_queue);
  ASSERT_EQ(2u, cores_.size());
  auto subCore = cores_.back();
  onQueue([&] {
    cloud_->addUpStream(KivoStreamTypeAudio);
    core_->Clear();
    cloud_->muteLocalAudio(sub, false);
  });
  EXPECT_EQ(sub, cloud_->_currentPublishClouds.get(KivoStreamTypeAudio));
  EXPECT_EQ((std::vector<std::string>{"Remove(1)"}), core_->Calls());
  EXPECT_EQ((std::vector<std::string>{"Audio", "Add(1)", "Mute(1,0,1)"}), subCore->Calls());

  // The main object no longer publishes audio: its mute changes nothing.
  subCore->Clear();
  onQueue([&] { cloud_->muteLocalAudio(cloud_, true); });
  EXPECT_TRUE(subCore->Calls().empty());
  EXPECT_EQ((std::vector<std::string>{"Remove(1)"}), core_->Calls());
  onQueue([&] { cloud_->muteLocalAudio(sub, true); });
  EXPECT_EQ((std::vector<std::string>{"Mute(1,1,1)"}), subCore->Calls());
  sub->destroyClean();
  cloud_->_queue->Sync([] {}).wait();
}

TEST_F(CloudAudioTest, RemoteMuteIsRecordedForUnknownUsersAndSentForKnownOnes) {
  cloud_->muteRemoteAudio("", true);
  cloud_->muteRemoteAudio("later", true);
  settle();
  EXPECT_EQ(1u, Lines::Count("muteRemoteAudio return. userId is null."));
  auto later = cloud_->_roomInfo->userForId(std::string("later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(1, later->audioMuted);
  EXPECT_TRUE(core_->Calls().empty());

  AddUser("bob", 77);
  // Each reaches the queue before the next (back to back, the last wins).
  cloud_->muteRemoteAudio("bob", true);
  settle();
  cloud_->muteRemoteAudio("bob", false);
  settle();
  EXPECT_EQ((std::vector<std::string>{"Cancel(77,1,1)", "Down(77,1,1)"}), core_->Calls());
  EXPECT_EQ(2, cloud_->_roomInfo->userForId(std::string("bob"))->audioMuted);
}

TEST_F(CloudAudioTest, MuteAllCancelsEveryUsersAudio) {
  AddUser("u1", 11);
  AddUser("u2", 12);
  AddUser("u3", 13);
  cloud_->muteAllRemoteAudio(true);
  settle();
  EXPECT_EQ((std::vector<std::string>{"Cancel(11,1,1)", "Cancel(12,1,1)", "Cancel(13,1,1)"}), core_->Calls());
  EXPECT_EQ(1, cloud_->_remoteAudioMute);
  for (const auto& u : cloud_->_roomInfo->allUsers()) EXPECT_EQ(1, u->audioMuted) << u->userId;
  core_->Clear();
  cloud_->muteAllRemoteAudio(false);
  settle();
  EXPECT_EQ((std::vector<std::string>{"Down(11,1,1)", "Down(12,1,1)", "Down(13,1,1)"}), core_->Calls());
  EXPECT_EQ(2, cloud_->_remoteAudioMute);
}

TEST_F(CloudAudioTest, VolumesAreStoredAsGivenAndClampedWhereTheyApply) {
  auto bob = AddUser("bob", 77);
  auto render = std::make_shared<LevelRender>();
  bob->setRender(render);
  cloud_->setRemoteAudioVolume("bob", -5);
  cloud_->setRemoteAudioVolume("nobody", 50);
  settle();
  EXPECT_EQ(0, render->volume.load());
  cloud_->setRemoteAudioVolume("bob", 180);
  settle();
  EXPECT_EQ(180, render->volume.load());

  cloud_->setAudioPlayoutVolume(200);
  EXPECT_EQ(200, cloud_->getAudioPlayoutVolume());
  settle();
  EXPECT_EQ(150, zvmorvik::audio::AudioEngine::GetInstance()->GetMixingPlayoutVolume());

  cloud_->setAudioCaptureVolume(80);
  EXPECT_EQ(80, cloud_->getAudioCaptureVolume());
  settle();
  EXPECT_EQ(80, zvmorvik::audio::AudioEngine::GetInstance()->GetSoftwareCaptureVolume());
}

TEST_F(CloudAudioTest, VolumeEvaluationStartsInTheRoomOrWithLocalAudio) {
  cloud_->enableAudioVolumeEvaluation(50);
  settle();
  EXPECT_EQ(100u, cloud_->_volumeCallbackIntervalMs);

  // Before entering: stored, not running.
  cloud_->enableAudioVolumeEvaluation(300);
  settle();
  EXPECT_EQ(300u, cloud_->_volumeCallbackIntervalMs);
  EXPECT_FALSE(cloud_->volumeEvaluator->timerRunning());
  cloud_->startLocalAudio();
  settle();
  EXPECT_TRUE(cloud_->volumeEvaluator->timerRunning());
  EXPECT_EQ(300, cloud_->volumeEvaluator->interval());
  // The first report comes at once; silence gives an empty list.
  ASSERT_TRUE(test::WaitUntil([&] { return host_->CountPrefix("volume:") >= 1; }, seconds(10)));
  // Other host events (microphone ready) may come after the report.
  const std::string report = host_->LastWithPrefix("volume:");
  EXPECT_EQ(report.substr(0, 9), "volume:0[");
  EXPECT_EQ(report.substr(report.size() - 2), "[]");

  cloud_->enableAudioVolumeEvaluation(0);
  settle();
  EXPECT_EQ(0u, cloud_->_volumeCallbackIntervalMs);
  EXPECT_FALSE(cloud_->volumeEvaluator->timerRunning());

  // Entering starts evaluation requested before.
  cloud_->stopLocalAudio();
  cloud_->enableAudioVolumeEvaluation(200);
  settle();
  EXPECT_FALSE(cloud_->volumeEvaluator->timerRunning());
  onQueue([&] { cloud_->_roomState = 2; });
  cloud_->enableAudioVolumeEvaluation(250);
  settle();
  EXPECT_TRUE(cloud_->volumeEvaluator->timerRunning());
  EXPECT_EQ(250, cloud_->volumeEvaluator->interval());

  // Leaving the room stops it and forgets the interval.
  onQueue([&] {
    cloud_->_param = std::make_shared<KIVOParams>();
    cloud_->exitRoomInternalWithStopCapture(false, false, "test");
  });
  EXPECT_FALSE(cloud_->volumeEvaluator->timerRunning());
  EXPECT_EQ(0u, cloud_->_volumeCallbackIntervalMs);
}

TEST_F(CloudAudioTest, VolumeTickListsOnlyTheSpeakers) {
  auto bob = AddUser("bob", 77);
  auto carol = AddUser("carol", 78);
  auto bobRender = std::make_shared<LevelRender>();
  auto carolRender = std::make_shared<LevelRender>();
  bob->setRender(bobRender);
  carol->setRender(carolRender);
  AddUser("dave", 79);  // no controller
  bobRender->level = 42;
  cloud_->volumeCallbackWithMicVolume(0, 30);
  cloud_->volumeCallbackWithMicVolume(9, 31);
  bobRender->level = 0;
  cloud_->volumeCallbackWithMicVolume(0, 0);
  settle();
  // Only the volume reports count (a late device event may come in between).
  std::vector<std::string> volumes;
  for (const auto& e : host_->Events()) {
    if (e.rfind("volume:", 0) == 0) volumes.push_back(e);
  }
  EXPECT_EQ((std::vector<std::string>{"volume:30[bob=42;]", "volume:31[local=9;bob=42;]", "volume:0[]"}), volumes);
}

// ---- The evaluator on its own ----

class ScriptedLevels : public ZVCVolumeLevelSource {
 public:
  void EnableAudioVolumeEvaluation(bool enable, int intervalMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    toggles_.push_back(std::string(enable ? "on:" : "off:") + std::to_string(intervalMs));
  }
  uint32_t GetSoftwareCaptureVolumeLevel() override { return 11; }
  uint32_t GetMixingPlayoutVolumeLevel() override { return 22; }
  std::vector<std::string> Toggles() {
    std::lock_guard<std::mutex> lock(mutex_);
    return toggles_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> toggles_;
};

class EvaluatorTest : public ::testing::Test {
 protected:
  void on(std::function<void()> f) { queue_->Sync(std::move(f)).wait(); }
  void TearDown() override {
    on([&] { evaluator_.reset(); });
  }
  KIVODispatchQueuePtr queue_ = DispatchQueue::Create("EvaluatorQueue");
  std::shared_ptr<ScriptedLevels> levels_ = std::make_shared<ScriptedLevels>();
  std::shared_ptr<ZVCAudioVolumeEvaluator> evaluator_ = std::make_shared<ZVCAudioVolumeEvaluator>(queue_, levels_);
  std::atomic<int> ticks_{0};
  std::atomic<int> micTicks_{0};
};

TEST_F(EvaluatorTest, FirstTickComesAtOnceWithBothLevels) {
  std::atomic<uint32_t> capture{0}, playout{0};
  // A long interval: any tick seen within the deadline is the immediate one.
  on([&] {
    evaluator_->startVolumeEvaluation(600000, [&](uint32_t c, uint32_t p) {
      capture = c;
      playout = p;
      ++ticks_;
    });
  });
  ASSERT_TRUE(test::WaitUntil([&] { return ticks_.load() == 1; }, seconds(10)));
  EXPECT_EQ(11u, capture.load());
  EXPECT_EQ(22u, playout.load());
  EXPECT_EQ((std::vector<std::string>{"on:600000"}), levels_->Toggles());
}

TEST_F(EvaluatorTest, SameIntervalKeepsTheTimerAndAnotherReplacesIt) {
  auto count = [&](uint32_t, uint32_t) { ++ticks_; };
  on([&] { evaluator_->startVolumeEvaluation(300, count); });  // equal to the initial interval
  on([&] { evaluator_->startVolumeEvaluation(300, count); });
  EXPECT_TRUE(evaluator_->timerRunning());
  EXPECT_EQ((std::vector<std::string>{"on:300"}), levels_->Toggles());
  on([&] { evaluator_->startVolumeEvaluation(500, count); });
  EXPECT_EQ((std::vector<std::string>{"on:300", "off:0", "on:500"}), levels_->Toggles());
  EXPECT_EQ(500, evaluator_->interval());
}

TEST_F(EvaluatorTest, TimerRunsWhileAnyListenerIsActive) {
  on([&] {
    evaluator_->startVolumeEvaluation(400000, [&](uint32_t, uint32_t) { ++ticks_; });
    evaluator_->startMicTest([&](uint32_t level) { micTicks_ += level == 11; });
    evaluator_->stopVolumeEvaluation();
  });
  EXPECT_TRUE(evaluator_->timerRunning());
  EXPECT_EQ(ZVCAudioVolumeEvaluator::kMicTest, evaluator_->enableFlag());
  EXPECT_EQ((std::vector<std::string>{"on:400000"}), levels_->Toggles());
  ASSERT_TRUE(test::WaitUntil([&] { return micTicks_.load() >= 1; }, seconds(10)));
  on([&] { evaluator_->stopMicTest(); });
  EXPECT_FALSE(evaluator_->timerRunning());
  EXPECT_EQ((std::vector<std::string>{"on:400000", "off:0"}), levels_->Toggles());
  // The evaluation listener was dropped before the first tick ran.
  EXPECT_EQ(0, ticks_.load());
  // Stopping again does nothing.
  on([&] { evaluator_->stopSpeakerTest(); });
  EXPECT_EQ(2u, levels_->Toggles().size());
}

}  // namespace
}  // namespace kivo::api

// The audio device on the virtual card's manual clock: control tasks, the
// data path end to end, the watchdog and the capture guard.
#include "audio/device/zvc_audio_device_apple_impl.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

#include "audio/device/audio_device_interface.h"
#include "audio/engine/audio_event_codes.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_clock.h"
#include "device_test_util.h"
#include "platform/audio/mic_source.h"
#include "platform/dispatch_queue.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

namespace P = kivo::platform;
using namespace kivo::test;

// Capture callback that records every sample and loops it back to playout.
class Loopback : public AudioDeviceCapCallback, public AudioDevicePlayCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    const size_t n = static_cast<size_t>(frame->length) / 2;
    captured.insert(captured.end(), s, s + n);
    fifo.insert(fifo.end(), s, s + n);
    frames++;
  }
  void OnGetDatatoPlay(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* d = reinterpret_cast<int16_t*>(frame->data);
    const size_t n = static_cast<size_t>(frame->length) / 2;
    for (size_t i = 0; i < n; ++i) {
      if (fifo.empty()) break;
      d[i] = fifo.front();
      fifo.pop_front();
    }
  }
  std::vector<int16_t> Captured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured;
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> captured;
  std::deque<int16_t> fifo;
  int frames = 0;
};

class AudioDeviceImplTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    SetClockSourceForTesting(&clock);
    ASSERT_TRUE(card().SetClockMode(P::AudioClockMode::kManual));
    // The device's loops may read the clock after the device is released:
    // they hold the clock themselves.
    device = ZVCAudioDeviceAppleImpl::CreateForTesting([held = shared_clock] { return held->SteadyNs(); });
    loop = std::make_shared<Loopback>();
    device->setDataCaptureCallback(loop);
    device->setDataPlayCallback(loop);
    ASSERT_TRUE(device->WaitIdleForTesting());
  }
  void TearDown() override {
    device->stopCapture();
    device->stopPlay();
    device->WaitIdleForTesting();
    device.reset();
    DeviceTest::TearDown();
    SetClockSourceForTesting(nullptr);
  }
  // Starts capture with pass-through 3A, so every sample reaches the
  // callback unchanged and synchronously. The switches are given before
  // the start, as a host does; the strategy made at the start takes them.
  void StartCapture() {
    device->enableSoftAEC(false);
    device->enableSoftANS(false);
    device->enableSoftAGC(false);
    device->startCapture(48000, 1);
    ASSERT_TRUE(device->WaitIdleForTesting());
  }
  // Runs `cycles` card periods, letting the control loop follow each step.
  void Run(int cycles, int step = 5) {
    for (int i = 0; i < cycles; i += step) {
      card().Tick(std::min(step, cycles - i), &clock);
      ASSERT_TRUE(device->WaitIdleForTesting());
    }
  }
  void Mic(P::MicGeneratorConfig::Kind kind) {
    P::MicGeneratorConfig c;
    c.kind = kind;
    card().SetMicrophoneGenerator(c);
  }
  size_t Count(int code) { return events->WithCode(code).size(); }

  std::shared_ptr<FakeClock> shared_clock = std::make_shared<FakeClock>();
  FakeClock& clock = *shared_clock;
  std::shared_ptr<ZVCAudioDeviceAppleImpl> device;
  std::shared_ptr<Loopback> loop;
};

TEST_F(AudioDeviceImplTest, SpeechLoopsBackFromMicToSpeakerInOrder) {
  const Pcm speech = LoadSpeech(48000);
  const kivo::test::TempDir dir;
  const std::string wav = dir.file("device_loopback_mic.wav");
  ASSERT_TRUE(WriteWav(wav, speech, 48000, 1));
  ASSERT_EQ(card().SetMicrophoneWav(wav), 0);
  card().SetSpeakerMemoryFrames(30 * 48000);
  StartCapture();
  device->startPlay();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_TRUE(device->isCaptureStarted());
  EXPECT_TRUE(device->isPlayStarted());
  const uint32_t period = card().PeriodFrames();
  const int cycles = static_cast<int>(10 * 48000 / period);
  Run(cycles, 1);

  const std::vector<int16_t> got = loop->Captured();
  ASSERT_GE(got.size(), speech.size());
  const size_t n = speech.size();
  ASSERT_GT(n, 48000u * 3);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], speech[i]) << "sample " << i;
  EXPECT_EQ(Count(kAudioEventStartCaptureDeviceSuccess), 1u);
  EXPECT_EQ(Count(kAudioEventStartPlayDeviceSuccess), 1u);

  card().WaitIdle();
  std::vector<int16_t> stereo;
  card().TakeSpeakerFrames(&stereo);
  const Pcm left = TakeChannel(stereo, 2, 0);
  ASSERT_GT(left.size(), 48000u * 3);
  // Skip the 200 ms fade-in; compare one stretch of speech.
  const size_t from = 48000 * 1, len = 48000 * 2;
  const Pcm ref(speech.begin() + from, speech.begin() + from + len);
  const Pcm out(left.begin() + from, left.begin() + from + len + 2 * period);
  const int lag = FindDelay(ref, out, static_cast<int>(2 * period));
  EXPECT_GE(lag, 0);
  EXPECT_LE(lag, static_cast<int>(period));
  EXPECT_GT(SnrAfterAlignmentDb(ref, out, static_cast<int>(2 * period)), 60.0);
}

TEST_F(AudioDeviceImplTest, ToneReachesTheEngineAndTheCostIsMeasuredOnTheCardClock) {
  P::MicGeneratorConfig c;
  c.kind = P::MicGeneratorConfig::Kind::kSine;
  c.hz = 1000.0;
  card().SetMicrophoneGenerator(c);
  StartCapture();
  clock.AdvanceMs(30);  // the first frame comes 30 ms (plus one period) after the start task
  Run(50);
  const std::vector<int16_t> got = loop->Captured();
  ASSERT_GT(got.size(), 48000u / 2);
  EXPECT_NEAR(DominantFrequency(got.data(), got.size(), 48000), 1000.0, 20.0);
  EXPECT_LT(ThdNDb(got, 48000, 1000.0), -30.0);
  auto started = events->WithCode(kAudioEventStartCaptureDeviceSuccess);
  ASSERT_EQ(started.size(), 1u);
  // The first frame is captured at the start of the first cycle.
  const int cost = 30;
  EXPECT_NE(started[0].msg.find(", cost " + std::to_string(cost) + " MS"), std::string::npos) << started[0].msg;
  EXPECT_EQ(started[0].msg.rfind("audio|Event|local|AudioDevice: start capture device success Mic:", 0), 0u);
}

TEST_F(AudioDeviceImplTest, StopPauseResumeWhenNotStartedRaiseTheirEvents) {
  device->stopCapture();
  device->pauseCapture();
  device->resumeCapture();
  device->stopPlay();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_EQ(Count(kAudioEventStopCaptureDeviceSuccess), 1u);
  EXPECT_EQ(Count(kAudioEventPauseCapture), 1u);
  EXPECT_EQ(Count(kAudioEventResumeCapture), 1u);
  EXPECT_EQ(Count(kAudioEventStopPlayDeviceSuccess), 1u);
  EXPECT_FALSE(device->has_watchdog_for_testing());
}

TEST_F(AudioDeviceImplTest, PermissionDeniedRaisesErrorAndCaptureStaysOff) {
  for (int status : {1, 2}) {
    events->Clear();
    session().SetRecordPermission(status);
    device->startCapture(48000, 1);
    ASSERT_TRUE(device->WaitIdleForTesting());
    EXPECT_FALSE(device->isCaptureStarted());
    auto e = events->WithCode(kAudioErrorNoMicPermission);
    ASSERT_EQ(e.size(), 1u) << status;
    EXPECT_EQ(e[0].kind, "error");
    EXPECT_EQ(e[0].msg, "audio|Error|local|AudioDevice: has no microphone permision ");
  }
}

TEST_F(AudioDeviceImplTest, PermissionGrantedLaterStartsAfterAStopIssuedMeanwhile) {
  session().SetRecordPermission(0);
  session().SetAccessAnswer(P::VirtualAudioSession::AccessAnswer::kHold);
  device->startCapture(48000, 1);
  ASSERT_TRUE(device->WaitIdleForTesting());
  // The access request is made on the main queue: let it be held first.
  P::DispatchQueue::Main().SyncRun([] {});
  device->stopCapture();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_EQ(Count(kAudioEventStopCaptureDeviceSuccess), 1u);
  EXPECT_FALSE(device->isCaptureStarted());
  session().AnswerPendingAccessRequests(true);
  ASSERT_TRUE(WaitUntil([&] { return device->isCaptureStarted(); }));
}

TEST_F(AudioDeviceImplTest, SecondStartDoesNothingAndFailedOpenNeedsAStop) {
  card().FailNextProperty(0, -50);
  device->startCapture(48000, 1);
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_TRUE(device->isCaptureStarted());
  EXPECT_EQ(Count(kAudioWarningStartCaptureDeviceFailed), 1u);
  device->startCapture(48000, 1);  // ignored: still marked started
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_EQ(Count(kAudioWarningStartCaptureDeviceFailed), 1u);
  device->stopCapture();
  StartCapture();
  Run(10);
  EXPECT_TRUE(WaitUntil([&] { return loop->Frames() > 0; }));
  EXPECT_EQ(Count(kAudioEventStartCaptureDeviceSuccess), 1u);
}

TEST_F(AudioDeviceImplTest, PauseAndResumeCapture) {
  device->startCapture(48000, 1);
  device->startPlay();
  device->pauseCapture();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_EQ(Count(kAudioEventPauseCapture), 1u);
  EXPECT_TRUE(device->isCaptureStarted());
  EXPECT_FALSE(device->onGetCaptureState());
  device->resumeCapture();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_EQ(Count(kAudioEventResumeCapture), 1u);
  EXPECT_TRUE(device->onGetCaptureState());
}

TEST_F(AudioDeviceImplTest, StoppingCaptureTurnsEarMonitoringOff) {
  device->startCapture(48000, 1);
  device->setIsEarMonitoringEnabled(true);
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_TRUE(device->isEarMonitoringEnabled());
  device->stopCapture();
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_FALSE(device->isEarMonitoringEnabled());
}

TEST_F(AudioDeviceImplTest, WatchdogRestartsOnDigitalZeroMic) {
  Mic(P::MicGeneratorConfig::Kind::kZero);
  device->setAutoRestartIntervalInMS(0);  // runs at 2000 ms
  device->startCapture(48000, 1);
  ASSERT_TRUE(device->WaitIdleForTesting());
  ASSERT_TRUE(device->has_watchdog_for_testing());
  Run(static_cast<int>(1900 * 48 / card().PeriodFrames()));
  EXPECT_EQ(Count(kAudioEventRestartCaptureDevice), 0u);
  Run(static_cast<int>(300 * 48 / card().PeriodFrames()) + 1);
  ASSERT_TRUE(WaitUntil([&] {
    device->WaitIdleForTesting();
    return Count(kAudioEventRestartCaptureDevice) >= 1;
  }));
}

TEST_F(AudioDeviceImplTest, WatchdogQuietWhenCapturePausedAndPlayStopped) {
  Mic(P::MicGeneratorConfig::Kind::kZero);
  device->startCapture(48000, 1);
  device->pauseCapture();
  ASSERT_TRUE(device->WaitIdleForTesting());
  Run(static_cast<int>(12000 * 48 / card().PeriodFrames()));
  EXPECT_EQ(Count(kAudioEventRestartCaptureDevice), 0u);
  EXPECT_EQ(Count(kAudioEventRestartPlayDevice), 0u);
}

TEST_F(AudioDeviceImplTest, NoWatchdogWhenAutoRestartOffAtFirstStart) {
  device->setEnableAutoRestart(false);
  device->startPlay();
  ASSERT_TRUE(device->WaitIdleForTesting());
  device->setEnableAutoRestart(true);
  device->startCapture(48000, 1);
  ASSERT_TRUE(device->WaitIdleForTesting());
  EXPECT_FALSE(device->has_watchdog_for_testing());
}

TEST_F(AudioDeviceImplTest, CaptureGuardFillsAStallWithSilence) {
  P::MicGeneratorConfig c;
  c.kind = P::MicGeneratorConfig::Kind::kSine;
  card().SetMicrophoneGenerator(c);
  // Synchronous capture path: each card cycle reaches the guard at once.
  StartCapture();
  Run(10);
  ASSERT_TRUE(WaitUntil([&] { return Count(kAudioEventStartCaptureDeviceSuccess) == 1; }));
  const int before = loop->Frames();
  card().StallIO(300);
  // The card's clock runs on while the unit is stalled; the guard loop
  // follows the same clock. The stall lasts until the card is ticked on, so
  // the clock steps on until the guard starts: the 3A worker may hand over
  // the last frames before the stall late, and each such delivery restarts
  // the guard's count (a fixed 300 ms of steps ran out on a loaded machine).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Count(kAudioEventStartCaptureGuard) == 0 && std::chrono::steady_clock::now() < give_up) {
    clock.AdvanceMs(10);
    card().Tick(0, &clock);
    WaitUntil([&] { return Count(kAudioEventStartCaptureGuard) > 0; }, std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Count(kAudioEventStartCaptureGuard), 1u);
  EXPECT_NE(events->WithCode(kAudioEventStartCaptureGuard)[0].msg.find("[sample_rate:48000 channels:1 bits:16]"),
            std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return loop->Frames() > before; }));
  clock.AdvanceMs(300);
  // The capture flows again: the card runs on until a check of the guard
  // sees a recent delivery (the 3A worker may deliver behind the clock).
  Run(20);
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Count(kAudioEventStopCaptureGuard) == 0 && std::chrono::steady_clock::now() < stop_by) {
    Run(1, 1);
    WaitUntil([&] { return Count(kAudioEventStopCaptureGuard) > 0; }, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Count(kAudioEventStopCaptureGuard), 1u);
}

TEST_F(AudioDeviceImplTest, OddAndEmptyFramesAreHarmless) {
  device->startCapture(48000, 1);
  device->startPlay();
  ASSERT_TRUE(device->WaitIdleForTesting());
  uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  AudioFrame odd(bytes, 7);
  odd.sample_rate = 48000;
  odd.channels = 1;
  odd.bits_per_sample = 16;
  device->onCaptureData(&odd);
  AudioFrame none;
  device->onCaptureData(&none);
  device->onGetDatatoPlay(&none);
  AudioFrame zero_ch(bytes, 6);
  zero_ch.sample_rate = 48000;
  device->onCaptureData(&zero_ch);
  for (uint8_t b : std::vector<uint8_t>(bytes, bytes + 6)) EXPECT_EQ(b, 0);
  ASSERT_TRUE(device->WaitIdleForTesting());
  // The session may report its own route notices meanwhile; the odd frames
  // themselves raise no warning or error.
  for (const auto& c : events->Calls()) EXPECT_EQ(c.kind, "event") << c.code << " " << c.msg;
}

// The soft switches of the interface, given before capture starts, hold
// once the strategy exists: level 1 and up enables, 0 and below disables.
TEST_F(AudioDeviceImplTest, SoftSwitchesGivenBeforeCaptureHoldThroughTheInterface) {
  for (int level : {-1, 0, 1, 5}) {
    SCOPED_TRACE(level);
    AudioDeviceInterface* d = AudioDeviceInterface::GetInstance();
    d->SetSoftAEC(level);
    d->SetSoftANS(level);
    d->SetSoftAGC(level);
    d->StartCapture(48000, 1);
    d->StartPlay();
    auto shared = ZVCAudioDeviceAppleImpl::sharedInstance();
    ASSERT_TRUE(shared->WaitIdleForTesting());
    ASSERT_TRUE(d->IsCapturing());
    const auto status = shared->getStatus(0);
    const bool on = level >= 1;
    EXPECT_EQ(status->GetBoolStatus(AudioDeviceStatistics::kId, 10405), on);
    EXPECT_EQ(status->GetBoolStatus(AudioDeviceStatistics::kId, 10406), on);
    EXPECT_EQ(status->GetBoolStatus(AudioDeviceStatistics::kId, 10407), on);
    // A new capture session (a restart) keeps them.
    d->StopCapture();
    d->StartCapture(48000, 1);
    ASSERT_TRUE(shared->WaitIdleForTesting());
    EXPECT_EQ(shared->getStatus(0)->GetBoolStatus(AudioDeviceStatistics::kId, 10405), on);
    ZVCAudioDeviceAppleImpl::ReleaseSharedInstanceForTesting();
  }
}

// Runs whatever the order of the suite: the fixture releases the
// process-wide device, so only this test's device follows the session.
TEST_F(AudioDeviceImplTest, InterruptionPostsItsEventsAndCallbacksResume) {
  StartCapture();
  device->startPlay();
  ASSERT_TRUE(device->WaitIdleForTesting());
  Run(10);
  const int before = loop->Frames();
  ASSERT_GT(before, 0);

  session().BeginInterruption();
  session().WaitIdle();
  ASSERT_TRUE(device->WaitIdleForTesting());
  auto began = events->WithCode(kAudioEventInterrupted);
  ASSERT_EQ(began.size(), 1u);
  EXPECT_EQ(began[0].msg, std::string(kAudioTagEventLocal) + "AudioDevice: interrupted by other app or system ");
  EXPECT_TRUE(device->isInterrupted());

  session().EndInterruption();
  session().WaitIdle();
  ASSERT_TRUE(WaitUntil([&] { return !events->WithCode(kAudioEventResumeFromInterruption).empty(); }));
  ASSERT_TRUE(device->WaitIdleForTesting());
  auto ended = events->WithCode(kAudioEventResumeFromInterruption);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].msg.rfind(std::string(kAudioTagEventLocal) + "AudioDevice: resume from interruption", 0), 0u)
      << ended[0].msg;
  EXPECT_EQ(ended[0].msg.find("error:"), std::string::npos) << ended[0].msg;  // the restart succeeded
  EXPECT_FALSE(device->isInterrupted());
  EXPECT_TRUE(device->isCaptureStarted());
  EXPECT_TRUE(device->isPlayStarted());

  const int resumed = loop->Frames();
  Run(10);
  EXPECT_GT(loop->Frames(), resumed);
  EXPECT_EQ(events->WithCode(kAudioEventInterrupted).size(), 1u);
}

TEST_F(AudioDeviceImplTest, InterfaceForwarderFixedAnswers) {
  AudioDeviceInterface* d = AudioDeviceInterface::GetInstance();
  ASSERT_EQ(d, AudioDeviceInterface::GetInstance());
  EXPECT_TRUE(d->GetCapDeviceList().empty());
  EXPECT_TRUE(d->GetSpeakerDeviceList().empty());
  EXPECT_EQ(d->GetCapDeviceLevel(), 0);
  EXPECT_EQ(d->GetPlayDeviceLevel(), 0);
  EXPECT_EQ(d->GetActiveCapDevice().device_id, 0);
  EXPECT_EQ(d->InitAudioDevice(), 0);
  EXPECT_EQ(d->OnUlmaModulePlayAudioData(nullptr, nullptr, 0, 0, 0), 0);
  EXPECT_FALSE(d->GetCapDeviceMute());
}

}  // namespace
}  // namespace zvmorvik::audio::test

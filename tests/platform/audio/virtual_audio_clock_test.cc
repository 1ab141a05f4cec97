// Periods, the three clock modes, stalls, interruptions and injected render
// failures of the virtual sound card.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <mutex>

#include "base/time/zvc_clock.h"
#include "platform/notification_center.h"
#include "platform/audio/riff_wav.h"
#include "platform/audio/virtual_audio_test_util.h"
#include "platform/audio/wav_bytes.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using platform::AudioClockMode;

TEST_F(VirtualAudioTest, PeriodFollowsTheSessionsClampedBufferDuration) {
  struct Case {
    double seconds;
    uint32_t frames;
  } cases[] = {{0.02, 960}, {0.005, 240}, {0.06, 2880}, {0.001, 240}, {0.2, 4464}};
  for (const Case& c : cases) {
    ASSERT_TRUE(session().setPreferredIOBufferDuration(c.seconds, nullptr));
    EXPECT_EQ(card().PeriodFrames(), c.frames) << c.seconds;
  }
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.02, nullptr));
  card().SetPeriodOptions(true);
  EXPECT_EQ(card().PeriodFrames(), 1024u);
}

TEST_F(VirtualAudioTest, ManualTicksRunOneCallbackPerPeriodAndMoveTheTestClock) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.005, nullptr));
  zvmorvik::FakeClock clock;
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().Tick(7, &clock);
  EXPECT_EQ(t.calls.load(), 7);
  EXPECT_EQ(clock.SteadyMs(), zvmorvik::FakeClock::kStartSteadyMs + 35);
  for (size_t k = 0; k < t.sample_times.size(); ++k) EXPECT_EQ(t.sample_times[k], 240.0 * k);
  // Power-of-two periods carry the fraction of a millisecond forward.
  AudioOutputUnitStop(t.unit);
  card().SetPeriodOptions(true);
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.02, nullptr));
  TestUnit p;
  ASSERT_EQ(p.Create(false, true, 2), noErr);
  ASSERT_EQ(AudioOutputUnitStart(p.unit), noErr);
  const int64_t before = clock.SteadyMs();
  card().Tick(3, &clock);  // 3 × 1024 frames = 64 ms
  EXPECT_EQ(clock.SteadyMs() - before, 64);
  EXPECT_EQ(p.frames, (std::vector<UInt32>{1024, 1024, 1024}));
}

TEST_F(VirtualAudioTest, JitteredPeriodsKeepTheMeanExact) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  card().SetPeriodOptions(false, 40, 7);
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  t.UseLoopback();
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().Tick(100);
  ASSERT_EQ(t.frames.size(), 100u);
  uint64_t sum = 0;
  int varied = 0;
  for (UInt32 n : t.frames) {
    EXPECT_GE(n, 920u);
    EXPECT_LE(n, 1000u);
    sum += n;
    varied += n != 960;
  }
  EXPECT_EQ(sum, 100u * 960);
  EXPECT_GT(varied, 50);
}

TEST_F(VirtualAudioTest, RealTimeDeadlinesStayOnTheGridAndCyclesAccountForElapsedTime) {
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.005, nullptr));
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  t.UseLoopback();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  ASSERT_TRUE(WaitUntil([&] { return t.calls.load() >= 100; }));
  ASSERT_EQ(AudioOutputUnitStop(t.unit), noErr);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const platform::VirtualAudioStats s = card().Stats();
  const uint64_t run = s.cycles + s.dropped;
  // Each cycle covers 5 ms; start-up and stop add at most a few periods.
  EXPECT_LE(static_cast<double>(run), elapsed_ms / 5.0 + 2);
  EXPECT_GE(static_cast<double>(run), 100);
  // Host times are exact grid points until the first resynchronisation.
  const UInt64 t0 = t.host_times[0];
  for (size_t k = 1; k < t.host_times.size(); ++k) {
    if (t.sample_times[k] != t.sample_times[k - 1] + 240) break;  // a drop restarted the grid
    EXPECT_EQ(t.host_times[k], t0 + static_cast<UInt64>(k) * 240 * 1000000000ull / 48000) << k;
  }
}

// The origins the card reports (its microphone's and speaker's sample 0,
// from which a call's mouth-to-ear delay is measured) are the host times of
// the cycles that carry them, however late the I/O thread first runs: a
// thread held back 80 ms (a loaded machine) moves the grid, not the
// origins off it. Checked for a capture unit and a play unit, each with its
// first run held back and without.
TEST_F(VirtualAudioTest, OriginsAreTheGridsStartHoweverLateTheIoThreadFirstRuns) {
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.01, nullptr));
  struct Case {
    bool capture;
    int hold_ms;
  } cases[] = {{true, 80}, {false, 80}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.capture ? "capture" : "play") << ", held " << c.hold_ms << " ms");
    Reset();
    ASSERT_TRUE(session().setPreferredIOBufferDuration(0.01, nullptr));
    card().SetMicrophoneGenerator({platform::MicGeneratorConfig::Kind::kSine, 440.0});
    card().DelayIoThreadStart(c.hold_ms);
    TestUnit t;
    ASSERT_EQ(t.Create(c.capture, !c.capture, 1), noErr);
    if (c.capture) t.UseLoopback();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t asked = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
    ASSERT_TRUE(WaitUntil([&] { return t.calls.load() >= 10; }));
    const platform::VirtualAudioStats s = card().Stats();
    ASSERT_EQ(AudioOutputUnitStop(t.unit), noErr);
    ASSERT_FALSE(t.host_times.empty());
    const auto first_host = static_cast<int64_t>(t.host_times[0]);
    // Not before the thread could first run.
    EXPECT_GE(first_host, asked + c.hold_ms * 1000000LL);
    // Both origins on the first cycle's host time (whole ns of rounding).
    EXPECT_NEAR(static_cast<double>(s.speaker_start_ns - first_host), 0.0, 2.0);
    EXPECT_NEAR(static_cast<double>(s.mic_start_ns - first_host), 0.0, 2.0);
    EXPECT_EQ(t.sample_times[0], 0.0);
  }
}

// A callback that blocks for several periods loses cycles but not time: the
// sample time still counts every frame that passed, so the stamps a client
// reads after the stalls place its audio where the clock stands.
TEST_F(VirtualAudioTest, BlockedCallbacksDropCyclesWhileTheSampleTimeKeepsTheClock) {
  ASSERT_TRUE(session().setPreferredIOBufferDuration(0.01, nullptr));
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  std::vector<int64_t> entered;  // CLOCK_MONOTONIC at each callback's entry
  entered.reserve(1000);
  int n = 0;
  t.fn = [&](AudioUnit, const AudioTimeStamp*, UInt32, AudioBufferList*) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    entered.push_back(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
    // Every 25th callback blocks for seven and a half periods.
    if (++n % 25 == 0) {
      timespec block{0, 75 * 1000000};
      while (nanosleep(&block, &block) == EINTR) {
      }
    }
    return noErr;
  };
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  ASSERT_TRUE(WaitUntil([&] { return t.calls.load() >= 110; }, std::chrono::seconds(30)));
  ASSERT_EQ(AudioOutputUnitStop(t.unit), noErr);
  const platform::VirtualAudioStats s = card().Stats();
  EXPECT_GE(s.dropped, 4u * 6);  // each block loses at least six cycles
  const size_t count = std::min(t.sample_times.size(), entered.size());
  ASSERT_GE(count, 110u);
  // Where the sample time says each cycle stands, against the host clock it
  // reports and against the wall clock when the callback ran.
  double worst_drift_ms = 0;
  for (size_t k = 1; k < count; ++k) {
    const double by_samples_ms = (t.sample_times[k] - t.sample_times[0]) / 48.0;
    const double by_host_ms = static_cast<double>(t.host_times[k] - t.host_times[0]) / 1e6;
    worst_drift_ms = std::max(worst_drift_ms, std::abs(by_host_ms - by_samples_ms));
    // A cycle never stands after the moment its callback runs.
    const double by_wall_ms = static_cast<double>(entered[k] - static_cast<int64_t>(t.host_times[0])) / 1e6;
    EXPECT_LE(by_samples_ms, by_wall_ms + 1.0) << k;
  }
  EXPECT_LE(worst_drift_ms, 1.0);
}

TEST_F(VirtualAudioTest, FailRenderFailsExactlyThatManyRenders) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  std::vector<OSStatus> results;
  results.reserve(80);
  t.fn = [&](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(u, &flags, ts, 1, n, list);
    results.push_back(s);
    return s;
  };
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().FailRender(50, -1);
  card().Tick(80);
  ASSERT_EQ(results.size(), 80u);
  EXPECT_EQ(std::count(results.begin(), results.end(), -1), 50);
  EXPECT_TRUE(std::all_of(results.begin() + 50, results.end(), [](OSStatus s) { return s == noErr; }));
  const auto s = card().Stats();
  EXPECT_EQ(s.callback_errors, 50u);
  EXPECT_EQ(s.last_status, -1);
}

TEST_F(VirtualAudioTest, StallSkipsCallbacksWhileAWallClockSourceMovesOn) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  // A ramp microphone shows exactly where the source stands.
  std::vector<int16_t> ramp(48000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i % 30000);
  TempDir dir;
  WriteBytes(dir.file("ramp.wav"), WavBytes({}, S16Bytes(ramp)));
  ASSERT_EQ(card().SetMicrophoneWav(dir.file("ramp.wav"), platform::MicEndMode::kSilence,
                                    platform::MicTimeline::kWallClock),
            platform::kWavOk);
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  std::vector<int16_t> first;
  t.fn = [&](AudioUnit u, const AudioTimeStamp* ts, UInt32 n, AudioBufferList* list) {
    AudioUnitRenderActionFlags flags = 0;
    OSStatus s = AudioUnitRender(u, &flags, ts, 1, n, list);
    first.push_back(static_cast<const int16_t*>(list->mBuffers[0].mData)[0]);
    return s;
  };
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().Tick(2);
  card().StallIO(300);
  card().Tick(15 + 2);
  EXPECT_EQ(t.calls.load(), 4);
  EXPECT_EQ(card().Stats().skipped, 15u);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 960);
  EXPECT_EQ(first[2], 17 * 960);  // the source moved on through the stall
  // The timeline speaker keeps the stall as silence: input and output align.
  AudioOutputUnitStop(t.unit);
}

TEST_F(VirtualAudioTest, InterruptionStopsCallbacksUntilAUnitStartsAfterItsEnd) {
  ASSERT_TRUE(card().SetClockMode(AudioClockMode::kManual));
  std::vector<uint64_t> types;
  std::mutex m;
  const auto token = platform::NotificationCenter::Default().AddObserver(
      platform::AVAudioSessionInterruptionNotification, [&](const platform::Notification& n) {
        std::lock_guard<std::mutex> lock(m);
        types.push_back(std::any_cast<uint64_t>(n.user_info.at(platform::AVAudioSessionInterruptionTypeKey)));
      });
  TestUnit t;
  ASSERT_EQ(t.Create(true, true, 1), noErr);
  ASSERT_EQ(AudioOutputUnitStart(t.unit), noErr);
  card().Tick(2);
  session().BeginInterruption();
  card().Tick(3);
  session().EndInterruption();
  card().Tick(3);
  EXPECT_EQ(t.calls.load(), 2);  // still silenced: it started before the end
  AudioComponentInstanceDispose(t.unit);
  t.unit = nullptr;
  TestUnit fresh;
  ASSERT_EQ(fresh.Create(true, true, 1), noErr);
  ASSERT_EQ(AudioOutputUnitStart(fresh.unit), noErr);
  card().Tick(3);
  EXPECT_EQ(fresh.calls.load(), 3);
  card().WaitIdle();
  platform::NotificationCenter::Default().RemoveObserver(token);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(types, (std::vector<uint64_t>{1, 0}));
}

}  // namespace
}  // namespace kivo::test

// The device statistics' energy expiry and the capture guard on its own,
// both on a FakeClock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

#include "audio/device/audio_device_capture_guard.h"
#include "audio/device/audio_device_statistics.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_frame.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_clock.h"
#include "device_test_util.h"
#include "support/test_support.h"

namespace zvmorvik::audio::test {
namespace {

using namespace kivo::test;

class AudioDeviceStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockSourceForTesting(&clock); }
  void TearDown() override { SetClockSourceForTesting(nullptr); }
  unsigned Energy() {
    auto bucket = stats.GetStatus(0);
    return bucket->GetUint32Status(AudioDeviceStatistics::kId, 10010);
  }
  FakeClock clock;
  AudioDeviceStatistics stats;
};

TEST_F(AudioDeviceStatisticsTest, EnergyIsClearedAfterMoreThan4000MsWithoutCapture) {
  stats.SetCaptureEnergy(1234);
  EXPECT_EQ(Energy(), 1234u);
  clock.AdvanceMs(4000);
  EXPECT_EQ(Energy(), 1234u);  // exactly 4000 ms is still fresh
  clock.AdvanceMs(1);
  EXPECT_EQ(Energy(), 0u);
  clock.AdvanceMs(10);
  EXPECT_EQ(Energy(), 0u);
  // A new capture buffer brings the energy back.
  stats.SetCaptureEnergy(77);
  EXPECT_EQ(Energy(), 77u);
}

// Records the guard's frames with the clock time they arrived at.
class GuardSink : public AudioCaptureGuardCallback {
 public:
  explicit GuardSink(const FakeClock* clock) : clock_(clock) {}
  void OnCaptureGuardAudioData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Frame f;
    f.at_ms = clock_->SteadyMs();
    f.sample_rate = frame->sample_rate;
    f.channels = frame->channels;
    f.bits = frame->bits_per_sample;
    f.bytes.assign(frame->data, frame->data + frame->length);
    frames_.push_back(std::move(f));
  }
  struct Frame {
    int64_t at_ms = 0;
    uint32_t sample_rate = 0, channels = 0, bits = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  const FakeClock* clock_;
  std::mutex mutex_;
  std::vector<Frame> frames_;
};

class AudioDeviceCaptureGuardTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    SetClockSourceForTesting(&clock);
    guard = std::make_unique<AudioDeviceCaptureGuard>([this] { return clock.SteadyNs(); });
    guard->SetCallback(&sink);
  }
  void TearDown() override {
    guard.reset();
    SetClockSourceForTesting(nullptr);
    DeviceTest::TearDown();
  }
  // Waits until the guard loop has run what was posted before.
  void Drain() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    guard->PostForTesting([done] { done->set_value(); });
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Moves the clock in 10 ms steps, letting the guard loop follow each one.
  void Advance(int ms) {
    for (int i = 0; i < ms; i += 10) {
      clock.AdvanceMs(10);
      Drain();
    }
  }
  size_t Count(int code) { return events->WithCode(code).size(); }

  FakeClock clock;
  GuardSink sink{&clock};
  std::unique_ptr<AudioDeviceCaptureGuard> guard;
};

TEST_F(AudioDeviceCaptureGuardTest, SilentFramesOf1920BytesOnlyAfterTheThresholdAndNoStopEventOnStop) {
  EXPECT_EQ(AudioDeviceCaptureGuard::GetAudioSizeByDuration(48000, 1, 16, 20), 1920);
  guard->SetConfig(50, 150);
  const int64_t start_ms = clock.SteadyMs();
  ASSERT_TRUE(guard->Start(48000, 1, 16));
  Drain();
  Advance(400);
  // Ticks at 150 .. 400 ms may each deliver a frame; the loop polls the
  // clock, so wait for at least two rather than count exactly.
  ASSERT_TRUE(WaitUntil([&] { return sink.Frames().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Count(kAudioEventStartCaptureGuard) == 1; }));
  EXPECT_TRUE(guard->active_for_testing());
  for (const auto& f : sink.Frames()) {
    EXPECT_GE(f.at_ms - start_ms, 150);
    EXPECT_EQ(f.sample_rate, 48000u);
    EXPECT_EQ(f.channels, 1u);
    EXPECT_EQ(f.bits, 16u);
    ASSERT_EQ(f.bytes.size(), 1920u);
    for (uint8_t b : f.bytes) ASSERT_EQ(b, 0);
  }
  EXPECT_NE(events->WithCode(kAudioEventStartCaptureGuard)[0].msg.find("[sample_rate:48000 channels:1 bits:16]"),
            std::string::npos);

  guard->Stop();
  Drain();
  const size_t after_stop = sink.Frames().size();
  Advance(300);
  EXPECT_EQ(sink.Frames().size(), after_stop);
  EXPECT_EQ(Count(kAudioEventStopCaptureGuard), 0u);
  EXPECT_EQ(Count(kAudioEventStartCaptureGuard), 1u);
}

// A device that keeps delivering is checked about once per threshold, not
// once per interval (each check wakes the guard thread); once it falls
// quiet, silence still starts after the threshold and comes every interval,
// and a delivery ends it with event 10001.
TEST_F(AudioDeviceCaptureGuardTest, ChecksOncePerThresholdWhileTheDeviceDeliversAndStillCoversAStop) {
  guard->SetConfig(50, 150);
  ASSERT_TRUE(guard->Start(48000, 1, 16));
  Drain();
  int64_t last_event_ms = 0;
  for (int ms = 0; ms < 2000; ms += 10) {
    last_event_ms = clock.SteadyMs();
    guard->OnDeviceCaptureEvent(48000, 1, 16);
    Advance(10);
  }
  // One check per 50 ms interval would be 40 over these 2 s.
  EXPECT_LE(guard->checks_for_testing(), 2000u / 150u + 2u);
  EXPECT_TRUE(sink.Frames().empty());
  EXPECT_EQ(Count(kAudioEventStartCaptureGuard), 0u);

  Advance(400);
  ASSERT_TRUE(WaitUntil([&] { return sink.Frames().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Count(kAudioEventStartCaptureGuard) == 1; }));
  const auto frames = sink.Frames();
  EXPECT_GE(frames.front().at_ms - last_event_ms, 150);
  for (const auto& f : frames) ASSERT_EQ(f.bytes.size(), 1920u);

  guard->OnDeviceCaptureEvent(48000, 1, 16);
  Advance(60);
  ASSERT_TRUE(WaitUntil([&] { return Count(kAudioEventStopCaptureGuard) == 1; }));
  EXPECT_FALSE(guard->active_for_testing());
}

// A lower threshold set while the device delivers applies from the next
// interval on, not only after a check that the old threshold put far ahead.
TEST_F(AudioDeviceCaptureGuardTest, ALowerThresholdAppliesAtOnce) {
  ASSERT_TRUE(guard->Start(48000, 1, 16));  // threshold 2000 ms, interval 20 ms
  Drain();
  Advance(100);
  const int64_t quiet_from_ms = clock.SteadyMs() - 100;
  guard->SetConfig(20, 150);
  Drain();
  Advance(300);
  ASSERT_TRUE(WaitUntil([&] { return !sink.Frames().empty(); }));
  EXPECT_GE(sink.Frames().front().at_ms - quiet_from_ms, 150);
  EXPECT_LT(sink.Frames().front().at_ms - quiet_from_ms, 2000);
}

}  // namespace
}  // namespace zvmorvik::audio::test

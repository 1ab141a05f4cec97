// Custom audio capture and the microphone on the running engine (virtual
// card playing a 600 Hz tone as the microphone): switching custom capture on
// while the microphone runs puts the host's PCM on the stream, and switching
// it off gives a microphone the host started back to the stream; stopping
// the microphone while custom capture runs leaves the host's PCM on.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_test_fixture.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "support/test_signals.h"

namespace kivo::api {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// The last second of the local stream's processed PCM (first channel).
class ProcessedFrames : public KIVOAudioFrameDelegate {
 public:
  void onLocalProcessedAudioFrame(KIVOAudioFrame& f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = f.sampleRate;
    const auto* s = reinterpret_cast<const int16_t*>(f.data.data());
    const size_t channels = std::max<int32_t>(1, f.channels);
    const size_t frames = f.data.size() / 2 / channels;
    for (size_t i = 0; i < frames; ++i) pcm_.push_back(s[i * channels]);
    ++frames_;
    if (pcm_.size() > 48000) pcm_.erase(pcm_.begin(), pcm_.end() - 48000);
  }
  // The dominant frequency of the newest 200 ms, once that much came after
  // `mark` frames; 0 before.
  double Dominant(size_t mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rate_ <= 0 || frames_ < mark + 20) return 0;
    const size_t n = static_cast<size_t>(rate_ / 5);
    if (pcm_.size() < n) return 0;
    return test::DominantFrequency(pcm_.data() + pcm_.size() - n, n, static_cast<int>(rate_));
  }
  size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> pcm_;
  int64_t rate_ = 0;
  size_t frames_ = 0;
};

class CustomAudioSwitchTest : public CloudTestFixture {
 protected:
  void SetUp() override {
    CloudTestFixture::SetUp();
    platform::MicGeneratorConfig tone;
    tone.kind = platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = 600.0;
    tone.level_dbfs = -12;
    platform::VirtualAudioHardware::Instance().SetMicrophoneGenerator(tone);
    cloud_->setAudioFrameDelegate(frames_);
    settle();
  }
  // One 20 ms block of the host's 1 kHz tone.
  void sendCustomBlock() {
    KIVOAudioFrame frame;
    frame.data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(custom_.data() + at_), 960 * 2);
    frame.sampleRate = 48000;
    frame.channels = 1;
    cloud_->sendCustomAudioData(frame);
    at_ = (at_ + 960) % (custom_.size() - 960);
  }
  // Whether the stream carries `hz` within the deadline (feeding custom
  // blocks meanwhile when asked).
  bool Hears(double hz, bool feedCustom) {
    const size_t mark = frames_->Frames();
    return test::WaitUntil(
        [&] {
          if (feedCustom) sendCustomBlock();
          const double f = frames_->Dominant(mark);
          return f > hz - 20 && f < hz + 20;
        },
        kDeadline);
  }

  std::shared_ptr<ProcessedFrames> frames_ = std::make_shared<ProcessedFrames>();
  test::Pcm custom_ = test::MakeTone(48000, 1000, 1.0, -12);
  size_t at_ = 0;
};

TEST_F(CustomAudioSwitchTest, CustomCaptureTakesOverARunningMicrophoneAndGivesItBack) {
  cloud_->startLocalAudio();
  settle();
  ASSERT_TRUE(Hears(600, false)) << "the microphone is not on the stream";

  cloud_->enableCustomAudioCapture(true);
  settle();
  EXPECT_TRUE(Hears(1000, true)) << "the host's PCM did not reach the stream";

  cloud_->enableCustomAudioCapture(false);
  settle();
  EXPECT_TRUE(Hears(600, false)) << "the microphone the host started did not come back";
  EXPECT_TRUE(zvmorvik::audio::AudioEngine::GetInstance()->IsAudioDeviceCapturing());
  cloud_->stopLocalAudio();
  settle();
}

TEST_F(CustomAudioSwitchTest, StoppingTheMicrophoneLeavesCustomCaptureOn) {
  cloud_->startLocalAudio();
  settle();
  ASSERT_TRUE(Hears(600, false)) << "the microphone is not on the stream";
  cloud_->enableCustomAudioCapture(true);
  settle();
  ASSERT_TRUE(Hears(1000, true)) << "the host's PCM did not reach the stream";

  cloud_->stopLocalAudio();
  settle();
  EXPECT_TRUE(Hears(1000, true)) << "stopping the microphone stopped the host's PCM";

  // Off now: no microphone to give back, so the stream ends.
  cloud_->enableCustomAudioCapture(false);
  settle();
  EXPECT_TRUE(test::WaitUntil([] { return !zvmorvik::audio::AudioEngine::GetInstance()->local_audio_started(); },
                              kDeadline));
  EXPECT_FALSE(zvmorvik::audio::AudioEngine::GetInstance()->IsAudioDeviceCapturing());
}

}  // namespace
}  // namespace kivo::api

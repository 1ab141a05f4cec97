// A capture stream with the voice changer and the speed effect, fed voiced
// harmonic bursts at 137.9 Hz (lag 58 at 8 kHz) at 48 kHz: the pitch a
// listener hears in the effect-processed audio and in the decoded Opus
// packets, every frame keeping its length, speed changes without gaps, and a
// capture format change that rebuilds the effectors.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "audio/engine/local_audio_stream_test_util.h"
#include "support/test_signals.h"
#include "support/ulma_opus_decode.h"
#include "support/voiced_signal.h"

namespace zvmorvik::audio::test {
namespace {

using kivo::test::MakeHarmonicBursts;
using kivo::test::MedianVoicedF0;

constexpr double kF0 = 137.9;

class EffectTap : public AudioCaptureDataCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lengths_.push_back(frame->length);
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    samples_.insert(samples_.end(), s, s + frame->length / 2);
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<int> Lengths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> lengths_;
  std::vector<int16_t> samples_;
};

class LocalAudioStreamVoiceChangerTest : public LocalAudioStreamTest {
 protected:
  void StartStream() {
    stream_->Init();
    InstallCallbacks();
    tap_ = std::make_shared<EffectTap>();
    stream_->AddEffectProcessedDataCallback(tap_);
  }
  // `seconds` of bursts at `rate` in 20 ms frames, one frame at a time as a
  // capture device delivers them; returns the tap samples this added.
  std::vector<int16_t> Feed(int rate, double seconds) {
    const size_t before = tap_->Samples().size();
    const auto pcm = MakeHarmonicBursts(rate, kF0, seconds);
    const size_t frame = static_cast<size_t>(rate / 50);
    for (size_t i = 0; i + frame <= pcm.size(); i += frame) {
      AudioFrame f(static_cast<int>(frame * 2));
      f.AppendData(reinterpret_cast<const uint8_t*>(pcm.data() + i), static_cast<int>(frame * 2));
      f.sample_rate = static_cast<uint32_t>(rate);
      f.channels = 1;
      f.bits_per_sample = 16;
      f.frame_len_ms = 20;
      stream_->OnCaptureData(&f);
      Flush();
    }
    Flush();
    const auto all = tap_->Samples();
    return std::vector<int16_t>(all.begin() + static_cast<long>(before), all.end());
  }
  std::vector<int16_t> Decoded() {
    std::vector<std::vector<uint8_t>> packets;
    std::lock_guard<std::mutex> lock(rec_.mutex);
    for (const auto& p : rec_.packets) {
      if (p.packet_type == 1) packets.push_back(p.bytes);
    }
    return kivo::test::DecodeUlmaOpusPackets(packets);
  }
  std::shared_ptr<EffectTap> tap_;
};

TEST_F(LocalAudioStreamVoiceChangerTest, PresetsShiftThePitchListenersHearAndSpeedAndFormatChangesKeepFlowing) {
  StartStream();
  stream_->SetCaptureVoiceChanger(static_cast<AudioChangerType>(5));
  stream_->Start(Opus48kMono());

  // Type 5: a fixed -1.5 semitones (0.917) with the formant stage.
  const auto fixed = Feed(48000, 4.0);
  ASSERT_EQ(fixed.size(), 4u * 48000);
  EXPECT_NEAR(MedianVoicedF0(fixed, 48000, 24000) / kF0, 0.917, 0.917 * 0.01);
  const auto decoded_fixed = Decoded();
  ASSERT_GE(decoded_fixed.size(), 3u * 48000);
  EXPECT_NEAR(MedianVoicedF0(decoded_fixed, 48000, 24000, 450.0) / kF0, 0.917, 0.917 * 0.01);
  EXPECT_NEAR(MedianVoicedF0(fixed, 48000, 24000, 450.0) / kF0, 0.917, 0.917 * 0.01);

  // Type 1 (kind 6): the controller settles at (58 - 18) x 0.125 = +5 semitones.
  stream_->SetCaptureVoiceChanger(static_cast<AudioChangerType>(1));
  const size_t decoded_before = Decoded().size();
  const auto automatic = Feed(48000, 6.0);
  ASSERT_EQ(automatic.size(), 6u * 48000);
  const std::vector<int16_t> settled(automatic.begin() + 3 * 48000, automatic.end());
  EXPECT_NEAR(MedianVoicedF0(settled, 48000) / kF0, 1.335, 1.335 * 0.02);
  const auto decoded = Decoded();
  ASSERT_GE(decoded.size(), decoded_before + 5 * 48000);
  const std::vector<int16_t> decoded_settled(decoded.begin() + static_cast<long>(decoded_before) + 3 * 48000,
                                             decoded.end());
  EXPECT_NEAR(MedianVoicedF0(decoded_settled, 48000) / kF0, 1.335, 1.335 * 0.02);

  // The capture switches to 16 kHz: the changer is rebuilt for it (a 48 kHz
  // engine would cut 16 kHz frames into the wrong chunks) and still shifts
  // the voice once its controller has settled again.
  const auto narrow = Feed(16000, 5.0);
  ASSERT_EQ(narrow.size(), 5u * 48000) << "the tap keeps the publish format";
  EXPECT_NEAR(MedianVoicedF0(std::vector<int16_t>(narrow.begin() + 3 * 48000, narrow.end()), 48000) / kF0, 1.335,
              1.335 * 0.02);

  // Half speed and back. Every captured frame yields a frame except the
  // first after the speed effector is made (its stretcher fills a sequence
  // first); the surplus of the slow part waits in the chain's ring and
  // delays what follows.
  stream_->SetCaptureSpeedRate(0.5f);
  const auto slow = Feed(16000, 2.0);
  stream_->SetCaptureSpeedRate(1.0f);
  const auto normal = Feed(16000, 6.0);
  EXPECT_GE(slow.size(), 2u * 48000 - 960);
  EXPECT_EQ(normal.size(), 6u * 48000);
  // No silent holes in the slowed voice (bursts of 600 ms, gaps of 200 ms).
  for (size_t s = 0; s + 48000 <= slow.size(); s += 9600) {
    EXPECT_GT(kivo::test::RmsDbfs(slow.data() + s, 48000), -35.0) << s;
  }
  EXPECT_NEAR(MedianVoicedF0(std::vector<int16_t>(normal.end() - 3 * 48000, normal.end()), 48000) / kF0, 1.335,
              1.335 * 0.02);
  for (int len : tap_->Lengths()) ASSERT_EQ(len, 1920);
}

}  // namespace
}  // namespace zvmorvik::audio::test

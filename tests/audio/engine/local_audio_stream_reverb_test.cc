// A capture stream with reverb type 3: speech then silence leaves a tail in
// the effect-processed audio and in the Opus packets a listener decodes;
// switching the reverb off makes the next frames dry again.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "audio/engine/local_audio_stream_test_util.h"
#include "support/test_signals.h"
#include "support/ulma_opus_decode.h"

namespace zvmorvik::audio::test {
namespace {

class SampleTap : public AudioCaptureDataCallback {
 public:
  void OnCaptureData(AudioFrame* frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lengths.push_back(frame->length);
    const auto* s = reinterpret_cast<const int16_t*>(frame->data);
    samples.insert(samples.end(), s, s + frame->length / 2);
  }
  std::mutex mutex_;
  std::vector<int> lengths;
  std::vector<int16_t> samples;
};

double EnergyDb(const std::vector<int16_t>& x, size_t from, size_t n) {
  double s = 1e-3;  // floor: −30 dB below one LSB² over the window
  for (size_t i = from; i < from + n && i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(s);
}

class LocalAudioStreamReverbTest : public LocalAudioStreamTest {
 protected:
  // Speech at 48 kHz followed by 1 s of silence, in 20 ms frames; returns
  // the number of speech samples.
  size_t Feed(int reverb_type) {
    stream_->Init();
    InstallCallbacks();
    tap_ = std::make_shared<SampleTap>();
    stream_->AddEffectProcessedDataCallback(tap_);
    stream_->SetCaptureReverbType(static_cast<ReverbType>(reverb_type));
    stream_->Start(Opus48kMono());
    auto pcm = kivo::test::Resample(kivo::test::LoadSpeech(16000), 16000, 48000);
    pcm.resize(pcm.size() / 960 * 960);
    const size_t speech = pcm.size();
    pcm.resize(speech + 48000, 0);
    // One frame at a time, as a capture device delivers them.
    for (size_t i = 0; i < pcm.size(); i += 960) {
      Push(pcm.data() + i);
      Flush();
    }
    Flush();
    return speech;
  }
  void Push(const int16_t* samples) {
    AudioFrame frame(1920);
    frame.AppendData(reinterpret_cast<const uint8_t*>(samples), 1920);
    frame.sample_rate = 48000;
    frame.channels = 1;
    frame.bits_per_sample = 16;
    frame.frame_len_ms = 20;
    stream_->OnCaptureData(&frame);
  }
  std::vector<std::vector<uint8_t>> AudioPackets() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : rec_.packets) {
      if (p.packet_type == 1) out.push_back(p.bytes);
    }
    return out;
  }
  std::shared_ptr<SampleTap> tap_;
};

struct Run {
  double tap_tail_db;
  double decoded_tail_db;
  std::vector<int16_t> tap;
};

TEST_F(LocalAudioStreamReverbTest, TypeThreeLeavesATailThatListenersHear) {
  const size_t speech = Feed(3);
  ASSERT_EQ(tap_->samples.size(), speech + 48000);
  for (int len : tap_->lengths) EXPECT_EQ(len, 1920);
  // No sample wraps around: a wrap shows as a jump across most of the range.
  for (size_t i = 1; i < tap_->samples.size(); ++i) {
    ASSERT_LT(std::abs(tap_->samples[i] - tap_->samples[i - 1]), 40000) << i;
  }
  const double tail = EnergyDb(tap_->samples, speech, 24000);
  const auto decoded = kivo::test::DecodeUlmaOpusPackets(AudioPackets());
  ASSERT_GE(decoded.size(), speech + 24000);
  const double decoded_tail = EnergyDb(decoded, speech, 24000);

  // The same run without reverb.
  TearDown();
  SetUp();
  rec_.packets.clear();
  const size_t speech_dry = Feed(0);
  ASSERT_EQ(speech_dry, speech);
  const double dry_tail = EnergyDb(tap_->samples, speech, 24000);
  const auto decoded_dry = kivo::test::DecodeUlmaOpusPackets(AudioPackets());
  const double decoded_dry_tail = EnergyDb(decoded_dry, speech, 24000);
  EXPECT_GT(tail - dry_tail, 20.0) << tail << " vs " << dry_tail;
  EXPECT_GT(decoded_tail - decoded_dry_tail, 20.0) << decoded_tail << " vs " << decoded_dry_tail;
}

TEST_F(LocalAudioStreamReverbTest, SwitchingOffMakesTheNextFramesDry) {
  Feed(3);
  stream_->SetCaptureReverbType(static_cast<ReverbType>(0));
  Flush();
  const size_t before = tap_->samples.size();
  const auto tone = kivo::test::MakeTone(48000, 440, 0.2, -10);
  for (size_t i = 0; i + 960 <= tone.size(); i += 960) {
    Push(tone.data() + i);
    Flush();
  }
  Flush();
  const std::vector<int16_t> after(tap_->samples.begin() + static_cast<long>(before), tap_->samples.end());
  ASSERT_EQ(after.size(), tone.size() / 960 * 960);
  for (size_t i = 0; i < after.size(); ++i) ASSERT_EQ(after[i], tone[i]) << i;
}

}  // namespace
}  // namespace zvmorvik::audio::test

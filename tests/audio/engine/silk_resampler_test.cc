/*
 * Feeds runs of short PCM blocks through a sample-rate and channel converter and judges the output
 * by its exact length, tone purity, level and channel content. One converter serves a whole run,
 * because the fraction of a sample still owed and the filter history pass from one call to the
 * next; a changed Config clears both. Output is appended to the frame passed in, so the block
 * loops declare a new output frame each time. One test goes through the format converter and its
 * listener callback instead, and the tests that count log lines use a capturing fixture.
 */
#include "audio/engine/silk_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/engine/pcm_format_converter.h"
#include "audio/engine/pcm_frame_util.h"
#include "base/log/log_capture.h"
#include "support/test_signals.h"

namespace zvmorvik::audio {
namespace {

using kivo::test::Interleave;
using kivo::test::PcmFrame;
using kivo::test::PcmSamples;
using kivo::test::SineSamples;

// 960 samples at 3:1 give exactly 320, which is 640 bytes, so no fraction may be left in the carry
// after any block. The input's timestamp must reach the output unchanged.
TEST(SilkResamplerTest, FortyEightToSixteenMonoKeepsWholeBlocks) {
  SilkResampler r;
  r.Config(48000, 1, 16000, 1);
  for (int block = 0; block < 5; ++block) {
    AudioFrame in = PcmFrame(SineSamples(960, 8000, 440, 48000, block * 960), 48000, 1, 100 + block * 20);
    AudioFrame out;
    r.Resample(&in, &out);
    EXPECT_EQ(out.length, 640);
    EXPECT_EQ(out.sample_rate, 16000u);
    EXPECT_EQ(out.channels, 1u);
    EXPECT_EQ(out.samples_per_channel, 320u);
    EXPECT_EQ(out.timestamp_ms, 100u + block * 20);
    EXPECT_EQ(r.sample_carry(), 0.0f);
  }
}

// 441 samples map to exactly 480 (960 bytes), but 512 map to 557.28. The converter must therefore
// emit 557 samples and now and then 558, as the carried fractions add up to a whole sample.
TEST(SilkResamplerTest, CarryKeepsTheLongRunLengthExact) {
  SilkResampler tens;
  tens.Config(44100, 1, 48000, 1);
  AudioFrame in441 = PcmFrame(SineSamples(441, 8000, 440, 44100), 44100, 1);
  AudioFrame out;
  tens.Resample(&in441, &out);
  EXPECT_EQ(out.length, 960);

  SilkResampler r;
  r.Config(44100, 1, 48000, 1);
  int64_t total = 0;
  int longer = 0;
  for (int block = 0; block < 1000; ++block) {
    AudioFrame in = PcmFrame(SineSamples(512, 8000, 440, 44100, block * 512), 44100, 1);
    AudioFrame o;
    r.Resample(&in, &o);
    ASSERT_TRUE(o.length == 557 * 2 || o.length == 558 * 2) << block << " " << o.length;
    longer += o.length == 558 * 2;
    total += o.length / 2;
  }
  // The ideal total is about 557278.9 samples. The tolerance of one covers the fraction still held
  // in the carry, while plain truncation in each block would fall short by nearly 279.
  EXPECT_NEAR(static_cast<double>(total), 512.0 * 1000 * 48000 / 44100, 1.0);
  // A fraction of 0.28 per block means roughly 279 longer blocks in 1000, so the bounds sit
  // loosely around that count.
  EXPECT_GT(longer, 200);
  EXPECT_LT(longer, 350);
}

// Feeds `in` (mono) in blocks of `block` samples and joins the output.
std::vector<int16_t> ResampleInBlocks(SilkResampler& r, const std::vector<int16_t>& in, int rate, size_t block) {
  std::vector<int16_t> out;
  // Only whole blocks are fed and a shorter tail is dropped, so callers must work out the expected
  // length from the samples really fed, not from the size of the input.
  for (size_t pos = 0; pos + block <= in.size(); pos += block) {
    AudioFrame frame = PcmFrame(std::vector<int16_t>(in.begin() + static_cast<long>(pos),
                                                     in.begin() + static_cast<long>(pos + block)),
                                static_cast<uint32_t>(rate), 1);
    AudioFrame o;
    r.Resample(&frame, &o);
    const auto s = PcmSamples(o);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// Listeners asking for 44.1 kHz with 512 or 1024 samples feed the converter
// blocks that are not whole 10 ms batches: a 1 kHz tone must stay clean
// (1 kHz: THD+N below -60 dB; before whole-batch feeding it was about
// -28 dB) and
// the length exact.
TEST(SilkResamplerTest, ToneStaysCleanThroughBlocksThatAreNotWholeBatches) {
  for (auto rates : {std::pair{44100, 48000}, std::pair{48000, 44100}, std::pair{48000, 16000}}) {
    for (size_t block : {size_t{512}, size_t{1024}}) {
      // The converter's own floor at 5 kHz is about -59 dB (it was -14 dB).
      for (auto [hz, limit_db] : {std::pair{1000.0, -60.0}, std::pair{5000.0, -55.0}}) {
        // Keeps the tone well below half of the lower rate, where the filter would start to cut
        // it. With 16 kHz the limit is 6400 Hz, so the 5 kHz tone still runs.
        if (hz > 0.4 * std::min(rates.first, rates.second)) continue;
        SilkResampler r;
        r.Config(rates.first, 1, rates.second, 1);
        const auto tone = kivo::test::MakeTone(rates.first, hz, 2.0);
        const auto out = ResampleInBlocks(r, tone, rates.first, block);
        SCOPED_TRACE(::testing::Message() << rates.first << "->" << rates.second << ", blocks of " << block
                                          << ", " << hz << " Hz");
        // For a tone of 88200 samples in blocks of 512, 172 blocks or 88064 samples are fed. At
        // 44100 to 48000 that is 95851.97, so 95851 samples must have come out, with the last
        // fraction still carried.
        const int64_t fed = static_cast<int64_t>(tone.size() / block * block);
        EXPECT_EQ(static_cast<int64_t>(out.size()), fed * rates.second / rates.first);
        const size_t skip = static_cast<size_t>(rates.second / 25);  // lead and filter start
        EXPECT_LT(kivo::test::ThdNDb(out.data() + skip, out.size() - skip, rates.second, hz), limit_db);
        // THD+N is a ratio and would not notice a change of gain, so the level is compared with
        // the input separately.
        EXPECT_NEAR(kivo::test::RmsDbfs(out.data() + skip, out.size() - skip), kivo::test::RmsDbfs(tone), 0.5);
      }
    }
  }
}

// Rates a little off their nominal value (a device or file clock at 44,101,
// 96,001 or 8,001 Hz), which no batch of whole rate cycles fits, in blocks
// of several sizes: the tone stays clean (the fixed-point core fed directly
// restarted its phase at every batch) and the count stays exact.
TEST(SilkResamplerTest, OffGridRatesStayCleanInBlocksOfAnySize) {
  // Each of these pairs has no common factor, so the ratio repeats only after a full second of
  // input: 44101 samples in for 48000 out. By contrast, 44100 to 48000 repeats every 147 in and
  // 160 out.
  for (auto rates : {std::pair{44101, 48000}, std::pair{96001, 48000}, std::pair{8001, 16000},
                     std::pair{47999, 16000}}) {
    for (size_t block : {size_t{441}, size_t{882}, size_t{1021}}) {
      SilkResampler r;
      r.Config(rates.first, 1, rates.second, 1);
      const auto tone = kivo::test::MakeTone(rates.first, 1000.0, 2.0);
      const auto out = ResampleInBlocks(r, tone, rates.first, block);
      SCOPED_TRACE(::testing::Message() << rates.first << "->" << rates.second << ", blocks of " << block);
      const int64_t fed = static_cast<int64_t>(tone.size() / block * block);
      EXPECT_EQ(static_cast<int64_t>(out.size()), fed * rates.second / rates.first);
      const size_t skip = static_cast<size_t>(rates.second / 25);
      EXPECT_LT(kivo::test::ThdNDb(out.data() + skip, out.size() - skip, rates.second, 1000.0), -60.0);
    }
  }
}

// Collects what a converter hands its listener.
class CollectingCallback : public PCMFormatConverter::Callback {
 public:
  // Copies the samples during the call, so nothing here depends on the frame staying valid
  // afterwards. The block sizes are kept in bytes, not samples.
  void OnFormattedPCM(AudioFrame& frame) override {
    blocks.push_back(frame.length);
    const auto s = PcmSamples(frame);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  std::vector<int> blocks;
  std::vector<int16_t> samples;
};

// 48 kHz capture in 10 ms blocks to a listener asking for 44.1 kHz mono in
// 1024-sample blocks, and back to 48 kHz: the listener hears a clean tone
// and speech comes back intact.
TEST(SilkResamplerTest, RoundTripThroughA441kHzListenerOf1024Samples) {
  for (bool speech : {false, true}) {
    CollectingCallback cb;
    PCMFormatConverter c(PCMFormat(44100, 1, 1024), &cb, true);
    const auto in = speech ? kivo::test::LoadSpeech(48000) : kivo::test::MakeTone(48000, 1000, 3.0);
    std::vector<int16_t> back;
    for (size_t pos = 0; pos + 480 <= in.size(); pos += 480) {
      AudioFrame raw = PcmFrame(std::vector<int16_t>(in.begin() + static_cast<long>(pos),
                                                     in.begin() + static_cast<long>(pos + 480)),
                                48000, 1);
      c.WriteRawFormatPCM(raw);
      // Drained after each write, since the number of frames ready need not match the number
      // written. 480 samples become 441, so a listener block of 1024 is only filled by the third
      // write.
      while (c.GetReadableRawFormatPCMFrameNumber() > 0) {
        const auto s = PcmSamples(c.ReadRawFormatPCM());
        back.insert(back.end(), s.begin(), s.end());
      }
    }
    SCOPED_TRACE(speech ? "speech" : "1 kHz tone");
    ASSERT_FALSE(cb.blocks.empty());
    for (int bytes : cb.blocks) EXPECT_EQ(bytes, 2048);
    ASSERT_GT(back.size(), in.size() / 2);
    if (!speech) {
      // Both measurements skip the first 100 ms, 4410 samples at 44.1 kHz and 4800 at 48 kHz, to
      // leave out the start of the filters.
      EXPECT_LT(kivo::test::ThdNDb(cb.samples.data() + 4410, cb.samples.size() - 4410, 44100, 1000), -60.0);
      EXPECT_LT(kivo::test::ThdNDb(back.data() + 4800, back.size() - 4800, 48000, 1000), -60.0);
    } else {
      // Both conversions together delay it by at most ~30 ms.
      EXPECT_GT(kivo::test::SnrAfterAlignmentDb(in.data(), back.size(), back.data(), back.size(), 1440), 30.0);
    }
  }
}

// Repeating the same Config in mid-stream must not disturb the sound, so callers may set it again
// before any block.
TEST(SilkResamplerTest, UnchangedConfigKeepsStateAndCarryAnyChangeResets) {
  SilkResampler r;
  r.Config(44100, 1, 48000, 1);
  AudioFrame in = PcmFrame(SineSamples(512, 8000, 440, 44100), 44100, 1);
  AudioFrame out;
  r.Resample(&in, &out);
  const float carry = r.sample_carry();
  // The carry must be above zero here, or the later comparisons could not tell a kept state from a
  // reset one. 512 samples leave about 0.28.
  ASSERT_GT(carry, 0.0f);
  ASSERT_TRUE(r.initialised());
  const auto fir = r.silk_state().fir_state[0];

  r.Config(44100, 1, 48000, 1);
  EXPECT_EQ(r.sample_carry(), carry);
  EXPECT_TRUE(r.initialised());
  EXPECT_EQ(r.silk_state().fir_state[0], fir);

  // Only the input channel count differs, with both rates unchanged, and that alone must drop the
  // carry and the filter set-up.
  r.Config(44100, 2, 48000, 1);
  EXPECT_EQ(r.sample_carry(), 0.0f);
  EXPECT_FALSE(r.initialised());
}

class SilkResamplerLogTest : public kivo::test::LogCapture {};

// The right channel is the exact negative of the left, so a sum down-mix gives pure silence.
// Blocks last 10 ms, so the switch after two seconds falls on block 200 of 250.
TEST_F(SilkResamplerLogTest, InvertedStereoSwitchesToDifferenceDownmixAfterTwoSeconds) {
  InstallHook();
  SilkResampler r;
  r.Config(48000, 2, 16000, 1);
  int64_t energy_before = 0;
  int64_t energy_after = 0;
  for (int block = 0; block < 250; ++block) {
    auto left = SineSamples(480, 10000, 440, 48000, block * 480);
    std::vector<int16_t> right(left.size());
    for (size_t i = 0; i < left.size(); ++i) right[i] = static_cast<int16_t>(-left[i]);
    AudioFrame in = PcmFrame(Interleave(left, right), 48000, 2);
    AudioFrame out;
    r.Resample(&in, &out);
    ASSERT_EQ(out.length, 320);
    int64_t e = 0;
    for (int16_t s : PcmSamples(out)) e += std::abs(s);
    if (block < 200) energy_before += e;
    // Blocks 200 to 210 count in neither sum, which leaves the change-over itself out of the
    // measurement.
    if (block > 210) energy_after += e;
    EXPECT_EQ(r.difference_downmix(), block >= 200) << block;
  }
  EXPECT_EQ(energy_before, 0);
  EXPECT_GT(energy_after, 1000000);
  int lines = 0;
  for (const auto& call : hooks()) lines += call.message.find("detect negative correlation channels!") != std::string::npos;
  // The message belongs to the switch, so the 50 blocks converted in difference mode must not each
  // log it.
  EXPECT_EQ(lines, 1);
}

// Runs for the same 2.5 s as the inverted case, long enough for a wrong switch to show. With equal
// channels the sum down-mix returns the left samples bit for bit.
TEST(SilkResamplerTest, CorrelatedStereoKeepsTheSumDownmix) {
  SilkResampler r;
  r.Config(48000, 2, 48000, 1);
  for (int block = 0; block < 250; ++block) {
    auto left = SineSamples(480, 10000, 440, 48000, block * 480);
    AudioFrame in = PcmFrame(Interleave(left, left), 48000, 2);
    AudioFrame out;
    r.Resample(&in, &out);
    ASSERT_EQ(PcmSamples(out), left);  // same rate: only the (L + R) / 2 down-mix
  }
  EXPECT_FALSE(r.difference_downmix());
}

TEST(SilkResamplerTest, SameRateChannelChangesAndAppend) {
  SilkResampler up;
  up.Config(16000, 1, 16000, 2);
  AudioFrame mono = PcmFrame({1, -2, 3}, 16000, 1);
  AudioFrame stereo;
  up.Resample(&mono, &stereo);
  EXPECT_EQ(PcmSamples(stereo), (std::vector<int16_t>{1, 1, -2, -2, 3, 3}));
  EXPECT_EQ(stereo.channels, 2u);
  EXPECT_EQ(stereo.samples_per_channel, 3u);

  SilkResampler same;
  same.Config(16000, 1, 16000, 1);
  // The output frame already holds two samples, and the new ones must follow them rather than
  // replace them.
  AudioFrame out = PcmFrame({9, 9}, 16000, 1);
  same.Resample(&mono, &out);
  EXPECT_EQ(PcmSamples(out), (std::vector<int16_t>{9, 9, 1, -2, 3}));

  AudioFrame empty;
  same.Resample(&empty, &out);
  same.Resample(nullptr, &out);
  // Empty and null input add nothing: the five samples from before still make 10 bytes.
  EXPECT_EQ(out.length, 10);
}

TEST(SilkResamplerTest, StereoToStereoConvertsEachChannelSeparately) {
  SilkResampler r;
  r.Config(48000, 2, 16000, 2);
  for (int block = 0; block < 3; ++block) {
    auto left = SineSamples(480, 10000, 440, 48000, block * 480);
    // A silent right channel exposes any leak between channels, since every odd output sample must
    // be exactly zero. 480 samples per channel become 160, and two channels of two bytes make 640
    // bytes.
    AudioFrame in = PcmFrame(Interleave(left, std::vector<int16_t>(480, 0)), 48000, 2);
    AudioFrame out;
    r.Resample(&in, &out);
    ASSERT_EQ(out.length, 640);
    auto s = PcmSamples(out);
    int64_t left_energy = 0;
    for (size_t i = 0; i < s.size(); i += 2) {
      EXPECT_EQ(s[i + 1], 0) << i;
      left_energy += std::abs(s[i]);
    }
    EXPECT_GT(left_energy, 100000);
  }
}

TEST(SilkResamplerTest, MonoToStereoAtANewRateDuplicates) {
  SilkResampler r;
  r.Config(16000, 1, 48000, 2);
  AudioFrame in = PcmFrame(SineSamples(160, 10000, 440, 16000), 16000, 1);
  AudioFrame out;
  r.Resample(&in, &out);
  ASSERT_EQ(out.length, 480 * 2 * 2);
  auto s = PcmSamples(out);
  for (size_t i = 0; i < s.size(); i += 2) ASSERT_EQ(s[i], s[i + 1]) << i;
}

TEST_F(SilkResamplerLogTest, RefusedRatesGiveSilenceOfTheComputedLengthAndLogOncePerConfig) {
  InstallHook();
  SilkResampler r;
  // This rate is refused, yet the length still follows the ratio so that the stream keeps its
  // timing: 70 samples at 7000 Hz become 160 at 16000 Hz, or 320 bytes.
  r.Config(7000, 1, 16000, 1);
  for (int block = 0; block < 3; ++block) {
    AudioFrame in = PcmFrame(SineSamples(70, 10000, 440, 7000), 7000, 1);
    AudioFrame out(1000);
    // The non-zero fill proves that the silence is really written and not just left over from a
    // fresh buffer.
    std::memset(out.data, 0x55, 1000);
    r.Resample(&in, &out);
    EXPECT_EQ(out.length, 320);
    for (int16_t s : PcmSamples(out)) ASSERT_EQ(s, 0);
  }
  r.Config(7000, 1, 8000, 1);
  AudioFrame in = PcmFrame(SineSamples(70, 10000, 440, 7000), 7000, 1);
  AudioFrame out;
  r.Resample(&in, &out);
  int lines = 0;
  for (const auto& call : hooks()) lines += call.message.find("set-up failed") != std::string::npos;
  // Three blocks under the first Config log once, and the new output rate allows one more line.
  EXPECT_EQ(lines, 2);
}

TEST(SilkResamplerTest, OddBlocksAcrossManyBatchesStayInsideTheOutput) {
  // 11025 -> 8000 runs in batches of 441 input samples: a long odd block
  // ends several batches early, each may add a sample beyond the truncated
  // length. The frame is sized for that (checked under the sanitizers).
  SilkResampler r;
  r.Config(11025, 1, 8000, 1);
  int64_t total = 0;
  for (int block = 0; block < 20; ++block) {
    // 4409 is one sample short of ten batches (4410), so block ends and batch ends drift apart by
    // a sample with each block.
    AudioFrame in = PcmFrame(SineSamples(4409, 10000, 300, 11025, block * 4409), 11025, 1);
    AudioFrame out;
    r.Resample(&in, &out);
    total += out.length / 2;
    EXPECT_LE(out.length, out.capacity);
  }
  EXPECT_NEAR(static_cast<double>(total), 4409.0 * 20 * 8000 / 11025, 1.0);
}

TEST(SilkResamplerTest, OutputLengthHelpers) {
  SilkResampler r;
  // Before any Config there is no ratio to work with, and both helpers answer zero.
  EXPECT_EQ(r.GetOutputLengthInBytes(960), 0);
  EXPECT_EQ(r.GetExactOutputLengthInBytes(960), 0);
  r.Config(44100, 1, 48000, 1);
  EXPECT_EQ(r.GetOutputLengthInBytes(882), 960);
  // 1024 bytes are 512 samples, or 557.28 after conversion: 557 samples take 1114 bytes, and 2
  // more leave room for a carried sample. The whole result above needs no such room.
  EXPECT_EQ(r.GetOutputLengthInBytes(1024), 1114 + 2);
  // One sample at 2:1 is half a sample: carried, never an odd byte count.
  SilkResampler half;
  half.Config(16000, 1, 8000, 1);
  // The exact helper advances the carry, so the same question gives a different answer the second
  // time: 0.5 is kept, then 0.5 + 0.5 makes one sample of 2 bytes. It must be asked once per
  // block.
  EXPECT_EQ(half.GetExactOutputLengthInBytes(2), 0);
  EXPECT_EQ(half.GetExactOutputLengthInBytes(2), 2);
}

}  // namespace
}  // namespace zvmorvik::audio

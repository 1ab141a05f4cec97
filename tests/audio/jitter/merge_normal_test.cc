// Normal output and merge after concealment.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/normal.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/sync_buffer.h"

namespace zvmorvik {
namespace {

// Five harmonics weighted 1/h. Their weights add up to about 2.283, so dividing by 2.3 keeps the
// peak below the amplitude. Taking n modulo the period makes the repeats exact, so signals built
// from different offsets join without a phase jump.
int16_t Periodic(size_t n, size_t period, double amplitude) {
  double v = 0;
  for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * h * static_cast<double>(n % period) / period) / h;
  return static_cast<int16_t>(std::lround(amplitude * v / 2.3));
}

// Members are built in declaration order, not initializer order: sync, bgn and random must stay
// ahead of expand, and expand ahead of normal and merge, which take its address. A copy would
// still point into the source object, so pass a Chain by reference.
struct Chain {
  Chain(int fs, size_t channels, size_t sync_length)
      : sync(channels, sync_length), bgn(channels), expand(&bgn, &sync, &random, fs, channels), normal(fs, &bgn, &expand),
        merge(fs, channels, &expand, &sync) {
    random.Reset();
  }
  SyncBuffer sync;
  BackgroundNoise bgn;
  RandomVector random;
  Expand expand;
  Normal normal;
  Merge merge;
};

TEST(Normal, RejectsLengthsThatDoNotSplitIntoChannels) {
  Chain c(16000, 2, 2000);
  AudioMultiVector out(2);
  int16_t mute[2] = {16384, 16384};
  // 321 samples cannot be shared out over two channels, so the call returns 0 and leaves the
  // output empty; a length of 0 returns 0 as well.
  std::vector<int16_t> in(321, 5);
  EXPECT_EQ(c.normal.Process(in.data(), 321, kModeNormal, mute, &out), 0);
  EXPECT_TRUE(out.Empty());
  EXPECT_EQ(c.normal.Process(in.data(), 0, kModeNormal, mute, &out), 0);
}

TEST(Normal, PassesInputUnchangedWhenNotMuted) {
  Chain c(16000, 2, 2000);
  AudioMultiVector out(2);
  int16_t mute[2] = {16384, 16384};
  std::vector<int16_t> in(320);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 97 - 15000);
  // The length and the return value count samples over both channels: 320 in total, 160 per
  // channel as read back below.
  EXPECT_EQ(c.normal.Process(in.data(), 320, kModeNormal, mute, &out), 320);
  std::vector<int16_t> back(320);
  out.ReadInterleaved(160, back.data());
  EXPECT_EQ(back, in);
}

TEST(Normal, RampsUpFromAnEarlierMuting) {
  Chain c(8000, 1, 2000);
  AudioMultiVector out(1);
  int16_t mute[1] = {8192};
  std::vector<int16_t> in(80, 1000);
  c.normal.Process(in.data(), 80, kModeNormal, mute, &out);
  EXPECT_EQ(out[0][0], 500);  // (1000 * 8192 + 8192) >> 14
  EXPECT_EQ(out[0][1], 504);  // factor 8256
  // The gain climbs by 64 per sample at 8 kHz, so 80 samples bring it to 13312, still below 16384,
  // and the next call would go on from there.
  EXPECT_EQ(mute[0], 8192 + 80 * 64);
}

// After an expand of a silent history (concealment all zeros), the fade-in
// weight is the only thing between the scaled input and the output.
void CheckFadeAfterExpand(size_t input_length, size_t fade_length, int slope) {
  Chain c(48000, 1, 2000);
  AudioMultiVector concealment(1);
  c.expand.Process(&concealment);
  for (size_t i = 0; i < concealment.Size(); ++i) ASSERT_EQ(concealment[0][i], 0);
  // Read before normal.Process, because that call works on the same Expand object and the expected
  // ramp must start from the level the concealment left.
  const int m0 = c.expand.MuteFactor(0);
  AudioMultiVector out(1);
  int16_t mute[1] = {16384};
  std::vector<int16_t> in(input_length, 1000);
  ASSERT_EQ(c.normal.Process(in.data(), input_length, kModeExpand, mute, &out), static_cast<int>(input_length));
  int m = m0;  // 16384 * m0 >> 14; 1000 is far above the comfort-noise level
  for (size_t i = 0; i < input_length; ++i) {
    const int scaled = (1000 * m + 8192) >> 14;
    // The 64 per sample of 8 kHz is divided by 6 for 48 kHz. Integer division gives 10, and the
    // gain stops at 16384.
    m = std::min(m + 64 / 6, 16384);
    // The weight starts at one step, not at zero. For 48 samples the slope is 341, so the last
    // weight is 341 * 48 = 16368, just under unity, and sample 48 is the first without a weight.
    const int expected = i < fade_length ? (slope * static_cast<int>(i + 1) * scaled + 8192) >> 14 : scaled;
    ASSERT_EQ(out[0][i], expected) << i;
  }
}

TEST(Normal, FadesInOverOneMillisecondAfterExpand) {
  CheckFadeAfterExpand(480, 48, 16384 / 48);
  CheckFadeAfterExpand(40, 40, 16384 / 40);  // shorter output: slope 16384 / 40
}

// Concealment at full negative scale followed by a silent frame: the energy
// of 64 * fs_mult samples of -32768 must not wrap, and silent new data keeps
// the unity level instead of dividing by zero.
TEST(Merge, FullScaleConcealmentIntoSilenceDoesNotDivideByZero) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    const size_t fs_mult = static_cast<size_t>(fs / 8000);
    Chain c(fs, 1, 400 * fs_mult);
    // One sample squared is 2^30, so 64 of them already reach 2^36, beyond 32 bits, and 48 kHz
    // sums six times as many.
    for (size_t i = 0; i < c.sync.Size(); ++i) c.sync[0][i] = -32768;
    c.sync.set_next_index(c.sync.Size() - 20 * fs_mult);
    AudioMultiVector concealment(1);
    c.expand.Process(&concealment);
    std::vector<int16_t> silence(80 * fs_mult, 0);
    int16_t mute[1] = {16384};
    AudioMultiVector out(1);
    const size_t added = c.merge.Process(silence.data(), silence.size(), mute, &out);
    EXPECT_EQ(out.Size(), added) << fs;
    // The future samples already in the buffer count towards the frame. At 48 kHz there are 120 of
    // them, so merge has to add at least 360 to cover 480.
    EXPECT_GE(added + 20 * fs_mult, silence.size()) << fs;
  }
}

TEST(Merge, EmptyInputLeavesEverythingAsItWas) {
  Chain c(16000, 1, 1000);
  for (size_t i = 0; i < c.sync.Size(); ++i) c.sync[0][i] = Periodic(i, 80, 8000);
  c.sync.set_next_index(900);
  int16_t mute[1] = {12000};
  AudioMultiVector out(1);
  // Five leftover samples show that an empty merge still clears the output while mute and the sync
  // buffer keep their values.
  out.PushBackInterleaved(std::vector<int16_t>(5, 7).data(), 5);
  int16_t dummy = 0;
  EXPECT_EQ(c.merge.Process(&dummy, 0, mute, &out), 0u);
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(mute[0], 12000);
  EXPECT_EQ(c.sync.next_index(), 900u);
  EXPECT_EQ(c.sync.Size(), 1000u);
  EXPECT_EQ(c.sync[0][950], Periodic(950, 80, 8000));
}

class MergeTest : public ::testing::Test {
 protected:
  static constexpr size_t kPeriod = 40;
  // Fills channel 0 only, so it suits mono chains. The buffer size minus next_index is the future
  // left to merge. The concealment is thrown away and not pushed, so the buffer keeps its length
  // and only the state of expand changes.
  void Prepare(Chain& c, size_t next_index) {
    for (size_t i = 0; i < c.sync.Size(); ++i) c.sync[0][i] = Periodic(i, kPeriod, 8000);
    c.sync.set_next_index(next_index);
    AudioMultiVector concealment(1);
    c.expand.Process(&concealment);  // the loss period before the merge
  }
};

TEST_F(MergeTest, LongFutureIsCutTo1260WithZerosInserted) {
  Chain c(8000, 1, 2000);
  Prepare(c, 700);  // 1300 samples after the play position
  std::vector<int16_t> in(80);
  for (size_t i = 0; i < in.size(); ++i) in[i] = Periodic(2000 + i, kPeriod, 8000);
  const int16_t before = c.sync[0][699];
  int16_t mute[1] = {16384};
  AudioMultiVector out(1);
  const size_t added = c.merge.Process(in.data(), in.size(), mute, &out);
  // The future is 2000 - 700 = 1300 samples, 40 above the limit. Inserting 40 zeros at 700 moves
  // the play position to 740, and with the size still 2000 exactly 1260 remain. The history before
  // 700 must not move.
  for (size_t i = 700; i < 740; ++i) EXPECT_EQ(c.sync[0][i], 0) << i;  // 40 zeros at the play position
  EXPECT_EQ(c.sync.next_index(), 740u);
  EXPECT_EQ(c.sync[0][699], before);
  EXPECT_EQ(out.Size(), added);
  EXPECT_EQ(c.sync.Size(), 2000u);
}

TEST_F(MergeTest, ReturnsNewSamplesAndGivesTheOldPartBack) {
  Chain c(8000, 1, 2000);
  Prepare(c, 1950);  // 50 old samples
  std::vector<int16_t> in(80);
  // Starts at 2000, where the buffer ends, so the new frame continues the signal in phase.
  for (size_t i = 0; i < in.size(); ++i) in[i] = Periodic(2000 + i, kPeriod, 8000);
  int16_t mute[1] = {16384};
  AudioMultiVector out(1);
  const size_t added = c.merge.Process(in.data(), in.size(), mute, &out);
  // The return value counts only samples beyond the 50 old ones, which go back into the sync
  // buffer; out must hold the same number, or the caller would play some twice.
  EXPECT_EQ(out.Size(), added);
  EXPECT_GE(added + 50, 80u);             // at least the new frame, the best lag on top
  EXPECT_EQ(c.merge.RequiredFutureSamples(), 80u);
  // The merged signal continues the periodic signal: the last samples equal
  // the (unmuted) input.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[0][out.Size() - 1 - i], in[in.size() - 1 - i]);
}

TEST_F(MergeTest, StereoUsesTheLagOfChannelZeroForBoth) {
  Chain c(16000, 2, 4000);
  for (size_t i = 0; i < c.sync.Size(); ++i) {
    c.sync[0][i] = Periodic(i, 80, 8000);
    // Half the level but the same period, so a lag found on channel 0 also fits channel 1.
    c.sync[1][i] = Periodic(i, 80, 4000);
  }
  c.sync.set_next_index(3900);
  AudioMultiVector concealment(2);
  c.expand.Process(&concealment);
  std::vector<int16_t> in(320);
  for (size_t i = 0; i < 160; ++i) {
    in[2 * i] = Periodic(4000 + i, 80, 8000);
    in[2 * i + 1] = Periodic(4000 + i, 80, 4000);
  }
  int16_t mute[2] = {16384, 16384};
  AudioMultiVector out(2);
  const size_t added = c.merge.Process(in.data(), in.size(), mute, &out);
  EXPECT_EQ(out.Size(), added);
  // A separate lag per channel could give different lengths, which interleaved output cannot hold.
  EXPECT_EQ(out[0].Size(), out[1].Size());
  // in[319] is the last sample of channel 1, so the end of the merged signal is plain input there
  // too.
  EXPECT_EQ(out[1][out.Size() - 1], in[319]);
}

}  // namespace
}  // namespace zvmorvik

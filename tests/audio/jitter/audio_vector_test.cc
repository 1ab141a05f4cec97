// Sample containers, the sync buffer and the DSP helpers, against hand-worked
// values from their definitions.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/audio_vector.h"
#include "audio/jitter/dsp_helper.h"
#include "audio/jitter/sync_buffer.h"

namespace zvmorvik {
namespace {

// Reads through CopyTo, so the result is in logical order wherever the ring begins.
std::vector<int16_t> Contents(const AudioVector& v) {
  std::vector<int16_t> out(v.Size());
  v.CopyTo(v.Size(), 0, out.data());
  return out;
}

// The upper bound is excluded: Range(1, 8) is 1 to 7.
std::vector<int16_t> Range(int from, int to) {
  std::vector<int16_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<int16_t>(i));
  return v;
}

TEST(AudioVector, PushesAtBothEndsKeepOrderAcrossTheWrap) {
  AudioVector v;  // capacity 11
  const auto back = Range(1, 8);
  const auto front = Range(-2, 1);
  v.PushBack(back.data(), back.size());
  v.PushFront(front.data(), front.size());  // begin wraps to the end of the ring
  EXPECT_EQ(Contents(v), Range(-2, 8));
  const auto more = Range(8, 13);
  v.PushBack(more.data(), more.size());  // grows past the initial capacity
  EXPECT_EQ(Contents(v), Range(-2, 13));
  v.PopFront(3);
  v.PopBack(2);
  // The front loses -2, -1 and 0, the back 11 and 12.
  EXPECT_EQ(Contents(v), Range(1, 11));
  EXPECT_EQ(v[0], 1);
  // Asking for more than is stored empties the vector instead of failing.
  v.PopFront(100);
  EXPECT_TRUE(v.Empty());
}

TEST(AudioVector, InitialSizeIsZeroFilled) {
  AudioVector v(5);
  EXPECT_EQ(Contents(v), std::vector<int16_t>(5, 0));
}

TEST(AudioVector, InsertNearFrontAndNearBackMatchPlainInsertion) {
  const auto base = Range(0, 20);
  const int16_t ins[] = {100, 101, 102};
  // The positions cover both ends, points nearer to the front and to the back, the middle, and 99,
  // which lies beyond the end and acts as an append.
  for (size_t position : {size_t{0}, size_t{2}, size_t{10}, size_t{17}, size_t{20}, size_t{99}}) {
    AudioVector v;
    v.PushBack(base.data(), base.size());
    v.InsertAt(ins, 3, position);
    std::vector<int16_t> expected = base;
    const size_t p = std::min(position, base.size());
    expected.insert(expected.begin() + static_cast<long>(p), ins, ins + 3);
    EXPECT_EQ(Contents(v), expected) << position;

    AudioVector z;
    z.PushBack(base.data(), base.size());
    z.InsertZerosAt(2, position);
    std::vector<int16_t> zeros = base;
    zeros.insert(zeros.begin() + static_cast<long>(p), 2, 0);
    EXPECT_EQ(Contents(z), zeros) << position;
  }
}

TEST(AudioVector, CrossFadeOverTheSmallerSizeThenAppendsTheRest) {
  AudioVector own;
  const int16_t a[] = {1000, 1000, 1000, 1000};
  own.PushBack(a, 4);
  AudioVector other;
  const int16_t b[] = {0, 0, 7, 8, 55, 66};
  other.PushBack(b, 6);
  own.CrossFade(other, 10);  // fade length min(10, 4, 6) = 4, step 16384 / 5 = 3276
  // The weight of the own sample falls by 3276 before each use: 13108, 9832, 6556, 3280 in Q14,
  // and the other vector gets the rest of 16384. The fourth value is (1000 * 3280 + 8 * 13104) /
  // 16384 = 206.6, rounded to 207. 55 and 66 lie past the fade and are copied unchanged.
  EXPECT_EQ(Contents(own), (std::vector<int16_t>{800, 600, 404, 207, 55, 66}));
}

TEST(AudioVector, OverwriteAndCopyAcrossTheWrap) {
  AudioVector v;
  const auto data = Range(0, 8);
  v.PushBack(data.data(), data.size());
  // Leaves 6 and 7, so the next six samples have to continue at the start of the ring.
  v.PopFront(6);  // begin near the end of the ring
  const auto more = Range(8, 14);
  v.PushBack(more.data(), more.size());  // 6, 7, 8, ..., 13 wrapped
  const int16_t over[] = {-1, -2, -3};
  v.OverwriteAt(over, 3, 6);  // extends past the end: size 9
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{6, 7, 8, 9, 10, 11, -1, -2, -3}));
  AudioVector copy;
  v.CopyTo(&copy);
  EXPECT_EQ(Contents(copy), Contents(v));
  int16_t out[4] = {};
  v.CopyTo(10, 7, out);  // only two remain after position 7
  EXPECT_EQ(out[0], -2);
  EXPECT_EQ(out[1], -3);
  // The request for ten samples is cut to two, and the rest of the output is left untouched.
  EXPECT_EQ(out[2], 0);
  AudioVector front;
  front.PushFront(v);
  EXPECT_EQ(Contents(front), Contents(v));
  front.Extend(2);
  EXPECT_EQ(front.Size(), 11u);
  EXPECT_EQ(front[10], 0);
}

TEST(AudioMultiVector, InterleavedRoundTripAndReads) {
  AudioMultiVector m(2);
  const int16_t inter[] = {1, -1, 2, -2, 3, -3, 4, -4};
  // The length counts samples over both channels, so 8 gives 4 per channel.
  m.PushBackInterleaved(inter, 8);
  ASSERT_EQ(m.Size(), 4u);
  EXPECT_EQ(m[1][2], -3);
  int16_t out[8] = {};
  // The argument is samples per channel, the return value the total written.
  EXPECT_EQ(m.ReadInterleaved(4, out), 8u);
  EXPECT_EQ(std::vector<int16_t>(out, out + 8), std::vector<int16_t>(inter, inter + 8));
  EXPECT_EQ(m.ReadInterleavedFromEnd(1, out), 2u);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], -4);
  // One sample per channel remains from index 3, hence 2 in total.
  EXPECT_EQ(m.ReadInterleavedFromIndex(3, 10, out), 2u);  // cut to the size
  AudioMultiVector zero_channels(0);
  EXPECT_EQ(zero_channels.Channels(), 1u);
  AudioMultiVector mono(1);
  mono.PushBack(m);  // channel counts differ: nothing happens
  EXPECT_TRUE(mono.Empty());
  // Grows the channels to at least six samples and fills the new ones with zeros.
  m.AssertSize(6);
  EXPECT_EQ(m[0][5], 0);
  m.CopyChannel(0, 1);
  EXPECT_EQ(m[1][1], 2);
  AudioMultiVector tail(2);
  tail.PushBackFromIndex(m, 100);  // index cut to size - 1: one sample
  EXPECT_EQ(tail.Size(), 1u);
}

TEST(SyncBuffer, PushBackMovesPlayPosition) {
  SyncBuffer sync(1, 10);
  EXPECT_EQ(sync.next_index(), 10u);
  EXPECT_EQ(sync.FutureLength(), 0u);
  AudioMultiVector five(1, 5);
  sync.set_next_index(3);
  sync.set_dtmf_index(4);
  // The buffer keeps its size: five new samples at the back push five out at the front, and both
  // indices move down by the same amount. 3 - 5 and 4 - 5 would be negative, so they stop at 0.
  sync.PushBack(five);  // more than the next index: it becomes 0
  EXPECT_EQ(sync.next_index(), 0u);
  EXPECT_EQ(sync.dtmf_index(), 0u);
  EXPECT_EQ(sync.Size(), 10u);
  sync.set_next_index(8);
  sync.PushBack(five);
  // 8 - 5 = 3, so the index still points at the same sample.
  EXPECT_EQ(sync.next_index(), 3u);
  sync.set_next_index(100);
  // An index beyond the buffer is cut to its size, which means nothing is left to play.
  EXPECT_EQ(sync.next_index(), 10u);
}

TEST(SyncBuffer, InsertZerosReplaceAndReadInterleaved) {
  SyncBuffer sync(2, 6);
  AudioMultiVector data(2);
  const int16_t inter[] = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50, 6, 60};
  data.PushBackInterleaved(inter, 12);
  sync.ReplaceAtIndex(data, 0);
  sync.set_next_index(4);
  // Channel 0 turns from 1 2 3 4 5 6 into 1 2 0 0 3 4. The play position 4 lies behind the
  // insertion point and moves by 2 to 6, staying with its sample.
  sync.InsertZerosAtIndex(2, 2);  // pops 2 at the back, inserts zeros at 2
  EXPECT_EQ(sync.Size(), 6u);
  EXPECT_EQ(sync[0][2], 0);
  EXPECT_EQ(sync[0][4], 3);
  EXPECT_EQ(sync.next_index(), 6u);
  sync.set_next_index(2);
  NetEQAudioFrame frame;
  // A nonzero start value, so the 0 expected below proves that the read wrote to the frame.
  frame.data_[0] = 999;
  sync.GetNextAudioInterleaved(3, &frame);
  EXPECT_FALSE(frame.muted_);
  EXPECT_EQ(frame.samples_per_channel_, 3u);
  EXPECT_EQ(frame.num_channels_, 2u);
  EXPECT_EQ(frame.speech_type_, 4);
  EXPECT_EQ(frame.vad_activity_, 2);
  EXPECT_EQ(frame.data_[0], 0);
  EXPECT_EQ(frame.data_[4], 3);
  EXPECT_EQ(frame.data_[5], 30);
  // Reading moves the play position by the three samples per channel that were taken.
  EXPECT_EQ(sync.next_index(), 5u);
  sync.IncreaseEndTimestamp(80);
  EXPECT_EQ(sync.end_timestamp(), 80u);
  sync.Flush();
  // Flushing zeroes the samples but keeps the size, so the play position goes to the end and no
  // future audio remains.
  EXPECT_EQ(sync.next_index(), 6u);
  EXPECT_EQ(sync.end_timestamp(), 0u);
  EXPECT_EQ(sync[1][0], 0);
}

TEST(DspHelper, RampsAndFades) {
  const int16_t in[] = {1000, 1000, 1000};
  int16_t out[3];
  // Q20 increment 4096 = 64 in Q14 per sample.
  EXPECT_EQ(DspHelper::RampSignal(in, 3, 8192, 4096, out), 8384);
  // The factor is applied before it is raised: 8192, 8256 and 8320 give 500, 503.9 and 507.8,
  // rounded. The returned 8384 is the factor for the next sample, so consecutive blocks join
  // without a jump.
  EXPECT_EQ(out[0], 500);
  EXPECT_EQ(out[1], 504);
  EXPECT_EQ(out[2], 508);
  // The factor never passes 1.0 nor drops below 0.
  EXPECT_EQ(DspHelper::RampSignal(in, 3, 16384, 1 << 20, out), 16384);
  EXPECT_EQ(DspHelper::RampSignal(in, 3, 100, -(1 << 20), out), 0);

  int16_t mute[] = {16384, 16384};
  DspHelper::MuteSignal(mute, 1024, 2);
  EXPECT_EQ(mute[0], 16384);
  // The slope is in Q20: 1024 / 64 = 16 in Q14, and the first sample keeps full level.
  EXPECT_EQ(mute[1], 16368);

  const int16_t ones[] = {100, 100};
  const int16_t zeros[] = {0, 0};
  int16_t mix = 16384;
  // Here the step is in Q14, unlike the ramps: 4096 is a quarter, so the second sample is 75. The
  // mix factor is updated in place for the next block.
  DspHelper::CrossFade(ones, zeros, 2, &mix, 4096, out);
  EXPECT_EQ(out[0], 100);
  EXPECT_EQ(out[1], 75);
  EXPECT_EQ(mix, 8192);

  int16_t factor = 8192;
  DspHelper::UnmuteSignal(in, 3, &factor, 4096, out);
  EXPECT_EQ(factor, 8384);
  EXPECT_EQ(out[2], 508);

  AudioMultiVector stereo(2, 4);
  // Start 2 plus length 3 exceeds the four samples, so the given factor comes back as it was.
  EXPECT_EQ(DspHelper::RampSignal(&stereo, 2, 3, 777, 64), 777);  // beyond the size: unchanged
}

TEST(DspHelper, ParabolicFitTable) {
  struct Case {
    int16_t p[3];
    int fs_mult;
    // Position on the 4 kHz grid. The output index counts 2 * fs_mult steps per input sample, so 5
    // becomes 10, 20 or 60 before the vertex offset is added.
    size_t index_in;
    size_t index_out;
    int16_t value;
  } cases[] = {
      {{0, 100, 0}, 1, 5, 10, 100},      // symmetric: the centre
      {{50, 100, 0}, 1, 5, 10, 100},     // vertex at -1/6 rounds to the centre
      {{100, 100, 0}, 1, 5, 9, 112},     // vertex at -1/2: (-3200 + 6400 + 25600) / 256
      {{100, 100, 0}, 2, 5, 18, 112},    // same vertex on a quarter-sample grid
      {{0, 100, 100}, 1, 5, 11, 112},    // mirrored to the right
      {{0, 100, 100}, 6, 5, 66, 112},    // 12 sub-steps per sample at 48 kHz: +6
  };
  for (const auto& c : cases) {
    size_t index = c.index_in;
    int16_t value = 0;
    DspHelper::ParabolicFit(c.p, c.fs_mult, &index, &value);
    EXPECT_EQ(index, c.index_out) << c.p[0] << "," << c.p[2] << " fs_mult " << c.fs_mult;
    EXPECT_EQ(value, c.value) << c.p[0] << "," << c.p[2] << " fs_mult " << c.fs_mult;
  }
}

TEST(DspHelper, PeakDetection) {
  // One peak at the last position, extra value not smaller: linear midpoint.
  int16_t last[] = {1, 2, 3, 10, 10};
  size_t index[2];
  int16_t value[2];
  DspHelper::PeakDetection(last, 4, 1, 1, index, value);
  // Position 3 is 6 on the doubled grid, and the midpoint to the next sample adds 1.
  EXPECT_EQ(index[0], 7u);
  EXPECT_EQ(value[0], 10);
  // Two peaks: the second is sought after zeroing around the first.
  int16_t two[] = {0, 5, 0, 0, 0, 9, 0, 0};
  DspHelper::PeakDetection(two, 8, 2, 1, index, value);
  EXPECT_EQ(index[0], 10u);
  EXPECT_EQ(value[0], 9);
  EXPECT_EQ(index[1], 2u);
  EXPECT_EQ(value[1], 5);
  // Several peaks over a single value: index 0, nothing read outside.
  int16_t single[] = {7};
  DspHelper::PeakDetection(single, 1, 2, 1, index, value);
  EXPECT_EQ(index[0], 0u);
  EXPECT_EQ(value[0], 7);
  EXPECT_EQ(index[1], 0u);
}

TEST(DspHelper, MinDistortion) {
  std::vector<int16_t> periodic(40);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<int16_t>((i % 5) * 100);
  int32_t distortion = -1;
  // Compares ten samples with those 3 to 7 earlier; starting at 20 leaves enough history in the
  // buffer. The pattern repeats every 5 samples, so lag 5 has no distortion.
  EXPECT_EQ(DspHelper::MinDistortion(&periodic[20], 3, 7, 10, &distortion), 5u);
  EXPECT_EQ(distortion, 0);
  // Lag 3: |x[j] - x[j-3]| over one period is 300+300+300+200+200 per 5.
  EXPECT_EQ(DspHelper::MinDistortion(&periodic[20], 3, 3, 5, &distortion), 3u);
  // Over one period the differences are 200, 200, 200, 300 and 300.
  EXPECT_EQ(distortion, 1200);
  // The smallest lag is above the largest, so no lag is tried and the start values come back.
  EXPECT_EQ(DspHelper::MinDistortion(&periodic[20], 8, 7, 10, &distortion), 0u);
  EXPECT_EQ(distortion, INT32_MAX);
}

TEST(DspHelper, DownsampleTo4kHz) {
  std::vector<int16_t> dc(40, 1000);
  int16_t out[8];
  // 8 kHz taps sum to 4096: a constant stays constant.
  EXPECT_EQ(DspHelper::DownsampleTo4kHz(dc.data(), 40, 8, 8000, true, out), 0);
  for (int16_t v : out) EXPECT_EQ(v, 1000);
  EXPECT_EQ(DspHelper::DownsampleTo4kHz(dc.data(), 40, 8, 44100, true, out), -1);
  EXPECT_EQ(DspHelper::DownsampleTo4kHz(dc.data(), 40, 8, 48000, true, out), -1);  // 40 samples are too few
}

TEST(DspHelper, CrossCorrelationWithAutoShift) {
  const int16_t loud[] = {32767, 32767, 32767, 32767};
  int32_t out[2];
  // (32767^2) / ((2^31 - 1) / 4) = 1 -> one bit of shift.
  EXPECT_EQ(CrossCorrelationWithAutoShift(loud, loud, 4, 1, 1, out), 1);
  // Each product is shifted before it is added. The sum is then 2147352576, just below 2^31, where
  // the unshifted sum would overflow 32 bits.
  EXPECT_EQ(out[0], 4 * (1073676289 >> 1));
  const int16_t quiet[] = {1, 2, 3, 4};
  // The step of -1 moves the second sequence back by one for the next result: first 3, 4, then 2,
  // 3.
  EXPECT_EQ(CrossCorrelationWithAutoShift(quiet, quiet + 2, 2, 2, -1, out), 0);
  EXPECT_EQ(out[0], 1 * 3 + 2 * 4);
  EXPECT_EQ(out[1], 1 * 2 + 2 * 3);
}

}  // namespace
}  // namespace zvmorvik

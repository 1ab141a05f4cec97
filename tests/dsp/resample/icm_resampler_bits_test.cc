// Pins the exact output of every conversion path of the fixed-point
// resampler: a digest of what each path writes for a fixed input, in blocks
// of several sizes, against values taken from a known-good build. Speed work
// on the core must leave every bit of its output as it was; any change to a
// stage's arithmetic, a table, a batch cut or a phase step shows up here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dsp/resample/icm_resampler.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/resample/ulma_resample_internal.h"
#include "support/byte_digest.h"

namespace {

using zvmorvik::test::ByteDigest;

int16_t Clamp16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Sine of a 32-bit phase (a whole turn is 2^32) by a parabola, amplitude
// 16384: integer only, so the input does not depend on the maths library.
int32_t ParabolicSine(uint32_t phase) {
  const int32_t x = static_cast<int16_t>(phase >> 16);  // -π .. π as -32768 .. 32767
  return static_cast<int32_t>((static_cast<int64_t>(x) * (32768 - std::abs(x))) >> 14);
}

uint32_t PhaseStep(double hz, int32_t rate) { return static_cast<uint32_t>(hz / rate * 4294967296.0); }

// A fixed input at `rate`: bursts of low-passed noise shaped like syllables
// over a 440 Hz tone, loud tones high in the band (near a quarter and just
// under half the rate), a full-scale square that drives every stage into
// its clamp, silence, then full-level noise that clips.
std::vector<int16_t> FixedInput(int32_t rate, int32_t n) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  uint32_t lcg = 0x2545F491u;
  int32_t smooth = 0;
  uint32_t p440 = 0, p_quarter = 0, p_top = 0;
  const uint32_t s440 = PhaseStep(440, rate), s_quarter = PhaseStep(0.23 * rate, rate),
                 s_top = PhaseStep(0.47 * rate, rate);
  const int32_t syllable = rate / 4;
  for (int32_t i = 0; i < n; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    const int32_t white = static_cast<int16_t>(lcg >> 16);
    smooth += (white - smooth) >> 3;
    p440 += s440;
    p_quarter += s_quarter;
    p_top += s_top;
    const int32_t pos = i % syllable;
    const int32_t envelope = pos < syllable / 2 ? pos : syllable - pos;  // 0 .. syllable / 2
    const int32_t part = static_cast<int32_t>(static_cast<int64_t>(i) * 10 / n);
    int32_t v = 0;
    if (part < 4) {
      v = static_cast<int32_t>(static_cast<int64_t>(smooth) * 3 * envelope / syllable) + ParabolicSine(p440) / 4;
    } else if (part < 6) {
      v = (ParabolicSine(p_quarter) + ParabolicSine(p_top)) * 15 / 16;
    } else if (part < 7) {
      v = (i / (rate / 200)) % 2 == 0 ? 32767 : -32768;
    } else if (part < 8) {
      v = 0;
    } else {
      v = 3 * smooth + white / 2;
    }
    x[static_cast<size_t>(i)] = Clamp16(v);
  }
  return x;
}

constexpr int16_t kUnwritten = 0x5A5A;

// The core fed directly in blocks of `block`: every block's guarded output
// buffer goes into the digest, so the count written is pinned with the
// values.
void DigestCore(int32_t in_rate, int32_t out_rate, const std::vector<int16_t>& in, int32_t block,
                ByteDigest* d) {
  MORVIK_icm_resampler_state s;
  ASSERT_EQ(MORVIK_icm_resampler_init(&s, in_rate, out_rate), 0);
  const auto total = static_cast<int32_t>(in.size());
  for (int32_t pos = 0; pos < total; pos += block) {
    const int32_t n = total - pos < block ? total - pos : block;
    const int64_t room = (static_cast<int64_t>(n) * out_rate + in_rate - 1) / in_rate + 8;
    std::vector<int16_t> out(static_cast<size_t>(room), kUnwritten);
    ASSERT_EQ(MORVIK_icm_resampler(&s, out.data(), in.data() + pos, n), 0);
    d->Add(reinterpret_cast<const uint8_t*>(out.data()), out.size() * sizeof(int16_t));
  }
}

// The voice-pipeline object (its whole-batch stream over the core) in
// blocks of `block`: the counts it returns and the samples.
void DigestUlma(int32_t in_rate, int32_t out_rate, const std::vector<int16_t>& in, int32_t block, ByteDigest* d) {
  MORVIK_ulma_resample* r = MORVIK_ulma_resample_open(in_rate, out_rate);
  ASSERT_NE(r, nullptr);
  if (r->speex == nullptr) {
    const int32_t room = static_cast<int32_t>(static_cast<int64_t>(block) * out_rate / in_rate) + 2;
    std::vector<int16_t> out(static_cast<size_t>(room));
    for (size_t pos = 0; pos + static_cast<size_t>(block) <= in.size(); pos += static_cast<size_t>(block)) {
      const int32_t got = MORVIK_ulma_resample_run(r, in.data() + pos, block, out.data());
      d->Add(static_cast<uint32_t>(got));
      d->Add(reinterpret_cast<const uint8_t*>(out.data()), static_cast<size_t>(got) * sizeof(int16_t));
    }
  }
  MORVIK_ulma_resample_close(r);
}

struct PathCase {
  int32_t in_rate;
  int32_t out_rate;
  const char* path;  // what the core runs for this pair
  uint64_t digest;
};

// One pair per path through the core, plus the pre/post stages.
const PathCase kPaths[] = {
    {16000, 16000, "copy", 0x153d53311ca3bc61ull},
    {16000, 32000, "high-quality 2x", 0xd1e0da08f6aedbddull},
    {16000, 48000, "interpolator after the high-quality 2x", 0xa7f5aaed34e58bb8ull},
    {8000, 48000, "interpolator after the high-quality 2x, x6", 0xe6aed2825ade8848ull},
    {22050, 32000, "interpolator after the high-quality 2x, 441-sample batches", 0x9b5298d32fdd4777ull},
    {44100, 48000, "interpolator after the low-quality 2x", 0xa35f8f84ffa4d134ull},
    {32000, 48000, "interpolator after the low-quality 2x, x1.5", 0x2d80238b6ec44063ull},
    {48000, 44100, "interpolator lowering the rate", 0x1a212d8493dc526dull},
    {48000, 40000, "interpolator lowering the rate, 5/6", 0x40a9d1fc23d70310ull},
    {32000, 24000, "down FIR 3/4", 0x5b90ff11fa88623dull},
    {48000, 32000, "down FIR 2/3", 0x8cebfa0e55ab655dull},
    {32000, 16000, "down FIR 1/2", 0x1369ab2c5c5eee5bull},
    {32000, 12000, "down FIR 3/8", 0x16e59e4e85db951full},
    {48000, 16000, "down FIR 1/3", 0x7c1cb5eabee1d139ull},
    {32000, 8000, "halving, then down FIR 1/2", 0x9899aa4137c6090eull},
    {48000, 8000, "halving, then down FIR 1/3", 0xa647bf74558025bbull},
    {44100, 8000, "ARMA4 80/441", 0x6be1fef247b6b50full},
    {44100, 12000, "ARMA4 120/441", 0xa16c86e954f0ad01ull},
    {44100, 16000, "ARMA4 160/441", 0x500b0abfc609d815ull},
    {44100, 24000, "ARMA4 240/441", 0x3b7d9fd12c462ad2ull},
    {44100, 32000, "ARMA4 320/441", 0xc50b26a1c468e2d1ull},
    {96000, 16000, "pre 2x down, then down FIR 1/3", 0x4d5fdd3fe22b2217ull},
    {192000, 48000, "pre 4x down, then copy", 0x459916f680d4f340ull},
    {48000, 96000, "copy, then post 2x up", 0xc1dbf81c9eef94abull},
    {16000, 192000, "interpolator, then post 4x up", 0xb7dfbf34c35431adull},
    {96000, 176400, "pre 2x down, interpolator lowering the rate, post 4x up", 0xac833e54c6bd0641ull},
};

TEST(IcmResamplerBitsTest, EveryPathKeepsItsExactOutput) {
  for (const PathCase& c : kPaths) {
    SCOPED_TRACE(testing::Message() << c.in_rate << "->" << c.out_rate << " (" << c.path << ")");
    const std::vector<int16_t> in = FixedInput(c.in_rate, c.in_rate * 3 / 10);
    ByteDigest d;
    // Whole 10 ms and 20 ms blocks, and blocks that cut batches anywhere.
    for (int32_t block : {c.in_rate / 100, c.in_rate / 50, 37, 1021}) DigestCore(c.in_rate, c.out_rate, in, block, &d);
    for (int32_t block : {c.in_rate / 50, 511}) DigestUlma(c.in_rate, c.out_rate, in, block, &d);
    EXPECT_EQ(d.h, c.digest) << std::hex << std::showbase << d.h;
  }
}

// The stand-alone decimators, in whole and odd blocks.
TEST(IcmResamplerBitsTest, StandAloneDecimatorsKeepTheirExactOutput) {
  const std::vector<int16_t> in = FixedInput(48000, 14400);
  ByteDigest d23, d3;
  for (int32_t block : {480, 960, 33, 1023}) {
    int32_t s23[MORVIK_ICM_RESAMPLER_DOWN2_3_STATE] = {};
    int32_t s3[MORVIK_ICM_RESAMPLER_DOWN3_STATE] = {};
    for (size_t pos = 0; pos + static_cast<size_t>(block) <= in.size(); pos += static_cast<size_t>(block)) {
      std::vector<int16_t> out(static_cast<size_t>(block) + 8, kUnwritten);
      MORVIK_icm_resampler_down2_3(s23, out.data(), in.data() + pos, block);
      d23.Add(reinterpret_cast<const uint8_t*>(out.data()), out.size() * sizeof(int16_t));
      std::fill(out.begin(), out.end(), kUnwritten);
      MORVIK_icm_resampler_down3(s3, out.data(), in.data() + pos, block);
      d3.Add(reinterpret_cast<const uint8_t*>(out.data()), out.size() * sizeof(int16_t));
    }
  }
  EXPECT_EQ(d23.h, 0x6fe0a2da44be33d8ull) << std::hex << std::showbase << d23.h;
  EXPECT_EQ(d3.h, 0xd8ddf6a76db31f9aull) << std::hex << std::showbase << d3.h;
}

}  // namespace

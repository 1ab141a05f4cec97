// The vector header's operations keep the Arm results on every backend: the
// reciprocal estimate bit for bit against an integer model, NaN-propagating
// max/min, saturating conversion, fused only where the instruction fuses,
// and the scalar and SSE4.1+FMA backends give identical bits on special
// values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "nn/obra_simd_probe.h"

namespace obra::test {
namespace {

float F(uint32_t bits) { return std::bit_cast<float>(bits); }
// Comparing bits tells -0 from +0 and lets NaNs be compared, which == can't do.
uint32_t B(float x) { return std::bit_cast<uint32_t>(x); }

constexpr float kInf = std::numeric_limits<float>::infinity();
// The payload of 1 sets it apart from the default NaN, 0x7FC00000, so a test can see whether the
// operand itself came through.
const float kNaN = F(0x7FC00001u);

// The scalar table is always present; the vector one joins only where it can run, so the tests
// that loop over this list pass on any machine.
std::vector<const OBRASimdProbe*> Probes() {
  std::vector<const OBRASimdProbe*> probes = {&ScalarSimdProbe()};
  if (VectorSimdProbe() != nullptr) probes.push_back(VectorSimdProbe());
  return probes;
}

// Fills all four lanes with x and reports the first.
float Recpe(const OBRASimdProbe& p, float x) {
  const float in[4] = {x, x, x, x};
  float out[4];
  p.recpe(in, out);
  return out[0];
}

// The test's own integer form of the estimate for a normal operand whose
// result is normal: s = 256 + the top 8 fraction bits, a = 2s + 1,
// b = 2^19 / a, r = (b + 1) / 2; the result's fraction bits are r - 256 and
// its exponent field 253 - the operand's.
uint32_t IntegerEstimate(uint32_t bits) {
  // For 1.0f: s = 256, a = 513, b = 524288 / 513 = 1022 and r = 511. The exponent field becomes
  // 253 - 127 = 126 and the fraction 255, which is 0.5 * 511 / 256 = 0.998046875.
  const uint32_t s = 256 + ((bits >> 15) & 0xFF);
  const uint32_t a = 2 * s + 1;
  const uint32_t b = (1u << 19) / a;
  const uint32_t r = (b + 1) / 2;
  const uint32_t exponent = (bits >> 23) & 0xFF;
  return (bits & 0x80000000u) | ((253 - exponent) << 23) | ((r - 256) << 15);
}

TEST(OBRASimdTest, ReciprocalEstimateIsTheArmEightBitEstimate) {
  for (const OBRASimdProbe* p : Probes()) {
    SCOPED_TRACE(p->name);
    EXPECT_EQ(Recpe(*p, 1.0f), 0.998046875f);
    EXPECT_EQ(Recpe(*p, 2.0f), 0.4990234375f);
    EXPECT_EQ(Recpe(*p, -2.0f), -0.4990234375f);
    EXPECT_EQ(B(Recpe(*p, 0.0f)), B(kInf));
    EXPECT_EQ(B(Recpe(*p, -0.0f)), B(-kInf));
    EXPECT_EQ(B(Recpe(*p, kInf)), B(0.0f));
    EXPECT_EQ(B(Recpe(*p, -kInf)), B(-0.0f));
    EXPECT_TRUE(std::isnan(Recpe(*p, kNaN)));
    // A signalling NaN comes back quiet with its payload.
    EXPECT_EQ(B(Recpe(*p, F(0x7F800123u))), 0x7FC00123u);
    // 1 and 252 are the outermost exponents for which operand and result are both normal: 253 - 1
    // = 252 and 253 - 252 = 1. All 256 values of the top fraction bits are tried at each.
    for (uint32_t exponent : {127u, 100u, 1u, 252u}) {
      for (uint32_t top = 0; top < 256; ++top) {
        const uint32_t bits = (exponent << 23) | (top << 15) | 0x1234u;  // low bits ignored
        ASSERT_EQ(B(Recpe(*p, F(bits))), IntegerEstimate(bits))
            << "exponent " << exponent << " top " << top;
      }
    }
    // Extreme exponents: a result below the normal range comes out
    // subnormal; an operand below 2^-128 overflows to infinity.
    EXPECT_EQ(B(Recpe(*p, F(0x7E800000u))), 0x00400000u | (255u << 14));  // 2^126
    // In a subnormal result the leading one is no longer implied and sits in the fraction itself:
    // 0x00200000 is 256 << 13, so the value is 511 << 13, half of the 511 << 14 expected for
    // 2^126.
    EXPECT_EQ(B(Recpe(*p, F(0x7F000000u))), 0x00200000u | (255u << 13));  // 2^127
    // The reciprocal would be near 2^129, above the largest float, and the next line shows that
    // the overflow keeps the sign.
    EXPECT_EQ(B(Recpe(*p, F(0x00100000u))), B(kInf));                     // 2^-129
    EXPECT_EQ(B(Recpe(*p, F(0x80100000u))), B(-kInf));
    // 2^-127 (subnormal) normalises by one place: 2^127 · 0.998046875.
    EXPECT_EQ(Recpe(*p, F(0x00400000u)), std::ldexp(0.998046875f, 127));
    // 2^-128 normalises by two places.
    EXPECT_EQ(Recpe(*p, F(0x00200000u)), std::ldexp(0.998046875f, 128 - 1) * 2.0f);
  }
}

TEST(OBRASimdTest, MaxAndMinPropagateNaNAndOrderSignedZeros) {
  for (const OBRASimdProbe* p : Probes()) {
    SCOPED_TRACE(p->name);
    // NaN and the signed zeros each appear once in either operand. The x86 max and min return
    // their second operand for a NaN or for two zeros, so a bare instruction would fail in one of
    // the two orders.
    const float a[4] = {kNaN, 1.0f, -0.0f, 0.0f};
    const float b[4] = {1.0f, F(0x7FC00042u), 0.0f, -0.0f};
    float mx[4], mn[4];
    p->max(a, b, mx);
    p->min(a, b, mn);
    EXPECT_EQ(B(mx[0]), B(kNaN));
    EXPECT_EQ(B(mx[1]), 0x7FC00042u);
    EXPECT_EQ(B(mx[2]), B(0.0f));
    EXPECT_EQ(B(mx[3]), B(0.0f));
    EXPECT_EQ(B(mn[0]), B(kNaN));
    EXPECT_EQ(B(mn[1]), 0x7FC00042u);
    EXPECT_EQ(B(mn[2]), B(-0.0f));
    EXPECT_EQ(B(mn[3]), B(-0.0f));
    const float c[4] = {-3.0f, 5.0f, kInf, -kInf};
    const float d[4] = {2.0f, -7.0f, 1.0f, 1.0f};
    p->max(c, d, mx);
    p->min(c, d, mn);
    EXPECT_EQ(mx[0], 2.0f);
    EXPECT_EQ(mx[1], 5.0f);
    EXPECT_EQ(mx[2], kInf);
    EXPECT_EQ(mx[3], 1.0f);
    EXPECT_EQ(mn[0], -3.0f);
    EXPECT_EQ(mn[1], -7.0f);
    EXPECT_EQ(mn[2], 1.0f);
    EXPECT_EQ(mn[3], -kInf);
  }
}

TEST(OBRASimdTest, FloatToIntTruncatesSaturatesAndMapsNaNToZero) {
  struct Case {
    float in;
    int32_t want;
  };
  // 2147483520 is 2^31 - 128, the largest float that fits, while 2^31 itself must saturate. The
  // x86 conversion gives INT32_MIN for every value out of range and for NaN, so these rows need
  // extra handling there.
  const Case cases[] = {
      {2.9f, 2},         {-2.9f, -2},      {0.5f, 0},          {-0.5f, 0},
      {3e9f, INT32_MAX}, {-3e9f, INT32_MIN}, {kInf, INT32_MAX}, {-kInf, INT32_MIN},
      {kNaN, 0},         {2147483520.0f, 2147483520}, {-2147483648.0f, INT32_MIN},
      {2147483648.0f, INT32_MAX},
  };
  for (const OBRASimdProbe* p : Probes()) {
    SCOPED_TRACE(p->name);
    for (const Case& c : cases) {
      const float in[4] = {c.in, c.in, c.in, c.in};
      int32_t out[4];
      p->cvt_s32(in, out);
      EXPECT_EQ(out[0], c.want) << c.in;
    }
    // Both odd values lie halfway between two floats, which are 2 apart above 2^24: 16777217 goes
    // down to 16777216, but 16777219 goes up to 16777220, the neighbour with the even significand.
    const int32_t ints[4] = {16777217, -16777219, 0, INT32_MIN};
    float back[4];
    p->cvt_f32(ints, back);
    EXPECT_EQ(back[0], 16777216.0f);  // to nearest, ties to even
    EXPECT_EQ(back[1], -16777220.0f);
    EXPECT_EQ(back[2], 0.0f);
    EXPECT_EQ(back[3], -2147483648.0f);
  }
}

TEST(OBRASimdTest, OnlyFusedOperationsRoundOnce) {
  // 1.4142135² lies just below 2: the residual 2 - a·b shows whether the
  // product was rounded first.
  const float a = 1.4142135f;
  // Exact: the product of two 24-bit significands fits in a double's 53 bits, and so does the
  // difference from 2.
  const double exact_residual = 2.0 - double(a) * double(a);
  const float rounded_residual = 2.0f - a * a;
  // If both residuals were equal, the checks below couldn't tell one rounding from two.
  ASSERT_NE(float(exact_residual), rounded_residual);
  for (const OBRASimdProbe* p : Probes()) {
    SCOPED_TRACE(p->name);
    // Lanes 2 and 3 multiply infinity by zero in both orders, which would be NaN in a plain 2 - a
    // * b.
    const float x[4] = {a, a, kInf, 0.0f};
    const float y[4] = {a, a, 0.0f, -kInf};
    float out[4];
    p->recps(x, y, out);
    EXPECT_EQ(out[0], float(exact_residual));
    EXPECT_EQ(out[2], 2.0f);  // infinity times zero gives exactly 2
    EXPECT_EQ(out[3], 2.0f);
    const float minus_two[4] = {-2.0f, -2.0f, -2.0f, -2.0f};
    const float sq[4] = {a, a, a, a};
    float fused[4], unfused[4], fms[4];
    p->fma(minus_two, sq, sq, fused);    // -2 + a·a
    p->mla(minus_two, sq, sq, unfused);  // -2 + round(a·a)
    const float two[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    p->fms(two, sq, sq, fms);            // 2 - a·a
    EXPECT_EQ(fused[0], float(-exact_residual));
    // Rounding to nearest is symmetric, so -2 + round(a * a) is exactly the negated residual.
    EXPECT_EQ(unfused[0], -rounded_residual);
    EXPECT_EQ(fms[0], float(exact_residual));
  }
}

TEST(OBRASimdTest, LoadsLanesAndIntegerOperationsFollowTheArmDefinitions) {
  for (const OBRASimdProbe* p : Probes()) {
    SCOPED_TRACE(p->name);
    float seq[16];
    // Each element holds its own index, so an output value names the position it was loaded from.
    for (int i = 0; i < 16; ++i) seq[i] = float(i);
    float out[16];
    p->ld2(seq, out);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out[i], 2.0f * i);
      EXPECT_EQ(out[4 + i], 2.0f * i + 1);
    }
    p->ld4(seq, out);
    for (int k = 0; k < 4; ++k) {
      // Register k gathers every fourth float from k on: for k = 2 and i = 3, out[11] must be 14.
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[4 * k + i], float(4 * i + k));
    }
    // Takes four neighbours from the two inputs laid end to end, starting at position 1: 1, 2, 3,
    // 4.
    p->ext(seq, seq + 4, 1, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[3], 4.0f);
    p->ext(seq, seq + 4, 3, out);
    EXPECT_EQ(out[0], 3.0f);
    EXPECT_EQ(out[1], 4.0f);
    // Sums within a first, then within b: 0 + 1, 2 + 3, 4 + 5, 6 + 7.
    p->padd(seq, seq + 4, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 5.0f);
    EXPECT_EQ(out[2], 9.0f);
    EXPECT_EQ(out[3], 13.0f);
    // (l0 + l1) + (l2 + l3): 1e8 + 1 - 1e8 + 1 gives 0 + 2 that way round.
    const float lanes[4] = {1e8f, 1.0f, -1e8f, 1.0f};
    // Floats near 1e8 are 8 apart, so each pair loses its 1 and the two sums cancel to 0. Adding
    // from left to right would give 1, and pairing l0 with l2 would give 2.
    EXPECT_EQ(p->addv(lanes), 0.0f);

    const int32_t wide[4] = {40000, -40000, 32767, -5};
    int16_t narrow[4];
    p->qmovn_s32(wide, narrow);
    EXPECT_EQ(narrow[0], 32767);
    EXPECT_EQ(narrow[1], -32768);
    EXPECT_EQ(narrow[2], 32767);
    EXPECT_EQ(narrow[3], -5);
    // Also the input of the pairwise addition further down, so changing a value here changes the
    // expected pairs too.
    const int16_t h[8] = {300, -300, 127, -128, 5, 0, 200, -129};
    int8_t bytes[8];
    p->qmovn_s16(h, bytes);
    const int8_t want_bytes[8] = {127, -128, 127, -128, 5, 0, 127, -128};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], want_bytes[i]) << i;
    const int32_t acc[4] = {INT32_MAX, 10, -10, 0};
    const int16_t x[4] = {1, -32768, 3, 100};
    const int16_t y[4] = {1, -32768, -4, 100};
    int32_t sums[4];
    p->mlal_s16(acc, x, y, sums);
    EXPECT_EQ(sums[0], INT32_MIN);  // wraps as the instruction does
    // The product of two -32768 is 2^30, which needs the 32-bit accumulator.
    EXPECT_EQ(sums[1], 10 + 1073741824);
    EXPECT_EQ(sums[2], -22);
    EXPECT_EQ(sums[3], 10000);
    const int16_t acc16[8] = {32767, 0, 0, 0, 0, 0, 0, -1};
    const int8_t b1[8] = {1, -128, 127, 2, 0, 0, 0, -128};
    const int8_t b2[8] = {1, -128, 127, -3, 0, 0, 0, 127};
    int16_t sums16[8];
    p->mlal_s8(acc16, b1, b2, sums16);
    // 32767 + 1 wraps here too instead of saturating, unlike the narrowing moves above.
    EXPECT_EQ(sums16[0], -32768);
    EXPECT_EQ(sums16[1], 16384);
    EXPECT_EQ(sums16[2], 16129);
    EXPECT_EQ(sums16[3], -6);
    EXPECT_EQ(sums16[7], -16257);
    int32_t pairs[4];
    p->paddl_s16(h, pairs);
    // Pairs are 300 - 300, 127 - 128, 5 + 0 and 200 - 129, each added in 32 bits.
    EXPECT_EQ(pairs[0], 0);
    EXPECT_EQ(pairs[1], -1);
    EXPECT_EQ(pairs[2], 5);
    EXPECT_EQ(pairs[3], 71);
    // A shift by 23 moves an integer into a float's exponent field: 1 added to the bits of 1.0f
    // gives 2.0f and -1 gives 0.5f. In the last lane the bits pushed past the top are dropped.
    const int32_t ones[4] = {1, -1, 3, 0x00FFFFFF};
    const int32_t base[4] = {0x3F800000, 0x3F800000, 0, 0};
    int32_t shifted[4];
    p->shl_add(ones, 23, base, shifted);
    EXPECT_EQ(shifted[0], 0x40000000);
    EXPECT_EQ(shifted[1], 0x3F000000);
    EXPECT_EQ(shifted[2], 3 << 23);
    EXPECT_EQ(shifted[3], int32_t(0xFF800000u));
  }
}

TEST(OBRASimdTest, VectorAndScalarBackendsGiveIdenticalBits) {
  const OBRASimdProbe* vec = VectorSimdProbe();
  // Skips rather than passes, so the log shows that nothing was compared.
  if (vec == nullptr) GTEST_SKIP() << "no SSE4.1+FMA on this machine";
  const OBRASimdProbe& sc = ScalarSimdProbe();
  // Special values beside random bit patterns.
  std::vector<float> values = {0.0f,   -0.0f,  kInf,          -kInf,         kNaN,
                               F(1),   F(0x807FFFFFu), F(0x00400000u), F(0x7F7FFFFFu),
                               88.4f,  -88.4f, 1.0f,          2.0f,          -1.0f,
                               0.5f,   3e9f,   -3e9f,         F(0x7F800001u), 1e-40f};
  // A fixed seed makes the bit patterns the same on each run, so a failing lane can be found
  // again.
  std::mt19937 rng(82);
  while (values.size() < 4000) values.push_back(F(rng()));
  // Built after the list has been filled, since its upper bound is taken from the size at this
  // point.
  std::uniform_int_distribution<size_t> pick(0, values.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    float a[4], b[4], c[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = values[pick(rng)];
      b[i] = values[pick(rng)];
      c[i] = values[pick(rng)];
    }
    float x[4], y[4];
    int32_t xi[4], yi[4];
    // With several NaN operands the host picks which payload survives.
    auto same = [&](const char* op) {
      for (int i = 0; i < 4; ++i) {
        // Counts NaNs in all three inputs, even for an operation that reads fewer. A lane is let
        // off only when both results are NaN; a NaN against a number still fails.
        const int nans = std::isnan(a[i]) + std::isnan(b[i]) + std::isnan(c[i]);
        if (nans > 1 && std::isnan(x[i]) && std::isnan(y[i])) continue;
        ASSERT_EQ(B(x[i]), B(y[i])) << op << " lane " << i << " of " << a[i] << ", " << b[i]
                                    << ", " << c[i];
      }
    };
    // x holds the vector result and y the scalar one. same() reads both by reference, so each call
    // must follow the two writes it is meant to compare.
    vec->max(a, b, x);
    sc.max(a, b, y);
    same("max");
    vec->min(a, b, x);
    sc.min(a, b, y);
    same("min");
    vec->recpe(a, x);
    sc.recpe(a, y);
    same("recpe");
    vec->recps(a, b, x);
    sc.recps(a, b, y);
    same("recps");
    vec->fma(a, b, c, x);
    sc.fma(a, b, c, y);
    same("fma");
    vec->fms(a, b, c, x);
    sc.fms(a, b, c, y);
    same("fms");
    vec->mla(a, b, c, x);
    sc.mla(a, b, c, y);
    same("mla");
    vec->cvt_s32(a, xi);
    sc.cvt_s32(a, yi);
    // Compared without an exception for NaN, which converts to 0 and leaves no payload to differ.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(xi[i], yi[i]) << a[i];
  }
}

}  // namespace
}  // namespace obra::test

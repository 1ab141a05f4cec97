// Mixed-radix complex FFT: factor tables, twiddle tables, plan layout and
// transforms against a double-precision direct DFT.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "dsp/fft/ne10_fft.h"
#include "dsp/fft/fft_reference.h"

namespace {

using kivo::test::CplxD;
using Cpx = ne10_fft_cpx_float32_t;

// Tests the complex FFT from its smallest table up to whole transforms, so that a failure points
// at the layer that broke: factor tables first, then the twiddle tables built from them, then
// plans whose pointers and contents must match both, then transform output. Expected values come
// from literal factor lists, ExpectedTwiddle, DirectDft or a second plan. Each plan goes to the
// transform of its own road, portable or four-lane, and is destroyed by the test that made it. The
// last argument of a transform picks the direction, 0 for forward and 1 for inverse.
struct FactorCase {
  int32_t n;
  int32_t flags;
  std::vector<int32_t> radices;  // factor 1 (last stage) .. factor S (first stage)
  int32_t alg;
};

TEST(Ne10Factor, TablesFollowTheFactorRule) {
  // The flags steer the use of radix 8: 24 splits into 4, 2, 3 with flags 0 but into 3, 8 with
  // flags 1, and 64 with flags 2 becomes 8, 8. The last column is 0 for the powers of two from 2
  // up and 1 for the other lengths, among them length 1.
  const FactorCase cases[] = {
      {2, 1, {2}, 0},
      {8, 1, {8}, 0},
      {16, 1, {4, 4}, 0},
      {32, 1, {4, 8}, 0},
      {128, 1, {4, 4, 8}, 0},
      {256, 1, {4, 4, 4, 4}, 0},
      {512, 1, {4, 4, 4, 8}, 0},
      {1024, 1, {4, 4, 4, 4, 4}, 0},
      {24, 1, {3, 8}, 1},
      {40, 1, {5, 8}, 1},
      {48, 1, {4, 4, 3}, 1},
      {60, 1, {4, 5, 3}, 1},
      {7, 1, {7}, 1},
      {1, 1, {1}, 1},
      {64, 2, {8, 8}, 0},
      {24, 0, {4, 2, 3}, 1},
      {8, 0, {4, 2}, 0},
      {15, 1, {5, 3}, 1},
  };
  for (const FactorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " flags=" << c.flags);
    int32_t table[MORVIK_NE10_FACTOR_WORDS];
    // The fill is neither zero nor a plausible radix, so a word that the function leaves unwritten
    // fails the checks below.
    std::memset(table, 0x5a, sizeof(table));
    ASSERT_EQ(MORVIK_ne10_factor(c.n, table, c.flags), 0);
    const int32_t stages = static_cast<int32_t>(c.radices.size());
    // Fatal on a mismatch, because the stage count fixes where the rest of the table is read.
    ASSERT_EQ(table[0], stages);
    // Word 1 is the length divided by the radix of the first stage, which stands last in the list:
    // 24 as 4, 2, 3 gives 24 / 3 = 8.
    EXPECT_EQ(table[1], c.n / c.radices.back());
    int32_t left = c.n;
    for (int32_t i = 1; i <= stages; ++i) {
      // A pair holds a radix and the length left once it is divided out, so 24 as 4, 2, 3 gives
      // the pairs (4, 6), (2, 3), (3, 1).
      left /= c.radices[i - 1];
      EXPECT_EQ(table[2 * i], c.radices[i - 1]) << "factor " << i;
      EXPECT_EQ(table[2 * i + 1], left) << "factor " << i;
    }
    // The radices must multiply to n, so the last remainder is 1. The algorithm word follows it,
    // at index 2 * 3 + 2 = 8 for three stages.
    EXPECT_EQ(table[2 * stages + 1], 1);
    EXPECT_EQ(table[2 * stages + 2], c.alg);
  }
}

TEST(Ne10Factor, RefusesEmptyLengthAndNullTable) {
  int32_t table[MORVIK_NE10_FACTOR_WORDS] = {};
  EXPECT_EQ(MORVIK_ne10_factor(0, table, 1), -1);
  EXPECT_EQ(MORVIK_ne10_factor(-8, table, 1), -1);
  EXPECT_EQ(MORVIK_ne10_factor(16, nullptr, 1), -1);
}

// Expected twiddle e^(-2 pi i * f * k * j / n) as the tables define it.
Cpx ExpectedTwiddle(int32_t f, int32_t k, int32_t j, int32_t n) {
  // The constant is two pi rounded to single precision and widened again. The tables are compared
  // bit for bit, so the exact double value, or another order of the products, could round to a
  // different float.
  const double phase = -6.2831854820251465 * f * k * j / n;
  return Cpx{static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
}

// n = 24 without flags: (4, 2, 3): a block of 3 ones for the radix-3 first
// stage, then radix 2 (m = 3, f = 4) and radix 4 (m = 6, f = 1).
TEST(Ne10Twiddles, LineAndTransposedLayoutsFor24) {
  int32_t factors[MORVIK_NE10_FACTOR_WORDS];
  ASSERT_EQ(MORVIK_ne10_factor(24, factors, 0), 0);
  // 9 lies outside the range of a sine or cosine, so both an entry left unwritten and a write past
  // entry 23 can be told from a twiddle.
  std::vector<Cpx> line(32, Cpx{9.0f, 9.0f});
  std::vector<Cpx> transposed(32, Cpx{9.0f, 9.0f});
  // The generators return the position after their last entry. For 24 that is 3 ones, 1 * 3
  // entries for radix 2 and 3 * 6 for radix 4, which makes 24.
  EXPECT_EQ(MORVIK_ne10_fft_generate_twiddles_float32(line.data(), factors, 24), line.data() + 24);
  EXPECT_EQ(MORVIK_ne10_fft_generate_twiddles_transposed_float32(transposed.data(), factors, 24),
            transposed.data() + 24);
  EXPECT_EQ(line[24].r, 9.0f);  // nothing past the end
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(line[i].r, 1.0f);
    EXPECT_EQ(line[i].i, 0.0f);
    EXPECT_EQ(transposed[i].r, 1.0f);
    EXPECT_EQ(transposed[i].i, 0.0f);
  }
  struct Stage {
    // For each stage p * m * f = 24, as in 2 * 3 * 4 and 4 * 6 * 1. The offset skips the entries
    // of the stages before it, so the radix-4 stage starts at 3 + 3 = 6.
    int32_t offset, p, m, f;
  };
  const Stage stages[] = {{3, 2, 3, 4}, {6, 4, 6, 1}};
  for (const Stage& s : stages) {
    for (int32_t k = 1; k < s.p; ++k) {
      for (int32_t j = 0; j < s.m; ++j) {
        const Cpx want = ExpectedTwiddle(s.f, k, j, 24);
        // The line layout keeps all j of one k together, while the transposed one keeps all k of
        // one j together. In the radix-4 stage, k = 2 and j = 1 is entry 6 + 6 + 1 = 13 in the
        // first and 6 + 3 + 1 = 10 in the second.
        const Cpx got_line = line[s.offset + (k - 1) * s.m + j];
        const Cpx got_tr = transposed[s.offset + (s.p - 1) * j + (k - 1)];
        EXPECT_EQ(got_line.r, want.r);
        EXPECT_EQ(got_line.i, want.i);
        EXPECT_EQ(got_tr.r, want.r);
        EXPECT_EQ(got_tr.i, want.i);
      }
    }
  }
}

// A stage with 0 as its second argument has no columns, and one with 1 as its fourth has no k from
// 1 up. Either way nothing may be written, so the 7s must survive all four calls.
TEST(Ne10Twiddles, LineGeneratorsIgnoreEmptyStages) {
  Cpx t[4] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
  MORVIK_ne10_fft_generate_twiddles_line_float32(t, 0, 1, 4, 16);
  MORVIK_ne10_fft_generate_twiddles_line_float32(t, 2, 1, 1, 16);
  MORVIK_ne10_fft_generate_twiddles_line_transposed_float32(t, 0, 1, 4, 16);
  MORVIK_ne10_fft_generate_twiddles_line_transposed_float32(t, 2, 1, 1, 16);
  for (const Cpx& c : t) EXPECT_EQ(c.r, 7.0f);
}

TEST(Ne10Twiddles, Q31TableMatchesLineLayout) {
  int32_t factors[MORVIK_NE10_FACTOR_WORDS];
  ASSERT_EQ(MORVIK_ne10_factor(24, factors, 0), 0);
  std::vector<Cpx> line(24);
  MORVIK_ne10_fft_generate_twiddles_float32(line.data(), factors, 24);
  // The fill shows which entries the Q31 generator skips. Unlike the float tables, whose first
  // block is all ones, entry 0 here keeps its old value, and so the comparison below starts at 1.
  std::vector<ne10_fft_cpx_int32_t> q31(24, ne10_fft_cpx_int32_t{12345, 12345});
  EXPECT_EQ(MORVIK_ne10_fft_generate_twiddles_int32(q31.data(), factors, 24), q31.data() + 24);
  EXPECT_EQ(q31[0].r, 12345);  // entry 0 of the first-stage block is not written
  EXPECT_EQ(q31[1].r, 2147483647);
  EXPECT_EQ(q31[1].i, 0);
  for (int i = 1; i < 24; ++i) {
    // The Q31 value is the float twiddle scaled by 2^31 - 1 and rounded by floor(x + 0.5). A
    // twiddle of 1.0 gives floor(2147483647.5) = 2147483647, which still fits in 32 bits, whereas
    // a scale of 2^31 would overflow.
    EXPECT_EQ(q31[i].r, static_cast<int32_t>(std::floor(line[i].r * 2147483647.0 + 0.5))) << i;
    EXPECT_EQ(q31[i].i, static_cast<int32_t>(std::floor(line[i].i * 2147483647.0 + 0.5))) << i;
  }
}

TEST(Ne10Plan, PortablePlanLayout) {
  const int32_t n = 40;
  ne10_fft_c2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_c2c_float32_c(n);
  ASSERT_NE(plan, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(plan);
  // The plan header is rounded up to a multiple of 8 bytes, and the arrays follow it in one run:
  // 64 factor words, n twiddles, n / 2 super twiddles, then the work buffer. Changing the size of
  // one array moves those behind it.
  const size_t head = (sizeof(ne10_fft_c2c_plan_float32_t) + 7) / 8 * 8;
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(plan->factors), base + head);
  EXPECT_EQ(reinterpret_cast<const int32_t*>(plan->twiddles), plan->factors + 64);
  EXPECT_EQ(plan->super_twiddles, plan->twiddles + n);
  EXPECT_EQ(plan->buffer, plan->super_twiddles + n / 2);
  EXPECT_EQ(plan->last_twiddles, nullptr);
  EXPECT_EQ(plan->nfft, n);
  // By default just the inverse is scaled, by 1/n. The round trips further down rely on this to
  // get their input back.
  EXPECT_EQ(plan->is_forward_scaled, 0);
  EXPECT_EQ(plan->is_backward_scaled, 1);
  // 40 is re-factored without flags: (4, 2, 5).
  EXPECT_EQ(plan->factors[0], 3);
  EXPECT_EQ(plan->factors[2], 4);
  EXPECT_EQ(plan->factors[4], 2);
  EXPECT_EQ(plan->factors[6], 5);
  for (int32_t k = 1; k <= n / 2; ++k) {
    // Entry k - 1 belongs to k, since k = 0 is not stored. The angle runs from just past -pi/2 to
    // -pi, reached at k = 20, where k / n + 0.5 = 1.
    const double phase = -M_PI * (static_cast<double>(k) / n + 0.5);
    EXPECT_FLOAT_EQ(plan->super_twiddles[k - 1].r, static_cast<float>(std::cos(phase)));
    EXPECT_FLOAT_EQ(plan->super_twiddles[k - 1].i, static_cast<float>(std::sin(phase)));
  }
  MORVIK_ne10_fft_destroy_c2c_float32(plan);
}

TEST(Ne10Plan, PortablePlanFor24IsRefactoredWithoutFlags) {
  ne10_fft_c2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_c2c_float32_c(24);
  ASSERT_NE(plan, nullptr);
  // Read as 3 stages, stride 24 / 3 = 8, the pairs (4, 6), (2, 3), (3, 1) and algorithm 1. Flags 1
  // would have given 3, 8 instead, as the factor cases above show.
  const int32_t want[] = {3, 8, 4, 6, 2, 3, 3, 1, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(plan->factors[i], want[i]) << i;
  MORVIK_ne10_fft_destroy_c2c_float32(plan);
}

TEST(Ne10Plan, FourLanePlanRoutes) {
  // 60: quarter-length route over the table of 15, last twiddles n/4 in.
  ne10_fft_c2c_plan_float32_t* p60 = MORVIK_ne10_fft_alloc_c2c_float32_simd(60);
  ASSERT_NE(p60, nullptr);
  EXPECT_EQ(p60->nfft, 60);
  // The table of 15 fills the first 15 entries and the closing radix-4 pass needs 3 * 15 = 45
  // more, so the twiddles still take 60 entries in all.
  EXPECT_EQ(p60->last_twiddles, p60->twiddles + 15);
  // These are the factors of 15 and not of 60: 2 stages, stride 15 / 3 = 5, the pairs (5, 3) and
  // (3, 1), algorithm 1. The missing radix 4 is the pass served by last_twiddles, while nfft stays
  // 60.
  const int32_t want60[] = {2, 5, 5, 3, 3, 1, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(p60->factors[i], want60[i]) << i;
  for (int32_t k = 1; k < 4; ++k) {
    for (int32_t j = 0; j < 15; ++j) {
      const Cpx want = ExpectedTwiddle(1, k, j, 60);
      EXPECT_EQ(p60->last_twiddles[(k - 1) * 15 + j].r, want.r);
      EXPECT_EQ(p60->last_twiddles[(k - 1) * 15 + j].i, want.i);
    }
  }
  MORVIK_ne10_fft_destroy_c2c_float32(p60);

  // 30 needs radix 3 and 5 but is no multiple of 4.
  EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_float32_simd(30), nullptr);

  // 64: radix-4 stage put in front of the table of 16 gives the table of 64.
  ne10_fft_c2c_plan_float32_t* p64 = MORVIK_ne10_fft_alloc_c2c_float32_simd(64);
  ne10_fft_c2c_plan_float32_t* c64 = MORVIK_ne10_fft_alloc_c2c_float32_c(64);
  ASSERT_NE(p64, nullptr);
  ASSERT_NE(c64, nullptr);
  EXPECT_EQ(p64->nfft, 64);
  EXPECT_EQ(p64->last_twiddles, nullptr);
  EXPECT_EQ(std::memcmp(p64->factors, c64->factors, sizeof(int32_t) * 10), 0);
  // Compared as bytes, so the table extended from 16 must be identical to the one built for 64 in
  // one go, down to the last bit.
  EXPECT_EQ(std::memcmp(p64->twiddles, c64->twiddles, sizeof(Cpx) * 64), 0);
  MORVIK_ne10_fft_destroy_c2c_float32(p64);
  MORVIK_ne10_fft_destroy_c2c_float32(c64);

  // Below 15 the four-lane plan is the portable plan.
  ne10_fft_c2c_plan_float32_t* s12 = MORVIK_ne10_fft_alloc_c2c_float32_simd(12);
  ne10_fft_c2c_plan_float32_t* c12 = MORVIK_ne10_fft_alloc_c2c_float32_c(12);
  ASSERT_NE(s12, nullptr);
  ASSERT_NE(c12, nullptr);
  EXPECT_EQ(s12->nfft, 12);
  EXPECT_EQ(s12->last_twiddles, nullptr);
  // All 64 words are compared, including those behind the algorithm word.
  EXPECT_EQ(std::memcmp(s12->factors, c12->factors, sizeof(int32_t) * 64), 0);
  EXPECT_EQ(std::memcmp(s12->twiddles, c12->twiddles, sizeof(Cpx) * 12), 0);
  MORVIK_ne10_fft_destroy_c2c_float32(s12);
  MORVIK_ne10_fft_destroy_c2c_float32(c12);
}

TEST(Ne10Plan, Q31PlanMatchesFloatPlan) {
  ne10_fft_c2c_plan_int32_t* q = MORVIK_ne10_fft_alloc_c2c_int32_simd(60);
  ne10_fft_c2c_plan_float32_t* f = MORVIK_ne10_fft_alloc_c2c_float32_simd(60);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(q->nfft, 60);
  EXPECT_EQ(q->last_twiddles, q->twiddles + 15);
  // The Q31 plan has its buffer directly behind the 60 twiddles, with no super twiddles between
  // them as in the portable float plan.
  EXPECT_EQ(q->buffer, q->twiddles + 60);
  // Two stages use 2 * 2 + 3 = 7 words, counting the algorithm word.
  EXPECT_EQ(std::memcmp(q->factors, f->factors, sizeof(int32_t) * 7), 0);
  for (int i = 1; i < 60; ++i) {  // entry 0 (first-stage block) is not written
    EXPECT_EQ(q->twiddles[i].r, static_cast<int32_t>(std::floor(f->twiddles[i].r * 2147483647.0 + 0.5)))
        << i;
    EXPECT_EQ(q->twiddles[i].i, static_cast<int32_t>(std::floor(f->twiddles[i].i * 2147483647.0 + 0.5)))
        << i;
  }
  MORVIK_ne10_fft_destroy_c2c_int32(q);
  MORVIK_ne10_fft_destroy_c2c_float32(f);
  ne10_fft_c2c_plan_int32_t* q64 = MORVIK_ne10_fft_alloc_c2c_int32_simd(64);
  ASSERT_NE(q64, nullptr);
  EXPECT_EQ(q64->last_twiddles, nullptr);
  EXPECT_EQ(q64->factors[0], 3);
  MORVIK_ne10_fft_destroy_c2c_int32(q64);
  EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_int32_simd(30), nullptr);
  EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_int32_simd(0), nullptr);
}

TEST(Ne10Plan, RefusesLengthsWithPrimeRadixOfSevenOrMore) {
  // MORVIK_ne10_factor accepts 7 and returns it as a radix, so the refusal has to come from the
  // plan allocators. The list holds bare primes, products such as 77 = 7 * 11, and multiples of 4
  // such as 52, whose quarter 13 is still a prime that no kernel here handles.
  for (int32_t n : {7, 11, 14, 28, 49, 56, 77, 112, 4 * 13}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_float32_c(n), nullptr);
    EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_float32_simd(n), nullptr);
    EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_int32_simd(n), nullptr);
  }
  EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_float32_c(0), nullptr);
  EXPECT_EQ(MORVIK_ne10_fft_alloc_c2c_float32_simd(-4), nullptr);
}

// Null is what the allocators return for a refused length, so cleanup code may pass their result
// on without a check.
TEST(Ne10Plan, DestroyingNullDoesNothing) {
  MORVIK_ne10_fft_destroy_c2c_float32(nullptr);
  MORVIK_ne10_fft_destroy_c2c_int32(nullptr);
  MORVIK_ne10_fft_destroy_c2c_int16(nullptr);
  MORVIK_ne10_fft_destroy_r2c_float32(nullptr);
  MORVIK_ne10_fft_destroy_r2c_int32(nullptr);
  MORVIK_ne10_fft_destroy_r2c_int16(nullptr);
}

// Every length whose radices are 1, 2, 3, 4, 5 and 8, plus the long ones.
std::vector<int32_t> SupportedLengths() {
  std::vector<int32_t> lengths;
  for (int32_t n = 1; n <= 130; ++n) {
    // Dividing out 2, 3 and 5 leaves 1 for a supported length: 120 ends at 1, while 14 ends at 7
    // and is left out. Length 1 passes as well.
    int32_t r = n;
    for (int32_t p : {2, 3, 5}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) lengths.push_back(n);
  }
  for (int32_t n : {192, 240, 256, 320, 384, 480, 512, 960, 1000, 1024, 2048}) lengths.push_back(n);
  return lengths;
}

// Selects an allocator together with its matching transform. The two must not be mixed, since for
// 60 the four-lane plan holds the factors of 15 and keeps its last radix-4 pass apart.
enum class Road { kPortable, kFourLane };

// Runs one length through forward, inverse and round trip. Its ASSERT checks return from this
// helper alone, so the calling loop still goes on to the next length.
void CheckAgainstDft(int32_t n, Road road) {
  ne10_fft_c2c_plan_float32_t* plan = road == Road::kPortable
                                          ? MORVIK_ne10_fft_alloc_c2c_float32_c(n)
                                          : MORVIK_ne10_fft_alloc_c2c_float32_simd(n);
  // From 15 up, a length with a factor 3 or 5 must be a multiple of 4, because its four-lane route
  // works on quarters. So 30 and 45 are refused, 60 is planned, and 10 falls under 15 and gets the
  // portable plan.
  const bool four_lane_refuses = road == Road::kFourLane && n >= 15 && n % 4 != 0 &&
                                 (n % 3 == 0 || n % 5 == 0);
  if (four_lane_refuses) {
    EXPECT_EQ(plan, nullptr);
    return;
  }
  ASSERT_NE(plan, nullptr);
  auto transform = road == Road::kPortable ? MORVIK_ne10_fft_c2c_1d_float32_c
                                           : MORVIK_ne10_fft_c2c_1d_float32_simd;
  const std::vector<float> raw = kivo::test::RandomFloats(2 * static_cast<size_t>(n), 1000u + n);
  std::vector<Cpx> in(n);
  std::vector<CplxD> x(n);
  for (int32_t j = 0; j < n; ++j) {
    in[j] = Cpx{raw[2 * j], raw[2 * j + 1]};
    // The reference input is widened from the stored floats, so both sides transform the same
    // numbers and the difference is the error of the transform alone.
    x[j] = CplxD(in[j].r, in[j].i);
  }
  const std::vector<Cpx> in_copy = in;

  std::vector<Cpx> out(n);
  transform(out.data(), in.data(), plan, 0);
  const std::vector<CplxD> want = kivo::test::DirectDft(x, -1);
  // The tolerance follows the largest bin and grows with the number of stages. The 2 inside the
  // logarithm keeps it above zero for n = 1, where log2(2) = 1; for 1024 the factor is 11.
  const double tol = 2e-6 * kivo::test::MaxAbs(want) * std::log2(2.0 * n);
  for (int32_t k = 0; k < n; ++k) {
    ASSERT_NEAR(out[k].r, want[k].real(), tol) << "forward bin " << k;
    ASSERT_NEAR(out[k].i, want[k].imag(), tol) << "forward bin " << k;
  }
  EXPECT_EQ(std::memcmp(in.data(), in_copy.data(), sizeof(Cpx) * n), 0) << "input changed";

  // Inverse of the input: scaled by 1/n with the default flags.
  std::vector<Cpx> inv(n);
  transform(inv.data(), in.data(), plan, 1);
  const std::vector<CplxD> want_inv = kivo::test::DirectDft(x, +1);
  // Flipping the sign of the exponent only reorders the bins, so the largest magnitude is the same
  // as for the forward transform and the 1/n scaling is all that changes.
  const double tol_inv = tol / n;
  for (int32_t k = 0; k < n; ++k) {
    ASSERT_NEAR(inv[k].r, want_inv[k].real() / n, tol_inv) << "inverse bin " << k;
    ASSERT_NEAR(inv[k].i, want_inv[k].imag() / n, tol_inv) << "inverse bin " << k;
  }

  // inverse(forward(x)) = x.
  std::vector<Cpx> back(n);
  transform(back.data(), out.data(), plan, 1);
  for (int32_t j = 0; j < n; ++j) {
    // An absolute limit is enough here because the input values lie in [-1, 1).
    ASSERT_NEAR(back[j].r, in[j].r, 1e-5) << "round trip " << j;
    ASSERT_NEAR(back[j].i, in[j].i, 1e-5) << "round trip " << j;
  }
  MORVIK_ne10_fft_destroy_c2c_float32(plan);
}

TEST(Ne10Transform, PortableMatchesDirectDftForEverySupportedLength) {
  for (int32_t n : SupportedLengths()) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    CheckAgainstDft(n, Road::kPortable);
  }
}

TEST(Ne10Transform, FourLaneMatchesDirectDftForEverySupportedLength) {
  for (int32_t n : SupportedLengths()) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    CheckAgainstDft(n, Road::kFourLane);
  }
}

TEST(Ne10Transform, PortableAndFourLaneAgreeWithinRounding) {
  for (int32_t n : {16, 20, 24, 32, 48, 60, 64, 96, 120, 160, 240, 256, 480, 1024}) {
    SCOPED_TRACE(n);
    ne10_fft_c2c_plan_float32_t* c = MORVIK_ne10_fft_alloc_c2c_float32_c(n);
    ne10_fft_c2c_plan_float32_t* s = MORVIK_ne10_fft_alloc_c2c_float32_simd(n);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    const std::vector<float> raw = kivo::test::RandomFloats(2 * static_cast<size_t>(n), 7u);
    std::vector<Cpx> in(n), a(n), b(n);
    // Copies the interleaved floats straight into pairs, which relies on Cpx being two floats
    // without padding.
    std::memcpy(in.data(), raw.data(), sizeof(Cpx) * n);
    for (int inverse = 0; inverse < 2; ++inverse) {
      MORVIK_ne10_fft_c2c_1d_float32_c(a.data(), in.data(), c, inverse);
      MORVIK_ne10_fft_c2c_1d_float32_simd(b.data(), in.data(), s, inverse);
      const float scale = inverse ? 1.0f / n : 1.0f;
      for (int32_t k = 0; k < n; ++k) {
        // Bins of a noise input grow with sqrt(n), and the inverse divides by n. For 1024 this
        // allows 3.2e-4 forward and about 3.1e-7 inverse.
        EXPECT_NEAR(a[k].r, b[k].r, 1e-5f * std::sqrt(static_cast<float>(n)) * scale) << k;
        EXPECT_NEAR(a[k].i, b[k].i, 1e-5f * std::sqrt(static_cast<float>(n)) * scale) << k;
      }
    }
    MORVIK_ne10_fft_destroy_c2c_float32(c);
    MORVIK_ne10_fft_destroy_c2c_float32(s);
  }
}

// The four-lane power-of-two routes run in a form picked when the library
// loads (AVX2 or not) and with eight lanes where a stage allows: every form
// must give the very bits of the plain build, whose output digests (FNV-1a
// over forward then inverse output) these are. From 128 on the lengths take
// the fused radix-16 route.
TEST(Ne10Transform, PowerOfTwoFourLaneOutputIsTheSameOnEveryMachine) {
  const std::pair<int32_t, uint64_t> digests[] = {
      {16, 0x39ae623d0b8109c9ull},   {32, 0x084bf8febc20a67bull},   {64, 0xde3752ad99fa4b60ull},
      {128, 0xe82586ee04d415edull},  {256, 0x43deebbc29798d03ull},  {512, 0xa75032378b72241dull},
      {1024, 0x3e9134f94c6fb2fdull}, {2048, 0xb6cf29d6fc884b5aull}, {4096, 0x1cda196e0a832333ull},
  };
  for (const auto& [n, digest] : digests) {
    ne10_fft_c2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_c2c_float32_simd(n);
    ASSERT_NE(plan, nullptr) << n;
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<Cpx> in(n), out(n);
    for (auto& c : in) {
      // The digests depend on this draw order, real part before imaginary, and on a generator
      // seeded anew with n for each length.
      c.r = dist(rng);
      c.i = dist(rng);
    }
    // Started once per length, so a single digest covers both directions. Hashing the raw bytes
    // also catches a changed last bit or sign of zero, which a tolerance would let through.
    uint64_t h = 1469598103934665603ull;
    for (int inverse = 0; inverse < 2; ++inverse) {
      MORVIK_ne10_fft_c2c_1d_float32_simd(out.data(), in.data(), plan, inverse);
      const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
      for (size_t i = 0; i < sizeof(Cpx) * static_cast<size_t>(n); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
      }
    }
    EXPECT_EQ(digest, h) << "n=" << n;
    MORVIK_ne10_fft_destroy_c2c_float32(plan);
  }
}

// Error energy below the reference's energy, in dB.
double SnrDb(const std::vector<Cpx>& got, const std::vector<CplxD>& want, double scale) {
  double err = 0.0;
  double sig = 0.0;
  for (size_t k = 0; k < want.size(); ++k) {
    // The scale goes on the reference, because the transform output already carries its 1/n in the
    // inverse direction.
    err += std::norm(CplxD(got[k].r, got[k].i) - want[k] * scale);
    sig += std::norm(want[k] * scale);
  }
  return 10.0 * std::log10(sig / err);
}

// The four-lane routes are at least as accurate against a double-precision
// DFT as the portable route (a twiddle table off by a rounding, or a pass
// reading a neighbouring twiddle, costs tens of dB here), in both
// directions, for noise and for a tone between bins.
TEST(Ne10Transform, FourLaneIsAsAccurateAsPortableAgainstDoubleDft) {
  for (int32_t n : {128, 256, 512, 1024, 2048, 4096}) {
    ne10_fft_c2c_plan_float32_t* c = MORVIK_ne10_fft_alloc_c2c_float32_c(n);
    ne10_fft_c2c_plan_float32_t* s = MORVIK_ne10_fft_alloc_c2c_float32_simd(n);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(s, nullptr);
    const std::vector<float> noise = kivo::test::RandomFloats(2 * static_cast<size_t>(n), 31u + n);
    for (int signal = 0; signal < 2; ++signal) {
      std::vector<Cpx> in(n);
      std::vector<CplxD> x(n);
      for (int32_t j = 0; j < n; ++j) {
        // 37.3 cycles fit no whole bin, so the tone leaks into the whole spectrum and does not
        // leave most bins near zero.
        const double phase = 2.0 * M_PI * 37.3 * j / n;
        in[j] = signal == 0 ? Cpx{noise[2 * j], noise[2 * j + 1]}
                            : Cpx{static_cast<float>(0.8 * std::cos(phase)), static_cast<float>(0.8 * std::sin(phase))};
        x[j] = CplxD(in[j].r, in[j].i);
      }
      for (int inverse = 0; inverse < 2; ++inverse) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " signal=" << signal << " inverse=" << inverse);
        const std::vector<CplxD> want = kivo::test::DirectDft(x, inverse ? +1 : -1);
        const double scale = inverse ? 1.0 / n : 1.0;
        std::vector<Cpx> a(n), b(n);
        MORVIK_ne10_fft_c2c_1d_float32_c(a.data(), in.data(), c, inverse);
        MORVIK_ne10_fft_c2c_1d_float32_simd(b.data(), in.data(), s, inverse);
        const double portable = SnrDb(a, want, scale);
        const double four_lane = SnrDb(b, want, scale);
        // A fixed floor for the portable route; without it the relative check below would also
        // pass if both routes were equally bad.
        EXPECT_GT(portable, 125.0);
        EXPECT_GE(four_lane, portable - 0.5);
      }
    }
    MORVIK_ne10_fft_destroy_c2c_float32(c);
    MORVIK_ne10_fft_destroy_c2c_float32(s);
  }
}

TEST(Ne10Transform, ImpulseGivesAllOnes) {
  // The lengths are 2, 3, 8 and 12, which are below 15, and multiples of 4, so the four-lane
  // allocator must not refuse one of them.
  for (int32_t n : {2, 3, 8, 12, 16, 40, 60, 64, 1024}) {
    SCOPED_TRACE(n);
    for (auto alloc : {MORVIK_ne10_fft_alloc_c2c_float32_c, MORVIK_ne10_fft_alloc_c2c_float32_simd}) {
      ne10_fft_c2c_plan_float32_t* plan = alloc(n);
      ASSERT_NE(plan, nullptr);
      std::vector<Cpx> in(n, Cpx{0.0f, 0.0f}), out(n);
      in[0] = Cpx{1.0f, 0.0f};
      // The transform is chosen by comparing the allocator pointer, which keeps plan and transform
      // on the same road.
      if (alloc == MORVIK_ne10_fft_alloc_c2c_float32_c) {
        MORVIK_ne10_fft_c2c_1d_float32_c(out.data(), in.data(), plan, 0);
      } else {
        MORVIK_ne10_fft_c2c_1d_float32_simd(out.data(), in.data(), plan, 0);
      }
      for (int32_t k = 0; k < n; ++k) {
        EXPECT_NEAR(out[k].r, 1.0f, 1e-6f) << k;
        EXPECT_NEAR(out[k].i, 0.0f, 1e-6f) << k;
      }
      MORVIK_ne10_fft_destroy_c2c_float32(plan);
    }
  }
}

TEST(Ne10Transform, UnknownAlgorithmFlagDoesNothing) {
  ne10_fft_c2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_c2c_float32_c(16);
  ASSERT_NE(plan, nullptr);
  // Overwrites the algorithm word: 16 = 4 * 4 has two stages, so it sits at index 2 * 2 + 2 = 6.
  // The factor cases yield 0 or 1 there, and with 5 the output must keep its 3s.
  plan->factors[2 * plan->factors[0] + 2] = 5;
  std::vector<Cpx> in(16, Cpx{1.0f, 1.0f}), out(16, Cpx{3.0f, 3.0f});
  MORVIK_ne10_fft_c2c_1d_float32_c(out.data(), in.data(), plan, 0);
  for (const Cpx& c : out) EXPECT_EQ(c.r, 3.0f);
  MORVIK_ne10_fft_destroy_c2c_float32(plan);
}

}  // namespace

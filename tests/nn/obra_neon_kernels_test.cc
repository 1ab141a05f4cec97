// The vectorised kernels: the exponential, the rounding multiply and the
// Sigmoid at their anchors and against double-precision math, and the
// SSE4.1+FMA set giving the scalar twin's bits on special and random inputs
// (tails of 1-3 elements included).
#include "nn/neon/obra_neon_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace obra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The scalar set is in the list on any machine, so loops over it run at least once; the vector set
// joins when the processor supports it.
std::vector<const OBRANeonKernels*> KernelSets() {
  std::vector<const OBRANeonKernels*> sets = {&OBRAScalarNeonKernels()};
  if (OBRAVectorNeonKernels() != nullptr) sets.push_back(OBRAVectorNeonKernels());
  return sets;
}

// Runs a lane kernel on single values, padded to whole vectors.
std::vector<float> Lanes(void (*kernel)(const float*, float*, int64_t), std::vector<float> in) {
  while (in.size() % 4 != 0) in.push_back(0.0f);
  // Sized after padding: five inputs give eight outputs, the last three from zeros. Callers read
  // only the indices they passed in.
  std::vector<float> out(in.size());
  kernel(in.data(), out.data(), static_cast<int64_t>(in.size()));
  return out;
}

// Checks the automatic choice, the override and the return to the automatic choice. Ending on
// nullptr also leaves later tests unaffected.
TEST(OBRANeonKernelsTest, ActiveSetIsTheVectorSetWhenTheProcessorHasIt) {
  const OBRANeonKernels* vec = OBRAVectorNeonKernels();
  EXPECT_EQ(&OBRAActiveNeonKernels(), vec != nullptr ? vec : &OBRAScalarNeonKernels());
  SetOBRANeonKernelsForTesting(&OBRAScalarNeonKernels());
  EXPECT_STREQ(OBRAActiveNeonKernels().name, "scalar");
  SetOBRANeonKernelsForTesting(nullptr);
  EXPECT_EQ(&OBRAActiveNeonKernels(), vec != nullptr ? vec : &OBRAScalarNeonKernels());
}

TEST(OBRANeonKernelsTest, Exp256HoldsItsAnchorsAndFollowsTheExponential) {
  for (const OBRANeonKernels* k : KernelSets()) {
    SCOPED_TRACE(k->name);
    // Inputs 1 to 3 lie at or above the upper clamp, and inputs 4 to 6 lie below the point where
    // the result becomes zero.
    const auto y =
        Lanes(k->exp256, {0.0f, 88.3762589f, 100.0f, kInf, -87.7f, -1000.0f, -kInf, 1.0f});
    EXPECT_EQ(y[0], 1.0f);
    // All three give the value at the clamp, e^88.376 or about 2.406e38, so even an infinite input
    // has a finite result.
    for (int i : {1, 2, 3}) {
      EXPECT_TRUE(std::isfinite(y[size_t(i)]));
      EXPECT_NEAR(y[size_t(i)], 2.406e38f, 0.001e38f);
    }
    // Exactly zero, although e^-87.7 is about 8e-39 and could still be held as a subnormal.
    for (int i : {4, 5, 6}) EXPECT_EQ(y[size_t(i)], 0.0f) << i;
    std::vector<float> sweep;
    // Stays between the two cut-offs, where the true value is a normal float and a relative error
    // is meaningful.
    for (float x = -87.0f; x <= 88.3f; x += 0.0371f) sweep.push_back(x);
    const auto e = Lanes(k->exp256, sweep);
    double worst = 0.0;
    for (size_t i = 0; i < sweep.size(); ++i) {
      // Takes the exponential of the very float the kernel received, so the accumulated rounding
      // of the step does not count as error.
      const double want = std::exp(double(sweep[i]));
      worst = std::max(worst, std::fabs(e[i] - want) / want);
    }
    // About two and a half times the float epsilon of 1.19e-7.
    EXPECT_LT(worst, 3e-7);
  }
}

TEST(OBRANeonKernelsTest, MulRoundRoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    float a;
    float b;
    int32_t want;
  };
  // The halves tell the rounding rule apart: 1.25 x 2 = 2.5 gives 3 and 1.5 x -3 = -4.5 gives -5,
  // where rounding to even would give 2 and -4. Products beyond the int32 range stop at its ends,
  // and NaN gives 0.
  const Case cases[] = {{2.5f, 1.0f, 3},          {-2.5f, 1.0f, -3},       {0.4f, 1.0f, 0},
                        {-0.4f, 1.0f, 0},         {0.0f, 7.0f, 0},         {kNaN, 1.0f, 0},
                        {1.25f, 2.0f, 3},         {3e9f, 1.0f, INT32_MAX}, {-3e9f, 1.0f, INT32_MIN},
                        {kInf, -1.0f, INT32_MIN}, {1.5f, -3.0f, -5},       {0.7f, 10.0f, 7}};
  for (const OBRANeonKernels* k : KernelSets()) {
    SCOPED_TRACE(k->name);
    for (const Case& c : cases) {
      // The kernel is given one whole vector with the same pair in all four lanes.
      const float a[4] = {c.a, c.a, c.a, c.a};
      const float b[4] = {c.b, c.b, c.b, c.b};
      int32_t out[4];
      k->mul_round(a, b, out, 4);
      EXPECT_EQ(out[0], c.want) << c.a << " x " << c.b;
    }
  }
}

TEST(OBRANeonKernelsTest, SigmoidStaysWithinItsApproximationAndNeverReachesOne) {
  for (const OBRANeonKernels* k : KernelSets()) {
    SCOPED_TRACE(k->name);
    const auto y = Lanes(k->sigmoid, {0.0f, 16.7f, 40.0f, 1000.0f, kInf, -90.0f, -kInf, kNaN});
    // This is 0.5 - 2^-19, or 0.5 x (1 - 2^-18): the same relative shortfall as at the upper limit
    // below.
    EXPECT_EQ(y[0], 262143.0f / 524288.0f);  // 0.49999809
    // From 16.7 up to infinity the result is the same value just under 1, which a float holds
    // exactly.
    for (int i : {1, 2, 3, 4}) EXPECT_EQ(y[size_t(i)], 1.0f - std::ldexp(1.0f, -18)) << i;
    // At -90 the true value is about 8e-40, below the smallest normal float, so any value from
    // zero up to that size is accepted.
    EXPECT_LT(y[5], 1.2e-38f);
    EXPECT_GE(y[5], 0.0f);
    EXPECT_EQ(y[6], 0.0f);
    EXPECT_TRUE(std::isnan(y[7]));
    std::vector<float> sweep;
    // At -80 the true value is still about 1.8e-35, a normal float, so the relative error holds
    // its meaning over the whole sweep.
    for (float x = -80.0f; x <= 80.0f; x += 0.0173f) sweep.push_back(x);
    const auto s = Lanes(k->sigmoid, sweep);
    double worst = 0.0;
    for (size_t i = 0; i < sweep.size(); ++i) {
      const double want = 1.0 / (1.0 + std::exp(-double(sweep[i])));
      worst = std::max(worst, std::fabs(s[i] - want) / want);
    }
    EXPECT_LT(worst, 8.5e-6);
    // The sweep includes inputs above 16.7, where the result falls short of 1 by 2^-18, about
    // 3.8e-6. A more exact kernel would fail here and would also break the anchors above.
    EXPECT_GT(worst, 1e-6);  // the single refinement shows
  }
}

// Inputs that reach every special path: NaN, ±0, subnormals, ±88.4 and
// beyond, and random values of both signs.
// `specials` false gives finite random values only (so dot products do not
// all turn into NaN).
std::vector<float> SpecialInputs(size_t count, uint32_t seed, bool specials = true) {
  std::vector<float> v;
  // With specials the list starts with these 20 values and random ones fill it up to count.
  if (specials)
    v = {kNaN,    -kNaN, 0.0f,   -0.0f, std::bit_cast<float>(1u),
         -1e-40f, 88.4f, -88.4f, 89.0f, -89.0f,
         kInf,    -kInf, 2.5f,   -2.5f, 16.6f,
         -16.6f,  1e30f, -1e30f, 0.5f,  -0.5f};
  std::mt19937 rng(seed);
  // The fill alternates between the two ranges, so about half of the random values lie within ±2.
  std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
  std::uniform_real_distribution<float> narrow(-2.0f, 2.0f);
  while (v.size() < count) v.push_back(v.size() % 2 ? wide(rng) : narrow(rng));
  // Moves the specials to arbitrary positions, so over the many sizes they fall in whole vectors
  // and in tails.
  std::shuffle(v.begin(), v.end(), rng);
  // For a count below 20 the fill adds nothing, and this keeps a random choice of the specials: a
  // count of 5 gives 5 of the 20.
  v.resize(count);
  return v;
}

// Equal bits, or NaN in both: where several NaN operands meet, x86 keeps
// the one its instruction form names first, so only a NaN's payload may
// differ.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b, std::string* where) {
  // Takes its length from a, so b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    // Comparing bits tells 0 from -0, which a float comparison would treat as equal.
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) {
      *where = "element " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
               std::to_string(b[i]);
      return false;
    }
  }
  return true;
}

TEST(OBRANeonKernelsTest, VectorSetGivesTheScalarTwinsBits) {
  const OBRANeonKernels* vec = OBRAVectorNeonKernels();
  if (vec == nullptr) GTEST_SKIP() << "no SSE4.1+FMA on this machine";
  const OBRANeonKernels& sc = OBRAScalarNeonKernels();
  // With 4096 values all the specials are present, and the count is a multiple of four, so these
  // kernels see whole vectors only.
  const std::vector<float> x = SpecialInputs(4096, 1);
  const std::vector<float> s = SpecialInputs(4096, 2);
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<float> a(x.size()), b(x.size());
  std::string where;
  // Reads whatever a and b hold, so it has to follow each pair of calls directly, before the next
  // pair overwrites them.
  auto check = [&](const char* what) {
    EXPECT_TRUE(SameBits(a, b, &where)) << what << " " << where;
  };
  vec->sigmoid(x.data(), a.data(), n);
  sc.sigmoid(x.data(), b.data(), n);
  check("sigmoid");
  vec->exp256(x.data(), a.data(), n);
  sc.exp256(x.data(), b.data(), n);
  check("exp256");
  vec->relu_max(x.data(), a.data(), n);
  sc.relu_max(x.data(), b.data(), n);
  check("relu_max");
  vec->relu_select(x.data(), a.data(), n);
  sc.relu_select(x.data(), b.data(), n);
  check("relu_select");
  // A negative slope turns negative inputs positive, so the sign of the slope has to survive as
  // well.
  vec->relu_leaky(x.data(), a.data(), n, -0.3f);
  sc.relu_leaky(x.data(), b.data(), n, -0.3f);
  check("relu_leaky");
  vec->clip(x.data(), a.data(), n, -1.5f, 6.0f);
  sc.clip(x.data(), b.data(), n, -1.5f, 6.0f);
  check("clip");
  vec->prelu(x.data(), a.data(), n, 0.25f);
  sc.prelu(x.data(), b.data(), n, 0.25f);
  check("prelu");
  std::vector<int32_t> ia(x.size()), ib(x.size());
  vec->mul_round(x.data(), s.data(), ia.data(), n);
  sc.mul_round(x.data(), s.data(), ib.data(), n);
  EXPECT_EQ(ia, ib);

  // Dot products with tails of 1-3 (garbage past the width) and the LSTM
  // step with scalar tails on both products, on finite values and with
  // specials mixed in.
  for (bool specials : {false, true}) {
    SCOPED_TRACE(specials);
    // Widths 1 to 3 are all tail, 4 has none, and 257 is 64 whole vectors and one element.
    for (int32_t width : {1, 2, 3, 4, 5, 6, 7, 9, 31, 257}) {
      SCOPED_TRACE(width);
      constexpr int32_t kOutputs = 5;
      // Eight values follow the last row, so a four-wide read that begins in that row's tail stays
      // inside the buffer.
      const std::vector<float> w = SpecialInputs(size_t(kOutputs) * width + 8, 3 + width, specials);
      // The row is filled up to a multiple of eight, 9 giving 16, and the cells past the width
      // hold ordinary values. If a kernel let them into the sum, the two sets could disagree.
      std::vector<float> row = SpecialInputs(size_t((width + 7) & ~7), 4 + width, specials);
      const std::vector<float> bias = SpecialInputs(kOutputs, 5, specials);
      std::vector<float> ya(kOutputs), yb(kOutputs);
      vec->linear(row.data(), width, w.data(), width, bias.data(), kOutputs, ya.data());
      sc.linear(row.data(), width, w.data(), width, bias.data(), kOutputs, yb.data());
      EXPECT_TRUE(SameBits(ya, yb, &where)) << "linear " << where;
    }
    for (int32_t inputs : {1, 3, 4, 5, 7}) {
      for (int32_t units : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE(std::to_string(inputs) + "x" + std::to_string(units));
        // Owns every weight array. Growing the outer vector moves the inner ones, which keeps
        // their heap storage, so the pointers already put in weights stay valid.
        std::vector<std::vector<float>> store;
        OBRALstmKernelWeights weights{};
        // One round per gate: units x inputs weights for the input, units x units for the
        // recurrent part and two biases per unit.
        for (int k = 0; k < 4; ++k) {
          store.push_back(SpecialInputs(size_t(units) * inputs, 10 + k, specials));
          weights.input[k] = store.back().data();
          store.push_back(SpecialInputs(size_t(units) * units, 20 + k, specials));
          weights.recurrent[k] = store.back().data();
          store.push_back(SpecialInputs(size_t(units), 30 + k, specials));
          weights.bias1[k] = store.back().data();
          store.push_back(SpecialInputs(size_t(units), 40 + k, specials));
          weights.bias2[k] = store.back().data();
        }
        const std::vector<float> in = SpecialInputs(size_t(inputs), 50, specials);
        const std::vector<float> h = SpecialInputs(size_t(units), 51, specials);
        // The step updates the cell state in place, so each set needs its own copy of the same
        // start. The input and the hidden state are only read and can be shared.
        std::vector<float> ca = SpecialInputs(size_t(units), 52, specials), cb = ca;
        std::vector<float> ya(static_cast<size_t>(units)), yb(static_cast<size_t>(units));
        vec->lstm_step(weights, inputs, units, in.data(), h.data(), ca.data(), ya.data());
        sc.lstm_step(weights, inputs, units, in.data(), h.data(), cb.data(), yb.data());
        EXPECT_TRUE(SameBits(ya, yb, &where)) << "lstm output " << where;
        EXPECT_TRUE(SameBits(ca, cb, &where)) << "lstm cell " << where;
        // SameBits accepts NaN against NaN, so without this check two results full of NaN would
        // pass as equal.
        if (!specials) {
          for (float v : ya) ASSERT_FALSE(std::isnan(v));
        }
      }
    }
  }
}

}  // namespace
}  // namespace obra

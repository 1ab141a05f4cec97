// The vectorised Eltwise layer: broadcast markers, the three operations,
// the hand-over to the reference layer and its refusals, against the
// reference layer on a fixed-seed table of shapes, on both kernel sets.
#include "nn/neon/obraeltwise_neon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nn/neon_plane_fixture.h"
#include "nn/new_counter.h"
#include "nn/obra_test_log.h"

namespace obra {
namespace {

using kivo::test::ExpectPlanesNear;
using kivo::test::PlaneRandom;

// Holds a vectorised element-by-element layer to the results of its reference layer, where
// operation 0 multiplies, 1 adds with optional coefficients and 2 takes the maximum. Make builds
// either class from the same tokens, and Run feeds it fresh tensors and returns the output values,
// or an empty vector on failure. The tests compare those values with the reference or with results
// worked out by hand, and check return codes and captured log lines where the layer refuses or
// hands over. The last test drives Forward directly to see what a pass writes and allocates.
struct Shape {
  int32_t n, w, h, c;
  size_t count() const { return size_t(n) * w * h * c; }
};

class NeonEltwiseTest : public kivo::test::NeonPlaneFixture {
 protected:
  template <typename Layer>
  std::shared_ptr<Layer> Make(int inputs, int op, const std::vector<std::string>& coeffs) {
    auto layer = std::make_shared<Layer>();
    layer->name_ = "eltwise";
    // Make(2, 1, {"0.5", "-1"}) yields the tokens 2 1 x0 x1 y 1 2 0.5 -1: counts, names,
    // operation, number of coefficients, coefficients.
    OBRATokenList tokens{std::to_string(inputs), "1"};
    for (int i = 0; i < inputs; ++i) tokens.push_back("x" + std::to_string(i));
    tokens.push_back("y");
    tokens.push_back(std::to_string(op));
    tokens.push_back(std::to_string(coeffs.size()));
    tokens.insert(tokens.end(), coeffs.begin(), coeffs.end());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(layer->LoadParam(tokens, false), 0);
    return layer;
  }

  // Runs `layer` over fresh tensors of `values`; the code in *ret.
  std::vector<float> Run(OBRALayer& layer, const std::vector<Shape>& shapes,
                         const std::vector<std::vector<float>>& values, int* ret = nullptr) {
    OBRATensorList inputs;
    for (size_t i = 0; i < shapes.size(); ++i) {
      inputs.push_back(Tensor(shapes[i].n, shapes[i].w, shapes[i].h, shapes[i].c, values[i]));
    }
    auto out = std::make_shared<OBRATensor>();
    const int code = layer.Forward(resource_, false, inputs, {out});
    // A caller that passes no pointer loses the code and sees a failure only as an empty result.
    if (ret != nullptr) *ret = code;
    if (code != 0) return {};
    return Dense(*out);
  }

  // Captures from the start of each test, so a count covers every line since then or since the
  // last Clear.
  kivo::test::ObraLogCapture log_;
};

TEST_F(NeonEltwiseTest, MatchesTheReferenceOnEveryShapeAndKernelSet) {
  struct Case {
    std::vector<Shape> shapes;
    int op;
    std::vector<std::string> coeffs;
  };
  const Case cases[] = {
      {{{1, 7, 3, 2}, {1, 7, 3, 2}}, 0, {}},
      {{{1, 7, 3, 2}, {1, 7, 3, 2}}, 1, {}},
      {{{2, 3, 5, 3}, {2, 3, 5, 3}}, 1, {"0.3", "-1.7"}},
      {{{1, 1, 1, 1}, {1, 1, 1, 1}}, 2, {}},
      {{{1, 9, 2, 3}, {1, 9, 2, 3}, {1, 9, 2, 3}}, 0, {}},
      {{{1, 9, 2, 3}, {1, 9, 2, 3}, {1, 9, 2, 3}}, 1, {"2", "0.5", "-0.25"}},
      {{{1, 9, 2, 3}, {1, 9, 2, 3}, {1, 9, 2, 3}}, 2, {}},
      {{{1, 1, 1, 4}, {1, 13, 4, 4}}, 0, {}},   // input 0 spread over space
      {{{1, 13, 4, 4}, {1, 1, 1, 4}}, 1, {"1.5", "-2"}},
      {{{2, 5, 3, 1}, {2, 5, 3, 6}}, 2, {}},   // input 0 spread over channels
      {{{1, 5, 3, 6}, {1, 5, 3, 1}}, 1, {}},
      {{{1, 1, 1, 1}, {1, 6, 6, 5}}, 1, {"0.5", "3"}},  // both markers on input 0
      {{{1, 11, 2, 5}, {1, 1, 1, 1}}, 0, {}},
      {{{1, 3, 7, 4}, {1, 3, 1, 4}}, 1, {}},   // a row broadcast: the reference computes it
  };
  uint32_t seed = 1;
  for (const Case& k : cases) {
    std::vector<std::vector<float>> values;
    // The seed moves on for every input, so no two inputs of a case hold the same data.
    for (const Shape& s : k.shapes) values.push_back(PlaneRandom(s.count(), seed++, 4.f));
    auto reference = Make<OBRAEltwise>(int(k.shapes.size()), k.op, k.coeffs);
    int ret = -1;
    const std::vector<float> want = Run(*reference, k.shapes, values, &ret);
    ASSERT_EQ(ret, 0);
    auto neon = Make<OBRAEltwiseNEON>(int(k.shapes.size()), k.op, k.coeffs);
    // The number is the seed after this case's inputs were drawn, not the row in the table: the
    // first case, with two inputs, prints 3.
    const std::string what = "op " + std::to_string(k.op) + " case " + std::to_string(seed);
    const std::vector<float> got = SameOnEveryKernelSet(
        [&] {
          int code = -1;
          std::vector<float> out = Run(*neon, k.shapes, values, &code);
          EXPECT_EQ(code, 0) << what;
          return out;
        },
        what);
    // Products and maxima must match exactly. Sums get a tolerance, since a fused multiply-add
    // rounds once where a separate multiply and add round twice.
    ExpectPlanesNear(got, want, k.op == 1 ? 1e-6 : 0.0, what);
  }
}

TEST_F(NeonEltwiseTest, BroadcastAndFusedSumGiveTheExactValues) {
  const std::vector<float> scales = PlaneRandom(8, 3, 2.f);
  const std::vector<float> plane = PlaneRandom(8 * 5 * 3, 4, 2.f);
  // Per-channel scaling, with the 1×1 input in either place.
  for (bool swapped : {false, true}) {
    auto layer = Make<OBRAEltwiseNEON>(2, 0, {});
    const std::vector<float> got =
        swapped ? Run(*layer, {{1, 5, 3, 8}, {1, 1, 1, 8}}, {plane, scales})
                : Run(*layer, {{1, 1, 1, 8}, {1, 5, 3, 8}}, {scales, plane});
    ASSERT_EQ(got.size(), plane.size());
    // A plane has 5 · 3 = 15 values, so i / 15 is the channel: element 32 is scaled by scales[2].
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], plane[i] * scales[i / 15]) << i;
  }
  // One channel spread over eight: x0[0] + x1[c].
  const std::vector<float> one = PlaneRandom(5 * 3, 5, 2.f);
  std::vector<float> got = Run(*Make<OBRAEltwiseNEON>(2, 1, {}), {{1, 5, 3, 1}, {1, 5, 3, 8}},
                               {one, plane});
  ASSERT_EQ(got.size(), plane.size());
  // Here i % 15 is the place within the plane, so element 32 adds one[2] to its own value.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], one[i % 15] + plane[i]) << i;
  // 0.5·x0 − x1, the second term fused (0.5·x0 is exact, so one rounding).
  const std::vector<float> other = PlaneRandom(plane.size(), 6, 2.f);
  got = Run(*Make<OBRAEltwiseNEON>(2, 1, {"0.5", "-1"}), {{1, 5, 3, 8}, {1, 5, 3, 8}},
            {plane, other});
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 0.5f * plane[i] - other[i]) << i;
}

TEST_F(NeonEltwiseTest, MaximumPropagatesNaNFromEitherInput) {
  std::vector<float> a = PlaneRandom(2 * 7 * 3, 7), b = PlaneRandom(2 * 7 * 3, 8);
  a[4] = kNaN;   // in the vector part of a row
  b[13] = kNaN;  // the last column of row 1
  // This is the last of the 42 elements, at the end of the second channel.
  a[41] = kNaN;
  const std::vector<float> got =
      SameOnEveryKernelSet([&] { return Run(*Make<OBRAEltwiseNEON>(2, 2, {}),
                                            {{1, 7, 3, 2}, {1, 7, 3, 2}}, {a, b}); },
                           "max");
  for (size_t i = 0; i < got.size(); ++i) {
    // std::max cannot give the expected value here: comparisons with NaN are false, so it returns
    // its first argument and would lose a NaN in the second.
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], std::max(a[i], b[i])) << i;
    }
  }
  // A NaN broadcast from a 1×1 input reaches every element.
  const std::vector<float> spread = Run(*Make<OBRAEltwiseNEON>(2, 2, {}),
                                        {{1, 1, 1, 1}, {1, 7, 3, 1}}, {{kNaN}, PlaneRandom(21, 9)});
  for (float v : spread) EXPECT_TRUE(std::isnan(v));
}

TEST_F(NeonEltwiseTest, RefusesOrHandsOverWhatItCannotBroadcast) {
  // Three inputs, the third of another width: 3, the log names input 2.
  int ret = -1;
  Run(*Make<OBRAEltwiseNEON>(3, 1, {}), {{1, 4, 2, 3}, {1, 4, 2, 3}, {1, 5, 2, 3}},
      {PlaneRandom(24, 1), PlaneRandom(24, 2), PlaneRandom(30, 3)}, &ret);
  EXPECT_EQ(ret, 3);
  // The log writes a shape as channels, height, width, so w = 5, h = 2, c = 3 appears as [3,2,5].
  EXPECT_EQ(log_.Count("NEON eltwise not support boradcast more than two tenser, tensor[2]:[3,2,5]"),
            1);
  // [4, 3×5] with [4, 5×3]: the reference layer's answer after the log.
  const std::vector<Shape> crossed = {{1, 5, 3, 4}, {1, 3, 5, 4}};
  // Both inputs hold 60 values, so equal element counts alone must not pass for equal shapes.
  const std::vector<std::vector<float>> values = {PlaneRandom(60, 4), PlaneRandom(60, 5)};
  int want = -1;
  Run(*Make<OBRAEltwise>(2, 0, {}), crossed, values, &want);
  // Drops whatever was logged so far, so the count below covers the vectorised run only.
  log_.Clear();
  Run(*Make<OBRAEltwiseNEON>(2, 0, {}), crossed, values, &ret);
  EXPECT_EQ(ret, want);
  EXPECT_EQ(log_.Count("neon eltwise not support different tensor_size [4,5,3] != [4,3,5], trans to "
                       "C implement"),
            1);
  // Shapes that would read outside an input go to the reference, which
  // refuses them: channel counts 3 and 5, n 2 and 1, one or three
  // coefficients for two inputs.
  struct Bad {
    std::vector<Shape> shapes;
    std::vector<std::string> coeffs;
  };
  const Bad bad[] = {
      {{{1, 4, 2, 3}, {1, 4, 2, 5}}, {}},
      {{{2, 4, 2, 3}, {1, 4, 2, 3}}, {}},
      {{{1, 4, 2, 3}, {1, 4, 2, 3}}, {"2"}},
      {{{1, 4, 2, 3}, {1, 4, 2, 3}}, {"2", "2", "2"}},
  };
  for (const Bad& b : bad) {
    std::vector<std::vector<float>> v;
    for (const Shape& s : b.shapes) v.push_back(PlaneRandom(s.count(), 6));
    // The fields are set by hand instead of through Make, so the number of coefficients can
    // disagree with the inputs when Forward runs.
    auto layer = std::make_shared<OBRAEltwiseNEON>();
    layer->name_ = "eltwise";
    layer->op_type_ = 1;
    layer->num_coeffs_ = int32_t(b.coeffs.size());
    if (!b.coeffs.empty()) {
      layer->coefficients_.reset(new float[b.coeffs.size()]);
      for (size_t i = 0; i < b.coeffs.size(); ++i) layer->coefficients_[i] = std::stof(b.coeffs[i]);
    }
    Run(*layer, b.shapes, v, &ret);
    EXPECT_EQ(ret, 2) << b.shapes[1].c;
  }
}

TEST_F(NeonEltwiseTest, ShapeOnlyAndUnknownOpWriteNothingAndLaterPassesAllocateNothing) {
  auto layer = Make<OBRAEltwiseNEON>(2, 1, {});
  OBRATensorList inputs = {Tensor(1, 1, 1, 3, {1, 2, 3}), Tensor(1, 6, 2, 3, PlaneRandom(36, 1))};
  auto out = std::make_shared<OBRATensor>();
  ASSERT_EQ(layer->Forward(resource_, true, inputs, {out}), 0);
  EXPECT_EQ(out->w(), 6);
  EXPECT_EQ(out->h(), 2);
  EXPECT_EQ(out->c(), 3);
  // The shape pass takes the larger input's size and leaves the output at zero.
  for (float v : Dense(*out)) EXPECT_EQ(v, 0.f);
  // 7 is none of the three operations; the pass still returns 0. This has to run before any real
  // sum, or zeros would no longer show that nothing was written.
  layer->op_type_ = 7;
  ASSERT_EQ(layer->Forward(resource_, false, inputs, {out}), 0);
  for (float v : Dense(*out)) EXPECT_EQ(v, 0.f);
  layer->op_type_ = 1;
  // Built ahead of the counted call, because writing {out} in the call itself could allocate and
  // be counted.
  const OBRATensorList outputs = {out};
  // An uncounted computing pass first, so anything set up on first use is already in place.
  ASSERT_EQ(layer->Forward(resource_, false, inputs, outputs), 0);
  kivo::test::ResetCountedNews();
  kivo::test::CountNewsOnThisThread(true);
  const int ret = layer->Forward(resource_, false, inputs, outputs);
  // Counting stops before the checks, so allocations by the test framework are not included.
  kivo::test::CountNewsOnThisThread(false);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(kivo::test::CountedNews(), 0);
}

}  // namespace
}  // namespace obra

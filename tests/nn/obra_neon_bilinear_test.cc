// The vectorised bilinear resize: the listed corner, half-pixel and
// one-column values, against the reference layer on a fixed-seed table of
// sizes (up, down, odd, below four columns) in both mappings, on both kernel
// sets; the base class's output shapes; the 16-bit index bound.
#include "nn/neon/obrabilinearupsample_neon.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "nn/neon_plane_fixture.h"
#include "nn/obra_test_log.h"

namespace obra {
namespace {

using kivo::test::ExpectPlanesNear;
using kivo::test::PlaneRandom;

template <typename Layer>
std::shared_ptr<Layer> Sized(int out_w, int out_h, bool align) {
  auto layer = std::make_shared<Layer>();
  layer->name_ = "up";
  layer->type_ = "Bilinearupsampling2Size";
  OBRATokenList values{std::to_string(out_w), std::to_string(out_h), align ? "1" : "0"};
  EXPECT_EQ(layer->LoadParam(values, true), 0);
  return layer;
}

class NeonBilinearTest : public kivo::test::NeonPlaneFixture {
 protected:
  std::vector<float> Run(OBRALayer& layer, int n, int w, int h, int c,
                         const std::vector<float>& x, int* ret = nullptr) {
    auto out = std::make_shared<OBRATensor>();
    const int code = layer.Forward(resource_, false, {Tensor(n, w, h, c, x)}, {out});
    if (ret != nullptr) *ret = code;
    return code == 0 ? Dense(*out) : std::vector<float>{};
  }
  kivo::test::ObraLogCapture log_;
};

TEST_F(NeonBilinearTest, CornersHalfPixelsAndOneColumnGiveTheListedValues) {
  const float a = 1.25f, b = -3.5f, c = 7.f, d = 0.375f;
  // Corners onto corners: a, b, c, d at the corners, 1/3 and 2/3 between.
  std::vector<float> y = Run(*Sized<OBRABilinearUpsampleNEON>(4, 4, true), 1, 2, 2, 1, {a, b, c, d});
  ASSERT_EQ(y.size(), 16u);
  EXPECT_EQ(y[0], a);
  EXPECT_EQ(y[3], b);
  EXPECT_EQ(y[12], c);
  EXPECT_EQ(y[15], d);
  const float third = 1.f / 3.f, two_thirds = 2.f * third;
  EXPECT_EQ(y[1], std::fma(third, b - a, a));
  EXPECT_EQ(y[2], std::fma(two_thirds, b - a, a));
  EXPECT_EQ(y[4], std::fma(third, c - a, a));
  // Pixel centres: column 0 is a, column 1 is 0.75·a + 0.25·b.
  y = Run(*Sized<OBRABilinearUpsampleNEON>(4, 4, false), 1, 2, 2, 1, {a, b, c, d});
  ASSERT_EQ(y.size(), 16u);
  EXPECT_EQ(y[0], a);
  EXPECT_EQ(y[1], std::fma(0.25f, b - a, a));
  EXPECT_NEAR(y[1], 0.75 * a + 0.25 * b, 1e-6);
  EXPECT_EQ(y[3], b);
  // One output column with corners onto corners reads source column 0.
  const std::vector<float> x = PlaneRandom(3 * 5, 2);
  y = Run(*Sized<OBRABilinearUpsampleNEON>(1, 3, true), 1, 5, 3, 1, x);
  ASSERT_EQ(y.size(), 3u);
  for (int row = 0; row < 3; ++row) EXPECT_EQ(y[row], x[row * 5]) << row;
}

TEST_F(NeonBilinearTest, DownscalingSamplesBetweenTwoColumnsWithoutAveraging) {
  // 9 columns to 3: centres at 1, 4, 7; spikes in every other column would
  // show in an average.
  std::vector<float> x(9);
  for (int i = 0; i < 9; ++i) x[i] = i % 3 == 1 ? float(i) : 1000.f;
  const std::vector<float> y = Run(*Sized<OBRABilinearUpsampleNEON>(3, 1, false), 1, 9, 1, 1, x);
  EXPECT_EQ(y, (std::vector<float>{1.f, 4.f, 7.f}));
  // 8 to 3: s = (x + 0.5)·8/3 - 0.5, interpolated from its two neighbours.
  const std::vector<float> ramp = PlaneRandom(8, 5, 4.f);
  const std::vector<float> z = Run(*Sized<OBRABilinearUpsampleNEON>(3, 1, false), 1, 8, 1, 1, ramp);
  ASSERT_EQ(z.size(), 3u);
  for (int o = 0; o < 3; ++o) {
    const double s = (o + 0.5) * 8.0 / 3.0 - 0.5;
    const int i0 = int(s);
    const double want = ramp[i0] + (s - i0) * (ramp[i0 + 1] - ramp[i0]);
    EXPECT_NEAR(z[o], want, 1e-5) << o;
  }
}

TEST_F(NeonBilinearTest, MatchesTheReferenceOnEverySizeAndKernelSet) {
  const int sizes[][4] = {{2, 2, 4, 4},   {3, 5, 6, 10},  {7, 3, 14, 6}, {5, 5, 3, 3},
                          {13, 9, 8, 17}, {1, 4, 5, 8},   {4, 1, 9, 2},  {17, 6, 34, 12},
                          {6, 7, 5, 11},  {2, 3, 19, 2}};
  uint32_t seed = 50;
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1], ow = s[2], oh = s[3];
    // Values in [1, 2]: no cancellation in the differences.
    std::vector<float> x = PlaneRandom(size_t(2) * 3 * w * h, seed++, 0.5f);
    for (float& v : x) v += 1.5f;
    for (bool align : {true, false}) {
      const std::string what = std::to_string(w) + "x" + std::to_string(h) + " -> " +
                               std::to_string(ow) + "x" + std::to_string(oh) +
                               (align ? " corners" : " centres");
      auto neon = Sized<OBRABilinearUpsampleNEON>(ow, oh, align);
      const std::vector<float> got =
          SameOnEveryKernelSet([&] { return Run(*neon, 2, w, h, 3, x); }, what);
      auto reference = Sized<OBRABilinearUpsample>(ow, oh, align);
      ExpectPlanesNear(got, Run(*reference, 2, w, h, 3, x), 1e-6, what);
    }
  }
}

TEST_F(NeonBilinearTest, OutputShapeIsTheBaseClassShape) {
  auto shape = [this](OBRALayer& layer, int w, int h) {
    auto out = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer.Forward(resource_, true, {Tensor(1, w, h, 2, PlaneRandom(w * h * 2, 1))}, {out}),
              0);
    for (float v : Dense(*out)) EXPECT_EQ(v, 0.f);
    return std::make_pair(out->w(), out->h());
  };
  Json::Value scales;
  scales["layer_param"]["scale_h"] = 1.5;
  scales["layer_param"]["scale_w"] = 2.5;
  Json::Value stride;
  stride["layer_param"]["stride"] = 1.75;
  for (const auto& [type, json] : {std::make_pair("Bilinearupsampling2Size", scales),
                                   std::make_pair("Bilinearupsampling", stride)}) {
    OBRABilinearUpsampleNEON neon;
    OBRABilinearUpsample reference;
    neon.type_ = reference.type_ = type;
    ASSERT_EQ(neon.LoadParamJson(json, true), 0);
    ASSERT_EQ(reference.LoadParamJson(json, true), 0);
    EXPECT_EQ(shape(neon, 7, 5), shape(reference, 7, 5)) << type;
  }
  auto neon = Sized<OBRABilinearUpsampleNEON>(9, 4, true);
  EXPECT_EQ(shape(*neon, 3, 3), std::make_pair(9, 4));
  EXPECT_EQ(shape(*neon, 3, 3), shape(*Sized<OBRABilinearUpsample>(9, 4, true), 3, 3));
}

TEST_F(NeonBilinearTest, RefusesInputsItsSixteenBitIndicesCannotReach) {
  auto layer = Sized<OBRABilinearUpsampleNEON>(4, 2, true);
  int ret = -1;
  Run(*layer, 1, 65535, 1, 1, std::vector<float>(65535, 1.f), &ret);
  EXPECT_EQ(ret, 2);
  EXPECT_EQ(log_.Count("exceeds the 65534 rows or columns"), 1);
  // One column fewer is indexed in full: its last value reaches the last
  // output column with corners onto corners.
  std::vector<float> wide(65534, 1.f);
  wide.back() = 9.f;
  const std::vector<float> y = Run(*layer, 1, 65534, 1, 1, wide, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(y[3], 9.f);
  EXPECT_EQ(y[0], 1.f);
}

}  // namespace
}  // namespace obra

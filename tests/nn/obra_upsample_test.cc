// The upsampling layers: nearest-neighbour repetition against integer index
// arithmetic, bilinear resizing against source coordinates computed in
// double from the two coordinate mappings, the shape rules of every mode
// and the refusals.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nn/layers/obrabilinearupsample.h"
#include "nn/layers/obranearestupsample.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::NnRandom;

// Runs the nearest-neighbour and bilinear layers on small inputs and compares each output value
// with an index formula or a double-precision reference. The helpers Nearest and Bilinear load a
// layer from its parameters alone, Run passes a tensor through Forward and returns the dense
// result, and RefBilinear rebuilds the expected values from RefAxis, one axis at a time. Extents
// appear in two orders: Tensor takes n, w, h, c, while the case tables list N, C, H, W. Bad
// parameters are refused by the loaders with 8, and sizes that only become known with the input by
// Forward with 2.
class UpsampleTest : public kivo::test::NnLayerFixture {
 protected:
  // Pass `out` to inspect the output's shape afterwards or to reuse its buffer. When a failure is
  // expected, the output isn't read and the result is empty.
  std::vector<float> Run(OBRALayer& layer, const std::shared_ptr<OBRATensor>& in,
                         std::shared_ptr<OBRATensor> out = nullptr, int expected = 0) {
    if (!out) out = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer.Forward(resource_, false, {in}, {out}), expected);
    return expected == 0 ? Dense(*out) : std::vector<float>();
  }
};

std::unique_ptr<OBRANearestUpsample> Nearest(int stride) {
  auto layer = std::make_unique<OBRANearestUpsample>();
  // The true flag makes the loader skip the common fields, so the list holds nothing but the
  // stride.
  OBRATokenList tokens = {std::to_string(stride)};
  EXPECT_EQ(layer->LoadParam(tokens, true), 0);
  return layer;
}

// A bilinear layer of `type` loaded from .param values (after the common
// fields, which the inner-layer flag skips).
std::unique_ptr<OBRABilinearUpsample> Bilinear(const std::string& type, OBRATokenList values,
                                               int expected = 0) {
  auto layer = std::make_unique<OBRABilinearUpsample>();
  layer->name_ = "up";
  // The type has to be set before LoadParam, because it decides how the values are read:
  // Bilinearupsampling takes one factor, Bilinearupsampling2Size a width and then a height. Either
  // may be followed by the align_corners flag.
  layer->type_ = type;
  EXPECT_EQ(layer->LoadParam(values, true), expected);
  return layer;
}

Json::Value JsonParams(std::initializer_list<std::pair<const char*, Json::Value>> params) {
  Json::Value layer;
  // Creates the object even for an empty list, so a test can tell a missing key from a missing
  // layer_param.
  layer["layer_param"] = Json::objectValue;
  for (const auto& [key, value] : params) layer["layer_param"][key] = value;
  return layer;
}

// Values that encode their own position: 100·row + column (+ 10000·plane).
std::vector<float> Positions(int planes, int h, int w) {
  std::vector<float> v;
  for (int p = 0; p < planes; ++p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) v.push_back(10000.f * p + 100.f * y + x);
  return v;
}

TEST_F(UpsampleTest, NearestRepeatsEachElementStrideTimes) {
  struct Case {
    int stride, N, C, H, W;
  } cases[] = {
      {1, 1, 2, 3, 5}, {2, 2, 3, 2, 3}, {3, 1, 1, 4, 3}, {4, 1, 2, 5, 7}, {5, 1, 1, 3, 11},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("stride " + std::to_string(k.stride));
    const std::vector<float> x = NnRandom(size_t(k.N) * k.C * k.H * k.W, 11 + k.stride);
    auto out = std::make_shared<OBRATensor>();
    const std::vector<float> y = Run(*Nearest(k.stride), Tensor(k.N, k.W, k.H, k.C, x), out);
    const int ho = k.H * k.stride, wo = k.W * k.stride;
    ASSERT_EQ(out->h(), ho);
    ASSERT_EQ(out->w(), wo);
    for (int p = 0; p < k.N * k.C; ++p) {
      for (int j = 0; j < ho; ++j) {
        for (int i = 0; i < wo; ++i) {
          // Integer division maps each output position back to its source. In the second case
          // (stride 2, H 2, W 3), plane 1, row 3, column 5 is output index (4 + 3)·6 + 5 = 47 and
          // reads input index (2 + 1)·3 + 2 = 11. Items and channels can be counted as one run of
          // planes because the dense order is n-c-h-w.
          ASSERT_EQ(y[size_t((p * ho + j) * wo + i)],
                    x[size_t((p * k.H + j / k.stride) * k.W + i / k.stride)])
              << p << "," << j << "," << i;
        }
      }
    }
  }
}

TEST_F(UpsampleTest, NearestPicksTheStatedSourceRowsAndColumns) {
  const std::vector<float> y = Run(*Nearest(2), Tensor(1, 3, 2, 1, Positions(1, 2, 3)));
  EXPECT_EQ(y, (std::vector<float>{0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2,  //
                                   100, 100, 101, 101, 102, 102, 100, 100, 101, 101, 102, 102}));
  const std::vector<float> three = Run(*Nearest(3), Tensor(1, 3, 1, 1, {0, 1, 2}));
  // One row of 3 becomes 3 rows of 9.
  ASSERT_EQ(three.size(), 27u);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(std::vector<float>(three.begin() + row * 9, three.begin() + row * 9 + 9),
              (std::vector<float>{0, 0, 0, 1, 1, 1, 2, 2, 2}));
  }
  const std::vector<float> x = NnRandom(2 * 3 * 4, 5);
  // Stride 1 has to hand the input through unchanged.
  EXPECT_EQ(Run(*Nearest(1), Tensor(1, 4, 3, 2, x)), x);
}

TEST_F(UpsampleTest, NearestIndexesPlanesWiderThanSixteenBits) {
  // Source columns past 65535 would wrap in a 16-bit index table.
  constexpr int kWide = 40000;
  std::vector<float> x(kWide);
  for (int i = 0; i < kWide; ++i) x[size_t(i)] = float(i);
  const std::vector<float> y = Run(*Nearest(2), Tensor(1, kWide, 1, 1, x));
  // Two output rows of 80000 columns; the loop below checks the first. The values stay below 2^24,
  // so each is exact in a float and equality can be demanded.
  ASSERT_EQ(y.size(), size_t(4 * kWide));
  for (int i = 0; i < 2 * kWide; ++i) ASSERT_EQ(y[size_t(i)], float(i / 2)) << i;
  // At stride 2 only the output columns pass 65535; here, with 70000 input columns, the source
  // columns do so as well.
  const std::vector<float> copy =
      Run(*Nearest(1), Tensor(1, 70000, 1, 1, std::vector<float>(70000, 3.f)));
  EXPECT_EQ(copy, std::vector<float>(70000, 3.f));
}

TEST_F(UpsampleTest, NearestRefusesStridesBelowOne) {
  kivo::test::ObraLogCapture log;
  OBRANearestUpsample layer;
  // A missing stride key is refused just like a stride of 0.
  EXPECT_EQ(layer.LoadParamJson(JsonParams({}), true), 8);
  EXPECT_EQ(layer.LoadParamJson(JsonParams({{"stride", 0}}), true), 8);
  EXPECT_EQ(layer.LoadParamJson(JsonParams({{"stride", 2}}), true), 0);
  EXPECT_EQ(layer.stride_, 2);
  OBRATokenList two = {"2", "1"};
  // Exactly one value is accepted; a surplus one is an error and is not ignored.
  EXPECT_EQ(layer.LoadParam(two, true), 8);
  EXPECT_EQ(log.Count("param_tokens.size() is 2"), 1);
  OBRATokenList zero = {"0"};
  EXPECT_EQ(layer.LoadParam(zero, true), 8);
  OBRATokenList negative = {"-3"};
  EXPECT_EQ(layer.LoadParam(negative, true), 8);
  // Forward checks the stride again by itself and must answer 2, since a stride of 0 yields no
  // output extent.
  layer.stride_ = 0;  // set by hand past the loaders
  Run(layer, Tensor(1, 2, 2, 1, {1, 2, 3, 4}), nullptr, 2);
}

// Bilinear resizing in double: the source position of every output index
// from the stated mapping, then the two-axis interpolation.
struct Axis {
  // The two source samples of one output index; `l` is the weight of i1, and i0 gets 1 - l.
  int i0, i1;
  double l;
};
// Maps output index `o` to its source position. Aligned mapping puts the first and last samples of
// both sides on each other: for 3 to 6, index 3 lies at 3·2/5 = 1.2, giving the pair (1,2) with
// weight 0.2. Centred mapping matches sample centres: index 1 lies at 1.5·3/6 - 0.5 = 0.25, giving
// the pair (0,1) with weight 0.25.
Axis RefAxis(bool align, int o, int in, int out) {
  if (align) {
    // An output extent of 1 would divide by zero, so it reads position 0.
    const double s = out >= 2 ? double(o) * (in - 1) / (out - 1) : 0.0;
    const int i0 = int(std::floor(s));
    // At the last index s equals in - 1, and the clamp keeps i1 inside the row; its weight is 0
    // there.
    return {i0, std::min(i0 + 1, in - 1), s - i0};
  }
  // For an extent of 1, position -0.5 makes both indices 0, so the first sample is read.
  const double s = out >= 2 ? (o + 0.5) * in / out - 0.5 : -0.5;
  const int i0 = int(std::floor(std::max(s, 0.0)));
  const int i1 = int(std::floor(std::min(double(in - 1), s + 1)));
  // The weight may be negative or belong to a clamped pair: for 3 to 6, index 0 lies at -0.25 with
  // the pair (0,0). Both indices are then equal and the two weights add up to 1, so the result is
  // that sample itself.
  return {i0, i1, s - i0};
}
std::vector<double> RefBilinear(bool align, int planes, int hi, int wi, int ho, int wo,
                                const std::vector<float>& x) {
  std::vector<double> y;
  for (int p = 0; p < planes; ++p) {
    const float* plane = x.data() + size_t(p) * hi * wi;
    for (int oy = 0; oy < ho; ++oy) {
      const Axis ay = RefAxis(align, oy, hi, ho);
      for (int ox = 0; ox < wo; ++ox) {
        const Axis ax = RefAxis(align, ox, wi, wo);
        auto at = [&](int yy, int xx) { return double(plane[yy * wi + xx]); };
        // Blends along the columns in the two source rows first, then between the rows.
        const double top = at(ay.i0, ax.i0) * (1 - ax.l) + at(ay.i0, ax.i1) * ax.l;
        const double bottom = at(ay.i1, ax.i0) * (1 - ax.l) + at(ay.i1, ax.i1) * ax.l;
        y.push_back(top * (1 - ay.l) + bottom * ay.l);
      }
    }
  }
  return y;
}

TEST_F(UpsampleTest, BilinearFollowsBothCoordinateMappings) {
  // The values of Bilinearupsampling2Size are width first, so {"11", "7"} gives Ho 7 and Wo 11.
  // Fractional sizes are cut off: 1.5 times 5 gives 7.
  struct Case {
    const char* type;
    OBRATokenList values;  // without align_corners
    int N, C, H, W, Ho, Wo;
  } cases[] = {
      {"Bilinearupsampling", {"2"}, 1, 2, 3, 4, 6, 8},
      {"Bilinearupsampling", {"1.5"}, 2, 1, 4, 5, 6, 7},
      {"Bilinearupsampling", {"3"}, 1, 1, 2, 2, 6, 6},
      {"Bilinearupsampling", {"1"}, 1, 2, 3, 5, 3, 5},
      {"Bilinearupsampling2Size", {"11", "7"}, 1, 2, 4, 6, 7, 11},
      {"Bilinearupsampling2Size", {"3", "2"}, 1, 1, 5, 8, 2, 3},  // shrinking
      {"Bilinearupsampling2Size", {"1", "5"}, 1, 1, 3, 4, 5, 1},
      {"Bilinearupsampling2Size", {"16", "1"}, 1, 1, 1, 9, 1, 16},
  };
  for (const Case& k : cases) {
    for (bool align : {true, false}) {
      SCOPED_TRACE(std::string(k.type) + " " + k.values[0] + (align ? " aligned" : " centred"));
      OBRATokenList values = k.values;
      // The flag is always the last value, whichever type the layer has.
      values.push_back(align ? "1" : "0");
      auto layer = Bilinear(k.type, values);
      EXPECT_EQ(layer->align_corners_, align);
      const int planes = k.N * k.C;
      const std::vector<float> x = NnRandom(size_t(planes) * k.H * k.W, 21 + k.W, 2.f);
      auto out = std::make_shared<OBRATensor>();
      const std::vector<float> y = Run(*layer, Tensor(k.N, k.W, k.H, k.C, x), out);
      ASSERT_EQ(out->h(), k.Ho);
      ASSERT_EQ(out->w(), k.Wo);
      const std::vector<double> want = RefBilinear(align, planes, k.H, k.W, k.Ho, k.Wo, x);
      ASSERT_EQ(y.size(), want.size());
      for (size_t i = 0; i < y.size(); ++i) {
        // 1e-6 of the input's peak (2) or of the value: the layer rounds
        // each source coordinate and weight to single precision.
        ASSERT_NEAR(y[i], want[i], std::max(1e-6 * std::fabs(want[i]), 2e-6)) << i;
      }
    }
  }
}

TEST_F(UpsampleTest, BilinearRowOfThreeGivesTheStatedSourceColumns) {
  const std::vector<float> x = {1.f, 10.f, 100.f};
  {
    SCOPED_TRACE("aligned: columns 0, 0.4, 0.8, 1.2, 1.6, 2.0");
    // The flag is left out here, so this also shows that alignment is the default.
    const std::vector<float> y = Run(*Bilinear("Bilinearupsampling", {"2"}), Tensor(1, 3, 1, 1, x));
    ASSERT_EQ(y.size(), 12u);
    const double cols[] = {0, 0.4, 0.8, 1.2, 1.6, 2.0};
    for (int i = 0; i < 6; ++i) {
      // The cap keeps c0 + 1 within the three samples: column 2.0 becomes c0 = 1 with weight 1 and
      // gives 100. Column 1.2 gives 10 + 0.2·90 = 28.
      const int c0 = std::min(int(cols[i]), 1);
      const double want = x[size_t(c0)] + (cols[i] - c0) * (x[size_t(c0 + 1)] - x[size_t(c0)]);
      EXPECT_NEAR(y[size_t(i)], want, 1e-4) << i;
      EXPECT_EQ(y[size_t(i)], y[size_t(6 + i)]) << "both output rows read input row 0";
    }
    // The end samples must come through exactly, without rounding.
    EXPECT_EQ(y[0], 1.f);
    EXPECT_EQ(y[5], 100.f);
  }
  {
    SCOPED_TRACE("centred: pairs (0,0) (0,1) (0,1) (1,2) (1,2) (2,2)");
    const std::vector<float> y =
        Run(*Bilinear("Bilinearupsampling", {"2", "0"}), Tensor(1, 3, 1, 1, x));
    // The source positions are -0.25, 0.25, 0.75, 1.25, 1.75 and 2.25; the first and last fall
    // outside the row and repeat its end samples.
    const double want[] = {1, 1 + 0.25 * 9, 1 + 0.75 * 9, 10 + 0.25 * 90, 10 + 0.75 * 90, 100};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(y[size_t(i)], want[i], 1e-4) << i;
    EXPECT_EQ(y[0], 1.f);
    EXPECT_EQ(y[5], 100.f);
  }
}

TEST_F(UpsampleTest, BilinearShapeRulesOfEveryMode) {
  // Takes height before width but returns (width, height). Item and channel counts must pass
  // through in every mode, even in one that the layer rejects.
  auto shape = [&](OBRALayer& layer, int h, int w) {
    OBRABlobDimension_ dim{};
    const auto in = Tensor(2, w, h, 3, std::vector<float>(size_t(6 * h * w)));
    EXPECT_EQ(layer.GetOutputblobDimension(0, dim, {in}), 0);
    EXPECT_EQ(dim.n, 2);
    EXPECT_EQ(dim.c, 3);
    return std::make_pair(dim.w, dim.h);
  };
  EXPECT_EQ(shape(*Bilinear("Bilinearupsampling", {"1.5"}), 2, 5), std::make_pair(7, 3));
  OBRABilinearUpsample scaled;
  scaled.type_ = "Bilinearupsampling2Size";
  // The same type accepts either two scales, as here, or two fixed sizes, as below. Height 3·2 and
  // width 4·1.5 both come to 6.
  ASSERT_EQ(scaled.LoadParamJson(JsonParams({{"scale_h", 2.0}, {"scale_w", 1.5}}), true), 0);
  EXPECT_TRUE(scaled.align_corners_) << "no align_corners key keeps the default";
  EXPECT_EQ(scaled.mode_, 0);
  EXPECT_EQ(shape(scaled, 3, 4), std::make_pair(6, 6));
  auto sized = Bilinear("Bilinearupsampling2Size", {"10", "5"});
  // Fixed sizes give the same result whatever the input's extents are.
  EXPECT_EQ(shape(*sized, 3, 4), std::make_pair(10, 5));
  EXPECT_EQ(shape(*sized, 7, 2), std::make_pair(10, 5));
  // out_w 0 with out_h set: (out_h, 0).
  EXPECT_EQ(shape(*Bilinear("Bilinearupsampling2Size", {"0", "4"}), 3, 3), std::make_pair(0, 4));
  OBRABilinearUpsample stride;
  stride.type_ = "Bilinearupsampling";
  ASSERT_EQ(stride.LoadParamJson(JsonParams({{"stride", 2.0}, {"align_corners", 0}}), true), 0);
  EXPECT_FALSE(stride.align_corners_);
  EXPECT_EQ(stride.mode_, 1);
  EXPECT_EQ(shape(stride, 3, 4), std::make_pair(8, 6));

  kivo::test::ObraLogCapture log;
  // An unknown mode still returns 0 but leaves width and height at 0 and logs one line.
  sized->mode_ = 5;
  EXPECT_EQ(shape(*sized, 3, 4), std::make_pair(0, 0));
  EXPECT_EQ(log.Count("error mode:5"), 1);
}

TEST_F(UpsampleTest, BilinearExtentOfOneReadsTheFirstRowOrColumn) {
  const std::vector<float> x = NnRandom(3 * 4, 8);
  for (const char* align : {"1", "0"}) {
    SCOPED_TRACE(align);
    const std::vector<float> y =
        Run(*Bilinear("Bilinearupsampling2Size", {"1", "3", align}), Tensor(1, 4, 3, 1, x));
    ASSERT_EQ(y.size(), 3u);
    // The height stays 3, so each output row is just column 0 of the same input row, under either
    // mapping.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(y[size_t(r)], x[size_t(r * 4)], 1e-6) << r;
    const std::vector<float> row =
        Run(*Bilinear("Bilinearupsampling2Size", {"4", "1", align}), Tensor(1, 4, 3, 1, x));
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(row[size_t(c)], x[size_t(c)], 1e-6) << c;
  }
}

TEST_F(UpsampleTest, ShapeOnlyPassesComputeNothing) {
  const std::vector<float> x = NnRandom(2 * 3 * 4, 2);
  for (int which = 0; which < 2; ++which) {
    std::unique_ptr<OBRALayer> layer;
    if (which == 0) {
      layer = Nearest(2);
    } else {
      layer = Bilinear("Bilinearupsampling", {"2"});
    }
    auto out = std::make_shared<OBRATensor>();
    const std::vector<float> computed = Run(*layer, Tensor(1, 4, 3, 2, x), out);
    // The second input holds other values than the first, so an output that still equals the
    // earlier result proves that the pass touched no data.
    ASSERT_EQ(layer->Forward(resource_, true, {Tensor(1, 4, 3, 2, NnRandom(24, 3))}, {out}), 0);
    EXPECT_EQ(out->w(), 8);
    EXPECT_EQ(out->h(), 6);
    EXPECT_EQ(Dense(*out), computed) << which;
    const int64_t blocks = kivo::test::NnBlockCount();
    auto in = Tensor(1, 4, 3, 2, x);
    // Counted after the input tensor was made, so any further block would have to come from
    // Forward. The output tensor already has its buffer from the first run.
    const int64_t after_input = kivo::test::NnBlockCount();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(layer->Forward(resource_, false, {in}, {out}), 0);
    EXPECT_EQ(kivo::test::NnBlockCount(), after_input) << "repeated passes allocate nothing";
    EXPECT_GE(after_input, blocks);
  }
}

TEST_F(UpsampleTest, BilinearRefusesWhatCannotBeInterpolated) {
  kivo::test::ObraLogCapture log;
  {
    SCOPED_TRACE("loaders");
    Bilinear("Bilinearupsampling", {"0.5"}, 8);
    // A comparison with nan is false, so a plain test for values below 1 would let it through; the
    // loader has to refuse it all the same.
    Bilinear("Bilinearupsampling", {"nan"}, 8);
    Bilinear("Bilinearupsampling", {}, 8);
    Bilinear("Bilinearupsampling2Size", {"4"}, 8);
    Bilinear("Upsample", {"2"}, 8);
    EXPECT_EQ(log.Count("error layer type:Upsample"), 1);
    OBRABilinearUpsample json;
    json.type_ = "Bilinearupsampling2Size";
    // The two scales only work as a pair; one alone is refused.
    EXPECT_EQ(json.LoadParamJson(JsonParams({{"scale_h", 2.0}}), true), 8);
    json.type_ = "Bilinearupsampling";
    EXPECT_EQ(json.LoadParamJson(JsonParams({{"stride", 0.25}}), true), 8);
  }
  {
    SCOPED_TRACE("sizes");
    const std::vector<float> x(12, 1.f);
    // These parameters load without complaint, and Forward is what refuses them, once the output
    // size is worked out.
    Run(*Bilinear("Bilinearupsampling2Size", {"-4", "3"}), Tensor(1, 4, 3, 1, x), nullptr, 2);
    Run(*Bilinear("Bilinearupsampling2Size", {"4", "-3"}), Tensor(1, 4, 3, 1, x), nullptr, 2);
    // 4·1e10 columns do not fit a 32-bit extent.
    Run(*Bilinear("Bilinearupsampling", {"1e10"}), Tensor(1, 4, 3, 1, x), nullptr, 2);
    OBRABilinearUpsample negative;
    negative.type_ = "Bilinearupsampling2Size";
    ASSERT_EQ(negative.LoadParamJson(JsonParams({{"scale_h", -2.0}, {"scale_w", 1.0}}), true), 0);
    Run(negative, Tensor(1, 4, 3, 1, x), nullptr, 2);
    auto empty = std::make_shared<OBRATensor>();
    // The output size is valid here, but the input has no row or column to read from.
    empty->SetDimension(1, 0, 0, 1);
    Run(*Bilinear("Bilinearupsampling2Size", {"4", "4"}), empty, nullptr, 2);
  }
}

}  // namespace
}  // namespace obra

// The normalisation and affine layers: Scale, TorchBn, Fma and Power,
// recomputed element by element in double (or bit for bit where the layer's
// single-precision formula is stated exactly).
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obrafma.h"
#include "nn/layers/obrapower.h"
#include "nn/layers/obrascale.h"
#include "nn/layers/obratorchbn.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"

namespace obra {
namespace {

using kivo::test::NnRandom;
using kivo::test::NnRecord;
using Records = std::vector<std::vector<float>>;

// Load drives LoadParam and LoadBin with expected codes, and Run computes one out-of-place pass
// into a dense vector. The tests hold these results against formulas written out here, not against
// another layer implementation.
class AffineTest : public kivo::test::NnLayerFixture {
 protected:
  // Loads `layer` from .param values (after "1 1 x y") and a weight stream.
  void Load(OBRALayer& layer, OBRATokenList values, const std::string& record,
            int want_bin = 0) {
    OBRATokenList tokens = {"1", "1", "x", "y"};
    tokens.insert(tokens.end(), values.begin(), values.end());
    ASSERT_EQ(layer.LoadParam(tokens, false), 0);
    std::istringstream in(record);
    // want_bin lets tests of short records share this helper: they pass the error code they
    // expect.
    ASSERT_EQ(layer.LoadBin(in), want_bin);
    // Weights of successive layers can share one stream, so a layer that stops early would leave
    // its remaining bytes to the next one. After a failed load the position does not matter.
    if (want_bin == 0) {
      EXPECT_EQ(in.peek(), EOF) << "the whole record is read";
    }
  }
  std::vector<float> Run(OBRALayer& layer, const std::shared_ptr<OBRATensor>& input) {
    auto output = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer.Forward(resource_, false, {input}, {output}), 0);
    return Dense(*output);
  }
};

// (n 2, c 3, h 2, w 5), values in [-4, 4].
constexpr int N = 2, C = 3, H = 2, W = 5;
// The seed is fixed, so repeated calls return the same 2·3·2·5 = 60 values, ordered by image,
// channel, row and column.
std::vector<float> Input() { return NnRandom(size_t(N * C * H * W), 17, 4.f); }

// (x - mean) / s with s = sqrt(variance + 1e-5) becomes x·(1/s) + (-mean/s). For channel 1, s is
// about 0.50001, which gives a multiplier near 1.99996 and an offset near 0.99998.
TEST_F(AffineTest, TorchBnFoldsMeanAndVarianceIntoAnInnerScale) {
  const std::vector<float> mean = {2.f, -0.5f, 0.f};
  const std::vector<float> variance = {3.f, 0.25f, 0.f};  // variance 0 must not divide by zero
  OBRATorchBn bn;
  bn.name_ = "bn";
  Load(bn, {"3", "0"}, NnRecord(false, {mean, variance}));
  ASSERT_NE(bn.inner_scale_, nullptr);
  EXPECT_EQ(bn.inner_scale_->name_, "bn_scale");
  const std::vector<float> x = Input();
  const std::vector<float> y = Run(bn, Tensor(N, W, H, C, x));
  for (size_t i = 0; i < x.size(); ++i) {
    // A plane has H·W = 10 values and the channel wraps at each image: i = 37 lies in plane 3,
    // which is channel 0 of the second image.
    const int c = int(i / (H * W)) % C;
    const float s = sqrtf(variance[size_t(c)] + 0.00001f);
    // Exact equality fixes the order of rounding too: the offset is -mean divided by s, not mean
    // times the already rounded 1/s, which could differ in the last bit.
    ASSERT_EQ(y[i], fmaf(x[i], 1.0f / s, -mean[size_t(c)] / s)) << i;
    // The same formula in double checks the mathematics independently of the rounding. The
    // tolerance is 1e-6 up to |want| = 0.5 and relative beyond that.
    const double want = (double(x[i]) - mean[size_t(c)]) / std::sqrt(double(variance[size_t(c)]) + 1e-5);
    ASSERT_NEAR(y[i], want, std::max(1e-6, 2e-6 * std::fabs(want))) << i;
  }
  // Mean 2 and variance 3 exactly as written.
  const float s3 = sqrtf(3.00001f);
  EXPECT_EQ(y[0], fmaf(x[0], 1.0f / s3, -2.f / s3));
  // Element 2·H·W = 20 is the first of channel 2, whose variance is 0; the added 1e-5 makes its
  // divisor about 0.00316.
  EXPECT_TRUE(std::isfinite(y[2 * H * W]));
}

TEST_F(AffineTest, ScaleReadsABiasOnlyForTheTokenOne) {
  const std::vector<float> scale = {0.5f, -2.f, 3.f};
  const std::vector<float> bias = {1.f, 2.f, -3.f};
  const std::vector<float> x = Input();
  struct Row {
    std::string token;
    bool bias;
  };
  // "01" and "true" show that the token is compared as text and not parsed as a number or a truth
  // value.
  for (const Row& row : {Row{"1", true}, Row{"01", false}, Row{"true", false}, Row{"0", false}}) {
    SCOPED_TRACE(row.token);
    OBRAScale layer;
    // Rows without a bias get a record that ends after the scales, so a layer that tried to read
    // one would fail to load.
    Load(layer, {"3", row.token}, NnRecord(false, row.bias ? Records{scale, bias} : Records{scale}));
    const std::vector<float> y = Run(layer, Tensor(N, W, H, C, x));
    for (size_t i = 0; i < x.size(); ++i) {
      const size_t c = (i / (H * W)) % C;
      // Adding 0 in the fused operation leaves x·s rounded once, so one expression serves both
      // kinds of row.
      ASSERT_EQ(y[i], fmaf(x[i], scale[c], row.bias ? bias[c] : 0.f)) << i;
    }
  }
}

TEST_F(AffineTest, FmaCountsElementsAcrossPlanes) {
  // total 6 over (n 1, w 3, h 1, c 2): channel 0 uses 0..2, channel 1 3..5.
  const std::vector<float> m = {1, 2, 3, 4, 5, 6};
  const std::vector<float> a = {10, 20, 30, 40, 50, 60};
  OBRAFma fma;
  Load(fma, {"6"}, NnRecord(false, {m, a}));
  // The first element of channel 1 is 2·4 + 40 = 48. A counter that restarted at each channel
  // would give 2·1 + 10 = 12 instead.
  EXPECT_EQ(Run(fma, Tensor(1, 3, 1, 2, {1, 1, 1, 2, 2, 2})),
            (std::vector<float>{11, 22, 33, 48, 60, 72}));
  // Across batch items and rows the counter runs on.
  const std::vector<float> x = Input();
  const std::vector<float> mm = NnRandom(x.size(), 3), aa = NnRandom(x.size(), 4);
  OBRAFma big;
  Load(big, {std::to_string(x.size())}, NnRecord(false, {mm, aa}));
  const std::vector<float> y = Run(big, Tensor(N, W, H, C, x));
  for (size_t e = 0; e < x.size(); ++e) {
    const double want = double(x[e]) * mm[e] + aa[e];
    // Product and addend can nearly cancel, which makes a purely relative bound too tight, hence
    // the floor of 1e-6.
    ASSERT_NEAR(y[e], want, std::max(1e-6, 1e-6 * std::fabs(want))) << e;
  }
}

// The tokens are exponent, scale and shift in that order, and the result is (scale·x + shift)
// raised to the exponent. The layer has no weights, so its record is empty.
TEST_F(AffineTest, PowerAppliesScaleShiftThenExponent) {
  OBRAPower square;
  Load(square, {"2", "1", "0"}, "");
  // Negative bases are fine with a whole exponent: -3 gives 9 and -0.5 gives 0.25.
  EXPECT_EQ(Run(square, Tensor(1, 4, 1, 1, {-3, -0.5f, 0, 7})),
            (std::vector<float>{9, 0.25f, 0, 49}));
  OBRAPower root;
  Load(root, {"0.5", "1", "0"}, "");
  const std::vector<float> r = Run(root, Tensor(1, 2, 1, 1, {-4, 16}));
  // A negative base with a fractional exponent yields NaN; the layer neither clamps the base nor
  // takes its absolute value.
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(r[1], 4.f);
  OBRAPower general;
  Load(general, {"1.5", "0.25", "4.5"}, "");
  const std::vector<float> x = Input();  // 0.25·x + 4.5 stays positive
  const std::vector<float> y = Run(general, Tensor(N, W, H, C, x));
  for (size_t i = 0; i < x.size(); ++i) {
    // Inputs in [-4, 4] put the base between 3.5 and 5.5, so the result stays well above zero and
    // a relative tolerance needs no floor.
    const double want = std::pow(0.25 * x[i] + 4.5, 1.5);
    ASSERT_NEAR(y[i], want, 2e-6 * want) << i;
  }
}

TEST_F(AffineTest, InPlaceResultsEqualOutOfPlaceResults) {
  const std::vector<float> x = Input();
  std::vector<std::shared_ptr<OBRALayer>> layers;
  auto scale = std::make_shared<OBRAScale>();
  Load(*scale, {"3", "1"}, NnRecord(false, {NnRandom(3, 1), NnRandom(3, 2)}));
  auto bn = std::make_shared<OBRATorchBn>();
  // A range of 0 makes the variances zero, so no negative value reaches the square root.
  Load(*bn, {"3", "1"}, NnRecord(false, {NnRandom(3, 3), NnRandom(3, 4, 0.f)}));
  auto fma = std::make_shared<OBRAFma>();
  Load(*fma, {std::to_string(x.size())},
       NnRecord(false, {NnRandom(x.size(), 5), NnRandom(x.size(), 6)}));
  auto power = std::make_shared<OBRAPower>();
  // The base can be negative here, but the exponent 3 keeps it defined: x = -4 gives (-2.25)³ =
  // -11.390625.
  Load(*power, {"3", "0.5", "-0.25"}, "");
  // The casts give the braced list a single element type; pointers to four different layer classes
  // could not form one.
  for (const auto& layer : {std::static_pointer_cast<OBRALayer>(scale),
                            std::static_pointer_cast<OBRALayer>(bn),
                            std::static_pointer_cast<OBRALayer>(fma),
                            std::static_pointer_cast<OBRALayer>(power)}) {
    EXPECT_TRUE(layer->support_inplace());
    const std::vector<float> out_of_place = Run(*layer, Tensor(N, W, H, C, x));
    // The in-place pass destroys its input, so it gets a tensor of its own built from the same
    // values.
    auto tensor = Tensor(N, W, H, C, x);
    ASSERT_EQ(layer->ForwardInplace(resource_, false, {tensor}), 0);
    const std::vector<float> in_place = Dense(*tensor);
    ASSERT_EQ(in_place.size(), out_of_place.size());
    for (size_t i = 0; i < x.size(); ++i) {
      // NaN-safe bitwise comparison.
      ASSERT_EQ(std::memcmp(&in_place[i], &out_of_place[i], sizeof(float)), 0) << i;
    }
  }
}

TEST_F(AffineTest, RefusesTensorsThatDoNotMatchTheLoadedValues) {
  kivo::test::ObraLogCapture log;
  OBRAScale scale;
  Load(scale, {"3", "1"}, NnRecord(false, {NnRandom(3, 1), NnRandom(3, 2)}));
  OBRATorchBn bn;
  Load(bn, {"3", "0"}, NnRecord(false, {NnRandom(3, 3), NnRandom(3, 4, 0.f)}));
  OBRAFma fma;
  Load(fma, {"60"}, NnRecord(false, {NnRandom(60, 5), NnRandom(60, 6)}));
  auto output = std::make_shared<OBRATensor>();
  // One loop serves all three because the tensor is wrong by both measures: its channel count for
  // Scale and TorchBn, its element count for Fma.
  for (OBRALayer* layer : {static_cast<OBRALayer*>(&scale), static_cast<OBRALayer*>(&bn),
                           static_cast<OBRALayer*>(&fma)}) {
    // 4 channels instead of 3 (and 80 elements instead of 60).
    EXPECT_EQ(layer->Forward(resource_, false, {Tensor(2, 5, 2, 4, NnRandom(80, 7))}, {output}), 2);
    auto t = Tensor(2, 5, 2, 4, NnRandom(80, 7));
    EXPECT_EQ(layer->ForwardInplace(resource_, false, {t}), 2);
  }
  // Same element count, other channel count: Scale refuses, Fma accepts.
  auto reshaped = Tensor(1, 10, 3, 2, NnRandom(60, 8));
  EXPECT_EQ(scale.Forward(resource_, false, {reshaped}, {output}), 2);
  EXPECT_EQ(fma.Forward(resource_, false, {reshaped}, {output}), 0);
  // Layers whose weights never loaded.
  OBRAScale empty_scale;
  OBRATokenList tokens = {"1", "1", "x", "y", "3", "0"};
  ASSERT_EQ(empty_scale.LoadParam(tokens, false), 0);
  // The tensor has the 3 channels that LoadParam announced, so 6 can come only from the weights
  // that were never read, as distinct from 2 for a shape that does not fit.
  EXPECT_EQ(empty_scale.Forward(resource_, false, {Tensor(1, 1, 1, 3, {1, 2, 3})}, {output}), 6);
  OBRATorchBn empty_bn;
  // Not even LoadParam has run here. The inner scale is made while loading, so this layer has
  // nothing to compute with and reports the same 6.
  EXPECT_EQ(empty_bn.Forward(resource_, false, {Tensor(1, 1, 1, 3, {1, 2, 3})}, {output}), 6);
}

// Three codes are kept apart: 8 for parameters that are refused, 9 for a weight stream that ends
// too soon, and 6 for computing with a layer whose weights did not load.
TEST_F(AffineTest, RefusesBadParametersAndShortWeights) {
  struct Row {
    const char* what;
    std::function<std::shared_ptr<OBRALayer>()> make;
    OBRATokenList values;
  };
  const Row rows[] = {
      {"TorchBn channel 0", create_OBRATorchBn, {"0", "0"}},
      {"TorchBn negative channels", create_OBRATorchBn, {"-3", "0"}},
      {"TorchBn one value", create_OBRATorchBn, {"3"}},
      {"Scale one value", create_OBRAScale, {"3"}},
      {"Scale negative count", create_OBRAScale, {"-1", "1"}},
      {"Fma no value", create_OBRAFma, {}},
      {"Fma negative total", create_OBRAFma, {"-6"}},
      {"Power two values", create_OBRAPower, {"2", "1"}},
      {"Power four values", create_OBRAPower, {"2", "1", "0", "0"}},
  };
  for (const Row& row : rows) {
    auto layer = row.make();
    OBRATokenList tokens = {"1", "1", "x", "y"};
    tokens.insert(tokens.end(), row.values.begin(), row.values.end());
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's text
    // names the one that failed.
    EXPECT_EQ(layer->LoadParam(tokens, false), 8) << row.what;
  }
  // JSON: a missing key, and TorchBn's channel 0.
  Json::Value layer;
  // One JSON object gathers keys from check to check, so the order of these lines matters: each
  // check also sees the keys set before it.
  layer["layer_param"]["input_channel_cnt"] = 3;
  EXPECT_EQ(OBRAScale().LoadParamJson(layer, false), 8);
  layer["layer_param"]["input_channel"] = 0;
  EXPECT_EQ(OBRATorchBn().LoadParamJson(layer, false), 8);
  layer["layer_param"]["power"] = 2;
  layer["layer_param"]["scale"] = 1;
  EXPECT_EQ(OBRAPower().LoadParamJson(layer, false), 8);
  // Adding this key is the only change between the refusal above and the success below, which
  // shows that a missing shift is an error and not taken as 0.
  layer["layer_param"]["shift"] = 0.5;
  OBRAPower power;
  ASSERT_EQ(power.LoadParamJson(layer, false), 0);
  EXPECT_EQ(power.shift_, 0.5f);
  // Short weight streams.
  OBRATorchBn bn;
  // Five of the six values are present. The means load in full and the variances run short, so the
  // fold never takes place and no inner scale is left behind.
  Load(bn, {"3", "0"}, NnRecord(false, {NnRandom(3, 1), NnRandom(2, 2)}), 9);
  EXPECT_EQ(bn.inner_scale_, nullptr);
  OBRAScale scale;
  Load(scale, {"3", "1"}, NnRecord(false, {NnRandom(3, 1), NnRandom(2, 2)}), 9);
  OBRAFma fma;
  Load(fma, {"4"}, NnRecord(false, {NnRandom(4, 1), NnRandom(3, 2)}), 9);
  auto output = std::make_shared<OBRATensor>();
  // The tensor's 4 elements match the announced total, so the answer 6 shows that a failed load
  // leaves the layer refusing to compute instead of using the part it had read.
  EXPECT_EQ(fma.Forward(resource_, false, {Tensor(1, 4, 1, 1, {1, 2, 3, 4})}, {output}), 6);
}

}  // namespace
}  // namespace obra

// The vectorised Scale, TorchBn and Fma layers: bit for bit against the
// reference layers (forward and in place, odd widths, two images), the
// batch-norm fold through a vectorised inner scale, the refusal of
// mismatched tensors, and the two kernel builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obrafma.h"
#include "nn/layers/obrascale.h"
#include "nn/layers/obratorchbn.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/neon/obraconv_neon_kernels.h"
#include "nn/neon/obrafma_neon.h"
#include "nn/neon/obrascale_neon.h"
#include "nn/neon/obratorchbn_neon.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"

namespace obra {
namespace {

using kivo::test::NnRandom;
using kivo::test::NnRecord;
using Records = std::vector<std::vector<float>>;

// Load fills a layer from tokens and a weight record, Run computes it on a dense input and hands
// back dense output, so the tests compare plain float vectors. Load is public and static because
// the factories in Pairs(), which are free lambdas outside the class, call it too.
class AffineNeonTest : public kivo::test::NnLayerFixture {
 protected:
  // Drops a forced kernel set even when a failed ASSERT leaves a test between forcing and
  // releasing it; otherwise the override would carry over into the next test.
  void TearDown() override { SetOBRANeonKernelsForTesting(nullptr); }

 public:
  static void Load(OBRALayer& layer, OBRATokenList values, const std::string& record) {
    // The leading tokens are the input count, the output count and the two blob names; the layer's
    // own values follow them.
    OBRATokenList tokens = {"1", "1", "x", "y"};
    tokens.insert(tokens.end(), values.begin(), values.end());
    ASSERT_EQ(layer.LoadParam(tokens, false), 0);
    std::istringstream in(record);
    // An ASSERT that fails here returns from Load alone, so the calling test goes on with a layer
    // that is not fully loaded.
    ASSERT_EQ(layer.LoadBin(in), 0);
  }

 protected:
  // Output of `layer` on `x`, computed into a new tensor or in place.
  std::vector<float> Run(OBRALayer& layer, int n, int w, int h, int c, const std::vector<float>& x,
                         bool inplace) {
    auto input = Tensor(n, w, h, c, x);
    if (inplace) {
      // The layer writes over its input, so the result is read back from the input tensor.
      EXPECT_EQ(layer.ForwardInplace(resource_, false, {input}), 0);
      return Dense(*input);
    }
    // The output tensor is given no shape here; the layer has to set it, and a wrong size shows up
    // in the callers' comparisons.
    auto output = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer.Forward(resource_, false, {input}, {output}), 0);
    return Dense(*output);
  }
};

// A vectorised layer and its reference, loaded alike for a c-channel,
// `elements`-element tensor.
struct AffinePair {
  const char* name;
  // Called twice with the same c and elements, once for each value of neon, it must yield layers
  // with identical weights; the fixed seeds in Pairs() see to that.
  std::function<std::shared_ptr<OBRALayer>(bool neon, int c, int elements)> make;
};

std::vector<AffinePair> Pairs() {
  auto scale = [](bool with_bias) {
    // with_bias is captured by value because the returned lambda outlives the call that made it.
    // The element count goes unnamed, as Scale's weights depend on the channel count alone.
    return [with_bias](bool neon, int c, int) -> std::shared_ptr<OBRALayer> {
      std::shared_ptr<OBRALayer> l = neon ? std::shared_ptr<OBRALayer>(std::make_shared<OBRAScaleNEON>())
                                          : std::make_shared<OBRAScale>();
      // Seeds 1 and 2 are constant, so the vectorised layer and its reference get the same scales
      // and biases. A seed that differed between the two calls would break the bit comparison.
      const Records values = with_bias ? Records{NnRandom(size_t(c), 1, 3.f), NnRandom(size_t(c), 2)}
                                       : Records{NnRandom(size_t(c), 1, 3.f)};
      AffineNeonTest::Load(*l, {std::to_string(c), with_bias ? "1" : "0"},
                           NnRecord(false, values));
      return l;
    };
  };
  return {
      {"Scale with bias", scale(true)},
      {"Scale without bias", scale(false)},
      {"TorchBn",
       [](bool neon, int c, int) -> std::shared_ptr<OBRALayer> {
         std::shared_ptr<OBRALayer> l = neon ? std::shared_ptr<OBRALayer>(std::make_shared<OBRATorchBnNEON>())
                                             : std::make_shared<OBRATorchBn>();
         std::vector<float> variance = NnRandom(size_t(c), 4, 2.f);
         // The layer takes the square root of variance + 1e-5, so the random values are made
         // non-negative to keep NaN out of the weights.
         for (float& v : variance) v = std::fabs(v);
         AffineNeonTest::Load(*l, {std::to_string(c), "0"},
                              NnRecord(false, {NnRandom(size_t(c), 3), variance}));
         return l;
       }},
      {"Fma",
       [](bool neon, int, int elements) -> std::shared_ptr<OBRALayer> {
         std::shared_ptr<OBRALayer> l = neon ? std::shared_ptr<OBRALayer>(std::make_shared<OBRAFmaNEON>())
                                             : std::make_shared<OBRAFma>();
         // Fma has one multiplier and one addend for each element of the whole tensor, images
         // included, so it is sized by elements and ignores c.
         AffineNeonTest::Load(*l, {std::to_string(elements)},
                              NnRecord(false, {NnRandom(size_t(elements), 5, 2.f),
                                               NnRandom(size_t(elements), 6)}));
         return l;
       }},
  };
}

TEST_F(AffineNeonTest, GiveTheReferenceBitsForwardAndInPlace) {
  struct Shape {
    int n, w, h, c;
  };
  for (const AffinePair& pair : Pairs()) {
    // Width 8 is two full four-float NEON vectors, while 7 and 13 leave 3 and 1 elements over. The
    // two-image shapes also check that channel values start again, and Fma's run on, at the second
    // image.
    for (const Shape& s : {Shape{1, 8, 2, 3}, Shape{2, 7, 3, 2}, Shape{2, 13, 1, 5}}) {
      for (bool inplace : {false, true}) {
        SCOPED_TRACE(std::string(pair.name) + " w" + std::to_string(s.w) + " n" +
                     std::to_string(s.n) + (inplace ? " in place" : ""));
        // For the second shape this is 2·7·3·2 = 84, which is also the length of Fma's weight
        // arrays.
        const int elements = s.n * s.w * s.h * s.c;
        const std::vector<float> x = NnRandom(size_t(elements), 7, 5.f);
        auto neon = pair.make(true, s.c, elements);
        auto reference = pair.make(false, s.c, elements);
        const std::vector<float> got = Run(*neon, s.n, s.w, s.h, s.c, x, inplace);
        const std::vector<float> want = Run(*reference, s.n, s.w, s.h, s.c, x, inplace);
        ASSERT_EQ(got.size(), want.size());
        // memcmp is stricter than comparing floats: it tells -0 from +0, and it accepts a NaN only
        // when its bits agree.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
      }
    }
  }
}

// fmaf rounds once, whereas a separate multiply and add round twice and can differ in the last
// bit. The exact comparison therefore pins the kernel to a fused operation, in the vector part and
// in the ninth element of each row alike.
TEST_F(AffineNeonTest, ScaleIsOneFusedMultiplyAddPerElement) {
  const std::vector<float> scale = {0.1f, -3.3f};
  const std::vector<float> bias = {0.7f, 1e-3f};
  OBRAScaleNEON layer;
  Load(layer, {"2", "1"}, NnRecord(false, {scale, bias}));
  const std::vector<float> x = NnRandom(2 * 2 * 9, 8, 100.f);
  const std::vector<float> y = Run(layer, 1, 9, 2, 2, x, false);
  for (size_t i = 0; i < x.size(); ++i) {
    // A plane holds 9·2 = 18 values, so elements 0 to 17 use scale[0] and 18 to 35 use scale[1].
    const size_t c = i / 18;
    ASSERT_EQ(y[i], fmaf(x[i], scale[c], bias[c])) << i;
  }
  // Without the bias token the bias record is not read and y = x·s.
  OBRAScaleNEON plain;
  Load(plain, {"2", "0"}, NnRecord(false, {scale}));
  const std::vector<float> z = Run(plain, 1, 9, 2, 2, x, true);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(z[i], x[i] * scale[i / 18]) << i;
}

TEST_F(AffineNeonTest, BatchNormRunsAVectorisedInnerScale) {
  // Channel 0: mean 0, variance 1 - 1e-5 (identity); channel 1: variance 0.
  OBRATorchBnNEON bn;
  bn.name_ = "bn";
  Load(bn, {"2", "0"}, NnRecord(false, {{0.f, 0.f}, {1.f - 1e-5f, 0.f}}));
  // The cast succeeds only for the vectorised type, so this fails if batch norm falls back to the
  // plain OBRAScale, whose results alone would not give it away.
  ASSERT_NE(dynamic_cast<OBRAScaleNEON*>(bn.inner_scale_.get()), nullptr);
  EXPECT_EQ(bn.inner_scale_->name_, "bn_scale");
  const std::vector<float> x = NnRandom(2 * 11, 9, 3.f);
  const std::vector<float> y = Run(bn, 1, 11, 1, 2, x, false);
  for (size_t i = 0; i < 11; ++i) {
    // The sum of variance and 1e-5 is rounded in single precision, so the multiplier may miss 1 by
    // a rounding step. The 1e-12 keeps the bound above zero for very small x.
    ASSERT_NEAR(y[i], x[i], 2e-7 * std::fabs(x[i]) + 1e-12) << i;
    // With mean 0 there is no offset, so y / x gives back the multiplier: 1 / sqrt(0 + 1e-5) =
    // 316.2278.
    ASSERT_NEAR(y[11 + i] / x[11 + i], 316.2278, 1e-3) << i;
  }
  // A second CreateInnerScale keeps the layer it made.
  OBRAScale* inner = bn.inner_scale_.get();
  EXPECT_EQ(bn.CreateInnerScale(), 0);
  EXPECT_EQ(bn.inner_scale_.get(), inner);
}

TEST_F(AffineNeonTest, FmaCoefficientsRunOnAcrossImagesChannelsAndRows) {
  // n 2, c 1, h 2, w 7: multiplier e + 1, addend -e for element e, so the
  // second image uses the second half of the arrays.
  std::vector<float> a(28), b(28);
  for (int e = 0; e < 28; ++e) {
    a[size_t(e)] = float(e + 1);
    b[size_t(e)] = -float(e);
  }
  OBRAFmaNEON fma;
  Load(fma, {"28"}, NnRecord(false, {a, b}));
  const std::vector<float> ones(28, 1.f);
  // Each result is (e + 1)·1 - e = 1. At e = 14, the first element of the second image, that is 15
  // - 14; pairing a multiplier with the addend of another element would give something else.
  EXPECT_EQ(Run(fma, 2, 7, 2, 1, ones, false), std::vector<float>(28, 1.f));
  // Ones cannot reveal both arrays being read at the same wrong index, since any matching pair
  // gives 1. Random input ties every element to its own pair.
  const std::vector<float> x = NnRandom(28, 10);
  const std::vector<float> y = Run(fma, 2, 7, 2, 1, x, true);
  for (size_t e = 0; e < 28; ++e) ASSERT_EQ(y[e], fmaf(x[e], a[e], b[e])) << e;
}

TEST_F(AffineNeonTest, RefuseTensorsThatDoNotMatchTheirValues) {
  kivo::test::ObraLogCapture log;
  OBRAScaleNEON scale;
  Load(scale, {"3", "1"}, NnRecord(false, {{1.f, 2.f, 3.f}, {0.f, 0.f, 0.f}}));
  OBRATorchBnNEON bn;
  Load(bn, {"3", "0"}, NnRecord(false, {{0.f, 0.f, 0.f}, {1.f, 1.f, 1.f}}));
  OBRAFmaNEON fma;
  Load(fma, {"24"}, NnRecord(false, {std::vector<float>(24, 1.f), std::vector<float>(24, 0.f)}));
  auto four_channels = Tensor(1, 3, 2, 4, NnRandom(24, 11));  // 24 elements, 4 channels
  auto output = std::make_shared<OBRATensor>();
  // Scale and batch norm hold 3 values for a tensor of 4 channels; 2 is the code for a tensor that
  // does not fit the loaded weights.
  EXPECT_EQ(scale.Forward(resource_, false, {four_channels}, {output}), 2);
  EXPECT_EQ(scale.ForwardInplace(resource_, false, {four_channels}), 2);
  EXPECT_EQ(bn.Forward(resource_, false, {four_channels}, {output}), 2);
  auto longer = Tensor(2, 3, 2, 3, NnRandom(36, 12));  // 36 elements
  // This tensor has 3 channels but 2·3·2·3 = 36 elements against 24 coefficients, so Fma must go
  // by the element count.
  EXPECT_EQ(fma.Forward(resource_, false, {longer}, {output}), 2);
  EXPECT_EQ(fma.ForwardInplace(resource_, false, {longer}), 2);
  // The tensor the other two layers refused suits Fma, because 1·3·2·4 = 24 matches its total
  // whatever the channel count.
  EXPECT_EQ(fma.Forward(resource_, false, {four_channels}, {output}), 0);
  // A shape-only pass answers 0 and writes nothing.
  auto fresh = std::make_shared<OBRATensor>();
  // The second argument asks for shapes alone. With multiplier 1 and addend 0 a real pass would
  // copy the random input, so the zeros read below show that nothing was computed.
  EXPECT_EQ(fma.Forward(resource_, true, {four_channels}, {fresh}), 0);
  for (float v : Dense(*fresh)) ASSERT_EQ(v, 0.f);
}

TEST_F(AffineNeonTest, VectorAndScalarBuildsGiveTheSameBits) {
  // Without a vector set both runs would use the scalar kernels and the comparison would prove
  // nothing.
  if (OBRAVectorConvNeonKernels() == nullptr) GTEST_SKIP() << "no vector kernels on this machine";
  for (const AffinePair& pair : Pairs()) {
    SCOPED_TRACE(pair.name);
    const std::vector<float> x = NnRandom(2 * 3 * 4 * 11, 13, 1e3f);
    auto layer = pair.make(true, 3, int(x.size()));
    const std::vector<float> vec = Run(*layer, 2, 11, 4, 3, x, false);
    // The same loaded layer and input are used again, so the kernel set is the one thing that
    // changes between the two runs.
    SetOBRANeonKernelsForTesting(&OBRAScalarNeonKernels());
    const std::vector<float> scalar = Run(*layer, 2, 11, 4, 3, x, false);
    // Released inside the loop because the next pair's first run needs the default choice again;
    // TearDown would come too late for that.
    SetOBRANeonKernelsForTesting(nullptr);
    ASSERT_EQ(std::memcmp(vec.data(), scalar.data(), vec.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace obra

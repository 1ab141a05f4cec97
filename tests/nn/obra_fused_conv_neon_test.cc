// The vectorised composites: they own vectorised inner layers (so their
// convolution takes its own kernel choice) and give the reference
// composites' results.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "nn/layers/obraconvactivation.h"
#include "nn/layers/obraconvbnscalerelu.h"
#include "nn/neon/obraclip_neon.h"
#include "nn/neon/obraconvactivation_neon.h"
#include "nn/neon/obraconvbnscalerelu_neon.h"
#include "nn/neon/obraconvolution_neon.h"
#include "nn/neon/obraprelu_neon.h"
#include "nn/neon/obrarelu_neon.h"
#include "nn/neon/obrascale_neon.h"
#include "nn/neon/obratorchbn_neon.h"
#include "nn/obra_layer_fixture.h"

namespace obra {
namespace {

using kivo::test::NnRandom;
using kivo::test::NnRecord;

// A square convolution of `k` x `k`, pad k/2, C -> O with bias.
struct Block {
  int C, O, k, H, W;
  // One k x k kernel for each input and output pair, bias not counted: {16, 16, 3} gives 16 * 16 *
  // 9 = 2304.
  int weights() const { return C * O * k * k; }
};

// With stride 1 and pad k/2 an odd kernel keeps the height and width: k = 3 pads 1, so H + 2 - 3 +
// 1 = H. Tests add their own keys to the returned layer_param.
Json::Value ConvJson(const Block& b) {
  Json::Value layer;
  Json::Value& p = layer["layer_param"];
  p["output_channel"] = b.O;
  p["kernel"] = b.k;
  p["stride"] = 1;
  p["pad"] = b.k / 2;
  p["has_bias"] = 1;
  p["group"] = 1;
  p["weight_data_size"] = b.weights();
  return layer;
}

class FusedConvNeonTest : public kivo::test::NnLayerFixture {
 protected:
  // Call after LoadParamJson, which supplies the sizes LoadBin needs. Reaching EOF proves the
  // layer consumed the whole record, so a missing inner layer or a wrong size shows up here. An
  // ASSERT failing here leaves only this helper, not the calling test.
  void Finish(OBRALayer& layer, const std::string& record) {
    std::istringstream in(record);
    ASSERT_EQ(layer.LoadBin(in), 0);
    EXPECT_EQ(in.peek(), EOF);
    ASSERT_EQ(Attach(layer), 0);
  }
  // Runs both composites on one seeded input; they agree within rounding
  // (`winograd`: within 1e-4 of the outputs' scale, as that path rounds more).
  void ExpectSameOutputs(OBRALayer& neon, OBRALayer& reference, const Block& b,
                         bool winograd = false) {
    const std::vector<float> x = NnRandom(size_t(b.C) * b.H * b.W, 21, 2.f);
    auto out_neon = std::make_shared<OBRATensor>();
    auto out_ref = std::make_shared<OBRATensor>();
    // Each composite gets its own tensor built from x, so one that changed its input could not
    // affect the other. Tensor takes the width before the height.
    ASSERT_EQ(neon.Forward(resource_, false, {Tensor(1, b.W, b.H, b.C, x)}, {out_neon}), 0);
    ASSERT_EQ(reference.Forward(resource_, false, {Tensor(1, b.W, b.H, b.C, x)}, {out_ref}), 0);
    const std::vector<float> got = Dense(*out_neon), want = Dense(*out_ref);
    ASSERT_EQ(got.size(), want.size());
    // The floor grows with the number of products summed per output: {3, 4, 3} sums 27, giving
    // 1e-6 + 2.7e-6 = 3.7e-6. It keeps outputs near zero from being held to a tiny relative bound.
    double floor = 1e-6 + 1e-7 * b.C * b.k * b.k;
    if (winograd) {
      double sum = 0;
      for (float v : want) sum += double(v) * v;
      // The scale is the root mean square of the reference outputs: at 2.0 the floor becomes 2e-4.
      floor = std::max(floor, 1e-4 * std::sqrt(sum / double(want.size())));
    }
    const double relative = winograd ? 1e-4 : 1e-5;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], std::max(floor, relative * std::fabs(want[i]))) << i;
    }
  }
};

TEST_F(FusedConvNeonTest, ConvBnScaleReLUOwnsVectorisedInnerLayers) {
  // The last two flags are the kernel choice expected of the vectorised convolution. The rows
  // cover a 3x3 that takes winograd, a 1x1 that takes sgemm, and one smaller block of each kernel
  // size that takes neither.
  struct Case {
    const char* type;
    Block block;
    bool bn, relu;
    bool winograd, sgemm;
  } cases[] = {
      {"ConvTorchBnScaleRelu", {16, 16, 3, 6, 7}, true, true, true, false},
      {"ConvTorchBnScaleReluX", {8, 9, 1, 8, 16}, true, true, false, true},
      {"ConvTorchBnScale", {4, 5, 1, 5, 9}, true, false, false, false},
      {"ConvolutionReLU", {3, 4, 3, 5, 6}, false, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    const Block& b = k.block;
    Json::Value json = ConvJson(b);
    // Parts are appended in the order the composite loads them: convolution, then batch norm, then
    // scale.
    std::string record = NnRecord(true, {NnRandom(size_t(b.weights()), 1, 0.4f),
                                         NnRandom(size_t(b.O), 2)});
    if (k.bn) {
      // Batch norm and scale work on the convolution's output, so their channel counts are O, not
      // C.
      json["layer_param"]["input_channel"] = b.O;
      json["layer_param"]["input_channel_cnt"] = b.O;
      json["layer_param"]["scale_bias"] = 1;
      std::vector<float> variance = NnRandom(size_t(b.O), 4);
      // Keeps each variance at 0.1 or more, as batch norm divides by its square root.
      for (float& v : variance) v = std::fabs(v) + 0.1f;
      record += NnRecord(false, {NnRandom(size_t(b.O), 3), variance});
      record += NnRecord(false, {NnRandom(size_t(b.O), 5, 2.f), NnRandom(size_t(b.O), 6)});
    }
    // A nonzero slope keeps negative outputs in the comparison; with zero they would all be
    // flattened.
    if (k.relu) json["layer_param"]["slope"] = 0.25;
    OBRAConvBnScaleReLUNEON neon;
    OBRAConvBnScaleReLU reference;
    // Going through the base pointer gives both composites identical setup. The cast is needed
    // because the braced list must have a single element type.
    for (OBRAConvBnScaleReLU* layer : {static_cast<OBRAConvBnScaleReLU*>(&neon), &reference}) {
      layer->type_ = k.type;
      layer->name_ = "blk";
      ASSERT_EQ(layer->LoadParamJson(json, true), 0);
      Finish(*layer, record);
    }
    auto* conv = dynamic_cast<OBRAConvolutionNEON*>(neon.conv_.get());
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(neon.conv_->name_, "blk_conv");
    EXPECT_EQ(neon.bn_ != nullptr, k.bn);
    EXPECT_EQ(neon.scale_ != nullptr, k.bn);
    EXPECT_EQ(neon.relu_ != nullptr, k.relu);
    if (k.bn) {
      EXPECT_NE(dynamic_cast<OBRATorchBnNEON*>(neon.bn_.get()), nullptr);
      // The batch norm owns a scale layer of its own, separate from the composite's scale_, and it
      // must be vectorised too.
      EXPECT_NE(dynamic_cast<OBRAScaleNEON*>(neon.bn_->inner_scale_.get()), nullptr);
      EXPECT_NE(dynamic_cast<OBRAScaleNEON*>(neon.scale_.get()), nullptr);
    }
    if (k.relu) {
      EXPECT_NE(dynamic_cast<OBRAReLUNEON*>(neon.relu_.get()), nullptr);
    }
    // If the reference also owned the vectorised convolution, the comparison would test that code
    // against itself.
    EXPECT_EQ(dynamic_cast<OBRAConvolutionNEON*>(reference.conv_.get()), nullptr);
    ExpectSameOutputs(neon, reference, b, k.winograd);
    // Read after the forward runs, by which time the convolution must have settled on a kernel.
    EXPECT_TRUE(conv->case_selected_);
    EXPECT_EQ(conv->use_winograd_, k.winograd);
    EXPECT_EQ(conv->use_sgemm_, k.sgemm);
  }
}

TEST_F(FusedConvNeonTest, ConvActivationMakesOnlyTheNamedActivation) {
  const Block b{8, 4, 1, 8, 8};
  // One slope for each of the four output channels, covering positive, negative and zero.
  const std::vector<float> slopes = {0.1f, -0.2f, 0.3f, 0.f};
  const std::string conv_record =
      NnRecord(true, {NnRandom(size_t(b.weights()), 7, 0.5f), NnRandom(size_t(b.O), 8)});
  for (const char* activation : {"PReLU", "Clip"}) {
    SCOPED_TRACE(activation);
    const bool prelu = std::string(activation) == "PReLU";
    Json::Value json = ConvJson(b);
    json["layer_param"]["activation_type"] = activation;
    // The slope count and the clip limits are set for both activations, so activation_type alone
    // must decide which layer is made.
    json["layer_param"]["num_slope"] = 4;
    json["layer_param"]["min"] = -0.5;
    json["layer_param"]["max"] = 0.5;
    // Clip has no weights, so its record ends with the convolution; Finish would fail on any bytes
    // left over.
    const std::string record = conv_record + (prelu ? NnRecord(false, {slopes}) : "");
    OBRAConvActivationNEON neon;
    OBRAConvActivation reference;
    for (OBRAConvActivation* layer : {static_cast<OBRAConvActivation*>(&neon), &reference}) {
      layer->name_ = "act";
      ASSERT_EQ(layer->LoadParamJson(json, true), 0);
      Finish(*layer, record);
    }
    EXPECT_NE(dynamic_cast<OBRAConvolutionNEON*>(neon.conv_.get()), nullptr);
    // The activation that was not named must stay null.
    EXPECT_EQ(neon.prelu_ != nullptr, prelu);
    EXPECT_EQ(neon.clip_ != nullptr, !prelu);
    if (prelu) {
      EXPECT_NE(dynamic_cast<OBRAPReLUNEON*>(neon.prelu_.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<OBRAClipNEON*>(neon.clip_.get()), nullptr);
    }
    ExpectSameOutputs(neon, reference, b);
  }
}

}  // namespace
}  // namespace obra

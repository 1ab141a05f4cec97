// The fused convolution layers: every composite against its inner layers
// loaded and run one after another as separate layers (bit for bit) and the
// conv → batch norm → scale → rectifier chain against a double
// recomputation; inner names and types, the loaders' refusals with their
// messages, and inner layers that do not fit together.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nn/layers/obrabnscaleprelu.h"
#include "nn/layers/obraclip.h"
#include "nn/layers/obraconvactivation.h"
#include "nn/layers/obraconvbnscalerelu.h"
#include "nn/layers/obraconvolution.h"
#include "nn/layers/obraprelu.h"
#include "nn/layers/obrarelu.h"
#include "nn/layers/obrascale.h"
#include "nn/layers/obraseparableconv.h"
#include "nn/layers/obratorchbn.h"
#include "nn/obra_conv_reference.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

using kivo::test::NnRandom;
using kivo::test::NnRecord;
using Params = std::vector<std::pair<std::string, std::string>>;

// Input (n 1, c 3, h 5, w 6); conv 3x3 pad 1 with bias to 4 channels.
constexpr int kC = 3, kO = 4, kH = 5, kW = 6;
// The weight count follows from this case: 4 outputs times 3 inputs times 3x3 is 108 floats. With
// stride 1 and pad 1 a 3x3 window keeps the plane, (5 + 2 - 3) / 1 + 1 = 5 rows and likewise 6
// columns. It must describe the same convolution as kConvKeys and kConvValues, because the double
// recomputation uses it while the layers load those.
const kivo::test::ConvCase kConvCase{"Convolution", kC, kO, 3, 3, 1, 1, 1, 1, 1, kH, kW, true};

// A layer object whose "layer_param" holds `params` (numbers where they
// parse as numbers).
Json::Value LayerJson(const Params& params) {
  Json::Value layer;
  Json::Value& p = layer["layer_param"];
  // Set before the loop so that an empty `params` still yields an object under "layer_param" and
  // not a JSON null.
  p = Json::objectValue;
  for (const auto& [key, value] : params) {
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The whole string has to parse: "3" and "-1" are numbers, while "PReLU" stops at its first
    // character and stays a string. An empty value also leaves `end` at the start and is stored as
    // a string.
    if (end != value.c_str() && *end == '\0') {
      // The decimal point decides the JSON type, not the value: "4" becomes the integer 4,
      // "0.100000" a double, and "0.000000" stays a double although it is whole.
      const bool integer = value.find('.') == std::string::npos;
      p[key] = integer ? Json::Value(int(number)) : Json::Value(number);
    } else {
      p[key] = value;
    }
  }
  return layer;
}

// "1 1 x y" followed by the values.
OBRATokenList Line(const std::vector<std::string>& values) {
  // The four leading tokens stand in front of the layer's own values; after a load the layer must
  // report "x" as its input blob name. Values added behind them are read by position, so their
  // order matters, unlike the keys given to LayerJson.
  OBRATokenList tokens = {"1", "1", "x", "y"};
  tokens.insert(tokens.end(), values.begin(), values.end());
  return tokens;
}

// The same convolution as kConvValues, once by key and once by position. A change to one must be
// made in the other, and 4 * 3 * 3 * 3 = 108 has to follow the channel and kernel sizes.
const Params kConvKeys = {{"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"},
                          {"pad", "1"},            {"has_bias", "1"}, {"group", "1"},
                          {"weight_data_size", "108"}};
const std::vector<std::string> kConvValues = {"4", "3", "1", "1", "1", "1", "108"};

// One set of weights shared by a composite and its separate layers. The generator arguments are
// constants, so two ChainWeights objects hold the same numbers. Conv(), Bn() and Scale() each give
// the bytes one inner layer reads; a composite reads the same bytes joined in the order its inner
// layers run.
struct ChainWeights {
  std::vector<float> conv_w = NnRandom(108, 1, 0.4f), conv_b = NnRandom(4, 2, 0.5f);
  // The variances are written out by hand because they go under a square root and must be
  // positive; they differ per channel so that a mixed-up channel changes the result.
  std::vector<float> mean = NnRandom(4, 3, 0.5f), variance = {0.5f, 1.5f, 0.25f, 2.f};
  std::vector<float> scale = NnRandom(4, 4, 1.5f), scale_b = NnRandom(4, 5, 0.5f);
  std::string Conv() const { return NnRecord(true, {conv_w, conv_b}); }
  std::string Bn() const { return NnRecord(false, {mean, variance}); }
  std::string Scale() const { return NnRecord(false, {scale, scale_b}); }
};

// Helpers that take a layer from parameters to output: Separate() or a test loads the parameters,
// Finish() reads the weights and attaches the layer, Run() computes, and Chain() feeds one layer's
// output to the next. The order is fixed, since Forward needs a layer that Finish() has prepared.
class FusedConvTest : public kivo::test::NnLayerFixture {
 protected:
  // Loads weights from `record` (all of it), then attaches the layer.
  void Finish(OBRALayer& layer, const std::string& record) {
    // One stream serves the whole record, so a composite's inner layers continue where the
    // previous one stopped. The peek afterwards catches a layer that reads too little, which a
    // successful LoadBin alone would not show. A failed ASSERT here leaves this helper but not the
    // test that called it.
    std::istringstream in(record);
    ASSERT_EQ(layer.LoadBin(in), 0);
    EXPECT_EQ(in.peek(), EOF) << "the whole record is read";
    ASSERT_EQ(Attach(layer), 0);
  }
  std::shared_ptr<OBRATensor> Run(OBRALayer& layer, const std::shared_ptr<OBRATensor>& in,
                                  int expected = 0) {
    // A new output tensor for each call keeps the input untouched. The `false` passed to Forward
    // asks for a computing pass; `true` would settle shapes only. Tests of refusals pass the code
    // they await in `expected`.
    auto out = std::make_shared<OBRATensor>();
    EXPECT_EQ(layer.Forward(resource_, false, {in}, {out}), expected) << layer.name_;
    return out;
  }
  // A separate layer of `type` loaded from .param values and `record`.
  template <typename L>
  std::unique_ptr<L> Separate(const std::string& type, const std::vector<std::string>& values,
                              const std::string& record) {
    auto layer = std::make_unique<L>();
    // The type is set by hand because the layer is built directly here and not by the registry. It
    // matters for a class that serves several types, as OBRAReLU does for "ReLU" and "ReLUX".
    layer->type_ = type;
    OBRATokenList tokens = Line(values);
    EXPECT_EQ(layer->LoadParam(tokens, false), 0) << type;
    Finish(*layer, record);
    return layer;
  }
  // Runs `layers` one after another, each out of place.
  std::vector<float> Chain(const std::vector<OBRALayer*>& layers, std::shared_ptr<OBRATensor> x) {
    // `x` is a by-value pointer that moves along the chain: after each step it holds that layer's
    // output, and the earlier tensor is released once nobody else keeps it. With an empty list the
    // input itself would come back.
    for (OBRALayer* layer : layers) x = Run(*layer, x);
    return Dense(*x);
  }
};

// Four types share one class, and the type string alone decides which inner layers exist. For each
// type the expected output comes from separately loaded layers, then the composite is loaded from
// text and from JSON and must match it exactly, with the right inner names and types.
TEST_F(FusedConvTest, ConvBnScaleReLUEqualsItsInnerLayersRunApart) {
  const ChainWeights w;
  const std::vector<float> x = NnRandom(kC * kH * kW, 9, 2.f);
  struct Case {
    const char* type;
    bool bn;
    const char* relu;  // null: no rectifier
    float slope;
  } cases[] = {{"ConvTorchBnScaleRelu", true, "ReLU", 0.1f},
               {"ConvTorchBnScaleReluX", true, "ReLUX", 0.5f},
               {"ConvTorchBnScale", true, nullptr, 0.f},
               {"ConvolutionReLU", false, "ReLU", 0.f}};
  for (const Case& k : cases) {
    // std::to_string writes six decimals, so 0.1f becomes "0.100000". The decimal point makes
    // LayerJson store a double, and reading it back as float gives 0.1f again, which the exact
    // slope comparison below relies on.
    const std::string slope = std::to_string(k.slope);
    Params keys = kConvKeys;
    std::vector<std::string> values = kConvValues;
    std::string record = w.Conv();
    if (k.bn) {
      keys.insert(keys.end(), {{"input_channel", "4"}, {"input_channel_cnt", "4"},
                               {"scale_bias", "1"}});
      // By position: two values for the batch norm, then two for the scale, the same pairs the
      // separate layers get below. The second batch norm value, "0", has a place in the text line
      // only; the JSON keys above leave it out.
      values.insert(values.end(), {"4", "0", "4", "1"});
      // The weights follow the running order: convolution, batch norm, scale. The rectifier adds
      // nothing to the record.
      record += w.Bn() + w.Scale();
    }
    if (k.relu != nullptr) {
      keys.emplace_back("slope", slope);
      values.push_back(slope);
    }
    // The same chain as separate layers.
    auto conv = Separate<OBRAConvolution>("Convolution", kConvValues, w.Conv());
    std::vector<OBRALayer*> chain = {conv.get()};
    // Batch norm, scale and rectifier are built in each case, even where the type has none, so
    // that their owners outlive `chain`, which holds plain pointers. The two conditions below
    // decide what really runs; "ConvolutionReLU" for example runs conv and relu only.
    auto bn = Separate<OBRATorchBn>("TorchBn", {"4", "0"}, w.Bn());
    auto scale = Separate<OBRAScale>("Scale", {"4", "1"}, w.Scale());
    auto relu = Separate<OBRAReLU>(k.relu != nullptr ? k.relu : "ReLU", {slope}, "");
    if (k.bn) chain.insert(chain.end(), {bn.get(), scale.get()});
    if (k.relu != nullptr) chain.push_back(relu.get());
    const std::vector<float> want = Chain(chain, Tensor(1, kW, kH, kC, x));

    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(k.type) + (json ? " json" : " param"));
      OBRAConvBnScaleReLU layer;
      // The type has to be set before loading, because loading reads it to choose the inner
      // layers.
      layer.type_ = k.type;
      layer.name_ = "blk";
      if (json) {
        ASSERT_EQ(layer.LoadParamJson(LayerJson(keys), true), 0);
      } else {
        OBRATokenList tokens = Line(values);
        ASSERT_EQ(layer.LoadParam(tokens, false), 0);
        // Checked for text only: the blob names stand in the token line, while the JSON object
        // built here holds nothing but "layer_param".
        EXPECT_EQ(layer.input_blob_names_, std::vector<std::string>{"x"});
      }
      ASSERT_NE(layer.conv_, nullptr);
      EXPECT_EQ(layer.conv_->name_, "blk_conv");
      EXPECT_EQ(layer.conv_->type_, "Convolution");
      EXPECT_EQ(layer.bn_ != nullptr, k.bn);
      EXPECT_EQ(layer.scale_ != nullptr, k.bn);
      if (k.bn) {
        EXPECT_EQ(layer.bn_->name_, "blk_bn");
        EXPECT_EQ(layer.scale_->name_, "blk_scale");
      }
      // An ASSERT, since the lines below follow the pointer when the case expects a rectifier.
      ASSERT_EQ(layer.relu_ != nullptr, k.relu != nullptr);
      if (k.relu != nullptr) {
        EXPECT_EQ(layer.relu_->name_, "blk_relu");
        // The composite's type selects the inner rectifier's type: "ConvTorchBnScaleReluX" must
        // give "ReLUX", the other two rectified types "ReLU".
        EXPECT_EQ(layer.relu_->type_, k.relu);
        EXPECT_EQ(layer.relu_->slope_, k.slope);
      }
      // The result has 4 channels against 3 in the input, so it would not fit in the input's own
      // blob.
      EXPECT_FALSE(layer.support_inplace());
      Finish(layer, record);
      auto out = Run(layer, Tensor(1, kW, kH, kC, x));
      EXPECT_EQ(out->c(), kO);
      EXPECT_EQ(out->h(), kH);
      EXPECT_EQ(out->w(), kW);
      // Float vectors are compared with ==, without a tolerance. That is fair because the
      // composite runs the same arithmetic in the same order as the separate layers.
      EXPECT_EQ(Dense(*out), want);
    }
  }
}

// The test above would miss an error shared by the composite and its separate layers. Here the
// expected values are worked out in double, apart from the layer classes, so the arithmetic itself
// is checked.
TEST_F(FusedConvTest, ConvBnScaleReLUXFollowsTheDoubleChain) {
  const ChainWeights w;
  const std::vector<float> x = NnRandom(kC * kH * kW, 10, 2.f);
  OBRAConvBnScaleReLU layer;
  layer.type_ = "ConvTorchBnScaleReluX";
  // Twelve values: seven for the convolution, two for the batch norm, two for the scale, and 0.75
  // for the rectifier.
  OBRATokenList tokens = Line({"4", "3", "1", "1", "1", "1", "108", "4", "0", "4", "1", "0.75"});
  ASSERT_EQ(layer.LoadParam(tokens, false), 0);
  Finish(layer, w.Conv() + w.Bn() + w.Scale());
  const std::vector<float> y = Dense(*Run(layer, Tensor(1, kW, kH, kC, x)));
  int oh = 0, ow = 0;
  const std::vector<double> conv =
      kivo::test::RefConv(kConvCase, 1, x, w.conv_w, w.conv_b, &oh, &ow);
  ASSERT_EQ(y.size(), conv.size());
  int clipped = 0, zeroed = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    // The output lies channel after channel, 5 * 6 = 30 values each, so element 65 belongs to
    // channel 65 / 30 = 2 and uses that channel's mean, variance and scale.
    const size_t c = i / size_t(oh * ow);
    // The small constant is added to the variance inside the root, not to the root. For channel 2
    // the divisor is sqrt(0.25 + 0.00001), a little over 0.5.
    const double bn = (conv[i] - w.mean[c]) / std::sqrt(double(w.variance[c]) + 1e-5);
    // Scale first, then bias, then both bounds: a normalised 1.0 with scale 1.2 and bias 0.3 gives
    // 1.5 and is cut to 0.75, while a negative sum becomes 0.
    const double want = std::min(std::max(bn * w.scale[c] + w.scale_b[c], 0.0), 0.75);
    ASSERT_NEAR(y[i], want, 1e-5 * std::max(1.0, std::fabs(want))) << i;
    // Exact comparison works here because 0.75 and 0 are exact floats and the rectifier writes the
    // bound itself. The two counters prove that the random input really reaches both ends; without
    // them a rectifier that did nothing could pass if no value left the range.
    clipped += y[i] == 0.75f;
    zeroed += y[i] == 0.f;
  }
  EXPECT_GT(clipped, 0) << "the slope is the upper bound of ReLUX";
  EXPECT_GT(zeroed, 0);
}

// Each case leaves out one key that a single inner layer needs. The return code is 8 whichever
// layer fails, so the logged message is what tells the steps apart.
TEST_F(FusedConvTest, ConvBnScaleReLULoadFailuresNameTheirStep) {
  Params all = kConvKeys;
  all.insert(all.end(), {{"input_channel", "4"}, {"input_channel_cnt", "4"}, {"scale_bias", "1"},
                         {"slope", "0"}});
  struct Case {
    const char* missing;
    const char* message;
  } cases[] = {{"kernel", "load conv param failed"},
               {"input_channel", "load bn param failed"},
               {"scale_bias", "load scale param failed"},
               {"slope", "load relu param failed"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.missing);
    Params keys;
    for (const auto& kv : all) {
      // Whole names are compared, so dropping "input_channel" keeps "input_channel_cnt": the batch
      // norm fails while the scale's key is still there.
      if (kv.first != k.missing) keys.push_back(kv);
    }
    // Made anew for each case, so the count of one covers this load alone.
    kivo::test::ObraLogCapture log;
    OBRAConvBnScaleReLU layer;
    layer.type_ = "ConvTorchBnScaleRelu";
    EXPECT_EQ(layer.LoadParamJson(LayerJson(keys), true), 8);
    EXPECT_EQ(log.Count(k.message), 1);
  }
  {
    kivo::test::ObraLogCapture log;
    OBRAConvBnScaleReLU layer;
    // The keys are complete, which leaves the type as the sole reason for the refusal.
    layer.type_ = "ConvTorchBn";
    EXPECT_EQ(layer.LoadParamJson(LayerJson(all), true), 8);
    EXPECT_EQ(log.lines().size(), 0u) << "an unknown type is refused without a message";
  }
  {
    SCOPED_TRACE("a record that ends inside the batch norm");
    const ChainWeights w;
    kivo::test::ObraLogCapture log;
    OBRAConvBnScaleReLU layer;
    layer.type_ = "ConvTorchBnScaleRelu";
    ASSERT_EQ(layer.LoadParamJson(LayerJson(all), true), 0);
    // The convolution record is whole and the batch norm record is cut after 20 bytes, fewer than
    // the 32 that its eight floats take. The convolution therefore loads and the next step fails,
    // with 9 for weights where parameters give 8.
    std::istringstream in(w.Conv() + w.Bn().substr(0, 20));
    EXPECT_EQ(layer.LoadBin(in), 9);
    EXPECT_EQ(log.Count("load bn bin failed"), 1);
  }
  {
    SCOPED_TRACE("ConvolutionReLU reads seven convolution values and one slope");
    OBRAConvBnScaleReLU layer;
    layer.type_ = "ConvolutionReLU";
    // All seven convolution values are present and only the trailing slope is missing, so the
    // rectifier is what cannot be loaded.
    OBRATokenList short_line = Line({"4", "3", "1", "1", "1", "1", "108"});
    EXPECT_EQ(layer.LoadParam(short_line, false), 8);
  }
}

// The activation is chosen by a string in the parameters and not by the layer type. A name the
// layer does not know, here "Sigmoid", still loads and leaves the plain convolution output,
// whereas a missing "activation_type" is refused with 8.
TEST_F(FusedConvTest, ConvActivationAddsTheChosenActivation) {
  const ChainWeights w;
  // One slope per output channel, all different, so a shifted channel shows. They include a
  // negative slope, which turns -2 into 0.4, and a zero, which acts as a plain rectifier.
  const std::vector<float> slopes = {0.1f, -0.2f, 0.3f, 0.f};
  const std::vector<float> x = NnRandom(kC * kH * kW, 11, 2.f);
  auto conv = Separate<OBRAConvolution>("Convolution", kConvValues, w.Conv());
  auto clip = Separate<OBRAClip>("Clip", {"-1", "1"}, "");
  auto prelu = Separate<OBRAPReLU>("PReLU", {"4"}, NnRecord(false, {slopes}));
  struct Case {
    const char* activation;
    Params extra;
    std::string record;
    // Borrowed pointers to the separate layers above, which must live as long as the cases do.
    std::vector<OBRALayer*> chain;
  } cases[] = {
      {"Clip", {{"min", "-1"}, {"max", "1"}}, w.Conv(), {conv.get(), clip.get()}},
      {"PReLU", {{"num_slope", "4"}}, w.Conv() + NnRecord(false, {slopes}),
       {conv.get(), prelu.get()}},
      {"Sigmoid", {}, w.Conv(), {conv.get()}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.activation);
    Params keys = kConvKeys;
    keys.insert(keys.end(), k.extra.begin(), k.extra.end());
    keys.emplace_back("activation_type", k.activation);
    OBRAConvActivation layer;
    layer.name_ = "blk";
    ASSERT_EQ(layer.LoadParamJson(LayerJson(keys), true), 0);
    EXPECT_EQ(layer.conv_->name_, "blk_conv");
    // Exactly the chosen activation may exist; for "Sigmoid" both comparisons are false and both
    // pointers must be null.
    EXPECT_EQ(layer.clip_ != nullptr, std::string(k.activation) == "Clip");
    EXPECT_EQ(layer.prelu_ != nullptr, std::string(k.activation) == "PReLU");
    if (layer.clip_) {
      EXPECT_EQ(layer.clip_->name_, "blk_clip");
    }
    if (layer.prelu_) {
      EXPECT_EQ(layer.prelu_->name_, "blk_prelu");
    }
    Finish(layer, k.record);
    EXPECT_EQ(Dense(*Run(layer, Tensor(1, kW, kH, kC, x))),
              Chain(k.chain, Tensor(1, kW, kH, kC, x)));
    // In-place running is refused with 3 even though the layer is loaded and has just computed.
    EXPECT_EQ(layer.ForwardInplace(resource_, false, {Tensor(1, kW, kH, kC, x)}), 3);
  }
  OBRAConvActivation layer;
  EXPECT_EQ(layer.LoadParamJson(LayerJson(kConvKeys), true), 8) << "no activation_type";
  OBRATokenList tokens = Line(kConvValues);
  EXPECT_EQ(layer.LoadParam(tokens, false), 3);
}

// Depthwise 3x3 pad 1 over 4 channels, then pointwise 4 -> 6 with bias.
const Params kDepthwiseKeys = {
    {"output_channel", "4"},   {"kernel", "3"},   {"stride", "1"}, {"pad", "1"},
    {"has_bias", "0"},         {"group", "4"},    {"weight_data_size", "36"},
    {"M_output_channel", "6"}, {"M_kernel", "1"}, {"M_stride", "1"}, {"M_pad", "0"},
    {"M_has_bias", "1"},       {"M_group", "1"},  {"M_weight_data_size", "24"}};

// The pointwise convolution takes its settings from the keys with the "M_" prefix and the
// depthwise one from the plain keys. The depthwise part has 4 groups of one 3x3 filter, 36 weights
// without bias; the pointwise part has 4 * 6 * 1 * 1 = 24 weights and 6 biases.
TEST_F(FusedConvTest, SeparableConvEqualsDepthwiseActivationPointwise) {
  const std::vector<float> dw_w = NnRandom(36, 21, 0.5f), pt_w = NnRandom(24, 22, 0.5f);
  const std::vector<float> pt_b = NnRandom(6, 23), slopes = {0.25f, -0.5f, 0.f, 1.5f};
  const std::string dw_record = NnRecord(true, {dw_w});
  const std::string pt_record = NnRecord(true, {pt_w, pt_b});
  auto dw =
      Separate<OBRAConvolution>("Convolution", {"4", "3", "1", "1", "0", "4", "36"}, dw_record);
  auto pt =
      Separate<OBRAConvolution>("Convolution", {"6", "1", "1", "0", "1", "1", "24"}, pt_record);
  auto prelu = Separate<OBRAPReLU>("PReLU", {"4"}, NnRecord(false, {slopes}));
  auto clip = Separate<OBRAClip>("Clip", {"0", "1"}, "");
  const std::vector<float> x = NnRandom(4 * kH * kW, 24, 2.f);
  for (const char* activation : {"PReLU", "Clip"}) {
    SCOPED_TRACE(activation);
    const bool is_prelu = std::string(activation) == "PReLU";
    Params keys = kDepthwiseKeys;
    // Keys for both activations are given each time, so "activation_type" alone must decide which
    // one is built and the other's keys must be ignored.
    keys.insert(keys.end(), {{"activation_type", activation}, {"num_slope", "4"}, {"min", "0"},
                             {"max", "1"}});
    OBRASeparableConv layer;
    layer.name_ = "blk";
    ASSERT_EQ(layer.LoadParamJson(LayerJson(keys), true), 0);
    EXPECT_EQ(layer.dwconv_->name_, "blk_dwconv");
    EXPECT_EQ(layer.ptconv_->name_, "blk_ptconv");
    // 6 outputs and a 1x1 kernel are the "M_" values; reading the plain keys by mistake would give
    // 4 and 3.
    EXPECT_EQ(layer.ptconv_->output_channel_, 6);
    EXPECT_EQ(layer.ptconv_->kernel_w_, 1);
    if (is_prelu) {
      EXPECT_EQ(layer.prelu_->name_, "blk_prelu");
      EXPECT_EQ(layer.clip_, nullptr);
    } else {
      EXPECT_EQ(layer.clip_->name_, "blk_clip");
      EXPECT_EQ(layer.prelu_, nullptr);
    }
    // The clip has no weights and is not asked for any.
    Finish(layer, is_prelu ? dw_record + NnRecord(false, {slopes}) + pt_record
                           : dw_record + pt_record);
    // The shape is asked for before any Forward. The 3x3 window with pad 1 and the 1x1 window both
    // keep 5 x 6, so only the channels change, from 4 to 6.
    OBRABlobDimension_ dim{};
    ASSERT_EQ(layer.GetOutputblobDimension(0, dim, {Tensor(1, kW, kH, 4, x)}), 0);
    EXPECT_EQ(dim.c, 6);
    EXPECT_EQ(dim.h, kH);
    EXPECT_EQ(dim.w, kW);
    // A computing pass with no shape-only pass before it.
    OBRALayer* activation_layer = is_prelu ? static_cast<OBRALayer*>(prelu.get()) : clip.get();
    const std::vector<float> want =
        Chain({dw.get(), activation_layer, pt.get()}, Tensor(1, kW, kH, 4, x));
    auto out = Run(layer, Tensor(1, kW, kH, 4, x));
    EXPECT_EQ(out->c(), 6);
    EXPECT_EQ(Dense(*out), want);
    // A shape-only pass, then more computing passes on the same shape.
    auto in = Tensor(1, kW, kH, 4, x);
    ASSERT_EQ(layer.Forward(resource_, true, {in}, {out}), 0);
    ASSERT_EQ(layer.Forward(resource_, false, {in}, {out}), 0);
    // Read after one shape pass and one computing pass, when the intermediates and `out` have
    // their size. The next pass has the same shape and must not raise the count.
    const int64_t blocks = kivo::test::NnBlockCount();
    ASSERT_EQ(layer.Forward(resource_, false, {in}, {out}), 0);
    EXPECT_EQ(kivo::test::NnBlockCount(), blocks) << "intermediates are reused";
    EXPECT_EQ(Dense(*out), want);
  }
}

// Parameters load in running order: depthwise, activation, pointwise. The cases use that order to
// show how far a failed load got, and the last part runs a layer that was never attached.
TEST_F(FusedConvTest, SeparableConvRefusals) {
  kivo::test::ObraLogCapture log;
  Params keys = kDepthwiseKeys;
  // Unlike ConvActivation, this layer refuses an activation it does not know. The two keys are
  // added last because the lines below replace them by their place at the end.
  keys.insert(keys.end(), {{"activation_type", "ReLU"}, {"num_slope", "4"}});
  OBRASeparableConv layer;
  EXPECT_EQ(layer.LoadParamJson(LayerJson(keys), true), 3);
  EXPECT_EQ(log.Count("Do not support ReLU activation for now"), 1);

  keys.back() = {"num_slope", "4"};
  keys[keys.size() - 2] = {"activation_type", "PReLU"};
  Params no_group;
  for (const auto& kv : keys) {
    if (kv.first != "M_group") no_group.push_back(kv);
  }
  layer.name_ = "blk";
  EXPECT_EQ(layer.LoadParamJson(LayerJson(no_group), true), 8);
  EXPECT_EQ(log.Count("load ptconv param failed"), 1);
  EXPECT_EQ(layer.dwconv_->name_, "blk_dwconv") << "the depthwise part loaded before";
  EXPECT_EQ(layer.prelu_->name_, "blk_prelu");
  // The pointwise layer object exists, but its name is still empty: the load failed at this step
  // before naming it.
  EXPECT_EQ(layer.ptconv_->name_, "");

  Params no_activation;
  for (const auto& kv : keys) {
    if (kv.first != "activation_type") no_activation.push_back(kv);
  }
  EXPECT_EQ(layer.LoadParamJson(LayerJson(no_activation), true), 8);
  OBRATokenList tokens = Line({"4", "3"});
  EXPECT_EQ(layer.LoadParam(tokens, false), 3);
  EXPECT_EQ(log.Count("This layer can not load from .param file"), 1);
  // A single value is enough here, because the mode is refused whatever the tensor holds.
  EXPECT_EQ(layer.ForwardInplace(resource_, false, {Tensor(1, 1, 1, 1, {1.f})}), 3);
  EXPECT_EQ(log.Count("This layer don't support ForwardInplace mode"), 1);

  SCOPED_TRACE("not synchronised: no intermediates for the resource");
  // Only the parameters are loaded. Finish() is skipped, so the layer is not attached to the
  // resource and Forward must answer 6 rather than use intermediates that do not exist.
  OBRASeparableConv loose;
  ASSERT_EQ(loose.LoadParamJson(LayerJson(keys), true), 0);
  auto out = std::make_shared<OBRATensor>();
  EXPECT_EQ(loose.Forward(resource_, false, {Tensor(1, 2, 2, 4, std::vector<float>(16))}, {out}),
            6);
}

// None of the three inner layers changes the shape, so this composite can overwrite its input.
// Forward and ForwardInplace must both give what the separate layers give.
TEST_F(FusedConvTest, BnScalePReLUInPlaceEqualsForward) {
  const ChainWeights w;
  const std::vector<float> slopes = {0.1f, 0.2f, -0.3f, 0.4f};
  const std::string record = w.Bn() + w.Scale() + NnRecord(false, {slopes});
  // Two images of 4 * 5 * 6 = 120 values each, so the per-channel weights have to start again at
  // channel 0 for the second image.
  const std::vector<float> x = NnRandom(2 * kO * kH * kW, 31, 2.f);
  auto bn = Separate<OBRATorchBn>("TorchBn", {"4", "0"}, w.Bn());
  auto scale = Separate<OBRAScale>("Scale", {"4", "1"}, w.Scale());
  auto prelu = Separate<OBRAPReLU>("PReLU", {"4"}, NnRecord(false, {slopes}));
  const std::vector<float> want =
      Chain({bn.get(), scale.get(), prelu.get()}, Tensor(2, kW, kH, kO, x));
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "param");
    OBRABnScalePReLU layer;
    layer.name_ = "blk";
    if (json) {
      const Params keys = {{"input_channel", "4"}, {"input_channel_cnt", "4"},
                           {"scale_bias", "1"},    {"num_slope", "4"}};
      ASSERT_EQ(layer.LoadParamJson(LayerJson(keys), true), 0);
    } else {
      // By position: two values for the batch norm, two for the scale, then the number of slopes.
      OBRATokenList tokens = Line({"4", "0", "4", "1", "4"});
      ASSERT_EQ(layer.LoadParam(tokens, false), 0);
    }
    EXPECT_EQ(layer.bn_->name_, "blk_bn");
    EXPECT_EQ(layer.scale_->name_, "blk_scale");
    EXPECT_EQ(layer.prelu_->name_, "blk_prelu");
    EXPECT_TRUE(layer.support_inplace());
    Finish(layer, record);
    auto out = Run(layer, Tensor(2, kW, kH, kO, x));
    EXPECT_EQ(out->n(), 2);
    EXPECT_EQ(out->c(), kO);
    EXPECT_EQ(Dense(*out), want);
    // A fresh tensor, because ForwardInplace replaces its contents with the result.
    auto in_place = Tensor(2, kW, kH, kO, x);
    ASSERT_EQ(layer.ForwardInplace(resource_, false, {in_place}), 0);
    EXPECT_EQ(Dense(*in_place), want);
  }
}

// In each case the inner layers are valid by themselves, so parameters and weights load without
// error. The mismatch between them shows only when data passes through, and Forward must then
// answer 2.
TEST_F(FusedConvTest, InnerLayersThatDoNotFitAreRefusedWhenTheyRun) {
  const ChainWeights w;
  {
    SCOPED_TRACE("batch norm of 4 channels after a convolution to 2");
    kivo::test::ObraLogCapture log;
    OBRAConvBnScaleReLU layer;
    layer.type_ = "ConvTorchBnScaleRelu";
    // The weight count fits the smaller convolution, 2 * 3 * 3 * 3 = 54; only the batch norm and
    // the scale still expect 4 channels.
    OBRATokenList tokens = Line({"2", "3", "1", "1", "1", "1", "54", "4", "0", "4", "1", "0"});
    ASSERT_EQ(layer.LoadParam(tokens, false), 0);
    Finish(layer, NnRecord(true, {NnRandom(54, 1), NnRandom(2, 2)}) + w.Bn() + w.Scale());
    Run(layer, Tensor(1, kW, kH, kC, NnRandom(kC * kH * kW, 3)), 2);
    EXPECT_EQ(log.Count("forward bn failed"), 1);
  }
  {
    SCOPED_TRACE("pointwise weights for 3 inputs after a depthwise of 4");
    Params keys = kDepthwiseKeys;
    for (auto& kv : keys) {
      // 6 outputs times 3 inputs is 18, while the depthwise part hands over 4 channels, which
      // would need 24.
      if (kv.first == "M_weight_data_size") kv.second = "18";
    }
    keys.insert(keys.end(), {{"activation_type", "Clip"}, {"min", "0"}, {"max", "6"}});
    OBRASeparableConv layer;
    ASSERT_EQ(layer.LoadParamJson(LayerJson(keys), true), 0);
    Finish(layer, NnRecord(true, {NnRandom(36, 1)}) +
                      NnRecord(true, {NnRandom(18, 2), NnRandom(6, 3)}));
    Run(layer, Tensor(1, kW, kH, 4, NnRandom(4 * kH * kW, 4)), 2);
  }
  {
    SCOPED_TRACE("per-channel slopes for fewer channels than the input");
    OBRABnScalePReLU layer;
    OBRATokenList tokens = Line({"4", "0", "4", "1", "4"});
    ASSERT_EQ(layer.LoadParam(tokens, false), 0);
    Finish(layer, w.Bn() + w.Scale() + NnRecord(false, {NnRandom(4, 5)}));
    // The inner layers hold values for 4 channels and the input brings 5, so running on would need
    // a fifth set that was never loaded.
    Run(layer, Tensor(1, kW, kH, 5, NnRandom(5 * kH * kW, 6)), 2);
  }
}

}  // namespace
}  // namespace obra

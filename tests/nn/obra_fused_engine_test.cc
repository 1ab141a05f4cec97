// Pooling, upsampling and the fused layers run through the C interface:
// a model written with the composite layers must give, bit for bit, what
// the same model written with their inner layers one by one gives (the two
// share one weight file), in the text and JSON descriptions, the reference
// and vectorised modes, direct mode and two workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obra_neon_layers.h"
#include "nn/layers/obra_neon_fused_layers.h"
#include "nn/layers/obrabnscaleprelu.h"
#include "nn/layers/obranearestupsample.h"
#include "nn/layers/obrasenetblock.h"
#include "nn/layers/obraseparableconv.h"
#include "nn/nn_engine_setup.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnLayerSpec;
using kivo::test::NnRandom;
using kivo::test::NnRecord;
using P = std::vector<std::pair<std::string, std::string>>;

// Keeps the order of the parts and drops nothing, not even a repeated key. The order counts
// because a text model gives its values by position.
P Join(std::initializer_list<P> parts) {
  P all;
  for (const P& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Text model on (1, 3, 8, 10): conv+bn+scale+leaky ReLU (3 -> 4) → max
// pool 2x2 s2 → conv+ReLU → nearest x2 → bilinear x1.5 (centres) →
// bn+scale+PReLU → average pool 3x3 s1 p1: output (4, 12, 15).
constexpr int kTextC = 3, kTextH = 8, kTextW = 10, kTextOut = 4 * 12 * 15;
// 4 * 3 * 3 * 3 = 108 weights for 3 input channels. kConv2 differs only in taking 4 channels,
// hence 4 * 4 * 3 * 3 = 144.
const P kConv1 = {{"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "1"},
                  {"has_bias", "1"},       {"group", "1"},  {"weight_data_size", "108"}};
const P kConv2 = {{"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "1"},
                  {"has_bias", "1"},       {"group", "1"},  {"weight_data_size", "144"}};
// The second entry fills the batch norm's second place in a text line. The JSON form of the same
// model carries it too and must load all the same.
const P kBn = {{"input_channel", "4"}, {"unused", "0"}};
const P kScale = {{"input_channel_cnt", "4"}, {"scale_bias", "1"}};

// Both variants use the same blob names where a block ends (c1, c2, u3), so the layers between the
// blocks are identical. The plane goes from 8x10 to 4x5 in the pool, back to 8x10 by the nearest
// upsampling and to 12x15 by the factor 1.5; the last pool, 3x3 with pad 1, keeps it.
std::vector<NnLayerSpec> TextModel(bool fused) {
  std::vector<NnLayerSpec> m = {{"Input", "input", {}, {"data"}, {}}};
  if (fused) {
    m.push_back({"ConvTorchBnScaleRelu", "cbr", {"data"}, {"c1"},
                 Join({kConv1, kBn, kScale, {{"slope", "0.1"}}})});
  } else {
    // The inner layers stand in the order in which the fused layer reads its weights; another
    // order would read the shared weight file wrongly.
    m.push_back({"Convolution", "conv1", {"data"}, {"a1"}, kConv1});
    m.push_back({"TorchBn", "bn1", {"a1"}, {"a2"}, kBn});
    m.push_back({"Scale", "scale1", {"a2"}, {"a3"}, kScale});
    m.push_back({"ReLU", "relu1", {"a3"}, {"c1"}, {{"slope", "0.1"}}});
  }
  m.push_back({"Pooling", "pool", {"c1"}, {"p1"},
               {{"pooling_type", "0"}, {"kernel_size", "2"}, {"stride", "2"}, {"pad", "0"},
                {"global_pooling", "0"}}});
  if (fused) {
    m.push_back({"ConvolutionReLU", "cr", {"p1"}, {"c2"}, Join({kConv2, {{"slope", "0"}}})});
  } else {
    m.push_back({"Convolution", "conv2", {"p1"}, {"b1"}, kConv2});
    m.push_back({"ReLU", "relu2", {"b1"}, {"c2"}, {{"slope", "0"}}});
  }
  m.push_back({"NearestUnsampling", "near", {"c2"}, {"u1"}, {{"stride", "2"}}});
  m.push_back({"Bilinearupsampling", "bil", {"u1"}, {"u2"},
               {{"stride", "1.5"}, {"align_corners", "0"}}});
  if (fused) {
    m.push_back({"TorchBnScalePRelu", "bsp", {"u2"}, {"u3"},
                 Join({kBn, kScale, {{"num_slope", "4"}}})});
  } else {
    m.push_back({"TorchBn", "bn3", {"u2"}, {"d1"}, kBn});
    m.push_back({"Scale", "scale3", {"d1"}, {"d2"}, kScale});
    m.push_back({"PReLU", "prelu3", {"d2"}, {"u3"}, {{"num_slope", "4"}}});
  }
  m.push_back({"Pooling", "smooth", {"u3"}, {"out"},
               {{"pooling_type", "1"}, {"kernel_size", "3"}, {"stride", "1"}, {"pad", "1"},
                {"global_pooling", "0"}}});
  return m;
}

// The order is that of the layers in TextModel: first convolution, batch norm and scale, second
// convolution, then batch norm, scale and the 4 slopes. Pooling, upsampling and the rectifiers
// have no entry. One file has to serve both variants, so neither may read more or less than the
// other.
std::string TextWeights() {
  const std::vector<float> variance = {0.5f, 1.5f, 0.25f, 2.f};
  // Weights and biases of a convolution share one record. The batch norm and scale values also
  // stand in one record, although two separate layers read it in turn in the unfused model.
  return NnRecord(true, {NnRandom(108, 1, 0.4f), NnRandom(4, 2, 0.3f)}) +
         NnRecord(false, {NnRandom(4, 3, 0.5f), variance, NnRandom(4, 4, 1.5f),
                          NnRandom(4, 5, 0.5f)}) +
         NnRecord(true, {NnRandom(144, 6, 0.3f), NnRandom(4, 7, 0.3f)}) +
         NnRecord(false, {NnRandom(4, 8, 0.5f), variance, NnRandom(4, 9, 1.5f),
                          NnRandom(4, 10, 0.5f), NnRandom(4, 11, 0.5f)});
}

// JSON model on (1, 4, 6, 8): separable conv (depthwise 3x3, PReLU,
// pointwise 4 -> 6) → conv+clip → SE block (6 -> 2 -> 6) → bilinear to
// scale (2, 1.5): output (6, 12, 12).
constexpr int kJsonC = 4, kJsonH = 6, kJsonW = 8, kJsonOut = 6 * 12 * 12;
// One 3x3 filter for each of the 4 groups: 4 * 3 * 3 = 36 weights, no bias.
const P kDepthwise = {{"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "1"},
                      {"has_bias", "0"},       {"group", "4"},  {"weight_data_size", "36"}};
const P kPointwise = {{"output_channel", "6"}, {"kernel", "1"}, {"stride", "1"}, {"pad", "0"},
                      {"has_bias", "1"},       {"group", "1"},  {"weight_data_size", "24"}};
// 6 * 6 * 3 * 3 = 324 weights; it keeps both the 6 channels and the 6x8 plane.
const P kConv3 = {{"output_channel", "6"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "1"},
                  {"has_bias", "1"},       {"group", "1"},  {"weight_data_size", "324"}};
const P kClip = {{"min", "-0.5"}, {"max", "0.5"}};
// Global pooling covers the whole plane, so the kernel size is left at 0 and each channel gives
// one value.
const P kGlobal = {{"pooling_type", "1"}, {"kernel_size", "0"}, {"stride", "1"}, {"pad", "0"},
                   {"global_pooling", "1"}};
// Used before the first linear layer and again after the second. Applied twice it must put the 6
// values back as channels, or the product with s2 would not line up.
const P kSwap = {{"w_dim", "0"}, {"h_dim", "1"}, {"c_dim", "2"}};
const P kProduct = {{"op_type", "0"}, {"num_coeffs", "0"}};

// Both variants meet at s1, s2 and s3 and end in the same upsampling, from 6x8 to 12x12 with
// factor 2 for the height and 1.5 for the width. Different factors would expose a swap of the two.
std::vector<NnLayerSpec> JsonModel(bool fused) {
  std::vector<NnLayerSpec> m = {{"Input", "input", {}, {"data"}, {}}};
  if (fused) {
    P pointwise;
    // Both convolutions live in one JSON object, where a key can stand only once. The prefix keeps
    // them apart: "kernel" stays 3 for the depthwise part and "M_kernel" is 1 for the pointwise
    // part.
    for (const auto& [k, v] : kPointwise) pointwise.emplace_back("M_" + k, v);
    m.push_back({"SeparableConv", "sep", {"data"}, {"s1"},
                 Join({kDepthwise, pointwise,
                       {{"activation_type", "PReLU"}, {"num_slope", "4"}}})});
    m.push_back({"ConvActivation", "ca", {"s1"}, {"s2"},
                 Join({kConv3, kClip, {{"activation_type", "Clip"}}})});
    // The block names its swap settings once although the separate chain runs that swap twice. The
    // second linear layer takes the "M_" keys: 6 -> 2 first, then 2 -> 6.
    m.push_back({"SENetBlock", "se", {"s2"}, {"s3"},
                 Join({kGlobal, kSwap, kProduct,
                       {{"num_input", "6"}, {"num_output", "2"}, {"M_num_input", "2"},
                        {"M_num_output", "6"}, {"slope", "0"}}})});
  } else {
    m.push_back({"Convolution", "dw", {"data"}, {"a1"}, kDepthwise});
    m.push_back({"PReLU", "prelu", {"a1"}, {"a2"}, {{"num_slope", "4"}}});
    m.push_back({"Convolution", "pw", {"a2"}, {"s1"}, kPointwise});
    m.push_back({"Convolution", "conv", {"s1"}, {"b1"}, kConv3});
    m.push_back({"Clip", "clip", {"b1"}, {"s2"}, kClip});
    m.push_back({"Pooling", "gap", {"s2"}, {"g1"}, kGlobal});
    m.push_back({"Permute", "swap1", {"g1"}, {"g2"}, kSwap});
    m.push_back({"Linear", "fc1", {"g2"}, {"g3"}, {{"num_input", "6"}, {"num_output", "2"}}});
    m.push_back({"ReLU", "relu", {"g3"}, {"g4"}, {{"slope", "0"}}});
    m.push_back({"Linear", "fc2", {"g4"}, {"g5"}, {{"num_input", "2"}, {"num_output", "6"}}});
    m.push_back({"Permute", "swap2", {"g5"}, {"g6"}, kSwap});
    m.push_back({"HSigmoid", "gate", {"g6"}, {"g7"}, {}});
    // s2 is read twice, by the global pooling and by this product, so it has to stay unchanged
    // while the gate g7 is computed from it.
    m.push_back({"Eltwise", "product", {"s2", "g7"}, {"s3"}, kProduct});
  }
  m.push_back({"Bilinearupsampling2Size", "up", {"s3"}, {"out"},
               {{"scale_h", "2.0"}, {"scale_w", "1.5"}, {"align_corners", "1"}}});
  return m;
}

// Depthwise weights, 4 slopes, pointwise weights with biases, the 3x3 convolution, then the two
// linear layers with 12 + 2 and 12 + 6 values. The clip, the pooling, the swaps and the gate take
// nothing from the file.
std::string JsonWeights() {
  return NnRecord(true, {NnRandom(36, 21, 0.5f)}) +
         NnRecord(false, {{0.25f, -0.5f, 0.f, 1.5f}}) +
         NnRecord(true, {NnRandom(24, 22, 0.5f), NnRandom(6, 23, 0.3f)}) +
         NnRecord(true, {NnRandom(324, 24, 0.3f), NnRandom(6, 25, 0.2f)}) +
         NnRecord(false, {NnRandom(12, 26, 1.f), NnRandom(2, 27, 0.5f), NnRandom(12, 28, 3.f),
                          NnRandom(6, 29, 1.f)});
}

// Owns the contexts, engines and model files of a test, so tests work with plain handles.
// ExpectSameAsUnfused() does the main comparison: one unfused engine in the reference mode sets
// the expected frames, and fused engines are held against them.
class FusedEngineTest : public ::testing::Test {
 protected:
  // Reporting is switched off before any context exists and set back to its defaults after the
  // last one is gone, since this setting outlives a single test.
  void SetUp() override {
    OBRAReportSettings settings;
    settings.enabled = false;
    SetOBRAReportSettings(settings);
  }
  void TearDown() override {
    // Engines go before the contexts they were created from.
    for (void* engine : engines_) MORVIK_OBRAModelEngineDestroy(engine);
    for (void* context : contexts_) MORVIK_OBRAUninitialize(context);
    SetOBRAReportSettings(OBRAReportSettings());
  }
  void* Context(int parallel) {
    void* context = kivo::test::NewCpuContext(parallel);
    EXPECT_NE(context, nullptr);
    if (context != nullptr) contexts_.push_back(context);
    return context;
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(kivo::test::WriteNnFile(path, bytes));
    return path;
  }
  void* Engine(void* context, const std::string& model, const std::string& weights,
               const OBRABlobDimension_& dims, int32_t mode, int expected = 0) {
    // The engine copies the description, so locals serve.
    const OBRAModelEngineParam_ p =
        kivo::test::OneBlobEngineParam(model, weights, inputs_, outputs_, &dims, mode);
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), expected) << model;
    // Any engine that was handed out is kept for TearDown, even when a failure was expected. The
    // caller gets a pointer only if success was expected, and must still check it for null.
    if (engine != nullptr) engines_.push_back(engine);
    return expected == 0 ? engine : nullptr;
  }
  static std::vector<float> Process(void* engine, const std::vector<float>& x, size_t out_size) {
    // The input is copied because the interface takes pointers to non-const memory. The output
    // starts at -1, so an engine that reports success without writing is noticed.
    std::vector<float> in = x, out(out_size, -1.f);
    void* ins[1] = {in.data()};
    void* outs[1] = {out.data()};
    EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
    return out;
  }

  // Runs the fused and the unfused model on three frames in every mode and
  // worker count and expects the same bits in the reference mode, the same
  // values within rounding in the vectorised one.
  void ExpectSameAsUnfused(const std::string& fused, const std::string& unfused,
                           const std::string& weights, const OBRABlobDimension_& dims,
                           size_t out_size, const OBRABlobDimension_& out_dims) {
    // The cast comes first so that the whole product is computed in size_t.
    const size_t in_size = size_t(dims.c) * dims.h * dims.w;
    std::vector<std::vector<float>> reference;
    void* direct = Context(0);
    void* base = Engine(direct, unfused, weights, dims, OBRARUNNINGMODE_CPU);
    ASSERT_NE(base, nullptr);
    // Three different frames, seeds 40 to 42, go through the same engine, so anything left over
    // from one frame would spoil the next.
    for (uint32_t frame = 0; frame < 3; ++frame) {
      reference.push_back(Process(base, NnRandom(in_size, 40 + frame, 2.f), out_size));
      // A model that gave only zeros would match any other such model; the squared sum makes sure
      // the comparison has something to compare.
      double energy = 0;
      for (float v : reference.back()) energy += double(v) * v;
      ASSERT_GT(energy, 1e-3) << "the model passes signal";
    }
    for (int parallel : {0, 2}) {
      // The direct-mode context is used again for 0 workers, next to the reference engine still
      // alive in it; 2 workers need a context of their own.
      void* context = parallel == 0 ? direct : Context(parallel);
      for (int32_t mode : {OBRARUNNINGMODE_CPU, OBRARUNNINGMODE_NEON}) {
        SCOPED_TRACE("workers " + std::to_string(parallel) + " mode " + std::to_string(mode));
        void* engine = Engine(context, fused, weights, dims, mode);
        ASSERT_NE(engine, nullptr);
        for (uint32_t frame = 0; frame < 3; ++frame) {
          const std::vector<float> y =
              Process(engine, NnRandom(in_size, 40 + frame, 2.f), out_size);
          if (mode == OBRARUNNINGMODE_CPU) {
            // memcmp is stricter than ==: it also tells 0 from -0. Worker threads must not change
            // a single bit in this mode.
            ASSERT_EQ(std::memcmp(y.data(), reference[frame].data(), out_size * sizeof(float)),
                      0)
                << frame;
          } else {
            // The vectorised layers round differently (sums in lanes).
            for (size_t i = 0; i < out_size; ++i) {
              // The tolerance is 1e-5 up to magnitude 1 and grows with the value beyond that: 4e-5
              // for an output of 4.
              ASSERT_NEAR(y[i], reference[frame][i], 1e-5 * std::max(1.f, std::fabs(y[i])))
                  << frame << " element " << i;
            }
          }
        }
        OBRABlobDimension_ dim{};
        ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "out", &dim), 0);
        EXPECT_EQ(dim.c, out_dims.c);
        EXPECT_EQ(dim.h, out_dims.h);
        EXPECT_EQ(dim.w, out_dims.w);
      }
    }
  }

  // The directory is a member, so it is destroyed after TearDown has removed the engines that were
  // created from its files.
  kivo::test::TempDir dir_;
  const char* inputs_[1] = {"data"};
  const char* outputs_[1] = {"out"};
  std::vector<void*> contexts_;
  std::vector<void*> engines_;
};

TEST_F(FusedEngineTest, TextModelOfFusedLayersMatchesItsInnerLayers) {
  const std::string weights = Write("text.bin", TextWeights());
  const std::string fused = Write("fused.param", kivo::test::WriteNnParam(TextModel(true)));
  const std::string unfused = Write("unfused.param", kivo::test::WriteNnParam(TextModel(false)));
  ExpectSameAsUnfused(fused, unfused, weights, {1, kTextC, kTextH, kTextW}, kTextOut,
                      {1, 4, 12, 15});
  // The JSON description of the same fused model.
  const std::string json = Write("fused.json", kivo::test::WriteNnJson(TextModel(true)));
  // The JSON description is held against the unfused text model, so both parsers must arrive at
  // the same network and read the same weight file alike.
  ExpectSameAsUnfused(json, unfused, weights, {1, kTextC, kTextH, kTextW}, kTextOut,
                      {1, 4, 12, 15});
}

TEST_F(FusedEngineTest, JsonModelOfSeparableConvAndSEBlockMatchesItsInnerLayers) {
  const std::string weights = Write("json.bin", JsonWeights());
  const std::string fused = Write("fused.json", kivo::test::WriteNnJson(JsonModel(true)));
  // Both variants are written as JSON, because SeparableConv, ConvActivation and SENetBlock refuse
  // a text line.
  const std::string unfused = Write("unfused.json", kivo::test::WriteNnJson(JsonModel(false)));
  ExpectSameAsUnfused(fused, unfused, weights, {1, kJsonC, kJsonH, kJsonW}, kJsonOut,
                      {1, 6, 12, 12});
}

// Two engines on the same model: one is asked for its output shape before the first frame, the
// other never. They must agree, and once the first frame has run, later frames must take no new
// blocks.
TEST_F(FusedEngineTest, ShapeQueryBeforeTheFirstFrameAndRepeatedFramesAllocateNothing) {
  const std::string weights = Write("json.bin", JsonWeights());
  const std::string fused = Write("fused.json", kivo::test::WriteNnJson(JsonModel(true)));
  void* context = Context(0);
  // The counting allocator has to be in place before the engines are created, or blocks taken
  // earlier would not go through it.
  static_cast<OBRAContext*>(context)->rt_resource_mgr()->SetAllocatorForTesting(
      kivo::test::CountingNnAllocator());
  void* asked = Engine(context, fused, weights, {1, kJsonC, kJsonH, kJsonW}, OBRARUNNINGMODE_CPU);
  void* silent = Engine(context, fused, weights, {1, kJsonC, kJsonH, kJsonW}, OBRARUNNINGMODE_CPU);
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(silent, nullptr);
  OBRABlobDimension_ dim{};
  ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(asked, "out", &dim), 0);
  EXPECT_EQ(dim.w, 12);
  const size_t in_size = size_t(kJsonC) * kJsonH * kJsonW;
  const std::vector<float> x = NnRandom(in_size, 3, 2.f);
  // The engine never asked for a shape computes the same as the one asked.
  EXPECT_EQ(Process(silent, x, kJsonOut), Process(asked, x, kJsonOut));
  // Reset after the first frame, which may still allocate. The vectors inside Process() do not use
  // this allocator and are not counted.
  kivo::test::NnBlockCount() = 0;
  for (uint32_t frame = 0; frame < 10; ++frame) {
    Process(silent, NnRandom(in_size, 50 + frame, 2.f), kJsonOut);
  }
  EXPECT_EQ(kivo::test::NnBlockCount(), 0);
}

// The registry keeps one map of creators per mode: 1 for the vectorised classes, 0 for the
// reference ones. The test looks at the class of the created objects, since a wrong registration
// would still compute nearly the same values.
TEST_F(FusedEngineTest, RegistryGivesTheVectorisedClassesUnderModeOne) {
  Context(0);  // registers the layers
  OBRALayerCreatorMap neon = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(1);
  OBRALayerCreatorMap reference = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
  for (const char* name : {"ConvTorchBnScaleRelu", "ConvTorchBnScaleReluX", "ConvTorchBnScale",
                           "ConvolutionReLU"}) {
    // The created layer is a temporary that lives until the end of this statement, long enough for
    // the cast and the comparison but not for keeping the pointer.
    EXPECT_NE(dynamic_cast<OBRAConvBnScaleReLUNEON*>(neon[name]().get()), nullptr) << name;
    // Held in a variable because two checks follow: it must be the reference class and must not be
    // the vectorised one. The first check alone would also accept a class derived from the
    // reference.
    auto layer = reference[name]();
    EXPECT_NE(dynamic_cast<OBRAConvBnScaleReLU*>(layer.get()), nullptr) << name;
    EXPECT_EQ(dynamic_cast<OBRAConvBnScaleReLUNEON*>(layer.get()), nullptr) << name;
  }
  for (const char* name : {"Bilinearupsampling", "Bilinearupsampling2Size"}) {
    EXPECT_NE(dynamic_cast<OBRABilinearUpsampleNEON*>(neon[name]().get()), nullptr) << name;
    EXPECT_EQ(dynamic_cast<OBRABilinearUpsampleNEON*>(reference[name]().get()), nullptr) << name;
  }
  EXPECT_NE(dynamic_cast<OBRAPoolingNEON*>(neon["Pooling"]().get()), nullptr);
  EXPECT_EQ(dynamic_cast<OBRAPoolingNEON*>(reference["Pooling"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAConvActivationNEON*>(neon["ConvActivation"]().get()), nullptr);
  EXPECT_EQ(dynamic_cast<OBRAConvActivationNEON*>(reference["ConvActivation"]().get()), nullptr);
  // No vectorised class: mode 1 falls back to the reference ones.
  EXPECT_NE(dynamic_cast<OBRANearestUpsample*>(neon["NearestUnsampling"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRASeparableConv*>(neon["SeparableConv"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRABnScalePReLU*>(neon["TorchBnScalePRelu"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRASENetBlock*>(neon["SENetBlock"]().get()), nullptr);
}

TEST_F(FusedEngineTest, JsonOnlyLayersInATextModelAreRefused) {
  kivo::test::ObraLogCapture log;
  void* context = Context(0);
  const std::vector<NnLayerSpec> model = {
      {"Input", "input", {}, {"data"}, {}},
      {"SENetBlock", "se", {"data"}, {"out"}, {{"num_input", "4"}, {"num_output", "2"}}}};
  const std::string path = Write("se.param", kivo::test::WriteNnParam(model));
  // A weight file is supplied so that the refusal can only come from the model description.
  const std::string weights = Write("se.bin", NnRecord(false, {NnRandom(24, 1)}));
  // The layer answers 3; the text parser reports any failing line as 8.
  Engine(context, path, weights, {1, 4, 2, 2}, OBRARUNNINGMODE_CPU, 8);
  EXPECT_GE(log.Count("This layer can not load from .param file"), 1);
  // A window larger than the plane is refused when a frame of that size
  // arrives, not read past.
  const std::vector<NnLayerSpec> pool = {
      {"Input", "input", {}, {"data"}, {}},
      {"Pooling", "pool", {"data"}, {"out"},
       {{"pooling_type", "0"}, {"kernel_size", "5"}, {"stride", "1"}, {"pad", "0"},
        {"global_pooling", "0"}}}};
  const std::string pool_path = Write("pool.param", kivo::test::WriteNnParam(pool));
  // Pooling has no weights, but the engine still takes a weight path, so the file exists and is
  // empty.
  const std::string empty = Write("pool.bin", "");
  void* engine = Engine(context, pool_path, empty, {1, 1, 3, 3}, OBRARUNNINGMODE_CPU);
  // Creation succeeds although the declared 3x3 input is too small for the window; the refusal
  // comes with the frame.
  ASSERT_NE(engine, nullptr);
  std::vector<float> in(9, 1.f), out(9, -1.f);
  void* ins[1] = {in.data()};
  void* outs[1] = {out.data()};
  // Called directly and not through Process(), which expects 0. The 2 is the same code the layers
  // give when a shape does not fit in Forward.
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 2);
}

}  // namespace
}  // namespace obra

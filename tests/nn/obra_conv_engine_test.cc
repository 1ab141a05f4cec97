// A model of every convolution, normalisation and affine layer run through
// the C interface: the text and JSON descriptions, the reference and the
// vectorised running modes, direct mode and two workers, all against a
// double-precision recomputation of the whole chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obra_neon_conv_layers.h"
#include "nn/layers/obradeconvolution.h"
#include "nn/obra_conv_reference.h"
#include "nn/obra_layer_fixture.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/nn_engine_setup.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnLayerSpec;
using kivo::test::NnRandom;

// Input 1 x 2 x 6 x 8 (n, c, h, w).
constexpr int kC = 2, kH = 6, kW = 8;
// conv 3x3 pad 1 (2 -> 4, bias) -> TorchBn -> Scale (bias) -> Power 2 ->
// depthwise 3x3 dilate 2 pad 2 -> Deconvolution k2 s2 (4 -> 2, bias) -> Fma.
const kivo::test::ConvCase kConv{"Convolution", kC, 4, 3, 3, 1, 1, 1, 1, 1, kH, kW, true};
// Dilated rule: (6 + 4 − 4) / 1 = 6 rows, (8 + 4 − 4) = 8 columns.
const kivo::test::ConvCase kDepthwise{"ConvolutionDilated", 4, 4, 3, 3, 1, 2, 4, 2, 2, kH, kW, false};
// Four channels in, two out, kernel 2, stride 2, no padding, one group, with bias. The trailing
// extents are kH x kW because both convolutions before it keep 6 x 8.
const kivo::test::DeconvCase kDeconv{4, 2, 2, 2, 0, 1, kH, kW, true};
// A deconvolution without padding gives (in - 1) * stride + kernel: (6 - 1) * 2 + 2 = 12 rows and
// (8 - 1) * 2 + 2 = 16 columns. Reference() checks its own extents against these two values.
constexpr int kOutH = (kH - 1) * 2 + 2, kOutW = (kW - 1) * 2 + 2, kOutC = 2;
// 2 * 12 * 16 = 384 values. This sizes the output buffers, the Fma layer's "total" and both Fma
// weight arrays, so a change to the chain's geometry has to reach all of them.
constexpr int kOut = kOutC * kOutH * kOutW;

// Builds the chain as layer specs, each layer reading the blob the previous one wrote. conv_group
// exists so that a test can ask for an invalid grouping of the first convolution.
std::vector<NnLayerSpec> Model(const std::string& conv_group = "1") {
  // The weight_data_size values are outputs * inputs per group * kernel area: 4 * 2 * 9 = 72 for
  // conv, 4 * 1 * 9 = 36 for the depthwise layer and 2 * 4 * 4 = 32 for the deconvolution. They
  // must agree with the array sizes in Weights.
  return {
      {"Input", "input", {}, {"data"}, {}},
      {"Convolution", "conv", {"data"}, {"c1"},
       {{"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "1"},
        {"has_bias", "1"}, {"group", conv_group}, {"weight_data_size", "72"}}},
      {"TorchBn", "bn", {"c1"}, {"c2"}, {{"input_channel", "4"}, {"unused", "0"}}},
      {"Scale", "scale", {"c2"}, {"c3"}, {{"input_channel_cnt", "4"}, {"scale_bias", "1"}}},
      {"Power", "square", {"c3"}, {"c4"}, {{"power", "2"}, {"scale", "1"}, {"shift", "0"}}},
      {"ConvolutionDilated", "dw", {"c4"}, {"c5"},
       {{"output_channel", "4"}, {"kernel", "3"}, {"stride", "1"}, {"pad", "2"},
        {"has_bias", "0"}, {"group", "4"}, {"dilate", "2"}, {"weight_data_size", "36"}}},
      {"Deconvolution", "up", {"c5"}, {"c6"},
       {{"output_channel", "2"}, {"kernel", "2"}, {"stride", "2"}, {"pad", "0"},
        {"has_bias", "1"}, {"group", "1"}, {"weight_data_size", "32"}}},
      {"Fma", "fma", {"c6"}, {"out"}, {{"total", std::to_string(kOut)}}},
  };
}

// One fixed set of weights, used both to write the model's weight file and to compute the expected
// output, so the two cannot drift apart. Each random array has its own seed, which keeps a swapped
// pair of arrays from passing unnoticed.
struct Weights {
  std::vector<float> conv_w = NnRandom(72, 1, 0.5f), conv_b = NnRandom(4, 2);
  // The third channel's variance is 0 on purpose: its divisor is then sqrt(1e-5), about 0.00316,
  // so a layer that leaves out the epsilon divides by zero and fails the comparison.
  std::vector<float> mean = NnRandom(4, 3), variance = {0.5f, 2.f, 0.f, 1.5f};
  std::vector<float> scale = NnRandom(4, 4), scale_b = NnRandom(4, 5);
  std::vector<float> dw_w = NnRandom(36, 6, 0.5f);
  std::vector<float> up_w = NnRandom(32, 7, 0.5f), up_b = NnRandom(2, 8);
  // Fma multiplies and adds per element, not per channel, so both arrays are as long as the whole
  // output.
  std::vector<float> fma_m = NnRandom(kOut, 9), fma_a = NnRandom(kOut, 10);

  // Records follow the order of the layers in Model(); Input and Power contribute none. The
  // depthwise layer has no bias, so its record holds a single array. Reordering the layers means
  // reordering this expression too.
  std::string File() const {
    using kivo::test::NnRecord;
    return NnRecord(true, {conv_w, conv_b}) + NnRecord(false, {mean, variance, scale, scale_b}) +
           NnRecord(false, {dw_w}) + NnRecord(true, {up_w, up_b}) +
           NnRecord(false, {fma_m, fma_a});
  }

  // The whole chain in double.
  std::vector<double> Reference(const std::vector<float>& x) const {
    // RefConv and RefDeconv overwrite both extents at each stage, so they describe the latest
    // result.
    int oh = 0, ow = 0;
    std::vector<double> y = kivo::test::RefConv(kConv, 1, x, conv_w, conv_b, &oh, &ow);
    // Values lie channel after channel, so dividing an index by the plane size gives its channel:
    // with 6 * 8 = 48 values per plane, element 100 belongs to channel 2.
    const size_t plane = size_t(oh) * ow;
    for (size_t i = 0; i < y.size(); ++i) {
      const size_t c = i / plane;
      // Normalisation, scale and square are folded into one loop because they work on single
      // values. The epsilon is added to the variance before the root, not to the root.
      const double bn = (y[i] - mean[c]) / std::sqrt(double(variance[c]) + 1e-5);
      const double scaled = bn * scale[c] + scale_b[c];
      y[i] = scaled * scaled;
    }
    // The depthwise stage takes the doubles straight from the loop above, so no rounding to float
    // happens between stages. The empty array stands for the bias that this layer does not have.
    y = kivo::test::RefConv(kDepthwise, 1, y, dw_w, {}, &oh, &ow);
    EXPECT_EQ(oh, kH);
    EXPECT_EQ(ow, kW);
    y = kivo::test::RefDeconv(kDeconv, 1, y, up_w, up_b, &oh, &ow);
    EXPECT_EQ(oh, kOutH);
    EXPECT_EQ(ow, kOutW);
    for (size_t e = 0; e < y.size(); ++e) y[e] = y[e] * fma_m[e] + fma_a[e];
    return y;
  }
};

class ConvEngineTest : public ::testing::Test {
 protected:
  // The text and the JSON file are written from the same Model() and share one weight file, so a
  // difference between their results can only come from how the description is read.
  void SetUp() override {
    OBRAReportSettings settings;
    settings.enabled = false;
    SetOBRAReportSettings(settings);
    ASSERT_TRUE(kivo::test::WriteNnFile(param_path_, kivo::test::WriteNnParam(Model())));
    ASSERT_TRUE(kivo::test::WriteNnFile(json_path_, kivo::test::WriteNnJson(Model())));
    ASSERT_TRUE(kivo::test::WriteNnFile(bin_path_, weights_.File()));
  }
  // Engines go before the contexts they were created on. Default report settings are then put back
  // so that the disabled state does not carry over into later tests.
  void TearDown() override {
    for (void* engine : engines_) MORVIK_OBRAModelEngineDestroy(engine);
    for (void* context : contexts_) MORVIK_OBRAUninitialize(context);
    SetOBRAReportSettings(OBRAReportSettings());
  }

  // Returns null after a recorded failure, since a fatal ASSERT cannot be used in a function that
  // returns a value. Contexts are kept for TearDown, so callers never release them.
  void* Context(int parallel) {
    void* context = kivo::test::NewCpuContext(parallel);
    EXPECT_NE(context, nullptr);
    if (context != nullptr) contexts_.push_back(context);
    return context;
  }
  // Creates an engine and checks the status code. An empty weights argument selects the fixture's
  // own file, and the input shape is taken from dims_ at the time of the call.
  void* Engine(void* context, const std::string& model, int32_t mode, int expected = 0,
               const std::string& weights = "") {
    model_path_ = model;
    weight_path_ = weights.empty() ? bin_path_ : weights;
    const OBRAModelEngineParam_ p =
        kivo::test::OneBlobEngineParam(model_path_, weight_path_, inputs_, outputs_, &dims_, mode);
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), expected);
    // Any engine handed back is recorded, even where an error was expected, so TearDown destroys
    // it. The caller gets a pointer only when success was expected.
    if (engine != nullptr) engines_.push_back(engine);
    return expected == 0 ? engine : nullptr;
  }
  std::vector<float> Process(void* engine, const std::vector<float>& x, int expected = 0) {
    // The input is copied because the interface takes non-const pointers. The output starts at -1,
    // so values the engine leaves unwritten show up in the comparison.
    std::vector<float> in = x, out(kOut, -1.f);
    void* ins[1] = {in.data()};
    void* outs[1] = {out.data()};
    EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), expected);
    return out;
  }
  void ExpectReference(const std::vector<float>& got, const std::vector<float>& x) {
    const std::vector<double> want = weights_.Reference(x);
    ASSERT_EQ(got.size(), want.size());
    // The tolerance has a part tied to the largest output because the final addition can cancel to
    // nearly 0 while keeping the rounding error of its larger terms. With a peak of 1000, an
    // expected 0 may be off by 0.01 and the peak itself by 0.02.
    double peak = 0;
    for (double v : want) peak = std::max(peak, std::fabs(v));
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(got[i], want[i], 1e-5 * peak + 1e-5 * std::fabs(want[i])) << i;
    }
  }

  // Declared ahead of the paths because members are initialised in declaration order and the paths
  // call dir_.file().
  kivo::test::TempDir dir_;
  const std::string param_path_ = dir_.file("conv.param");
  const std::string json_path_ = dir_.file("conv.json");
  const std::string bin_path_ = dir_.file("conv.bin");
  std::string model_path_, weight_path_;
  Weights weights_;
  const char* inputs_[1] = {"data"};
  const char* outputs_[1] = {"out"};
  // Order n, c, h, w. It is not const: a test may change it before calling Engine() to declare
  // another input shape.
  OBRABlobDimension_ dims_ = {1, kC, kH, kW};
  std::vector<void*> contexts_;
  std::vector<void*> engines_;
};

TEST_F(ConvEngineTest, BothDescriptionsAndBothModesFollowTheDoubleReference) {
  void* context = Context(0);
  // Collects one output per combination, four in all; the first comes from the text description in
  // reference mode.
  std::vector<std::vector<float>> outputs;
  for (const std::string& model : {param_path_, json_path_}) {
    for (int32_t mode : {OBRARUNNINGMODE_CPU, OBRARUNNINGMODE_NEON}) {
      SCOPED_TRACE(model + " mode " + std::to_string(mode));
      void* engine = Engine(context, model, mode);
      ASSERT_NE(engine, nullptr);
      // Several frames go through the same engine, so state left over from an earlier frame would
      // show as a mismatch in a later one.
      for (uint32_t frame = 0; frame < 3; ++frame) {
        const std::vector<float> x = NnRandom(kC * kH * kW, 40 + frame, 2.f);
        const std::vector<float> y = Process(engine, x);
        ExpectReference(y, x);
        // The seeds depend only on the frame number, so the last frame has the same input for all
        // four engines and their outputs can be compared directly.
        if (frame == 2) outputs.push_back(y);
      }
      OBRABlobDimension_ dim{};
      ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "out", &dim), 0);
      EXPECT_EQ(dim.n, 1);
      EXPECT_EQ(dim.c, kOutC);
      EXPECT_EQ(dim.h, kOutH);
      EXPECT_EQ(dim.w, kOutW);
    }
  }
  // Stricter than the tolerance above: the results must be the same bits across descriptions and
  // running modes.
  for (size_t i = 1; i < outputs.size(); ++i) {
    EXPECT_EQ(std::memcmp(outputs[i].data(), outputs[0].data(), kOut * sizeof(float)), 0) << i;
  }
}

TEST_F(ConvEngineTest, VectorisedModeCreatesTheVectorisedClasses) {
  Context(0);  // registers the layers
  // Index 1 selects the creators for the vectorised mode and index 0 those for the reference mode.
  OBRALayerCreatorMap neon = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(1);
  OBRALayerCreatorMap reference = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
  for (const char* name : {"Convolution", "ConvolutionDilated", "ConvolutionIrregularKernel"}) {
    EXPECT_NE(dynamic_cast<OBRAConvolutionNEON*>(neon[name]().get()), nullptr) << name;
    // Held in a variable because two casts look at it. The first cast would also succeed for a
    // class derived from OBRAConvolution, so the second one rules out the vectorised class.
    auto layer = reference[name]();
    EXPECT_NE(dynamic_cast<OBRAConvolution*>(layer.get()), nullptr) << name;
    EXPECT_EQ(dynamic_cast<OBRAConvolutionNEON*>(layer.get()), nullptr) << name;
  }
  EXPECT_NE(dynamic_cast<OBRAScaleNEON*>(neon["Scale"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRATorchBnNEON*>(neon["TorchBn"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRATorchBnNEON*>(neon["TorchBnFixedParam"]().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAFmaNEON*>(neon["Fma"]().get()), nullptr);
  // Deconvolution and Power have no vectorised class: mode 1 falls back.
  EXPECT_NE(dynamic_cast<OBRADeconvolution*>(neon["Deconvolution"]().get()), nullptr);
  EXPECT_NE(neon["Power"], nullptr);
}

// Runs equal input through a direct context and one with two workers. Scratch memory shared
// between workers would let them overwrite each other's intermediate values and break the bitwise
// match.
TEST_F(ConvEngineTest, TwoWorkersEachGetTheirOwnScratchTensors) {
  void* direct = Engine(Context(0), param_path_, OBRARUNNINGMODE_CPU);
  void* workers = Engine(Context(2), param_path_, OBRARUNNINGMODE_CPU);
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(workers, nullptr);
  for (uint32_t frame = 0; frame < 8; ++frame) {
    const std::vector<float> x = NnRandom(kC * kH * kW, 60 + frame, 2.f);
    const std::vector<float> a = Process(direct, x);
    const std::vector<float> b = Process(workers, x);
    ASSERT_EQ(std::memcmp(a.data(), b.data(), kOut * sizeof(float)), 0) << frame;
  }
}

TEST_F(ConvEngineTest, DirectModeFramesAfterTheFirstAllocateNoTensorMemory) {
  void* context = Context(0);
  // Installed before the engine is created, so tensor memory taken during creation and the first
  // frame already goes through the counting allocator.
  static_cast<OBRAContext*>(context)->rt_resource_mgr()->SetAllocatorForTesting(
      kivo::test::CountingNnAllocator());
  void* engine = Engine(context, param_path_, OBRARUNNINGMODE_CPU);
  ASSERT_NE(engine, nullptr);
  // The first frame is allowed to allocate; the counter is cleared only afterwards, so it covers
  // just the 20 frames that follow.
  Process(engine, NnRandom(kC * kH * kW, 1));
  kivo::test::NnBlockCount() = 0;
  std::vector<float> x, y;
  for (uint32_t frame = 0; frame < 20; ++frame) {
    x = NnRandom(kC * kH * kW, 80 + frame, 2.f);
    y = Process(engine, x);
  }
  EXPECT_EQ(kivo::test::NnBlockCount(), 0);
  // Checks the last frame's values as well, since buffers reused without allocating must still
  // give correct results.
  ExpectReference(y, x);
}

TEST_F(ConvEngineTest, BadModelsAndInputsAreRefused) {
  kivo::test::ObraLogCapture log;
  void* context = Context(0);
  // A group that does not divide the output channels: refused at load.
  const std::string bad = dir_.file("bad.param");
  ASSERT_TRUE(kivo::test::WriteNnFile(bad, kivo::test::WriteNnParam(Model("3"))));
  // Three groups cannot split four output channels evenly, so creation must end with status 8.
  Engine(context, bad, OBRARUNNINGMODE_CPU, 8);
  // No weight file: the deconvolution has no inner convolution to sync.
  const std::string up = dir_.file("up.param");
  ASSERT_TRUE(kivo::test::WriteNnFile(
      up, kivo::test::WriteNnParam({Model()[0], {"Deconvolution", "up", {"data"}, {"out"},
                                                 {{"o", "2"}, {"k", "2"}, {"s", "2"}, {"p", "0"},
                                                  {"b", "0"}, {"g", "1"}, {"n", "16"}}}})));
  model_path_ = up;
  {
    // Engine() would replace an empty weight path with the fixture's file, so this case builds the
    // parameters itself.
    const std::string no_weights;
    OBRAModelEngineParam_ p =
        kivo::test::OneBlobEngineParam(up, no_weights, inputs_, outputs_, &dims_, OBRARUNNINGMODE_CPU);
    p.inplace = 0;
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), 6);
    if (engine != nullptr) engines_.push_back(engine);
  }
  EXPECT_GE(log.Count("weights were never loaded"), 1);
  // A truncated weight file.
  const std::string cut = dir_.file("cut.bin");
  const std::string file = weights_.File();
  // Dropping the last six bytes leaves the earlier records whole and cuts into the final one, so
  // the loader gets through most of the file before it runs short.
  ASSERT_TRUE(kivo::test::WriteNnFile(cut, file.substr(0, file.size() - 6)));
  Engine(context, param_path_, OBRARUNNINGMODE_CPU, 9, cut);
  // Three input channels where the convolution's weights expect two.
  dims_ = {1, 3, kH, kW};
  // Creation succeeds although dims_ now declares three channels; the mismatch is reported as
  // status 2 once a frame is processed.
  void* engine = Engine(context, param_path_, OBRARUNNINGMODE_CPU);
  ASSERT_NE(engine, nullptr);
  // Sized for the three declared channels, 3 * 6 * 8 = 144 values, so the buffer matches the shape
  // the engine was given.
  std::vector<float> in(3 * kH * kW, 1.f), out(kOut);
  void* ins[1] = {in.data()};
  void* outs[1] = {out.data()};
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 2);
  EXPECT_GE(log.Count("input has 3 channels for group 1"), 1);
}

}  // namespace
}  // namespace obra

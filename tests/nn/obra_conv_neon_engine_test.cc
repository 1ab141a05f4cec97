// A chain of convolutions that takes every built vectorised path (SGEMM,
// depthwise 3x3 and 5x5, Winograd's choice, grouped 1x1 stride 2, dilation
// phases) plus the affine layers, run through the C interface in the
// reference and the vectorised running modes, on an even input (the SGEMM
// shape) and an odd one, in direct mode and on two workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/nn_engine_setup.h"
#include "nn/obra_layer_fixture.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnLayerSpec;
using kivo::test::NnRandom;
using kivo::test::NnRecord;

constexpr int kC = 9;

using Params = std::vector<std::pair<std::string, std::string>>;

// Builds one convolution's parameters. The caller supplies the weight count, which must equal out
// * (in / group) * kernel * kernel: the "down" layer has 8 * (16 / 2) * 1 = 64. A dilate of 0
// leaves that key out, as the plain Convolution layers here do.
Params Conv(int out, int kernel, int stride, int pad, bool bias, int group, int weights,
            int dilate = 0) {
  auto s = [](int v) { return std::to_string(v); };
  Params p = {{"output_channel", s(out)}, {"kernel", s(kernel)}, {"stride", s(stride)},
              {"pad", s(pad)},            {"has_bias", bias ? "1" : "0"}, {"group", s(group)}};
  if (dilate > 0) p.emplace_back("dilate", s(dilate));
  p.emplace_back("weight_data_size", s(weights));
  return p;
}

// Output extents of the chain for a w x h input.
int Half(int v) { return (v - 1) / 2 + 1; }
// Two layers have stride 2, "down" and "dw5", and both shrink an extent v to (v - 1) / 2 + 1; the
// others keep it. Widths 16 and 13 become 8 and 7, then 4 in both cases; heights 8 and 7 both end
// at 2.
int OutW(int w) { return Half(Half(w)); }
int OutH(int h) { return Half(Half(h)); }

// 9 -> 1x1 (16) -> bn -> scale -> dw 3x3 -> 3x3 16/16 -> 1x1 s2 (2 groups,
// 8) -> dw 3x3 dilate 2 -> dw 5x5 s2 -> fma.
std::vector<NnLayerSpec> Model(int total) {
  // The single-letter blob names run in layer order, and WeightFile() must list its records in
  // that same order. A change to channels or kernels here has to be repeated in the array sizes
  // there.
  return {
      {"Input", "input", {}, {"data"}, {}},
      {"Convolution", "pw", {"data"}, {"a"}, Conv(16, 1, 1, 0, true, 1, 16 * kC)},
      {"TorchBn", "bn", {"a"}, {"b"}, {{"input_channel", "16"}, {"unused", "0"}}},
      {"Scale", "scale", {"b"}, {"c"}, {{"input_channel_cnt", "16"}, {"scale_bias", "1"}}},
      {"Convolution", "dw3", {"c"}, {"d"}, Conv(16, 3, 1, 1, true, 16, 16 * 9)},
      {"Convolution", "full", {"d"}, {"e"}, Conv(16, 3, 1, 1, true, 1, 16 * 16 * 9)},
      {"Convolution", "down", {"e"}, {"f"}, Conv(8, 1, 2, 0, true, 2, 8 * 8)},
      {"ConvolutionDilated", "wide", {"f"}, {"g"}, Conv(8, 3, 1, 2, false, 8, 8 * 9, 2)},
      {"Convolution", "dw5", {"g"}, {"h"}, Conv(8, 5, 2, 2, true, 8, 8 * 25)},
      {"Fma", "fma", {"h"}, {"out"}, {{"total", std::to_string(total)}}},
  };
}

std::string WeightFile(int total) {
  auto w = [](int count, uint32_t seed) { return NnRandom(size_t(count), seed, 0.4f); };
  std::vector<float> variance = NnRandom(16, 3);
  // Taking the absolute value and adding 0.2 keeps each variance positive and away from 0, so
  // normalisation cannot blow up single channels and swamp the tolerance, which scales with the
  // largest output.
  for (float& v : variance) v = std::fabs(v) + 0.2f;
  // Normalisation and scale share no record here, and "wide" has weights without a bias. The two
  // Fma arrays depend on the input size through total, which is why each size needs its own weight
  // file.
  return NnRecord(true, {w(16 * kC, 1), w(16, 2)}) + NnRecord(false, {w(16, 4), variance}) +
         NnRecord(false, {w(16, 5), w(16, 6)}) + NnRecord(true, {w(16 * 9, 7), w(16, 8)}) +
         NnRecord(true, {w(16 * 16 * 9, 9), w(16, 10)}) + NnRecord(true, {w(64, 11), w(8, 12)}) +
         NnRecord(false, {w(72, 13)}) + NnRecord(true, {w(8 * 25, 14), w(8, 15)}) +
         NnRecord(false, {w(total, 16), w(total, 17)});
}

// Keeps the contexts, engines, paths and shapes of several engines alive together, so a test can
// feed one frame to all of them and compare. Everything is released in TearDown.
class ConvNeonEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OBRAReportSettings settings;
    settings.enabled = false;
    SetOBRAReportSettings(settings);
  }
  void TearDown() override {
    // Engines are destroyed before the contexts they were created on.
    for (void* engine : engines_) MORVIK_OBRAModelEngineDestroy(engine);
    for (void* context : contexts_) MORVIK_OBRAUninitialize(context);
    SetOBRAReportSettings(OBRAReportSettings());
  }
  // An engine over the chain for a w x h input.
  void* Engine(int parallel, int32_t mode, int w, int h) {
    // The last convolution has 8 channels, so a 16 x 8 input gives 8 * 4 * 2 = 64 output values.
    const int total = 8 * OutW(w) * OutH(h);
    // The tag separates the files by input size. Engines of equal size rewrite the same files with
    // the same content, because the seeds are fixed, so they all run on identical weights.
    const std::string tag = std::to_string(w) + "x" + std::to_string(h);
    const std::string model = dir_.file("chain" + tag + ".param");
    const std::string weights = dir_.file("chain" + tag + ".bin");
    EXPECT_TRUE(kivo::test::WriteNnFile(model, kivo::test::WriteNnParam(Model(total))));
    EXPECT_TRUE(kivo::test::WriteNnFile(weights, WeightFile(total)));
    void* context = kivo::test::NewCpuContext(parallel);
    EXPECT_NE(context, nullptr);
    if (context == nullptr) return nullptr;
    contexts_.push_back(context);
    paths_.push_back(model);
    paths_.push_back(weights);
    // Allocated separately so that its address stays valid when a later engine makes the vector
    // grow.
    dims_.push_back(std::make_unique<OBRABlobDimension_>(OBRABlobDimension_{1, kC, h, w}));
    // Built after both paths are stored, since another push_back could move the strings being
    // referred to.
    const OBRAModelEngineParam_ p = kivo::test::OneBlobEngineParam(
        paths_[paths_.size() - 2], paths_.back(), inputs_, outputs_, dims_.back().get(), mode);
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), 0);
    if (engine != nullptr) engines_.push_back(engine);
    return engine;
  }
  // The caller passes the output length, which must match the chain's real output size. The -1
  // fill exposes values that were not written.
  static std::vector<float> Process(void* engine, const std::vector<float>& x, size_t out) {
    std::vector<float> in = x, y(out, -1.f);
    void* ins[1] = {in.data()};
    void* outs[1] = {y.data()};
    EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
    return y;
  }

  kivo::test::TempDir dir_;
  std::vector<std::string> paths_;
  std::vector<std::unique_ptr<OBRABlobDimension_>> dims_;
  const char* inputs_[1] = {"data"};
  const char* outputs_[1] = {"out"};
  std::vector<void*> contexts_;
  std::vector<void*> engines_;
};

TEST_F(ConvNeonEngineTest, VectorisedModeFollowsTheReferenceModeOnEvenAndOddInputs) {
  struct Size {
    int w, h;
  };
  for (const Size& s : {Size{16, 8}, Size{13, 7}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const size_t out = size_t(8) * OutW(s.w) * OutH(s.h);
    // Three engines, each on its own context: the reference mode gives the expected values, and
    // the vectorised mode runs once directly and once on two workers.
    void* reference = Engine(0, OBRARUNNINGMODE_CPU, s.w, s.h);
    void* direct = Engine(0, OBRARUNNINGMODE_NEON, s.w, s.h);
    void* workers = Engine(2, OBRARUNNINGMODE_NEON, s.w, s.h);
    ASSERT_NE(reference, nullptr);
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(workers, nullptr);
    for (uint32_t frame = 0; frame < 3; ++frame) {
      const std::vector<float> x = NnRandom(size_t(kC) * s.w * s.h, 90 + frame, 2.f);
      const std::vector<float> want = Process(reference, x, out);
      const std::vector<float> got = Process(direct, x, out);
      const std::vector<float> other = Process(workers, x, out);
      double peak = 0;
      for (float v : want) peak = std::max(peak, double(std::fabs(v)));
      // An all-zero reference would make the comparison meaningless and shrink the tolerance to 0.
      ASSERT_GT(peak, 0.0);
      for (size_t i = 0; i < out; ++i) {
        // Vectorised sums may round differently from the reference, so closeness is enough here:
        // with a peak of 50, an expected 10 may differ by 0.0005 + 0.0001 = 0.0006.
        ASSERT_NEAR(got[i], want[i], 1e-5 * peak + 1e-5 * std::fabs(want[i])) << i;
      }
      // Two workers give the direct mode's bits.
      ASSERT_EQ(std::memcmp(got.data(), other.data(), out * sizeof(float)), 0) << frame;
    }
  }
}

}  // namespace
}  // namespace obra

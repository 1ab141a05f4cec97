// Routing, element-wise and softmax layers inside whole models run through
// the C interface: two dense branches joined by Concat, permuted, normalised
// by Softmax, shuffled, subtracted by Eltwise and flattened by Reshape. The
// expected outputs are computed in double from the weight file; Concat must
// stop copying once its inputs write into its output, on every worker.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obraconcat.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obranet.h"
#include "nn/nn_engine_setup.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

constexpr int kIn = 8;
constexpr int kHidden = 6;

// out = reshape(s - shuffle(s, 2)), s = softmax_c(permute(concat(fc1 x, fc2 x)))
constexpr const char* kHeader = "9 9\n";
constexpr const char* kModel =
    "Input input 0 1 data\n"
    "Linear fc1 1 1 data a 8 6\n"
    "Linear fc2 1 1 data b 8 6\n"
    "Concat cat 2 1 a b ab\n"
    "Permute perm 1 1 ab p 0 1 2\n"
    "Softmax sm 1 1 p s 0 0 0\n"
    "Shuffle sh 1 1 s t 2\n"
    "Eltwise el 2 1 s t d 1 2 1 -1\n";
constexpr const char* kReshape = "Reshape rs 1 1 d out -1 1 1\n";

struct Dense {
  std::vector<float> w, b;  // kHidden rows of kIn, then kHidden biases
  std::vector<double> Apply(const std::vector<float>& x) const {
    std::vector<double> y(kHidden);
    for (int o = 0; o < kHidden; ++o) {
      double s = b[o];
      for (int i = 0; i < kIn; ++i) s += double{w[o * kIn + i]} * x[i];
      y[o] = s;
    }
    return y;
  }
};

// The model's result in double: 12 values, c-major then w.
std::vector<double> Reference(const Dense& fc1, const Dense& fc2, const std::vector<float>& x) {
  const std::vector<double> branch[2] = {fc1.Apply(x), fc2.Apply(x)};
  // p(c', w') = ab(c = w', w = c'): column w' holds branch w'.
  double s[kHidden][2];
  for (int col = 0; col < 2; ++col) {
    double m = -INFINITY, sum = 0;
    for (double v : branch[col]) m = std::max(m, v);
    for (double v : branch[col]) sum += std::exp(v - m);
    for (int c = 0; c < kHidden; ++c) s[c][col] = std::exp(branch[col][c] - m) / sum;
  }
  std::vector<double> out;
  for (int c = 0; c < kHidden; ++c) {
    const int from = c / 2 + (kHidden / 2) * (c % 2);
    for (int col = 0; col < 2; ++col) out.push_back(s[c][col] - s[from][col]);
  }
  return out;
}

class RoutingEngineTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivo::test::WriteNnFile(param_path_, std::string(kHeader) + kModel + kReshape));
    std::vector<float> v1, v2;
    const std::string bytes = kivo::test::WriteNnWeights(kHidden * kIn + kHidden, false, 5, &v1) +
                              kivo::test::WriteNnWeights(kHidden * kIn + kHidden, false, 6, &v2);
    ASSERT_TRUE(kivo::test::WriteNnFile(bin_path_, bytes));
    fc1_.w.assign(v1.begin(), v1.begin() + kHidden * kIn);
    fc1_.b.assign(v1.begin() + kHidden * kIn, v1.end());
    fc2_.w.assign(v2.begin(), v2.begin() + kHidden * kIn);
    fc2_.b.assign(v2.begin() + kHidden * kIn, v2.end());
  }

  void* Context() {
    void* context = kivo::test::NewCpuContext(GetParam());
    EXPECT_NE(context, nullptr);
    return context;
  }
  OBRAModelEngineParam_ Param() {
    return kivo::test::OneBlobEngineParam(param_path_, bin_path_, inputs_, outputs_, &dims_, 0);
  }

  kivo::test::TempDir dir_;
  std::string param_path_ = dir_.file("route.param");
  std::string bin_path_ = dir_.file("route.bin");
  Dense fc1_, fc2_;
  const char* inputs_[1] = {"data"};
  const char* outputs_[1] = {"out"};
  OBRABlobDimension_ dims_{1, 1, 1, kIn};
};

TEST_P(RoutingEngineTest, FramesMatchTheReferenceAndConcatStopsCopying) {
  void* context = Context();
  ASSERT_NE(context, nullptr);
  void* engine = nullptr;
  OBRAModelEngineParam_ param = Param();
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 0);
  OBRABlobDimension_ dim{};
  ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "out", &dim), 0);
  EXPECT_EQ(dim.c, 1);
  EXPECT_EQ(dim.h, 1);
  EXPECT_EQ(dim.w, 2 * kHidden);

  auto* impl = static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(engine));
  std::shared_ptr<OBRALayer> layer;
  ASSERT_EQ(impl->net()->GetLayer("cat", layer), 0);
  auto* concat = dynamic_cast<OBRAConcat*>(layer.get());
  ASSERT_NE(concat, nullptr);

  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-2.f, 2.f);
  std::vector<float> in(kIn), out(2 * kHidden);
  void* in_ptrs[1] = {in.data()};
  void* out_ptrs[1] = {out.data()};
  for (int frame = 0; frame < 40; ++frame) {
    if (frame == 20) {
      ASSERT_EQ(MORVIK_OBRAModelEngineClearCalcCache(engine), 0);
    }
    for (float& x : in) x = dist(rng);
    ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, in_ptrs, out_ptrs), 0) << frame;
    const std::vector<double> want = Reference(fc1_, fc2_, in);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(out[i], want[i], 1e-6) << "frame " << frame << " element " << i;
    }
  }
  // Per runtime resource at most one copying pass and one re-pointing of
  // both inputs (8 floats each); after that the Linear layers write straight
  // into Concat's output, and ClearCalcCache finds the views in place.
  const int64_t resources = GetParam() == 0 ? 1 : GetParam();
  EXPECT_LE(concat->copied_bytes(), resources * 2 * (2 * 8 * 4));
  ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  ASSERT_EQ(MORVIK_OBRAUninitialize(context), 0);
}

TEST_P(RoutingEngineTest, ModelsWithBadRoutingParametersDoNotLoad) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {
      {"Reshape rs 1 1 d out 5 1 1\n", 0},    // loads; the element count fails when run
      {"Shuffle rs 1 1 d out 0\n", 8},        // group below 1
      {"Permute rs 1 1 d out 0 1 3\n", 8},    // no axis 3
      {"Eltwise rs 2 1 d s out 1 2 1\n", 8},  // two coefficients announced, one given
  };
  void* context = Context();
  ASSERT_NE(context, nullptr);
  int index = 0;
  for (const Case& k : cases) {
    // A file of its own per model: the net pool reuses nets by path.
    param_path_ = dir_.file("bad" + std::to_string(index++) + ".param");
    ASSERT_TRUE(
        kivo::test::WriteNnFile(param_path_, std::string(kHeader) + kModel + k.line));
    void* engine = nullptr;
    OBRAModelEngineParam_ param = Param();
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), k.code) << k.line;
    if (engine == nullptr) continue;
    std::vector<float> in(kIn, 0.5f), out(64, 0.f);
    void* in_ptrs[1] = {in.data()};
    void* out_ptrs[1] = {out.data()};
    EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, in_ptrs, out_ptrs), 2) << k.line;
    EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  }
  ASSERT_EQ(MORVIK_OBRAUninitialize(context), 0);
}

// Direct mode (the audio callers' configuration) and two task-queue workers,
// each with its own runtime resource and merge state.
INSTANTIATE_TEST_SUITE_P(Workers, RoutingEngineTest, testing::Values(0, 2));

}  // namespace
}  // namespace obra

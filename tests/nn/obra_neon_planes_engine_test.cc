// A model of the vectorised pooling, bilinear and Eltwise layers through the
// C interface: max pooling, a bilinear resize back to the input size, a
// global average spread over space into a fused weighted sum, a maximum
// with the input and a bordered average. Mode 1 stays within rounding of
// mode 0, gives the same bits with both kernel sets and on two workers,
// rounds pooling sizes up under training tool 3, and allocates nothing per
// frame after the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/nn_engine_setup.h"
#include "nn/obra_layer_fixture.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::NnLayerSpec;
using kivo::test::NnRandom;

// With kernel 2 and stride 2 the 17 columns pool to 8 and the 12 rows to 6. The last window covers
// columns 14 and 15, so column 16 is not read by that pooling and reaches the output only through
// the other branches.
constexpr int kC = 4, kH = 12, kW = 17;

// Builds the layer graph for one pooling kernel. The input "data" feeds three branches: the pooled
// and resized plane, the global average and the closing maximum.
std::vector<NnLayerSpec> Model(int pool_kernel) {
  // The resize always returns to kW by kH, so u1 matches "data" in size whatever pool_kernel
  // leaves. The mix gives 0.5 * u1 - g1, with the single g1 cell of a channel used at every
  // position. The last pooling (kernel 3, stride 1, pad 1) keeps the size, as 17 + 2 - 3 + 1 = 17.
  return {
      {"Input", "input", {}, {"data"}, {}},
      {"Pooling", "pool", {"data"}, {"p1"},
       {{"pooling_type", "0"}, {"kernel_size", std::to_string(pool_kernel)}, {"stride", "2"},
        {"pad", "0"}, {"global_pooling", "0"}}},
      {"Bilinearupsampling2Size", "up", {"p1"}, {"u1"},
       {{"out_w", std::to_string(kW)}, {"out_h", std::to_string(kH)}, {"align_corners", "0"}}},
      {"Pooling", "gap", {"data"}, {"g1"},
       {{"pooling_type", "1"}, {"kernel_size", "0"}, {"stride", "1"}, {"pad", "0"},
        {"global_pooling", "1"}}},
      {"Eltwise", "mix", {"u1", "g1"}, {"e1"},
       {{"op_type", "1"}, {"num_coeffs", "2"}, {"c0", "0.5"}, {"c1", "-1"}}},
      {"Eltwise", "top", {"e1", "data"}, {"e2"}, {{"op_type", "2"}, {"num_coeffs", "0"}}},
      {"Pooling", "out", {"e2"}, {"out"},
       {{"pooling_type", "1"}, {"kernel_size", "3"}, {"stride", "1"}, {"pad", "1"},
        {"global_pooling", "0"}}},
  };
}

// Keeps every context and engine handle it creates, so a test that stops at an assertion still
// releases them.
class NeonPlanesEngineTest : public ::testing::Test {
 protected:
  // Engines go before contexts, because each engine was created on one of them. The kernel
  // override is dropped first, so it cannot carry over into the next test.
  void TearDown() override {
    SetOBRANeonKernelsForTesting(nullptr);
    for (void* engine : engines_) MORVIK_OBRAModelEngineDestroy(engine);
    for (void* context : contexts_) MORVIK_OBRAUninitialize(context);
  }
  void* Context(int parallel) {
    void* context = kivo::test::NewCpuContext(parallel);
    EXPECT_NE(context, nullptr);
    if (context != nullptr) contexts_.push_back(context);
    return context;
  }
  // Returns null after a recorded failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers therefore assert on the handles before use.
  void* Engine(void* context, const std::string& model, int32_t mode, int32_t tool = 0) {
    OBRAModelEngineParam_ p =
        kivo::test::OneBlobEngineParam(model, weights_, inputs_, outputs_, &dims_, mode);
    p.inplace = 0;
    p.training_tool = tool;
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &p, &engine), 0);
    if (engine != nullptr) engines_.push_back(engine);
    return engine;
  }
  // Runs one frame. The output buffer is sized from the engine's own answer and filled with -1
  // beforehand. The input is copied because the interface takes writable pointers and the tests
  // pass the same x to several engines.
  static std::vector<float> Process(void* engine, const std::vector<float>& x) {
    OBRABlobDimension_ dim{};
    EXPECT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "out", &dim), 0);
    std::vector<float> in = x, out(size_t(dim.c) * dim.h * dim.w, -1.f);
    void* ins[1] = {in.data()};
    void* outs[1] = {out.data()};
    EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
    return out;
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(kivo::test::WriteNnFile(path, bytes));
    return path;
  }

  kivo::test::TempDir dir_;
  // The initialiser calls Write, which needs dir_, so dir_ must stay declared above this member.
  const std::string weights_ = Write("empty.bin", "");
  const char* inputs_[1] = {"data"};
  const char* outputs_[1] = {"out"};
  const OBRABlobDimension_ dims_{1, kC, kH, kW};
  std::vector<void*> engines_;
  std::vector<void*> contexts_;
};

TEST_F(NeonPlanesEngineTest, VectorisedModeFollowsTheReferenceOnEveryKernelSetAndWorker) {
  const std::string model = Write("planes.param", kivo::test::WriteNnParam(Model(2)));
  void* direct = Context(0);
  void* workers = Context(2);
  void* reference = Engine(direct, model, OBRARUNNINGMODE_CPU);
  void* neon = Engine(direct, model, OBRARUNNINGMODE_NEON);
  void* pooled = Engine(workers, model, OBRARUNNINGMODE_NEON);
  ASSERT_TRUE(reference && neon && pooled);
  for (uint32_t frame = 0; frame < 3; ++frame) {
    const std::vector<float> x = NnRandom(size_t(kC) * kH * kW, 80 + frame, 2.f);
    const std::vector<float> want = Process(reference, x);
    double energy = 0;
    for (float v : want) energy += double(v) * v;
    // An all-zero output would satisfy every comparison below, so the reference must carry some
    // signal first.
    ASSERT_GT(energy, 1.0) << "the model passes signal";
    // The override changes between two passes of the same engine, so both kernel sets run on
    // identical layers and buffers.
    SetOBRANeonKernelsForTesting(&OBRAScalarNeonKernels());
    const std::vector<float> scalar = Process(neon, x);
    SetOBRANeonKernelsForTesting(nullptr);
    const std::vector<float> got = Process(neon, x);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The bound is relative above 1 and absolute below: 3e-5 for a wanted value of 3, 1e-5 for
      // 0.2.
      ASSERT_NEAR(got[i], want[i], 1e-5 * std::max(1.f, std::fabs(want[i]))) << i;
    }
    EXPECT_EQ(std::memcmp(got.data(), scalar.data(), got.size() * sizeof(float)), 0);
    const std::vector<float> other = Process(pooled, x);
    EXPECT_EQ(std::memcmp(got.data(), other.data(), got.size() * sizeof(float)), 0);
  }
}

TEST_F(NeonPlanesEngineTest, TrainingToolThreeRoundsPoolingUpAndFramesAllocateNothing) {
  // k3 s2 over 17 columns and 12 rows: 8×5 rounding down, 8×6 rounding up
  // (the row remainder is 1); the resize returns to 17×12 either way.
  const std::string model = Write("round.param", kivo::test::WriteNnParam(Model(3)));
  void* context = Context(0);
  // Installed before the engines are created, so that they start out on the counting allocator.
  static_cast<OBRAContext*>(context)->rt_resource_mgr()->SetAllocatorForTesting(
      kivo::test::CountingNnAllocator());
  void* down = Engine(context, model, OBRARUNNINGMODE_NEON, 0);
  void* up = Engine(context, model, OBRARUNNINGMODE_NEON, 3);
  ASSERT_TRUE(down && up);
  const std::vector<float> x = NnRandom(size_t(kC) * kH * kW, 90, 2.f);
  const std::vector<float> a = Process(down, x);
  const std::vector<float> b = Process(up, x);
  ASSERT_EQ(a.size(), b.size());
  // Both outputs have the same size after the resize, so only the values can show that the
  // rounding differed.
  EXPECT_NE(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
      << "the extra pooled row changes the resized plane";
  // The passes above were the first frame of each engine. Resetting here leaves only later frames
  // in the count.
  kivo::test::NnBlockCount() = 0;
  for (uint32_t frame = 0; frame < 5; ++frame) {
    // The engines take turns on one context, so a block released by one and requested again by the
    // other would also be counted.
    Process(up, NnRandom(x.size(), 91 + frame, 2.f));
    Process(down, NnRandom(x.size(), 91 + frame, 2.f));
  }
  EXPECT_EQ(kivo::test::NnBlockCount(), 0);
}

}  // namespace
}  // namespace obra

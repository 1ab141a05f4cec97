// The noise suppressor's recurrent model through the C interface in the
// callers' default mode (-1, which runs mode 1 here): the vectorised LSTM,
// fully connected and Sigmoid layers run it, stay within 1e-4 of the
// reference layers' output (mode 0) and of the double-precision golden
// frames, give the same bits with the SSE4.1+FMA kernels and with the
// scalar twins, and allocate nothing per frame after the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/layers/obra_neon_layers.h"
#include "nn/neon/obra_neon_kernels.h"
#include "nn/new_counter.h"
#include "nn/nn_engine_setup.h"
#include "nn/nn_test_files.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obralayerreg.h"
#include "nn/runtime/obranet.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"

namespace obra {
namespace {

using kivo::test::ReadFloats;

// The trailing slash matters: file names are appended to this string as they are.
const std::string kData = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";
// Values per frame, for the input and the output alike; Run steps through both flat buffers by
// this width.
constexpr int kWidth = 257;
// Long enough for Run to clear the state twice, before frames 250 and 500.
constexpr int kFrames = 600;

// Each test gets its own model files and context. Engine opens an engine that the test itself must
// destroy, and Run drives it over the recorded input.
class NeonEngineTest : public ::testing::Test {
 protected:
  // The model files must be written before Engine is called, since engines are opened from their
  // paths.
  void SetUp() override {
    ASSERT_TRUE(kivo::test::WriteGoldenNsModel(param_path_, bin_path_));
    context_ = kivo::test::NewCpuContext(0);  // inference on the calling thread
    ASSERT_NE(context_, nullptr);
  }
  // Runs even when an ASSERT ended the test early, so a kernel set forced by one test never
  // reaches the next.
  void TearDown() override {
    SetOBRANeonKernelsForTesting(nullptr);
    EXPECT_EQ(MORVIK_OBRAUninitialize(context_), 0);
  }

  // Failure is only recorded here, as ASSERT cannot return from a function that gives a value.
  // Callers check the pointer before they use it.
  void* Engine(int32_t mode) {
    const OBRAModelEngineParam_ p =
        kivo::test::OneBlobEngineParam(param_path_, bin_path_, inputs_, outputs_, &dims_, mode);
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context_, &p, &engine), 0);
    return engine;
  }

  // All frames, the state cleared every 250 frames as the golden run does;
  // counts the allocations of every frame after the first.
  std::vector<float> Run(void* engine, int64_t* news_after_first) {
    // Both buffers are allocated before counting starts, so the loop's own storage stays out of
    // the count.
    std::vector<float> in(kWidth), all(size_t(kFrames) * kWidth);
    void* ins[1] = {in.data()};
    void* outs[1] = {nullptr};
    for (int t = 0; t < kFrames; ++t) {
      // True at t = 250 and t = 500. Counting has been on since frame 1 by then, so switching it
      // back on afterwards restores the earlier state.
      if (t % 250 == 0 && t > 0) {
        // Clearing is no frame: its own costs are not counted.
        kivo::test::CountNewsOnThisThread(false);
        EXPECT_EQ(MORVIK_OBRAModelEngineClearCalcCache(engine), 0);
        kivo::test::CountNewsOnThisThread(true);
      }
      // Reads without a bounds check: input_ must hold kFrames * kWidth values, which the calling
      // test asserts first.
      std::copy_n(input_.begin() + t * kWidth, kWidth, in.begin());
      outs[0] = all.data() + size_t(t) * kWidth;
      // Frame 0 may allocate its working buffers. The counter is zeroed before it is switched on,
      // so it holds frames 1 to 599 only.
      if (t == 1) {
        kivo::test::ResetCountedNews();
        kivo::test::CountNewsOnThisThread(true);
      }
      const int ret = MORVIK_OBRAModelEngineDoProcess(engine, ins, outs);
      // After a failed frame the rest of the result stays zero, and the recorded failure still
      // fails the test.
      if (ret != 0) {
        ADD_FAILURE() << "frame " << t << " gave " << ret;
        break;
      }
    }
    // Also reached after the break, so counting never stays on for the caller's own allocations.
    kivo::test::CountNewsOnThisThread(false);
    if (news_after_first != nullptr) *news_after_first = kivo::test::CountedNews();
    return all;
  }

  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from dir_.
  kivo::test::TempDir dir_;
  const std::string param_path_ = dir_.file("ns.param");
  const std::string bin_path_ = dir_.file("ns.bin");
  const char* inputs_[1] = {"Input_1"};
  const char* outputs_[1] = {"Linear_4"};
  // One frame per call: the product of the four sizes is 257. The engine parameters take this
  // member's address, so it has to live as long as the fixture.
  OBRABlobDimension_ dims_{1, 1, 1, kWidth};
  void* context_ = nullptr;
  const std::vector<float> input_ = ReadFloats(kData + "lstm_linear_sigmoid_input.f32");
  const std::vector<float> golden_ = ReadFloats(kData + "lstm_linear_sigmoid_golden.f32");
};

// Each creator returns an owning pointer that lives until the end of its statement, long enough
// for the cast. A name that is not registered makes at() throw, which fails the test as well.
TEST_F(NeonEngineTest, RegistryCreatesTheVectorisedClassesForTheirModes) {
  auto mode1 = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(1);
  EXPECT_NE(dynamic_cast<OBRALstmNEON*>(mode1.at("LSTM")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRALstmNEON*>(mode1.at("TorchLstm")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRALinearNEON*>(mode1.at("Linear")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRASigmoidNEON*>(mode1.at("Sigmoid")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAReLUNEON*>(mode1.at("ReLU")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAReLUNEON*>(mode1.at("ReLUX")().get()), nullptr);
  EXPECT_NE(dynamic_cast<OBRAPReLUNEON*>(mode1.at("PReLU")().get()), nullptr);
  // Clip is looked up in the map for mode 2, unlike the layers above.
  auto mode2 = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(2);
  EXPECT_NE(dynamic_cast<OBRAClipNEON*>(mode2.at("Clip")().get()), nullptr);
  auto mode0 = OBRALayerRegistry::ShareRegistry()->GetLayerCreatorMap(0);
  // The same name gives another class in mode 0, which is what makes that mode usable as the
  // reference.
  EXPECT_EQ(dynamic_cast<OBRALstmNEON*>(mode0.at("LSTM")().get()), nullptr);
}

TEST_F(NeonEngineTest, DefaultModeRunsTheVectorisedLayersOnEveryKernelSet) {
  // Run and the comparison loop index both recordings without bounds checks, so a short or missing
  // file has to stop the test here.
  ASSERT_EQ(input_.size(), size_t(kFrames) * kWidth);
  ASSERT_EQ(golden_.size(), size_t(kFrames) * kWidth);
  void* reference = Engine(0);
  ASSERT_NE(reference, nullptr);
  const std::vector<float> mode0 = Run(reference, nullptr);
  ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(reference), 0);

  std::vector<const OBRANeonKernels*> sets = {&OBRAScalarNeonKernels()};
  // The vector set goes in front when the processor has it, so outputs[0] is then the vector
  // result and outputs[1] the scalar one.
  if (OBRAVectorNeonKernels() != nullptr) sets.insert(sets.begin(), OBRAVectorNeonKernels());
  std::vector<std::vector<float>> outputs;
  for (const OBRANeonKernels* set : sets) {
    SCOPED_TRACE(set->name);
    // Chosen before the engine is created, so that creation and every frame run under the same
    // set.
    SetOBRANeonKernelsForTesting(set);
    void* engine = Engine(-1);
    ASSERT_NE(engine, nullptr);
    // The opaque handle is first turned back into the engine interface and then cast down to the
    // implementation; the second cast can adjust the address, which a direct cast from void* could
    // not.
    auto* impl = static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(engine));
    const auto& layers = impl->net()->layers();
    // An ASSERT because the next lines index up to layer 3.
    ASSERT_EQ(layers.size(), 4u);
    EXPECT_NE(dynamic_cast<OBRALstmNEON*>(layers[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<OBRALinearNEON*>(layers[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<OBRASigmoidNEON*>(layers[3].get()), nullptr);
    // Starts at -1 so that a count Run never wrote cannot pass for zero.
    int64_t news = -1;
    outputs.push_back(Run(engine, &news));
    EXPECT_EQ(news, 0);
    ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);

    const std::vector<float>& out = outputs.back();
    double worst_golden = 0.0, worst_mode0 = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
      // 1e-4 relative with an absolute floor of 1e-6 on every frame.
      const double to_golden = std::fabs(out[i] - golden_[i]);
      // For a golden value of 0.5 the limit is 5e-5; below 0.01 the floor of 1e-6 takes over. A
      // NaN output fails too, since it compares false.
      const double to_mode0 = std::fabs(out[i] - mode0[i]);
      ASSERT_LE(to_golden, std::max(1e-6, 1e-4 * std::fabs(golden_[i])))
          << "frame " << i / kWidth << " bin " << i % kWidth;
      ASSERT_LE(to_mode0, std::max(1e-6, 1e-4 * std::fabs(mode0[i])))
          << "frame " << i / kWidth << " bin " << i % kWidth;
      // Dividing by at least 1e-2 matches the floor of the check: an error of 1e-6 near zero
      // counts as 1e-4, so a passing run records at most about 1e-4.
      worst_golden = std::max(worst_golden, to_golden / std::max(1e-2, std::fabs(double(golden_[i]))));
      worst_mode0 = std::max(worst_mode0, to_mode0 / std::max(1e-2, std::fabs(double(mode0[i]))));
    }
    // The set's name is part of the key, otherwise the second set would replace the first one's
    // figure.
    RecordProperty(std::string("worst_relative_to_golden_") + set->name,
                   std::to_string(worst_golden));
    RecordProperty(std::string("worst_relative_to_mode0_") + set->name,
                   std::to_string(worst_mode0));
  }
  if (outputs.size() == 2) {
    // Compares bytes, so even a zero of the other sign counts as a difference.
    EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(), outputs[0].size() * sizeof(float)),
              0);
  }
}

}  // namespace
}  // namespace obra

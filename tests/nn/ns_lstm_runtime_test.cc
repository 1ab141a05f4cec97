// The LSTM noise suppressor on the real inference runtime (the default entry
// table), with test-written models: a mask model whose zero-weight Linear
// feeds a Sigmoid gives a gain of 0.5 in every bin, and a class model that
// scores classes 0 and 1 alike (class 2 never) halves the speech a listener
// hears without changing it otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/neural/nn_ns.h"
#include "dsp/obra/obra_engine_table.h"
#include "nn/runtime/obracontext.h"
#include "support/nn_model_writer.h"
#include "support/test_signals.h"
#include "support/test_support.h"

namespace {

class NsLstmOnRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MORVIK_obra_engine_table(), MORVIK_obra_default_engine_table());
    // No usage report leaves these tests.
    obra::OBRAReportSettings settings;
    settings.enabled = false;
    obra::SetOBRAReportSettings(settings);
  }
  void TearDown() override { obra::SetOBRAReportSettings(obra::OBRAReportSettings()); }

  // Input → zero-weight Linear 257→`outputs` with `bias` (zeros when empty),
  // → Sigmoid when `sigmoid`.
  void WriteModel(const char* input, const char* output, int outputs, bool sigmoid,
                  std::vector<float> bias = {}) {
    const std::string fc = sigmoid ? "fc" : output;
    std::string text = std::string(sigmoid ? "3 3\n" : "2 2\n") + "Input input 0 1 " + input +
                       "\nLinear fc 1 1 " + input + " " + fc + " 257 " +
                       std::to_string(outputs) + "\n";
    if (sigmoid) text += std::string("Sigmoid mask 1 1 fc ") + output + "\n";
    ASSERT_TRUE(kivo::test::WriteNnFile(model_, text));
    bias.resize(size_t(outputs), 0.0f);
    std::string bytes(size_t(257 * outputs) * sizeof(float), '\0');
    bytes.append(reinterpret_cast<const char*>(bias.data()), bias.size() * sizeof(float));
    ASSERT_TRUE(kivo::test::WriteNnFile(weights_, bytes));
  }
  MORVIK_ulma_nn_ns* Open(int32_t mask) {
    MORVIK_ulma_nn_ns_param param{model_.c_str(), nullptr, -1, mask, errors_};
    return MORVIK_ulma_nn_ns_open(16000, weights_.c_str(), &param);
  }

  kivo::test::TempDir dir_;
  const std::string model_ = dir_.file("model.param");
  const std::string weights_ = dir_.file("model.bin");
  int32_t errors_[3] = {-7, -7, -7};
};

TEST_F(NsLstmOnRuntime, ZeroWeightMaskModelGivesHalfGains) {
  WriteModel("Input_0_0", "Sigmoid_0_0", 257, true);
  MORVIK_ulma_nn_ns* ns = Open(1);
  ASSERT_NE(ns, nullptr);
  for (int32_t code : errors_) EXPECT_EQ(code, 0);
  const std::vector<float> power(257, 1e6f);
  const float* gains = MORVIK_ulma_nn_ns_calc_gain(ns, power.data());
  ASSERT_NE(gains, nullptr);
  // The vectorised Sigmoid's once-refined reciprocal gives 0.49999809 at 0.
  for (int k = 0; k < 257; ++k) ASSERT_NEAR(gains[k], 0.5f, 1e-5f) << k;
  MORVIK_ulma_nn_ns_close(ns);
}

// A mask model driven through run applies its mask: 0.5 in every bin halves
// the speech (the class rule would read the one score as class 0: silence).
TEST_F(NsLstmOnRuntime, MaskModelThroughRunHalvesSpeech) {
  WriteModel("Input_0_0", "Sigmoid_0_0", 257, true);
  MORVIK_ulma_nn_ns* ns = Open(1);
  ASSERT_NE(ns, nullptr);
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(16000);
  kivo::test::Pcm out(speech.size());
  for (size_t at = 0; at + 320 <= speech.size(); at += 320) {
    MORVIK_ulma_nn_ns_run(ns, speech.data() + at, 320, out.data() + at);
  }
  MORVIK_ulma_nn_ns_close(ns);
  const int delay = kivo::test::FindDelay(speech, out, 1024);
  EXPECT_EQ(delay, 192);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech, out, 1024), 40.0);
  const size_t n = speech.size() - 2048;
  EXPECT_NEAR(kivo::test::RmsDbfs(speech.data(), n) - kivo::test::RmsDbfs(out.data() + delay, n), 6.02, 0.2);
}

TEST_F(NsLstmOnRuntime, HalfGainClassModelHalvesSpeech) {
  // Planar scores: plane j holds class j of every bin.
  std::vector<float> bias(3 * 257, 0.0f);
  for (int k = 0; k < 257; ++k) bias[2 * 257 + size_t(k)] = -30.0f;
  WriteModel("Input_1", "Linear_4", 3 * 257, false, bias);
  MORVIK_ulma_nn_ns* ns = Open(0);
  ASSERT_NE(ns, nullptr);
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(16000);
  kivo::test::Pcm out(speech.size());
  for (size_t at = 0; at + 320 <= speech.size(); at += 320) {
    MORVIK_ulma_nn_ns_run(ns, speech.data() + at, 320, out.data() + at);
  }
  MORVIK_ulma_nn_ns_close(ns);
  const int delay = kivo::test::FindDelay(speech, out, 1024);
  EXPECT_EQ(delay, 192);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech, out, 1024), 40.0);
  const size_t n = speech.size() - 2048;
  const double drop = kivo::test::RmsDbfs(speech.data(), n) -
                      kivo::test::RmsDbfs(out.data() + delay, n);
  EXPECT_NEAR(drop, 6.02, 0.2);
}

}  // namespace

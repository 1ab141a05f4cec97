/*
 * Drives the suppressor and clap-detector C API against a scripted inference runtime, so the tests
 * can see what is asked of the runtime and choose its answers. The fixture installs a table of
 * free functions and points a global at its own FakeRuntime; those functions record arguments
 * there, count calls and return the values set in it. A test therefore sets output dimensions and
 * result codes before it opens a handle, and the output tensor before it runs one. The final test
 * goes without the fixture and meets the default runtime.
 */
#include "dsp/neural/ns_lstm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/neural/log_capture.h"
#include "dsp/neural/nn_ns.h"
#include "dsp/obra/obra_engine_table.h"
#include "support/test_signals.h"

namespace {

// A programmed inference runtime: checks what the suppressors ask for,
// answers with scripted tensors and counts what they do.
struct FakeRuntime {
  int32_t support_result = 0;
  int32_t supported = 1;
  int32_t init_result = 0;
  int32_t create_result = 0;
  int32_t dim_result = 0;
  int32_t process_result = 0;
  OBRABlobDimension_ out_dim{1, 3, 1, 257};
  std::vector<float> scripted;  // copied into the output on every inference
  // Seen.
  std::string input_blob, output_blob, model_path, weight_path, table_path;
  OBRABlobDimension_ input_dim{};
  // No test asks for mode 99, so another value here shows that engine creation was reached.
  int32_t running_mode = 99;
  bool int8 = false;
  int processes = 0, clears = 0, destroys = 0, uninits = 0, contexts = 0;
  MORVIK_OBRALogFunc log_func = nullptr;
  int log_installs = 0;
  std::vector<float> last_input;
};

// The table holds plain functions with no argument for user state, so they reach the running
// test's FakeRuntime through this pointer. It is set from SetUp to TearDown.
FakeRuntime* g_fake = nullptr;
// Just the addresses matter: they serve as opaque handles, and the callbacks compare them to catch
// a context passed as an engine.
int g_context_token;
int g_engine_token;

int32_t FakeSupport(int32_t, int32_t* supported) {
  *supported = g_fake->supported;
  return g_fake->support_result;
}
int32_t FakeInitParam(int32_t threads, OBRAInitParam_** out) {
  auto* p = static_cast<OBRAInitParam_*>(std::calloc(1, sizeof(OBRAInitParam_)));
  auto* t = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  *t = threads;
  p->device_param = t;
  // Starts at 1 so that the check for 0 in FakeInit proves the caller overwrote it.
  p->parallel_task_count = 1;
  *out = p;
  return 0;
}
// A failing init returns before the context is counted or written, so no matching uninit is
// expected for it.
int32_t FakeInit(OBRAInitParam_* param, void** context) {
  EXPECT_EQ(param->parallel_task_count, 0);
  if (g_fake->init_result != 0) return g_fake->init_result;
  ++g_fake->contexts;
  *context = &g_context_token;
  return 0;
}
int32_t FakeUninit(void* context) {
  EXPECT_EQ(context, &g_context_token);
  ++g_fake->uninits;
  return 0;
}
// Copies names and paths into strings, so the tests can read them after the call. A null path is
// stored as "", so table_path alone cannot tell a null table from an empty one.
int32_t FakeCreate(void* context, const OBRAModelEngineParam_* p, void** engine) {
  EXPECT_EQ(context, &g_context_token);
  g_fake->input_blob = p->input_blob_names[0];
  g_fake->output_blob = p->output_blob_names[0];
  g_fake->input_dim = p->input_dims[0];
  g_fake->running_mode = p->running_mode;
  g_fake->model_path = p->model_path != nullptr ? p->model_path : "";
  g_fake->weight_path = p->weight_path != nullptr ? p->weight_path : "";
  g_fake->table_path = p->quant_table_path != nullptr ? p->quant_table_path : "";
  g_fake->int8 = p->int8_weights;
  EXPECT_EQ(p->input_blob_count, 1);
  EXPECT_EQ(p->output_blob_count, 1);
  // An engine may come back with an error; the caller must still destroy it.
  *engine = &g_engine_token;
  return g_fake->create_result;
}
int32_t FakeDim(void* engine, const char* blob, OBRABlobDimension_* dim) {
  EXPECT_EQ(engine, &g_engine_token);
  EXPECT_EQ(g_fake->output_blob, blob);
  *dim = g_fake->out_dim;
  return g_fake->dim_result;
}
// Reads as many input floats as the latest create declared and keeps them for the test. On a set
// error it returns before the copy, leaving the caller's output buffer as it was. The copy has no
// bound of its own: scripted must fit that buffer.
int32_t FakeProcess(void* engine, float* const* in, float* const* out) {
  EXPECT_EQ(engine, &g_engine_token);
  ++g_fake->processes;
  const int width = g_fake->input_dim.w;
  g_fake->last_input.assign(in[0], in[0] + width);
  if (g_fake->process_result != 0) return g_fake->process_result;
  std::copy(g_fake->scripted.begin(), g_fake->scripted.end(), out[0]);
  return 0;
}
int32_t FakeClear(void*) {
  ++g_fake->clears;
  return 0;
}
int32_t FakeDestroy(void* engine) {
  EXPECT_EQ(engine, &g_engine_token);
  ++g_fake->destroys;
  return 0;
}
const char* FakeVersion() { return "1.0.test"; }
int32_t FakeSetLog(MORVIK_OBRALogFunc func) {
  g_fake->log_func = func;
  ++g_fake->log_installs;
  return 0;
}

const MORVIK_OBRAEngineTable kFakeTable = {FakeSupport, FakeInitParam, FakeInit,  FakeUninit,
                                           FakeCreate,  FakeDim,       FakeProcess, FakeClear,
                                           FakeDestroy, FakeVersion,   FakeSetLog};

class NsLstmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    MORVIK_obra_set_engine_table(&kFakeTable);
  }
  // The fake table is taken out before g_fake turns null, because its callbacks dereference that
  // pointer without a check.
  void TearDown() override {
    MORVIK_obra_set_engine_table(nullptr);
    g_fake = nullptr;
  }
  MORVIK_ulma_nn_ns* Open(int rate, int mode = -1, int mask = 0, const char* table = nullptr) {
    MORVIK_ulma_nn_ns_param p{"model.json", table, mode, mask, errors_};
    return MORVIK_ulma_nn_ns_open(rate, "weights.bin", &p);
  }
  // Planar class scores: plane j holds class j of every bin.
  void Script(int bins, const std::vector<float>& classes) {
    // With 257 bins and three classes this makes 771 floats, and class 2 of bin 5 sits at 2·257 +
    // 5 = 519.
    fake_.scripted.assign(bins * classes.size(), 0.0f);
    for (size_t j = 0; j < classes.size(); ++j) {
      for (int k = 0; k < bins; ++k) fake_.scripted[j * bins + k] = classes[j];
    }
  }
  FakeRuntime fake_;
  // Starts at −7, so a 0 found later was written by an open.
  int32_t errors_[3] = {-7, -7, -7};
  LogCapture log_;
};

TEST_F(NsLstmTest, RatesBlobsAndControls) {
  EXPECT_EQ(Open(44100), nullptr);
  EXPECT_EQ(Open(48000), nullptr);
  struct Case {
    int rate, mask, width;
    const char *in, *out;
  };
  const Case cases[] = {{8000, 0, 129, "Input_1", "Linear_4"},
                        {16000, 0, 257, "Input_1", "Linear_4"},
                        {32000, 0, 49, "Input_0_0", "Linear_0_0"},
                        {16000, 1, 257, "Input_0_0", "Sigmoid_0_0"}};
  for (const Case& c : cases) {
    fake_.out_dim = {1, 3, 1, 513};
    MORVIK_ulma_nn_ns* ns = Open(c.rate, -1, c.mask);
    ASSERT_NE(ns, nullptr) << c.rate;
    EXPECT_EQ(fake_.input_blob, c.in);
    EXPECT_EQ(fake_.output_blob, c.out);
    EXPECT_EQ(fake_.input_dim.n, 1);
    EXPECT_EQ(fake_.input_dim.w, c.width);
    EXPECT_EQ(fake_.model_path, "model.json");
    EXPECT_EQ(fake_.weight_path, "weights.bin");
    EXPECT_EQ(errors_[0], 0);
    EXPECT_EQ(errors_[1], 0);
    EXPECT_EQ(errors_[2], 0);
    int32_t bins = 0;
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 401, &bins), 0);
    // Half of a 32 ms transform plus one: 8000·32/1000 = 256 gives 129, 16000 gives 257 and 32000
    // gives 513.
    EXPECT_EQ(bins, c.rate * 32 / 1000 / 2 + 1);
    int64_t us = -1;
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 400, &us), 0);
    EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(ns, 77, &us), -1);
    EXPECT_TRUE(log_.Contains("Not find identification: 77"));
    MORVIK_ulma_nn_ns_close(ns);
  }
  EXPECT_EQ(fake_.destroys, 4);
  EXPECT_EQ(fake_.uninits, 4);
}

TEST_F(NsLstmTest, RunningModeFallsBackAndTableSetsQuant) {
  fake_.supported = 0;
  MORVIK_ulma_nn_ns* ns = Open(16000, 16, 0, "table.json");
  ASSERT_NE(ns, nullptr);
  EXPECT_TRUE(log_.Contains("OBRA is not support running mode 16, will switch to default mode\n"));
  EXPECT_EQ(fake_.running_mode, -1);
  EXPECT_TRUE(fake_.int8);
  EXPECT_EQ(fake_.table_path, "table.json");
  EXPECT_TRUE(log_.Contains("obra quant: 1"));
  MORVIK_ulma_nn_ns_close(ns);
  // An empty table path is no table: single-precision weights, no table.
  log_.Clear();
  ns = Open(16000, -1, 0, "");
  ASSERT_NE(ns, nullptr);
  EXPECT_FALSE(fake_.int8);
  EXPECT_EQ(fake_.table_path, "");
  EXPECT_TRUE(log_.Contains("obra quant: 0"));
  MORVIK_ulma_nn_ns_close(ns);
  // A support query that itself fails is not the same as an answer of unsupported: here the open
  // is refused.
  fake_.support_result = 2;
  EXPECT_EQ(Open(16000, 19), nullptr);
  EXPECT_TRUE(log_.Contains("OBRAIsSupportModelRunningMode err 2"));
}

// A member pointer selects the one step that fails, and index is the slot of the error array where
// its code 5 must appear.
TEST_F(NsLstmTest, ErrorCodesOfEachRuntimeStep) {
  struct Case {
    int32_t FakeRuntime::*field;
    int index;
    const char* line;
  };
  const Case cases[] = {{&FakeRuntime::init_result, 0, "lstm obra init fail,ret:5"},
                        {&FakeRuntime::create_result, 1, "OBRAModelEngineCreate fail!"},
                        {&FakeRuntime::dim_result, 2, "OBRAModelEngineGetBlobDimension fail!"}};
  for (const Case& c : cases) {
    // Assigning over fake_ keeps its address, so g_fake stays valid while the counters return to
    // 0.
    fake_ = FakeRuntime{};
    fake_.*c.field = 5;
    log_.Clear();
    EXPECT_EQ(Open(16000), nullptr) << c.line;
    EXPECT_EQ(errors_[c.index], 5) << c.line;
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
    // Whatever was made is released.
    EXPECT_EQ(fake_.uninits, fake_.contexts) << c.line;
    // A failed init leaves no engine, but a failed create has already handed one out, so indexes 1
    // and 2 need one destroy each.
    EXPECT_EQ(fake_.destroys, c.index >= 1 ? 1 : 0) << c.line;
  }
  // An output blob smaller than bins × classes is refused.
  fake_ = FakeRuntime{};
  // 1·2·1·257 = 514 values, short of the 771 needed, although no step reports an error.
  fake_.out_dim = {1, 2, 1, 257};
  EXPECT_EQ(Open(16000), nullptr);
  EXPECT_EQ(fake_.destroys, 1);
}

// The gain behaves as the softmax mean of the class numbers 0, 1 and 2: equal scores give (0 + 1 +
// 2)/3 = 1, a dominant class 2 gives nearly 2, and a dominant class 0 nearly 0.
TEST_F(NsLstmTest, ClassScoresBecomeGainsAndCacheClearsEvery250Hops) {
  MORVIK_ulma_nn_ns* ns = Open(16000);
  ASSERT_NE(ns, nullptr);
  std::vector<float> power(257, 1e9f);
  Script(257, {0.0f, 0.0f, 0.0f});
  const float* g = MORVIK_ulma_nn_ns_calc_gain(ns, power.data());
  ASSERT_NE(g, nullptr);
  EXPECT_NEAR(g[0], 1.0f, 1e-6);
  EXPECT_NEAR(g[256], 1.0f, 1e-6);
  // log10(sqrt(P 2^-30 + 1e-7)) per bin.
  EXPECT_NEAR(fake_.last_input[5], std::log10(std::sqrt(1e9 / 1073741824.0 + 1e-7)), 1e-6);
  Script(257, {0.0f, 0.0f, 20.0f});
  g = MORVIK_ulma_nn_ns_calc_gain(ns, power.data());
  EXPECT_NEAR(g[100], 2.0f, 1e-6);
  EXPECT_GT(g[100], 1.9999f);
  // Class 0 dominant in the lower half only: planar regrouping per bin.
  fake_.scripted.assign(3 * 257, 0.0f);
  // Were the tensor read as interleaved triples, these 128 values would give bins 0 to 41 three
  // equal scores each, and bin 10 would come out as 1 instead of 0.
  for (int k = 0; k < 128; ++k) fake_.scripted[k] = 30.0f;
  g = MORVIK_ulma_nn_ns_calc_gain(ns, power.data());
  EXPECT_NEAR(g[10], 0.0f, 1e-6);
  EXPECT_NEAR(g[200], 1.0f, 1e-6);
  EXPECT_EQ(fake_.clears, 0);
  // Three gains were computed above, so the 247 calls here reach hop 250 and the first clear.
  for (int hop = 3; hop < 250; ++hop) MORVIK_ulma_nn_ns_calc_gain(ns, power.data());
  EXPECT_EQ(fake_.clears, 1);
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(16000);
  kivo::test::Pcm out(320);
  // Five hundred more hops make 750, hence three clears: run and calc_gain advance the same
  // counter. The modulo replays the first 6400 samples.
  for (int hop = 0; hop < 500; ++hop) MORVIK_ulma_nn_ns_run(ns, speech.data() + 320 * (hop % 20), 320, out.data());
  EXPECT_EQ(fake_.clears, 3);
  // A failed inference is logged and the stale output kept.
  fake_.process_result = 13;
  MORVIK_ulma_nn_ns_run(ns, speech.data(), 320, out.data());
  EXPECT_TRUE(log_.Contains("OBRAModelEngineDoProcess failed err:13"));
  MORVIK_ulma_nn_ns_close(ns);
}

TEST_F(NsLstmTest, UnityGainsPassSpeechThrough) {
  MORVIK_ulma_nn_ns* ns = Open(16000);
  ASSERT_NE(ns, nullptr);
  Script(257, {-30.0f, 30.0f, -30.0f});  // class 1 everywhere: gain 1
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(16000);
  kivo::test::Pcm out(speech.size());
  for (size_t at = 0; at + 320 <= speech.size(); at += 320) {
    MORVIK_ulma_nn_ns_run(ns, speech.data() + at, 320, out.data() + at);
  }
  // The delay equals the 512-sample transform less the 320-sample hop, 12 ms at this rate.
  EXPECT_EQ(kivo::test::FindDelay(speech, out, 1024), 192);
  EXPECT_GT(kivo::test::SnrAfterAlignmentDb(speech, out, 1024), 40.0);
  MORVIK_ulma_nn_ns_close(ns);
}

TEST_F(NsLstmTest, MaskModelGainsAreTheOutputAndWidePathUsesBandGains) {
  fake_.out_dim = {1, 1, 1, 257};
  MORVIK_ulma_nn_ns* mask = Open(16000, -2, 1);
  ASSERT_NE(mask, nullptr);
  fake_.scripted.resize(257);
  for (int k = 0; k < 257; ++k) fake_.scripted[k] = 0.001f * k + 0.1234567f;
  std::vector<float> power(257, 0.0f);
  const float* g = MORVIK_ulma_nn_ns_calc_gain(mask, power.data());
  // Exact equality, because mask outputs must reach the caller with no activation or scaling in
  // between.
  for (int k = 0; k < 257; ++k) ASSERT_EQ(g[k], fake_.scripted[k]);
  MORVIK_ulma_nn_ns_close(mask);

  fake_.out_dim = {1, 1, 1, 29};
  MORVIK_ulma_nn_ns* wide = Open(32000);
  ASSERT_NE(wide, nullptr);
  fake_.scripted.assign(29, 0.0f);  // sigmoid(0) = 0.5 in every band
  const kivo::test::Pcm speech = kivo::test::LoadSpeech(32000);
  kivo::test::Pcm out(640);
  MORVIK_ulma_nn_ns_run(wide, speech.data(), 640, out.data());
  EXPECT_EQ(fake_.last_input.size(), 49u);
  // Reads the gains the run above left, spread from 29 bands to 513 bins. Between neighbours that
  // both hold 0.5 the value stays 0.5, while the top bin is 0.
  const float* gains = MORVIK_ulma_nn_ns_get_gain(wide);
  EXPECT_FLOAT_EQ(gains[100], 0.5f);
  EXPECT_EQ(gains[512], 0.0f);
  MORVIK_ulma_nn_ns_close(wide);
}

// Both handles share one installed log function, so closing the first must not remove it while the
// second is open.
TEST_F(NsLstmTest, LogBridgeStaysUntilTheLastClose) {
  MORVIK_ulma_nn_ns* a = Open(16000);
  MORVIK_ulma_nn_ns* b = Open(8000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fake_.log_func, &OBRALogFuncULMA2);
  MORVIK_ulma_nn_ns_close(a);
  EXPECT_EQ(fake_.log_func, &OBRALogFuncULMA2);
  MORVIK_ulma_nn_ns_close(b);
  EXPECT_EQ(fake_.log_func, nullptr);
  // A failed open releases its installation too.
  fake_.init_result = 1;
  EXPECT_EQ(Open(16000), nullptr);
  EXPECT_EQ(fake_.log_func, nullptr);
}

TEST_F(NsLstmTest, ClapModesAndControls) {
  fake_.out_dim = {1, 2, 1, 1};
  MORVIK_ulma_nn_ns_param p{"clap.json", nullptr, -1, 0, errors_};
  EXPECT_EQ(MORVIK_ulma_nn_calp_open("clap.bin", nullptr, 2), nullptr);
  MORVIK_ulma_nn_ns* clap = MORVIK_ulma_nn_calp_open("clap.bin", &p, 2);
  ASSERT_NE(clap, nullptr);
  EXPECT_EQ(fake_.input_blob, "Input_0_0");
  EXPECT_EQ(fake_.output_blob, "Linear_0_0");
  EXPECT_EQ(fake_.input_dim.w, 64);
  int32_t one = 0;
  EXPECT_EQ(MORVIK_ulma_nn_ns_ctrl(clap, 401, &one), 0);
  EXPECT_EQ(one, 1);
  std::vector<float> features(64, 0.25f);
  fake_.scripted = {0.9f, 0.1f};
  // Mode 0: the caller hears only on frames 75, 150, ...
  for (int frame = 1; frame <= 150; ++frame) {
    float out[2] = {-1.0f, -1.0f};
    MORVIK_ulma_nn_clap_run(clap, features.data(), 0, out);
    const bool verdict = frame % 75 == 0;
    EXPECT_EQ(out[0], verdict ? 0.9f : -1.0f) << frame;
  }
  // Inference ran on all 150 frames, so mode 0 holds back the report and not the work; the two
  // clears match the two verdicts.
  EXPECT_EQ(fake_.processes, 150);
  EXPECT_EQ(fake_.clears, 2);
  // Mode 1: neutral (0, 1) on frames 100, 200 without inference.
  for (int frame = 1; frame <= 200; ++frame) {
    float out[2] = {-1.0f, -1.0f};
    const int before = fake_.processes;
    MORVIK_ulma_nn_clap_run(clap, features.data(), 1, out);
    if (frame % 100 == 0) {
      EXPECT_EQ(out[0], 0.0f);
      EXPECT_EQ(out[1], 1.0f);
      EXPECT_EQ(fake_.processes, before);
    } else {
      EXPECT_EQ(out[0], 0.9f);
      EXPECT_EQ(fake_.processes, before + 1);
    }
  }
  EXPECT_EQ(fake_.clears, 4);
  EXPECT_EQ(MORVIK_ulma_nn_ns_calc_gain(clap, features.data()), nullptr);
  EXPECT_TRUE(log_.Contains("clap detector: calc gain"));
  MORVIK_ulma_nn_ns_close(clap);
  // An output blob smaller than the scores asked for is refused.
  fake_.out_dim = {1, 1, 1, 1};
  EXPECT_EQ(MORVIK_ulma_nn_calp_open("clap.bin", &p, 2), nullptr);
}

// Without the fixture no fake table is installed. Initialisation succeeds here, and engine
// creation is the step that reports the error.
TEST(NsLstmDefaultRuntime, EveryOpenFailsCleanlyWithoutModelFiles) {
  LogCapture log;
  int32_t errors[3] = {-7, -7, -7};
  MORVIK_ulma_nn_ns_param p{"model.json", nullptr, -1, 0, errors};
  for (int rate : {8000, 16000, 32000}) EXPECT_EQ(MORVIK_ulma_nn_ns_open(rate, "w.bin", &p), nullptr);
  EXPECT_EQ(MORVIK_ulma_nn_calp_open("w.bin", &p, 2), nullptr);
  EXPECT_EQ(errors[0], 0);
  EXPECT_NE(errors[1], 0);
  EXPECT_TRUE(log.Contains("OBRAModelEngineCreate fail!"));
}

}  // namespace

// Model engines through the C interface on the paths audio callers rely on:
// the three model-file forms, direct mode without per-frame allocation, two
// engines on two threads, two outputs of one inference, the engine's fixed
// answers and the usage statistics that reach the report server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/new_counter.h"
#include "nn/nn_engine_setup.h"
#include "nn/nn_test_files.h"
#include "nn/obra_test_log.h"
#include "nn/runtime/obra_decrypt.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obradatareport.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obramem.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "nn/telvo_test_support.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

// Heap allocations through operator new on threads that asked to be counted.
// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Replaces the global operator new and delete to count heap allocations, then drives whole model
// engines through the C interface. The fixture writes a model and its weights to a temporary
// directory; tests go from Context to Param to Engine, run frames and compare them with stored
// golden outputs. The LSTM carries state from frame to frame, so results depend on the order of
// frames and on when the state is cleared. Report settings are shared by the process and must be
// set before the context is created.
thread_local bool t_count_news = false;
// Shared by all threads that count, hence atomic, while the switch above is per thread. A test can
// therefore measure its own thread without picking up allocations from others.
std::atomic<int64_t> g_news{0};
}  // namespace

namespace kivo::test {
// Outside the unnamed namespace, so other sources linked into the same binary can use the counter.
// The switch affects only the calling thread, but CountedNews and ResetCountedNews work on the
// total of all threads.
void CountNewsOnThisThread(bool on) { t_count_news = on; }
int64_t CountedNews() { return g_news.load(); }
void ResetCountedNews() { g_news = 0; }
}  // namespace kivo::test

// Takes effect for the whole program, not just this source. A request for 0 bytes becomes 1,
// because new must return a non-null pointer where malloc(0) may give null. Relaxed order is
// enough, as only the total matters. Memory taken straight from malloc or calloc is not counted.
void* operator new(size_t size) {
  if (t_count_news) g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once, there.
void* operator new[](size_t size) { return operator new(size); }
// Reports exhaustion by returning null, as nothrow callers expect, where the plain form throws.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (t_count_news) g_news.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// All delete forms, sized and nothrow included, end in free, since every new form above takes its
// memory from malloc. Leaving one to the library could hand it a block it did not allocate.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace obra {
namespace {

using kivo::test::ReadBytes;
using kivo::test::ReadFloats;

const std::string kData = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";
constexpr int kWidth = 257;
constexpr int kFrames = 600;
constexpr const char* kReportKey = "paths-key-012345";

// LSTM 257→32 → Linear 32→257 → Sigmoid, with the blob names the noise
// suppressor uses.
const std::vector<kivo::test::NnLayerSpec> kModel = {
    {"Input", "input", {}, {"Input_1"}, {}},
    {"LSTM", "lstm", {"Input_1"}, {"hidden"},
     {{"num_output", "32"}, {"num_input", "257"}, {"direction", "1"}}},
    {"Linear", "fc", {"hidden"}, {"fc"}, {{"num_input", "32"}, {"num_output", "257"}}},
    {"Sigmoid", "mask", {"fc"}, {"Linear_4"}, {}},
};

int64_t g_blocks = 0;  // tensor blocks handed out by the counting allocator
// Takes blocks from calloc, which the replaced operator new does not see, so tensor memory needs
// this count of its own. g_blocks is a plain integer; the one test that installs this allocator
// makes its calls from a single thread.
void* CountingAlloc(uint64_t size) {
  ++g_blocks;
  return std::calloc(1, static_cast<size_t>(size));
}
void CountingFree(void* block) { std::free(block); }

class EnginePathsTest : public ::testing::Test {
 protected:
  // Reporting is switched off before any context exists, and tests that need it switch it on
  // again. The weights are copied to the temporary directory, which lets a test shorten its own
  // copy. The golden file must hold 600 * 257 = 154200 floats, because later code indexes it by
  // frame without a check.
  void SetUp() override {
    OBRAReportSettings settings;
    settings.enabled = false;
    SetOBRAReportSettings(settings);
    ASSERT_TRUE(kivo::test::WriteNnFile(param_path_, kivo::test::WriteNnParam(kModel)));
    ASSERT_TRUE(kivo::test::WriteNnFile(bin_path_, ReadBytes(kData + "lstm_linear_sigmoid.bin")));
    input_ = ReadFloats(kData + "lstm_linear_sigmoid_input.f32");
    golden_ = ReadFloats(kData + "lstm_linear_sigmoid_golden.f32");
    ASSERT_EQ(golden_.size(), size_t{kFrames} * kWidth);
  }
  // Engines go before the contexts they were created on. The report settings are put back to their
  // defaults last, so the next test in the process does not inherit them.
  void TearDown() override {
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
  // The path is kept in a member so that it outlives the caller's argument, and the next call
  // replaces it. Create the engine before asking for the parameters of another model. The model
  // name starts as null; tests that look at reports set their own.
  OBRAModelEngineParam_ Param(const std::string& model, int32_t mode = -1) {
    model_path_ = model;
    OBRAModelEngineParam_ p =
        kivo::test::OneBlobEngineParam(model_path_, bin_path_, inputs_, outputs_, dims_, mode);
    p.model_name = nullptr;
    return p;
  }
  // Creation can return an error code and still hand out an engine, as the tests for a short
  // weight file and a refused mode show. Ownership therefore follows the handle and not the code,
  // and TearDown destroys whatever was returned.
  void* Engine(void* context, const OBRAModelEngineParam_& param, int expected = 0) {
    void* engine = nullptr;
    EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), expected);
    if (engine != nullptr) engines_.push_back(engine);
    return engine;
  }
  // The handle leaves engines_ first, so TearDown does not destroy it a second time.
  void Destroy(void* engine) {
    engines_.erase(std::remove(engines_.begin(), engines_.end(), engine), engines_.end());
    EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  }
  // All frames, the recurrent state cleared every 250 frames.
  std::vector<float> RunAll(void* engine) {
    std::vector<float> out(size_t{kFrames} * kWidth);
    std::vector<float> in(kWidth);
    for (int t = 0; t < kFrames; ++t) {
      // Clears the state before frames 250 and 500. The golden comparison depends on this
      // schedule, so a run with other clearing points would drift from the stored values.
      if (t > 0 && t % 250 == 0) {
        EXPECT_EQ(MORVIK_OBRAModelEngineClearCalcCache(engine), 0);
      }
      std::copy_n(input_.begin() + t * kWidth, kWidth, in.begin());
      void* ins[1] = {in.data()};
      void* outs[1] = {out.data() + size_t(t) * kWidth};
      EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0) << t;
    }
    return out;
  }
  // Frames that miss the golden outputs by more than 1e-4 relative
  // (absolute floor 1e-6).
  int GoldenMisses(const std::vector<float>& out) const {
    int misses = 0;
    for (size_t i = 0; i < golden_.size(); ++i) {
      const double want = golden_[i];
      // A wanted 0.5 allows 5e-5. A wanted 0.001 would allow only 1e-7, so the floor of 1e-6
      // applies there.
      if (std::fabs(out[i] - want) > std::max(1e-4 * std::fabs(want), 1e-6)) ++misses;
    }
    return misses;
  }

  // Must stay above the two paths: members are initialised in order of declaration, and both paths
  // call dir_.file().
  kivo::test::TempDir dir_;
  const std::string param_path_ = dir_.file("ns.param");
  const std::string bin_path_ = dir_.file("ns.bin");
  std::string model_path_;
  std::vector<float> input_, golden_;
  // The second name and the second dimension come into play only when a test raises a blob count
  // to 2. The model has no blob called Input_2.
  const char* inputs_[2] = {"Input_1", "Input_2"};
  const char* outputs_[2] = {"Linear_4", "fc"};
  OBRABlobDimension_ dims_[2] = {{1, 1, 1, kWidth}, {1, 2, 3, 4}};
  std::vector<void*> contexts_;
  std::vector<void*> engines_;
};

// Only the text form is held against the golden values; the other two must match its bytes, a
// stricter test that carries the golden result over to them. The same weight file serves all
// three.
TEST_F(EnginePathsTest, TextJsonAndEncipheredModelsGiveBitIdenticalOutputs) {
  const std::string json = dir_.file("ns.json");
  const std::string enciphered = dir_.file("ns.param.en");
  ASSERT_TRUE(kivo::test::WriteNnFile(json, kivo::test::WriteNnJson(kModel)));
  ASSERT_TRUE(kivo::test::WriteNnFile(
      enciphered, kivo::test::EncipherNnModel(kivo::test::WriteNnParam(kModel),
                                              GetModelDecipherKey(), 11)));
  void* context = Context(0);
  std::vector<std::vector<float>> outputs;
  for (const std::string& model : {param_path_, json, enciphered}) {
    SCOPED_TRACE(model);
    void* engine = Engine(context, Param(model));
    ASSERT_NE(engine, nullptr);
    outputs.push_back(RunAll(engine));
  }
  EXPECT_EQ(GoldenMisses(outputs[0]), 0);
  for (size_t form = 1; form < outputs.size(); ++form) {
    EXPECT_EQ(std::memcmp(outputs[form].data(), outputs[0].data(),
                          outputs[0].size() * sizeof(float)),
              0)
        << form;
  }
}

TEST_F(EnginePathsTest, DirectModeAllocatesNothingAfterTheFirstFrame) {
  void* context = Context(0);
  // Installed before the engine is created, so that its tensors come from the counting allocator.
  // The check after the first frame that g_blocks is above 0 proves the allocator is in use;
  // without it the later zero would mean nothing.
  static_cast<OBRAContext*>(context)->rt_resource_mgr()->SetAllocatorForTesting(
      std::make_shared<OBRAMem>(&CountingAlloc, &CountingFree));
  void* engine = Engine(context, Param(param_path_));
  ASSERT_NE(engine, nullptr);
  std::vector<float> in(input_.begin(), input_.begin() + kWidth), out(kWidth);
  void* ins[1] = {in.data()};
  void* outs[1] = {out.data()};
  ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
  EXPECT_GT(g_blocks, 0);  // the first frame made the tensors
  g_blocks = 0;
  g_news = 0;
  // Switched on last and off again before the first EXPECT, so the test's own bookkeeping is not
  // counted.
  t_count_news = true;
  for (int t = 1; t < 200; ++t) {
    std::copy_n(input_.begin() + t * kWidth, kWidth, in.begin());
    // Leaves the loop without an assertion, because a failure message would allocate while
    // counting is on. The failure still shows, as out then does not hold frame 199, which is
    // compared below. No clearing is needed, since frame 250 is not reached.
    if (MORVIK_OBRAModelEngineDoProcess(engine, ins, outs) != 0) break;
  }
  t_count_news = false;
  EXPECT_EQ(g_news.load(), 0);
  EXPECT_EQ(g_blocks, 0);
  for (int i = 0; i < kWidth; ++i) {
    const double want = golden_[size_t(199) * kWidth + size_t(i)];
    ASSERT_NEAR(out[size_t(i)], want, std::max(1e-4 * std::fabs(want), 1e-6)) << i;
  }
}

TEST_F(EnginePathsTest, TwoCallerThreadsOnTwoWorkersEachFollowTheGolden) {
  void* context = Context(2);
  EXPECT_EQ(static_cast<OBRAContext*>(context)->paralle_task_count(), 2);
  void* first = Engine(context, Param(param_path_));
  void* second = Engine(context, Param(param_path_));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A handle is cast to OBRAEngine first and from there down to the implementation; going straight
  // from void* would skip any pointer adjustment between the two classes. Distinct nets matter
  // here because each holds its own LSTM state, and a shared one would mix the frames of the two
  // threads.
  EXPECT_NE(static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(first))->net(),
            static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(second))->net());
  std::vector<float> a, b;
  std::thread one([&] { a = RunAll(first); });
  std::thread two([&] { b = RunAll(second); });
  // Both threads must have ended before a and b are read, as each thread assigns one of them.
  one.join();
  two.join();
  EXPECT_EQ(GoldenMisses(a), 0);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

TEST_F(EnginePathsTest, TwoOutputsOfOneInferenceFillBothBuffers) {
  void* context = Context(0);
  OBRAModelEngineParam_ param = Param(param_path_);
  param.output_blob_count = 2;  // Linear_4, then fc which it already computed
  void* engine = Engine(context, param);
  ASSERT_NE(engine, nullptr);
  OBRABlobDimension_ dim{};
  ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "fc", &dim), 0);
  EXPECT_EQ(dim.w, kWidth);
  // The fill of -99 makes an unwritten fc buffer visible: its logistic value is practically 0 and
  // would not match the mask.
  std::vector<float> in(kWidth), mask(kWidth), fc(kWidth, -99.0f);
  void* ins[1] = {in.data()};
  void* outs[2] = {mask.data(), fc.data()};
  for (int t = 0; t < 20; ++t) {
    std::copy_n(input_.begin() + t * kWidth, kWidth, in.begin());
    ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
    for (int i = 0; i < kWidth; ++i) {
      const double want = golden_[size_t(t) * kWidth + size_t(i)];
      ASSERT_NEAR(mask[size_t(i)], want, std::max(1e-4 * want, 1e-6)) << t << " " << i;
      // The vectorised Sigmoid is within about 8e-6 relative of the logistic.
      const double logistic = 1.0 / (1.0 + std::exp(-double(fc[size_t(i)])));
      ASSERT_NEAR(logistic, mask[size_t(i)], 1e-5 * logistic);
    }
  }
}

TEST_F(EnginePathsTest, FixedAnswersAndRefusedInputs) {
  kivo::test::ObraLogCapture log;
  void* context = Context(0);
  void* engine = Engine(context, Param(param_path_));
  ASSERT_NE(engine, nullptr);
  auto* impl = static_cast<OBRAEngine*>(engine);
  bool available = false;
  int32_t count = 0;
  EXPECT_EQ(impl->IsAvailable(available, count), 0);
  EXPECT_TRUE(available);
  EXPECT_EQ(count, -1);
  std::vector<float> in(input_.begin(), input_.begin() + kWidth), out(kWidth);
  void* buffers[1] = {in.data()};
  EXPECT_EQ(impl->DoProcessInplace(buffers), OBRAERRORCODE_NOT_SUPPORTED);
  // The qualified name calls the base class version of Config, even where the derived class
  // overrides it.
  EXPECT_EQ(impl->OBRAEngine::Config("lstm", "{}"), OBRAERRORCODE_NOT_SUPPORTED);

  void* outs[1] = {out.data()};
  OBRAModelEngineParam_ untyped = Param(param_path_);
  // A data type of 0 passes creation and is turned down at each DoProcess.
  untyped.input_data_type = 0;
  void* raw = Engine(context, untyped);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(raw, buffers, outs), OBRAERRORCODE_NOT_SUPPORTED);

  // Input names are not part of a pooled net's tag: an engine asking for an
  // input the model lacks gets an idle net and is refused per inference.
  Destroy(raw);
  OBRAModelEngineParam_ unknown = Param(param_path_);
  const char* wrong[1] = {"Nope"};
  unknown.input_blob_names = wrong;
  void* lost = Engine(context, unknown);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(lost, buffers, outs), OBRAERRORCODE_INVALID_PARAM);
  EXPECT_EQ(log.Count("the input tensor Nope is not exist"), 1);
  // Input dimensions below 1 are refused at creation, with a log line.
  for (const OBRABlobDimension_ bad : {OBRABlobDimension_{1, 1, 1, 0}, OBRABlobDimension_{1, -1, 1, kWidth},
                                       OBRABlobDimension_{0, 1, 1, kWidth}, OBRABlobDimension_{1, 1, -5, kWidth}}) {
    OBRAModelEngineParam_ p = Param(param_path_);
    // The pointer refers to the loop variable, which lives until Engine has returned, and the
    // fixture's own dims_ stay as they were. Each of the four cases puts the bad value, 0 or
    // negative, in a different field.
    p.input_dims = &bad;
    log.Clear();
    Engine(context, p, OBRAERRORCODE_INVALID_PARAM);
    EXPECT_EQ(log.Count("every one must be at least 1"), 1);
  }
  // The well-formed engine still follows the golden after the refusals.
  ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, buffers, outs), 0);
  // Comparable with frame 0 of the golden file because this is the engine's first completed
  // inference, so its LSTM state is still the initial one.
  EXPECT_NEAR(out[0], golden_[0], 1e-4 * golden_[0]);
}

TEST_F(EnginePathsTest, UsageStatisticsReachTheReportServer) {
  kivo::test::TlsTestServer sink([](const kivo::test::TlsTestServer::Request&) {
    return kivo::test::TlsTestServer::Response{};
  });
  OBRAReportSettings settings;
  settings.url = sink.Url("/usage");
  settings.key = kReportKey;
  // Set before the context is created, since the report handle hangs on the context.
  SetOBRAReportSettings(settings);
  void* context = Context(0);

  OBRAModelEngineParam_ param = Param(param_path_);
  param.model_name = "timed";
  void* timed = Engine(context, param);
  ASSERT_NE(timed, nullptr);
  const auto& report = static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(timed))->report();
  // 601 microseconds over 3 calls is 200.33, reported as the whole number 200.
  for (uint64_t us : {100u, 200u, 301u}) report->RecordSingleForward(us);
  Destroy(timed);

  // With an empty name the report falls back to the model's file name, ns.param. Two input blobs
  // make the size field join both dimensions with a plus sign, and the engine is created although
  // the model lacks the second input.
  param.model_name = "";
  param.input_blob_count = 2;
  void* two = Engine(context, param);
  ASSERT_NE(two, nullptr);
  Destroy(two);

  param = Param(param_path_, 2);  // a mode this machine cannot run
  param.model_name = "refused";
  void* refused = Engine(context, param, OBRAERRORCODE_NOT_SUPPORTED);
  ASSERT_NE(refused, nullptr);
  Destroy(refused);

  // Reports arrive some time after Destroy returns, so the test waits for three. They are then
  // looked up by model name, which makes their order of arrival irrelevant.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return sink.requests().size() >= 3; }));
  std::map<std::string, std::map<std::string, std::string>> by_name;
  for (const auto& request : sink.requests()) {
    auto pairs = kivo::test::SplitReport(kivo::test::DecipherReport(request.body, kReportKey));
    by_name[pairs["model_name"]] = pairs;
  }
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["timed"]["forward_count"], "3");
  EXPECT_EQ(by_name["timed"]["average_forward_time"], "200");
  EXPECT_EQ(by_name["timed"]["model_load_err_code"], "0");
  EXPECT_EQ(by_name["timed"]["running_mode"], "1");
  EXPECT_EQ(by_name["ns.param"]["input_size"], "1x1x1x257+1x2x3x4");
  EXPECT_EQ(by_name["ns.param"]["forward_count"], "0");
  EXPECT_EQ(by_name["ns.param"]["average_forward_time"], "0");
  EXPECT_EQ(by_name["refused"]["model_load_err_code"], "3");
  EXPECT_EQ(by_name["refused"]["appid"], "000000");
  EXPECT_EQ(by_name["refused"]["uin"], "000000");
}

TEST_F(EnginePathsTest, NetThatFailedToLoadIsNeverHandedOutAgain) {
  kivo::test::ObraLogCapture log;
  void* context = Context(0);
  const std::string weights = ReadBytes(bin_path_);
  // Half of the weights make the load fail with code 9, yet an engine is returned. It refuses
  // inference, and when it is destroyed its net is freed and not put aside for reuse, which the
  // log line confirms.
  ASSERT_TRUE(kivo::test::WriteNnFile(bin_path_, weights.substr(0, weights.size() / 2)));
  void* broken = Engine(context, Param(param_path_), 9);  // short weight file
  ASSERT_NE(broken, nullptr);
  std::vector<float> in(input_.begin(), input_.begin() + kWidth), out(kWidth);
  void* ins[1] = {in.data()};
  void* outs[1] = {out.data()};
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(broken, ins, outs), OBRAERRORCODE_INVALID_PARAM);
  Destroy(broken);
  EXPECT_EQ(log.Count("free net not cache:"), 1);

  // Whole weights again: the next engine loads its own net and runs.
  ASSERT_TRUE(kivo::test::WriteNnFile(bin_path_, weights));
  void* engine = Engine(context, Param(param_path_));
  ASSERT_NE(engine, nullptr);
  // The context and both paths are the same as before, so a kept net could have been picked up
  // here. No reuse line means the whole weights were really loaded.
  EXPECT_EQ(log.Count("reuse net:"), 0);
  ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ins, outs), 0);
  EXPECT_NEAR(out[0], golden_[0], 1e-4 * golden_[0]);
}

// A report handle exists only if the key is non-empty and sending is enabled; each of the first
// two cases lacks one of these. Every case sets the options first and then makes a new context, as
// the handle is looked up there.
TEST_F(EnginePathsTest, WithoutAKeyOrWithSendingOffNoReportConnectionIsMade) {
  struct Case {
    const char* key;
    bool enabled;
    bool connected;
  };
  for (const Case& c : {Case{"", true, false}, Case{kReportKey, false, false},
                        Case{kReportKey, true, true}}) {
    OBRAReportSettings settings;
    settings.key = c.key;
    settings.enabled = c.enabled;
    SetOBRAReportSettings(settings);
    void* context = Context(0);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(static_cast<OBRAContext*>(context)->telvo().report_handle != nullptr, c.connected)
        << c.key << " " << c.enabled;
  }
}

}  // namespace
}  // namespace obra

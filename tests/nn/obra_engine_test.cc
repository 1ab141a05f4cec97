// Contexts and model engines through the C interface, in the order the audio
// callers use them, against the double-precision golden outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"
#include "nn/nn_engine_setup.h"
#include "nn/nn_test_files.h"
#include "nn/telvo_test_support.h"
#include "nn/runtime/obracontext.h"
#include "nn/runtime/obraengine.h"
#include "nn/runtime/obranet.h"
#include "nn/runtime/obranetpool.h"
#include "nn/runtime/obrartresourcemgr.h"
#include "support/nn_model_writer.h"
#include "support/test_support.h"
#include "support/tls_test_server.h"

namespace obra {
namespace {

using kivo::test::ReadFloats;

const std::string kData = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";
// Floats in one frame, on both sides of the golden model: dims_, the frame buffers and the strides
// through the data files all depend on it.
constexpr int kWidth = 257;

// SetUp hands this to the reporting side and Reports deciphers with it, so the two must stay the
// same string.
constexpr const char* kReportKey = "test-key-0123456";

// Points usage reports at a loopback sink and captures every log line.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OBRAReportSettings settings;
    settings.url = sink_.Url("/test-sink");
    settings.key = kReportKey;
    SetOBRAReportSettings(settings);
    lines_ = &log_lines_;
    // A C callback cannot capture the fixture, so the lambda reaches the log through the static
    // lines_, which therefore has to be set before this call. push_back copies the text into a
    // std::string, so the line need not outlive the callback.
    MORVIK_OBRASetLogFunc([](int, const char*, const char* line, va_list) {
      lines_->push_back(line);
    });
    // The golden model with the blob names the noise suppressor uses.
    param_path_ = dir_.file("ns.param");
    bin_path_ = dir_.file("ns.bin");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its model
    // files.
    ASSERT_TRUE(kivo::test::WriteGoldenNsModel(param_path_, bin_path_));
  }
  // Both settings outlive the fixture: a callback left installed would write through lines_ into a
  // destroyed vector.
  void TearDown() override {
    MORVIK_OBRASetLogFunc(nullptr);
    SetOBRAReportSettings(OBRAReportSettings());
  }

  // Uses EXPECT because the ASSERT macros need a function returning void; a caller that must stop
  // on null asserts again itself.
  void* InitContext(int parallel) {
    void* context = kivo::test::NewCpuContext(parallel);
    EXPECT_NE(context, nullptr);
    return context;
  }

  // The description refers to fixture members, dims_ by address, so it must not outlive the
  // fixture. Tests change single fields of the returned copy to provoke a particular failure.
  OBRAModelEngineParam_ Param(int32_t mode = -1) {
    return kivo::test::OneBlobEngineParam(param_path_, bin_path_, inputs_, outputs_, &dims_, mode);
  }

  bool Logged(const std::string& text) const {
    for (const auto& line : log_lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Waits for `count` reports at the sink and answers their pairs, deciphered
  // with the test key (empty when they do not all arrive).
  std::vector<std::map<std::string, std::string>> Reports(size_t count) {
    std::vector<std::map<std::string, std::string>> out;
    // The wait ends at `count` or more, and the loop below copies whatever has arrived by then.
    // The result can thus be longer than `count`, which is why callers assert the exact size.
    if (!kivo::test::WaitUntil([&] { return sink_.requests().size() >= count; })) return out;
    for (const auto& request : sink_.requests()) {
      out.push_back(
          kivo::test::SplitReport(kivo::test::DecipherReport(request.body, kReportKey)));
    }
    return out;
  }

  static std::vector<std::string>* lines_;
  std::vector<std::string> log_lines_;
  kivo::test::TlsTestServer sink_{[](const kivo::test::TlsTestServer::Request&) {
    return kivo::test::TlsTestServer::Response{};
  }};
  kivo::test::TempDir dir_;
  std::string param_path_, bin_path_;
  const char* inputs_[1] = {"Input_1"};
  const char* outputs_[1] = {"Linear_4"};
  OBRABlobDimension_ dims_{1, 1, 1, kWidth};
};
std::vector<std::string>* EngineTest::lines_ = nullptr;

TEST_F(EngineTest, CallerSequenceFollowsTheGoldenOutputsAndReportsUsage) {
  const std::vector<float> input = ReadFloats(kData + "lstm_linear_sigmoid_input.f32");
  const std::vector<float> golden = ReadFloats(kData + "lstm_linear_sigmoid_golden.f32");
  constexpr int kFrames = 600;
  // 600 frames of 257 values make 154200 floats; checking that first keeps every golden index
  // below in range.
  ASSERT_EQ(golden.size(), size_t{kFrames} * kWidth);
  void* context = InitContext(0);
  ASSERT_NE(context, nullptr);
  ASSERT_NE(MORVIK_OBRAGetVersion(), nullptr);
  void* engine = nullptr;
  OBRAModelEngineParam_ param = Param(-1);
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 0);
  ASSERT_NE(engine, nullptr);
  OBRABlobDimension_ dim{};
  ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "Linear_4", &dim), 0);
  EXPECT_EQ(dim.n, 1);
  EXPECT_EQ(dim.c, 1);
  EXPECT_EQ(dim.h, 1);
  EXPECT_EQ(dim.w, kWidth);
  // Asking for the input blob succeeds but leaves the record alone. The sevens make that visible,
  // as zeros could pass for an answer.
  OBRABlobDimension_ untouched{7, 7, 7, 7};
  ASSERT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(engine, "Input_1", &untouched), 0);
  EXPECT_EQ(untouched.n, 7);

  // These vectors are never resized, so the raw pointers taken next stay valid for all frames.
  std::vector<float> in(kWidth), out(kWidth);
  void* in_ptrs[1] = {in.data()};
  void* out_ptrs[1] = {out.data()};
  double worst = 0.0;
  for (int t = 0; t < kFrames; ++t) {
    // The cache is cleared before frames 250 and 500, not before frame 0. The golden comparison
    // runs straight across both points, so moving a reset changes the sequence being compared.
    if (t % 250 == 0 && t > 0) {
      ASSERT_EQ(MORVIK_OBRAModelEngineClearCalcCache(engine), 0);
    }
    std::memcpy(in.data(), input.data() + size_t(t) * kWidth, kWidth * sizeof(float));
    ASSERT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, in_ptrs, out_ptrs), 0) << t;
    for (int i = 0; i < kWidth; ++i) {
      const double want = golden[size_t(t) * kWidth + size_t(i)];
      // 1e-4 relative, with an absolute floor of 1e-6 (1e-4 x 1e-2).
      const double err = std::fabs(out[size_t(i)] - want) / std::max(std::fabs(want), 1e-2);
      worst = std::max(worst, err);
    }
  }
  // For a wanted 0.5, an error of 2e-5 counts as 4e-5 and passes; for a wanted 0.001 the divisor
  // is 0.01, so an error of 2e-6 counts as 2e-4 and fails.
  EXPECT_LT(worst, 1e-4);
  ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  // The first destroy ends the handle; a repeated one must be refused with a code.
  EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), OBRAERRORCODE_ILLEGAL_HANDLE);
  ASSERT_EQ(MORVIK_OBRAUninitialize(context), 0);

  const auto reports = Reports(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto& items = reports[0];
  EXPECT_EQ(sink_.requests()[0].target, "/test-sink");
  EXPECT_EQ(items.at("model_load_err_code"), "0");
  // The engine was created with mode -1, and the report carries the mode that was settled on, 1.
  EXPECT_EQ(items.at("running_mode"), "1");
  // Covers all 600 frames: the two cache clears do not restart the count.
  EXPECT_EQ(items.at("forward_count"), "600");
  EXPECT_EQ(items.at("input_size"), "1x1x1x257");
  // Just the file name, without the temporary directory in front of it.
  EXPECT_EQ(items.at("model_name"), "ns.param");
  EXPECT_EQ(items.at("appid"), "000000");
  for (const auto& line : log_lines_) {
    EXPECT_EQ(line.find(kReportKey), std::string::npos) << line;
  }
}

TEST_F(EngineTest, PoolReusesNetsFirstInFirstOut) {
  void* context = InitContext(0);
  auto* ctx = static_cast<OBRAContext*>(context);
  OBRAModelEngineParam_ param = Param(0);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &first), 0);
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &second), 0);
  // The handle goes from void* back to OBRAEngine* before the downcast; casting straight to the
  // derived class would skip any base offset.
  OBRANet* first_net = static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(first))->net().get();
  OBRANet* second_net =
      static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(second))->net().get();
  // The first engine still holds its net, so the second create cannot share it.
  EXPECT_NE(first_net, second_net);
  // Copied, because the tag is still needed after both engines are destroyed.
  const std::string tag = first_net->tag();
  EXPECT_EQ(tag, param_path_ + "@@" + bin_path_ + "@@1@@0@@Linear_4");
  ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(first), 0);
  ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(second), 0);
  // Destroying an engine parks its net in the pool under its tag. Nets queue in the order they
  // were given back, so the first one destroyed is at the front.
  auto idle = ctx->rt_resource_mgr()->net_pool()->IdleNets(tag);
  ASSERT_EQ(idle.size(), 2u);
  EXPECT_EQ(idle.front().get(), first_net);

  // The model files are gone: only a pooled net can serve, whatever the
  // input dimensions.
  std::remove(param_path_.c_str());
  std::remove(bin_path_.c_str());
  // Emptied so that the reuse line found below can only come from the next create.
  log_lines_.clear();
  OBRABlobDimension_ other{1, 1, 1, kWidth};
  param.input_dims = &other;
  void* again = nullptr;
  // The tag is made from the path strings, not from file contents, so the lookup still matches
  // with both files deleted.
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &again), 0);
  EXPECT_TRUE(Logged("reuse net:" + tag));
  EXPECT_EQ(static_cast<OBRAModelEngineImpl*>(static_cast<OBRAEngine*>(again))->net().get(),
            first_net);
  ASSERT_EQ(MORVIK_OBRAModelEngineDestroy(again), 0);
  ASSERT_EQ(MORVIK_OBRAUninitialize(context), 0);
}

TEST_F(EngineTest, RefusesBadCallsWithCodes) {
  void* context = InitContext(0);
  // A non-null start value shows that the refused create itself writes null to the handle.
  void* engine = reinterpret_cast<void*>(1);
  OBRAModelEngineParam_ param = Param(10);
  EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 2);
  EXPECT_EQ(engine, nullptr);
  param = Param(11);
  // This mode answers 0 yet gives no engine, so a zero code alone does not prove that the handle
  // is usable.
  EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 0);
  EXPECT_EQ(engine, nullptr);
  param = Param(14);
  param.quant_table_path = "";
  EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 2);
  EXPECT_TRUE(Logged("OBRARUNNINGMODE_INT8 found no table_file"));
  MORVIK_OBRAModelEngineDestroy(engine);
  param = Param(4);
  param.training_tool = 4;
  param.running_mode = -1;
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 2);
  // A failed load still hands back an engine, which the caller has to destroy. Modes 10 and 11
  // gave none, so exactly two engines report below.
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);
  // The two reports may arrive in either order: both engines failed to load.
  const auto reports = Reports(2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.at("model_load_err_code"), "2");
    EXPECT_EQ(report.at("forward_count"), "0");
    // With no forward calls the average is reported as 0 instead of coming from a division by
    // zero.
    EXPECT_EQ(report.at("average_forward_time"), "0");
  }

  // An engine whose load failed answers 2 instead of running.
  ASSERT_EQ(MORVIK_OBRAModelEngineCreate(context, &param, &engine), 2);
  float buffer[kWidth] = {};
  void* ptrs[1] = {buffer};
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(engine, ptrs, ptrs), 2);
  EXPECT_EQ(MORVIK_OBRAModelEngineClearCalcCache(engine), 2);
  EXPECT_EQ(MORVIK_OBRAModelEngineDestroy(engine), 0);

  // A null handle answers 14, distinct from the 2 of an engine that exists but failed to load.
  EXPECT_EQ(MORVIK_OBRAModelEngineDoProcess(nullptr, ptrs, ptrs), 14);
  EXPECT_EQ(MORVIK_OBRAModelEngineClearCalcCache(nullptr), 14);
  OBRABlobDimension_ dim{};
  EXPECT_EQ(MORVIK_OBRAModelEngineGetBlobDimension(nullptr, "Linear_4", &dim), 14);
  EXPECT_EQ(MORVIK_OBRAModelEngineCreate(context, nullptr, &engine), 2);
  EXPECT_EQ(MORVIK_OBRAUninitialize(nullptr), 14);
  ASSERT_EQ(MORVIK_OBRAUninitialize(context), 0);
  // A context that was already uninitialized is answered like a null one.
  EXPECT_EQ(MORVIK_OBRAUninitialize(context), 14);
}

TEST_F(EngineTest, ContextInitializeAnswersByDeviceKind) {
  struct Case {
    int32_t device;
    int expected;
    const char* line;
  };
  // Device 4 differs from the other rows: it gets as far as the resource manager and answers -1,
  // while the rest are turned away with 3. The log is not cleared between rows, so each row needs
  // a line of its own.
  for (const Case& c : {Case{1, 3, "cuda is not supported"}, Case{2, 3, "opencl is not supported"},
                        Case{4, -1, "fatal error, _rt_resource_mgr is NULL"},
                        Case{6, 3, "unknown init type:6"}, Case{-1, 3, "unknown init type:-1"}}) {
    SCOPED_TRACE(c.device);
    OBRAInitParam_* init = nullptr;
    ASSERT_EQ(MORVIK_OBRAGetInitParam4CPU(0, &init), 0);
    init->device_type = c.device;
    void* context = reinterpret_cast<void*>(1);
    EXPECT_EQ(MORVIK_OBRAInitialize(init, &context), c.expected);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(Logged(c.line));
    // The caller still owns the record (ASan reports a double free).
    std::free(init->device_param);
    // Released last, because device_param is read out of this record.
    std::free(init);
  }
  // Used directly, without the C interface, to reach the state codes: 5 for uninitializing before
  // any Initialize, 4 for initializing twice.
  OBRAContext context;
  EXPECT_EQ(context.Uninitialize(), 5);
  EXPECT_FALSE(context.is_inited_for_running_mode(0));
  OBRAInitParam_* init = nullptr;
  ASSERT_EQ(MORVIK_OBRAGetInitParam4CPU(0, &init), 0);
  init->parallel_task_count = 0;
  ASSERT_EQ(context.Initialize(init), 0);
  EXPECT_EQ(context.Initialize(init), 4);
  // Zero is accepted and stays zero when read back; it is not replaced by a default count.
  EXPECT_EQ(context.SetParalleTaskCount(0), 0);
  EXPECT_EQ(context.paralle_task_count(), 0);
  // Initializing does not open every mode: 8 stays closed while 0, 14 and 16 are ready, and 0 was
  // still closed before Initialize.
  EXPECT_FALSE(context.is_inited_for_running_mode(8));
  for (int32_t mode : {0, 14, 16}) EXPECT_TRUE(context.is_inited_for_running_mode(mode));
  EXPECT_EQ(context.SetReportSvrInfo("", "", "", "", ""), 0);
  EXPECT_EQ(context.telvo().appid, "000000");
  EXPECT_EQ(context.telvo().uin, "000000");
  EXPECT_NE(context.telvo().report_handle, nullptr);
  EXPECT_EQ(context.Uninitialize(), 0);
}

}  // namespace
}  // namespace obra

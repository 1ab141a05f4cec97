// C entry points, device probes and the handle monitor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nn/obra_test_log.h"
#include "dsp/obra/obra_api.h"
#include "nn/runtime/obradevinfo.h"
#include "nn/runtime/obrahandlemonitor.h"

namespace {

using kivo::test::ObraLogCapture;

struct ModeCase {
  int32_t mode;
  bool neon;
  int32_t result;
  int32_t supported;
  int32_t reason;
};

// The NEON answer is set through a static override that outlives a single case, so the fixture
// exists to put it back after each row.
class RunningModeTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  // Runs even when an expectation failed. Without it a row with neon false would leave the
  // override off, and the later probe test that expects IsSupportNEON to be true would fail in the
  // same process.
  void TearDown() override { obra::OBRADevInfo::SetNEONSupportForTesting(true); }
};

TEST_P(RunningModeTest, AnswersAsTheModeTableSays) {
  const ModeCase& c = GetParam();
  obra::OBRADevInfo::SetNEONSupportForTesting(c.neon);
  // 77 is a value no accepted row expects, so it shows whether the call wrote at all. Row {2,
  // true, 0, 0, 1} must turn 77 into 0 and 1, while a row with result 2 must still read 77 in
  // both.
  int32_t supported = 77;
  int32_t reason = 77;
  EXPECT_EQ(MORVIK_OBRAIsSupportModelRunningModeDetails(c.mode, &supported, &reason), c.result);
  EXPECT_EQ(supported, c.supported);
  EXPECT_EQ(reason, c.reason);
  // The short form has to agree with the detailed one on the return value and on support,
  // including leaving 77 in place for a refused mode.
  int32_t plain = 77;
  EXPECT_EQ(MORVIK_OBRAIsSupportModelRunningMode(c.mode, &plain), c.result);
  EXPECT_EQ(plain, c.supported);
}

// In every row with result 0, supported and reason are opposites. Modes 1, 16 and 18 appear twice
// so that only the NEON flag can account for the changed answer.
INSTANTIATE_TEST_SUITE_P(
    Modes, RunningModeTest,
    ::testing::Values(ModeCase{19, true, 2, 77, 77},        // invalid: outputs untouched
                      ModeCase{1000, true, 2, 77, 77},      //
                      ModeCase{2, true, 0, 0, 1},           // AVX2 never
                      ModeCase{15, true, 0, 0, 1},          //
                      ModeCase{-1, true, 0, 1, 0},          // defaults always
                      ModeCase{-2, false, 0, 1, 0},         //
                      ModeCase{0, true, 0, 1, 0},           //
                      ModeCase{14, false, 0, 1, 0},         //
                      ModeCase{-3, true, 0, 0, 1},          // no mode
                      ModeCase{3, true, 0, 0, 1},           // device modes
                      ModeCase{10, true, 0, 0, 1},          //
                      ModeCase{17, true, 0, 0, 1},          //
                      ModeCase{1, true, 0, 1, 0},           // NEON modes
                      ModeCase{16, true, 0, 1, 0},          //
                      ModeCase{18, true, 0, 1, 0},          //
                      ModeCase{1, false, 0, 0, 1},          // ... without NEON
                      ModeCase{16, false, 0, 0, 1},         //
                      ModeCase{18, false, 0, 0, 1}));

TEST(ObraApiTest, NullOutputsAreRefused) {
  int32_t value = 0;
  // Mode 0 is accepted in the table above, so the 2 here can only come from the null pointer. Each
  // output is nulled on its own.
  EXPECT_EQ(MORVIK_OBRAIsSupportModelRunningModeDetails(0, nullptr, &value), 2);
  EXPECT_EQ(MORVIK_OBRAIsSupportModelRunningModeDetails(0, &value, nullptr), 2);
  EXPECT_EQ(MORVIK_OBRAGetInitParam4CPU(2, nullptr), 2);
}

TEST(ObraApiTest, VersionIsOneBufferStartingWithOneZero) {
  ObraLogCapture log;
  const char* first = MORVIK_OBRAGetVersion();
  const char* second = MORVIK_OBRAGetVersion();
  // Compares the two addresses, not the characters, so equal text in separate buffers would fail.
  EXPECT_EQ(first, second);
  const std::string text = first;
  // The prefix checked next is four characters long, so something must follow it.
  ASSERT_GT(text.size(), 4u);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
  EXPECT_EQ(text.rfind("1.0.", 0), 0u) << text;
  // Each call logs the version.
  EXPECT_EQ(log.Count("OBRA version " + text), 2);
}

TEST(ObraApiTest, CpuInitParamHoldsTheThreadCount) {
  OBRAInitParam_* param = nullptr;
  ASSERT_EQ(MORVIK_OBRAGetInitParam4CPU(3, &param), 0);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->device_type, 0);
  EXPECT_EQ(param->parallel_task_count, 1);
  ASSERT_NE(param->device_param, nullptr);
  EXPECT_EQ(*static_cast<int32_t*>(param->device_param), 3);
  // The caller owns both blocks. The inner one goes first because its pointer is stored in the
  // outer one.
  std::free(param->device_param);
  std::free(param);
}

TEST(ObraApiTest, BlobDimensionIsOrderedNCHW) {
  const OBRABlobDimension_ dim{1, 2, 3, 4};
  const int32_t* raw = &dim.n;
  EXPECT_EQ(raw[1], 2);
  EXPECT_EQ(raw[2], 3);
  EXPECT_EQ(raw[3], 4);
}

TEST(ObraDevInfoTest, ProbesAnswerAsThisPlatformBuilds) {
  ObraLogCapture log;
  EXPECT_TRUE(obra::OBRADevInfo::IsSupportNEON());
  EXPECT_FALSE(obra::OBRADevInfo::IsSupportAVX2());
  // Logged on the process's first call only (an earlier test may have made it).
  EXPECT_LE(log.Count("not support AVX !!!"), 1);
  // The two messages come as a pair: both counts are 0 or both are 1.
  EXPECT_EQ(log.Count("not support AVX !!!"), log.Count("not support AVX2 !!!"));
  // The process's first call has certainly happened by now, so the next probe must log nothing.
  log.Clear();
  EXPECT_FALSE(obra::OBRADevInfo::IsSupportAVX2());
  // This text is the common start of both messages, so one count covers them.
  EXPECT_EQ(log.Count("not support AVX"), 0);
  EXPECT_FALSE(obra::OBRADevInfo::IsSupportCuda());
  EXPECT_FALSE(obra::OBRADevInfo::IsSupportOpenCL());
  obra::OBRAUnsupportedCode_ code{};
  EXPECT_FALSE(obra::OBRADevInfo::IsSupportD3D(&code));
  EXPECT_FALSE(obra::OBRADevInfo::GetCpuInfoString().empty());
}

TEST(ObraHandleMonitorTest, RegistersChecksAndForgets) {
  ObraLogCapture log;
  int object = 0;
  const void* handle = &object;
  EXPECT_FALSE(obra::IsLegalHandle(0, handle));
  EXPECT_EQ(log.Count("is not legal"), 1);

  obra::RegistHandle(1, handle);
  obra::RegistHandle(1, handle);  // a second registration changes nothing
  EXPECT_TRUE(obra::IsLegalHandle(1, handle));
  EXPECT_FALSE(obra::IsLegalHandle(0, handle));  // kinds are kept apart
  // One removal undoes both registrations, so they are not counted.
  obra::UnRegistHandle(1, handle);
  EXPECT_FALSE(obra::IsLegalHandle(1, handle));

  // The log prints the handle as a decimal number, so the address is converted the same way to
  // build the expected text.
  const unsigned long long number = reinterpret_cast<uintptr_t>(handle);
  log.Clear();
  EXPECT_FALSE(obra::IsLegalHandle(2, handle));
  obra::RegistHandle(2, handle);
  EXPECT_FALSE(obra::IsLegalHandle(2, handle));
  const std::string illegal_type =
      "the handle type is not legal, type:2, handle:" + std::to_string(number);
  // One line each from the first check, the registration and the second check. Kind 2 is refused
  // before anything is stored, which is why the second check still fails.
  EXPECT_EQ(log.Count(illegal_type), 3);
  log.Clear();
  // Kind 1 is valid but the handle was removed, so this takes the other message, the one naming an
  // unknown handle.
  EXPECT_FALSE(obra::IsLegalHandle(1, handle));
  const auto lines = log.lines();
  // Stops the test here if nothing was logged, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_NE(lines[0].text.find("|obra.OBRAHandleMonitor|"), std::string::npos);
  EXPECT_NE(lines[0].text.find("the handle_type:1, handle:" + std::to_string(number) +
                               " is not legal"),
            std::string::npos);
}

}  // namespace

// The runtime's log line and its text and time helpers.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdarg>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "nn/obra_test_log.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obrautils.h"

namespace {

using kivo::test::ObraLogCapture;

// Pins the exact bytes of a log line and the results of the path, splitting, clock and thread-text
// helpers. The log tests call the macros or the logging functions directly and read the result
// from captured standard output, from a capture object, or from a hook that also walks the
// argument list. The callback is set through a global function, so the hook test must clear it
// again, and the first test clears it before relying on standard output. The helper tests need no
// such set-up.
TEST(ObraLogTest, WithoutCallbackPrintsOneLineOnStandardOutput) {
  MORVIK_OBRASetLogFunc(nullptr);
  ::testing::internal::CaptureStdout();
  OBRA_LOGW("obra.OBRANet", "loaded %d layers from %s", 12, "model.param");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // time|thread|tag|file:line|function|message\r\n, printed exactly once.
  const std::regex pattern(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\|0x[0-9a-f]+\|obra\.OBRANet\|obra_log_test\.cc:\d+\|\|)"
      R"(loaded 12 layers from model\.param\r\n)");
  // regex_match must consume the whole output, so a second copy of the line or one stray byte
  // fails the test.
  EXPECT_TRUE(std::regex_match(out, pattern)) << out;
}

TEST(ObraLogTest, ThreadFieldIsTheCallersIdentifier) {
  ObraLogCapture log;
  OBRA_LOGI("obra.T", "x");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].tag, "OBRA");
  EXPECT_EQ(lines[0].level, 1);
  // The bars on both sides pin the thread field directly before the caller's tag. That tag lives
  // only in the text; the callback's own tag argument is "OBRA".
  EXPECT_NE(lines[0].text.find("|" + obra::GetCurThreadIdentifier() + "|obra.T|"),
            std::string::npos);
}

TEST(ObraLogTest, LongExpansionIsCutAndTerminated) {
  ObraLogCapture log;
  const std::string big(20000, 'x');
  OBRA_LOGE("obra.T", "%s", big.c_str());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // One byte of the line size goes to the terminator. The text ends in 'x', so the cut also drops
  // the closing \r\n.
  EXPECT_EQ(lines[0].text.size(), static_cast<size_t>(obra::kOBRALogLineSize - 1));
  EXPECT_EQ(lines[0].text.back(), 'x');
}

TEST(ObraLogTest, OverLongFormatIsCutWithoutBreakingAConversion) {
  ObraLogCapture log;
  // Formats that overrun the line, one of them cut right inside a "%d".
  for (int shift = 0; shift < 2; ++shift) {
    // The 40 conversions add 80 characters, so the format alone is kOBRALogLineSize + shift long.
    // Shifting by one moves the cut between '%' and 'd' in one of the two rounds.
    std::string format(obra::kOBRALogLineSize - 80 + shift, 'y');
    for (int i = 0; i < 40; ++i) format += "%d";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    obra::OBRALogImpl("obra.T", format.c_str(), 3, "f.cc", "", 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                      30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40);
#pragma GCC diagnostic pop
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_LT(line.text.size(), static_cast<size_t>(obra::kOBRALogLineSize));
    EXPECT_EQ(line.text.find('%'), std::string::npos);
    // The first conversion must still receive the first argument, 1, right after the run of 'y'.
    EXPECT_NE(line.text.find("yyy1"), std::string::npos);
  }
}

// '%' in the literal fields must come out as written and consume nothing.
TEST(ObraLogTest, PercentInFileTagOrFunctionIsLiteral) {
  ObraLogCapture log;
  MORVIK_OBRALog(3, "tag%s%n", "/src/odd%d%s.cc", 7, "fn%x", "value %d", 42);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("|tag%s%n|odd%d%s.cc:7|fn%x|value 42\r\n"), std::string::npos)
      << lines[0].text;
}

// The callback gets the finished line and an argument list it can walk.
std::string g_walked;
// The va_arg types must follow the order of the format "n=%d s=%s"; reading them otherwise is
// undefined behaviour.
void WalkingHook(int /*level*/, const char* /*tag*/, const char* line, va_list args) {
  const int number = va_arg(args, int);
  const char* text = va_arg(args, const char*);
  g_walked = std::string(line) + "#" + std::to_string(number) + "#" + text;
}

TEST(ObraLogTest, CallbackCanWalkTheArguments) {
  MORVIK_OBRASetLogFunc(WalkingHook);
  MORVIK_OBRALog(2, "obra.T", "a/b.cc", 3, "", "n=%d s=%s", 5, "five");
  // Without this, later log calls would reach the hook, which reads an int and a pointer whatever
  // was passed.
  MORVIK_OBRASetLogFunc(nullptr);
  EXPECT_NE(g_walked.find("|obra.T|b.cc:3||n=5 s=five\r\n#5#five"), std::string::npos) << g_walked;
}

TEST(ObraLogTest, SeparatorInFirstPlaceIsNotACut) {
  ObraLogCapture log;
  MORVIK_OBRALog(1, "t", "/top.cc", 1, "", "m");
  MORVIK_OBRALog(1, "t", "dir\\win.cc", 2, "", "m");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find("|/top.cc:1|"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[1].text.find("|win.cc:2|"), std::string::npos) << lines[1].text;
}

struct NameCase {
  const char* path;
  const char* name;
  const char* ext;
};

TEST(ObraUtilsTest, FileNameAndExtension) {
  const NameCase cases[] = {{"dir/sub/model.param", "model.param", "param"},
                            {"model.param", "model.param", "param"},
                            {"dir/", "dir/", ""},
                            {"a.b.json", "a.b.json", "json"},
                            {"model", "model", ""},
                            {"c:\\m\\x.en", "x.en", "en"},
                            {"", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(obra::GetFileName(c.path), c.name) << c.path;
    EXPECT_EQ(obra::GetFileExtName(c.path), c.ext) << c.path;
  }
}

TEST(ObraUtilsTest, SplitStringAppendsNonEmptyPieces) {
  std::vector<std::string> out{"kept"};
  // The double space makes an empty piece, which is dropped, and the line ending does not stay
  // attached to "b".
  obra::SplitString("a  b\r\n", " ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
  std::vector<std::string> none;
  obra::SplitString("a b", "", none);
  EXPECT_TRUE(none.empty());
  std::vector<std::string> multi;
  obra::SplitString(" Input\tdata 0 1 ", " \t", multi);
  EXPECT_EQ(multi, (std::vector<std::string>{"Input", "data", "0", "1"}));
}

TEST(ObraUtilsTest, ClocksAndThreadText) {
  const int64_t us = obra::GetTickCountUS();
  const int64_t s = obra::GetGmtTimeStamp();
  // The bound is 1.6e9 seconds in microseconds, so the count must start at the Unix epoch, not at
  // boot.
  EXPECT_GT(us, int64_t{1600000000} * 1000000);
  // The seconds are read second, so the clock may have stepped into the next one.
  EXPECT_LE(s - us / 1000000, 1);
  char expected[32];
  std::snprintf(expected, sizeof(expected), "0x%llx",
                static_cast<unsigned long long>(pthread_self()));
  EXPECT_EQ(obra::GetCurThreadIdentifier(), expected);
}

}  // namespace

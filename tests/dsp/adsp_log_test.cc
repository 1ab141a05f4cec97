/*
 * Follows log lines from the writers to the registered callback and checks what arrives: the
 * level, a header of base file name and line number, and the formatted message. The fixture
 * installs a capturing callback for each test, and the tests compare the captured list. A second
 * group feeds runtime-style lines to a relay, which drops some by tag and strips their leading
 * fields before they take the same path.
 */
#include "dsp/base/adsp_log.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/obra/obra_log.h"

namespace {

struct Line {
  int32_t level;
  std::string header;
  std::string message;
};

std::mutex g_lock;
std::vector<Line> g_lines;

int32_t Capture(int32_t level, const char* header, const char* message) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back({level, header, message});
  return 0;
}

class AdspLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global, so lines of an earlier test are dropped before the callback can add new
    // ones.
    g_lines.clear();
    MORVIK_ulma_set_log_callback(Capture);
  }
  void TearDown() override { MORVIK_ulma_set_log_callback(nullptr); }
};

TEST_F(AdspLogTest, LevelFourReachesCallbackWithHeaderAndLineFeed) {
  MORVIK_adsp_log_write("/src/dsp/echo/aec_core.cc", 123, 4, 0, "value=%d", 7);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 4);
  EXPECT_EQ(g_lines[0].header, "aec_core.cc|123|");
  EXPECT_EQ(g_lines[0].message, "value=7\n");
}

TEST_F(AdspLogTest, BackslashPathsAndBareNamesGiveBaseName) {
  MORVIK_adsp_log_write("C:\\build\\ns.c", 9, 4, 0, "x");
  MORVIK_adsp_log_write("bare.c", 10, 0, 0, "y");
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].header, "ns.c|9|");
  EXPECT_EQ(g_lines[1].header, "bare.c|10|");
  EXPECT_EQ(g_lines[1].level, 0);
}

TEST_F(AdspLogTest, DroppedCalls) {
  MORVIK_adsp_log_write("a.c", 1, 5, 0, "too verbose");
  MORVIK_adsp_log_write("a.c", 1, 100, 0, "too verbose");
  MORVIK_adsp_log_write(nullptr, 1, 4, 0, "no file");
  MORVIK_adsp_log_write("a.c", 1, 4, 0, nullptr);
  va_list none{};
  (void)none;
  MORVIK_ulma_set_log_callback(nullptr);
  MORVIK_adsp_log_write("a.c", 1, 4, 0, "no callback");
  EXPECT_TRUE(g_lines.empty());
}

// A line feed inside the message suppresses the appended one, even when the text does not end with
// it.
TEST_F(AdspLogTest, InnerLineFeedGetsNoneAppended) {
  MORVIK_adsp_log_write("a.c", 1, 4, 0, "first\nsecond");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].message, "first\nsecond");
}

TEST_F(AdspLogTest, LongMessageIsCutTo639PlusLineFeed) {
  const std::string long_text(700, 'x');
  MORVIK_adsp_log_write("a.c", 1, 4, 0, "%s", long_text.c_str());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].message, std::string(639, 'x') + "\n");
}

// The name alone fills the 639 characters, so the separators and the line number are lost.
TEST_F(AdspLogTest, LongFileNameCutsHeaderTo639) {
  const std::string name(700, 'f');
  MORVIK_adsp_log_write(name.c_str(), 1, 4, 0, "m");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].header, std::string(639, 'f'));
}

void CallVarg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  MORVIK_adsp_log_write_varg("a.c", 1, 4, 0, format, args);
  va_end(args);
}

// Level 4 with a valid file and format gets through in the plain form, so it is the va_list form
// itself that delivers nothing.
TEST_F(AdspLogTest, VargFormNeverReachesCallback) {
  CallVarg("%d", 3);
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(AdspLogTest, CallbackCanBeReplaced) {
  MORVIK_ULMA_SetLogTransportEx(nullptr);
  MORVIK_adsp_log_write("a.c", 1, 4, 0, "lost");
  EXPECT_EQ(MORVIK_ULMA_SetLogTransportEx(Capture), 0);
  MORVIK_adsp_log_write("a.c", 1, 4, 0, "kept");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].message, "kept\n");
}

// The relay, fed with runtime lines as the runtime formats them.
struct RelayCase {
  const char* line;
  bool passed;
  const char* text;
};

class ObraRelayTest : public AdspLogTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(ObraRelayTest, FiltersAndStripsRuntimeFields) {
  const RelayCase& c = GetParam();
  // Passed as an argument to %s, so a percent sign in the line is not taken as a format.
  MORVIK_obra_log_write("obra", 77, 4, 0, "%s", c.line);
  if (!c.passed) {
    EXPECT_TRUE(g_lines.empty());
    return;
  }
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].header, "obra|77|");
  EXPECT_EQ(g_lines[0].message, c.text);
}

// The first three fields are removed, and the third is the tag, compared in full with the dropped
// ones, so obracommonX passes. Fewer than three fields drop the line; exactly three leave an empty
// text plus a line feed. Empty fields do not count: in a||b|c|rest the three are a, b and c,
// leaving rest.
INSTANTIATE_TEST_SUITE_P(
    Lines, ObraRelayTest,
    ::testing::Values(
        RelayCase{"2024-01-02 03:04:05|1234|obra.Engine|engine.cc:12|Run|loaded model\r\n", true,
                  "engine.cc:12|Run|loaded model\r\n"},
        RelayCase{"t|th|obracommon|x.cc:1|f|chatter\r\n", false, ""},
        RelayCase{"t|th|obra.OBRAKeyValueReport|x.cc:1|f|kv\r\n", false, ""},
        RelayCase{"t|th|obra.OBRAHandleMonitor|x.cc:1|f|mon\r\n", false, ""},
        RelayCase{"t|th|obracommonX|x.cc:1|f|kept\r\n", true, "x.cc:1|f|kept\r\n"},
        RelayCase{"only|two", false, ""},
        RelayCase{"a|b|c", true, "\n"},
        RelayCase{"a||b|c|rest", true, "rest\n"},
        RelayCase{"a|b|c|no line feed", true, "no line feed\n"}));

TEST_F(AdspLogTest, RelayDropsAboveLevelFour) {
  MORVIK_obra_log_write("obra", 1, 5, 0, "%s", "a|b|c|d");
  EXPECT_TRUE(g_lines.empty());
}

// End to end: the runtime's own line through a hook like the suppressors'
// into the relay.
void Hook(int level, const char* /*tag*/, const char* line, va_list /*args*/) {
  // Levels 1 to 3 pass and are forwarded as 4, the highest level the relay lets through.
  if (level < 1 || level > 3) return;
  char text[512];
  std::snprintf(text, sizeof(text), "%s", line);
  MORVIK_obra_log_write("obra", 42, 4, 0, "%s", text);
}

TEST_F(AdspLogTest, RuntimeLineThroughHookAndRelay) {
  MORVIK_OBRASetLogFunc(Hook);
  MORVIK_OBRALog(2, "obra.Net", "/x/y/net.cc", 88, "Load", "initialize obra failed, ret code:%d", 3);
  MORVIK_OBRALog(2, "obracommon", "/x/y/net.cc", 89, "Load", "chatter");
  MORVIK_OBRALog(5, "obra.Net", "/x/y/net.cc", 90, "Load", "verbose");
  // TearDown clears just the log callback, so the hook is removed here, ahead of the ASSERT that
  // may return early.
  MORVIK_OBRASetLogFunc(nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].header, "obra|42|");
  EXPECT_EQ(g_lines[0].message, "net.cc:88|Load|initialize obra failed, ret code:3\r\n");
}

}  // namespace

// A process killed with lines still in the cache: the next open writes them
// out, framed by the begin and end notices, before any new line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/logfile/appender_test_util.h"
#include "base/path/zvc_path.h"

namespace kivo::test {
namespace {

class AppenderRecoveryTest : public AppenderTest, public ::testing::WithParamInterface<bool> {};

// Runs in the forked child: never returns.
[[noreturn]] void LogTenLinesAndDie(const std::string& dir, bool compress) {
  zvf_appender_open(kAppenderAsync, dir.c_str(), "Morvik", compress);
  // After its first pass the writer sleeps: the ten lines stay in the cache.
  if (!WaitUntil([] { return zvf_appender_writer_passes_for_testing() >= 1; })) _exit(3);
  for (int i = 0; i < 10; ++i) LOG_AT(kLevelInfo, "child line %d", i);
  kill(getpid(), SIGKILL);
  _exit(4);
}

TEST_P(AppenderRecoveryTest, LeftoverBlockIsWrittenFirstAtTheNextOpen) {
  const bool compress = GetParam();
  ASSERT_TRUE(ZVCPath(dir()).create_directory());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) LogTenLinesAndDie(dir(), compress);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  const std::string cache = ReadFile(CacheFile(compress));
  ASSERT_EQ(cache.size(), 153600u);
  ASSERT_EQ(cache[0], compress ? 5 : 3);
  // The child's banner went to the file in the writer's first pass.
  const size_t before = ReadFile(LogFile(compress)).size();

  zvf_appender_open(kAppenderAsync, dir().c_str(), "Morvik", compress);
  LOG_AT(kLevelInfo, "parent line");
  zvf_appender_close();
  EXPECT_EQ(ReadFile(CacheFile(compress)), std::string(153600, '\0'));

  const std::vector<LogItem> items = ParseLogFile(ReadFile(LogFile(compress)).substr(before), compress);
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items[0].kind, LogItem::kPlainBlock);
  EXPECT_EQ(items[0].text, "~~~~~ begin of mmap ~~~~~\n");
  const LogItem& leftover = items[1];
  EXPECT_EQ(leftover.kind, compress ? LogItem::kCompressedBlock : LogItem::kRawText);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(CountOf(leftover.text, "child line " + std::to_string(i) + "\n"), 1u) << i;
  }
  if (compress) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(leftover.end_hour, local.tm_hour);  // set at recovery
  } else {
    // Bare text and one 0 byte.
    EXPECT_EQ(leftover.size, leftover.text.size() + 1);
  }
  EXPECT_EQ(items[2].kind, LogItem::kPlainBlock);
  EXPECT_EQ(items[2].text.rfind("~~~~~ end of mmap ~~~~~[", 0), 0u) << items[2].text;
  const std::string rest = LogText(std::vector<LogItem>(items.begin() + 3, items.end()));
  EXPECT_EQ(rest.rfind("^^^^^^^^^^", 0), 0u);
  EXPECT_NE(rest.find("parent line"), std::string::npos);
  EXPECT_EQ(rest.find("child line"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AppenderRecoveryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Compressed" : "Plain";
                         });

}  // namespace
}  // namespace kivo::test

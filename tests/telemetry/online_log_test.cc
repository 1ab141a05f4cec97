#include "telemetry/online_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace {

using morvik::monitor::ClearOnlineLogForTesting;
using morvik::monitor::OnlineLog;
using morvik::monitor::OnlineLogLinesForTesting;

std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_lines;

void Capture(ZVELogLevel level, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(level, message);
}

class OnlineLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearOnlineLogForTesting();
    zvf_log_set_hooker(&Capture);
  }
  void TearDown() override { zvf_log_set_hooker(nullptr); }
};

TEST_F(OnlineLogTest, RecordsTheLineAndWritesItToTheLocalLog) {
  OnlineLog(2, "MessageLoop Busy", "thread_name:[x]", 0, nullptr);
  OnlineLog(4, "ping", nullptr, 7, "more");
  auto lines = OnlineLogLinesForTesting();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].message, "MessageLoop Busy");
  EXPECT_EQ(lines[0].extra_message, "thread_name:[x]");
  EXPECT_EQ(lines[0].sub_code, 0);
  EXPECT_FALSE(lines[0].has_extra);
  EXPECT_GT(lines[0].tick_ms, 0u);
  EXPECT_EQ(lines[1].extra_message, "");
  EXPECT_EQ(lines[1].sub_code, 7);
  EXPECT_TRUE(lines[1].has_extra);
  EXPECT_EQ(lines[1].extra, "more");

  std::lock_guard<std::mutex> lock(g_mutex);
  bool found = false;
  for (auto& [level, text] : g_lines) {
    if (level == 2 && text.find("MessageLoop Busy") != std::string::npos &&
        text.find("thread_name:[x]") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(OnlineLogTest, NullMessageIsIgnored) {
  OnlineLog(2, nullptr, "extra", 0, nullptr);
  EXPECT_TRUE(OnlineLogLinesForTesting().empty());
}

TEST_F(OnlineLogTest, OutOfRangeLevelIsRecordedAsGivenAndLoggedClamped) {
  OnlineLog(9, "odd level", nullptr, 0, nullptr);
  OnlineLog(-3, "negative level", nullptr, 0, nullptr);
  auto lines = OnlineLogLinesForTesting();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 9);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& [level, text] : g_lines) {
    EXPECT_GE(level, 0) << text;
    EXPECT_LE(level, 5) << text;
  }
}

TEST_F(OnlineLogTest, KeepsOnlyTheNewestLines) {
  const size_t total = morvik::monitor::kOnlineLogKeptLines + 10;
  for (size_t i = 0; i < total; ++i) OnlineLog(1, std::to_string(i).c_str(), nullptr, 0, nullptr);
  auto lines = OnlineLogLinesForTesting();
  ASSERT_EQ(lines.size(), morvik::monitor::kOnlineLogKeptLines);
  EXPECT_EQ(lines.front().message, "10");
  EXPECT_EQ(lines.back().message, std::to_string(total - 1));
  ClearOnlineLogForTesting();
  EXPECT_TRUE(OnlineLogLinesForTesting().empty());
}

}  // namespace

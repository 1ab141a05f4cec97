/*
 * Drives the online log with a fake clock and compares two captures: the lines written to the
 * local log and the reports handed to the reporter. A line first meets the frequency limit for its
 * message or code, and a refused line reaches neither side. A line that passes is written locally
 * and is then reported if a user is set, cached if there is none, or left at that while the switch
 * is off. Limits, cache and identity belong to the process, so the fixture resets them before and
 * after each test.
 */
#include "telemetry/online_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/status/zvc_status_recorder.h"
#include "base/time/zvc_clock.h"

namespace {

using morvik::monitor::OnlineLog;
using morvik::monitor::OnlineLogLinesForTesting;
using morvik::monitor::OnlineLogReport;
using zvmorvik::FakeClock;

// Guards both g_lines and the fixture's reports_. It is not recursive, and the hook and the
// reporter lock it during a log call, so a test must not hold it while it logs.
std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_lines;

void Capture(ZVELogLevel level, const char*, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(level, message);
}

class OnlineLogTest : public ::testing::Test {
 protected:
  // The fake clock is in place before the reset, so the limits start out on its time. The hook is
  // installed last, which keeps lines written during the setup out of g_lines.
  void SetUp() override {
    zvmorvik::SetClockSourceForTesting(&clock_);
    morvik::monitor::ResetOnlineLogForTesting();
    // The callback holds a pointer to the fixture, so TearDown() has to remove it before the
    // fixture is destroyed.
    morvik::monitor::SetOnlineLogReporterForTesting([this](const OnlineLogReport& report) {
      std::lock_guard<std::mutex> lock(g_mutex);
      reports_.push_back(report);
    });
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_lines.clear();
    }
    zvf_log_set_hooker(&Capture);
  }
  // Takes the hook and the reporter away before the reset, so nothing it does is captured. The
  // clock source goes last, because clock_ has to stay valid until then.
  void TearDown() override {
    zvf_log_set_hooker(nullptr);
    morvik::monitor::SetOnlineLogReporterForTesting(nullptr);
    morvik::monitor::ResetOnlineLogForTesting();
    zvmorvik::SetClockSourceForTesting(nullptr);
  }

  std::vector<OnlineLogReport> Reports() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return reports_;
  }
  int LocalLines(const std::string& needle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int n = 0;
    // Each comparison adds 0 or 1, so a line counts once however often it holds the text.
    for (auto& [level, text] : g_lines) n += text.find(needle) != std::string::npos;
    return n;
  }
  // Logs `message` once and tells whether it passed (a local line was
  // written) and with which extra text.
  bool Passes(const char* message, std::string* extra = nullptr) {
    // The extra text is fixed to "x", so a result other than "x" shows what the limiter added.
    return Logged([&] { OnlineLog(2, message, "x", 0, nullptr); }, message, extra);
  }
  bool CodePasses(int code, uint32_t cooling, uint32_t limit, std::string* extra = nullptr) {
    // Zero for `cooling` and `limit` means that the caller sets none, and a code with a row in the
    // table then follows that row.
    return Logged([&] { OnlineLog(3, code, "code line", "", cooling, limit); }, "code line", extra);
  }
  template <typename F>
  bool Logged(F call, const std::string& message, std::string* extra) {
    // Remembers the length of the list, so that only lines added by this call are searched and an
    // earlier line with the same message cannot count as a pass.
    size_t before;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      before = g_lines.size();
    }
    // Runs without the lock, because the hook takes it while the line is being written.
    call();
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = before; i < g_lines.size(); ++i) {
      const std::string& text = g_lines[i].second;
      if (text.compare(0, message.size(), message) != 0) continue;
      // Skips the message and the one space that joins it to the extra text: "busy x" gives "x".
      // When the line is refused, `extra` is left untouched.
      if (extra) *extra = text.size() > message.size() ? text.substr(message.size() + 1) : "";
      return true;
    }
    return false;
  }

  FakeClock clock_;
  std::vector<OnlineLogReport> reports_;
};

// ---- message form ----

TEST_F(OnlineLogTest, SameMessagePassesTwentyTimesThenStopsAndDecaysTwoPerTenMinutes) {
  morvik::monitor::Init("u", 1, "r");
  int plain = 0, marked = 0, dropped = 0;
  // Calls 1 to 19 pass plainly, call 20 (i is 19) passes with the marker and calls 21 to 25 are
  // refused, which gives 19, 1 and 5.
  for (int i = 0; i < 25; ++i) {
    std::string extra;
    if (!Passes("busy", &extra)) {
      ++dropped;
    } else if (extra == std::string("x") + morvik::monitor::kTooFrequentMarker) {
      ++marked;
      EXPECT_EQ(i, 19);
    } else {
      EXPECT_EQ(extra, "x");
      ++plain;
    }
  }
  EXPECT_EQ(plain, 19);
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(dropped, 5);
  EXPECT_EQ(Reports().size(), 20u);
  EXPECT_EQ(LocalLines("busy"), 20) << "refused lines are not written locally either";

  // Nineteen minutes of silence is one decay period: count 20 - 2 + 1 = 19.
  // Twenty minutes: the next line lands on 17, so 17, 18, 19 pass plainly,
  // 20 carries the marker and 21 is refused.
  clock_.AdvanceMs(20 * 60 * 1000);
  // Twenty minutes are two periods, so the count falls from 20 to 16 and the next line makes it
  // 17. The five refused lines did not raise the count; at 25 the first line here would be refused
  // too.
  std::vector<std::string> extras;
  for (int i = 0; i < 5; ++i) {
    std::string extra;
    extras.push_back(Passes("busy", &extra) ? extra : "<dropped>");
  }
  const std::string marked_extra = std::string("x") + morvik::monitor::kTooFrequentMarker;
  EXPECT_EQ(extras, (std::vector<std::string>{"x", "x", "x", marked_extra, "<dropped>"}));
}

TEST_F(OnlineLogTest, TheHundredAndFirstMessageForgetsTheFiftyLeastFrequent) {
  // 50 messages at count 19 and 50 at count 20 (the limit): 100 tracked.
  for (int i = 0; i < 50; ++i) {
    const std::string rare = "rare " + std::to_string(i);
    const std::string hot = "hot " + std::to_string(i);
    // Each message has its own count, so the 39 calls of one round do not disturb those of
    // another. No user is set in this test, which shows that the limit works without one.
    for (int k = 0; k < 19; ++k) OnlineLog(2, rare.c_str(), "x", 0, nullptr);
    for (int k = 0; k < 20; ++k) OnlineLog(2, hot.c_str(), "x", 0, nullptr);
  }
  ASSERT_TRUE(Passes("newcomer"));
  // A forgotten message starts again at 1 (no marker); a kept one is at 20
  // and stays refused.
  std::string extra;
  // If it had been remembered, this would be its 20th pass and would carry the marker. The plain
  // "x" shows that the count started again.
  ASSERT_TRUE(Passes("rare 7", &extra));
  EXPECT_EQ(extra, "x");
  EXPECT_FALSE(Passes("hot 7"));
}

// ---- code form ----

TEST_F(OnlineLogTest, TableCodeEverySecondPassesEveryFiveSecondsThenOncePerTenMinutes) {
  morvik::monitor::Init("u", 1, "r");
  std::vector<int> pass_seconds;
  std::vector<std::string> extras;
  for (int t = 0; t <= 1300; ++t) {
    std::string extra;
    // The caller gives no limits, so the table row for 10006 applies: a cooling of 5000 ms and a
    // limit of 10.
    if (CodePasses(10006, 0, 0, &extra)) {
      pass_seconds.push_back(t);
      extras.push_back(extra);
    }
    clock_.AdvanceMs(1000);
  }
  // Ten passes five seconds apart end at second 45. The cooling is then ten minutes, so the next
  // ones come at 45 + 600 = 645 and 645 + 600 = 1245. The one after that would be at 1845, past
  // the end of the loop.
  EXPECT_EQ(pass_seconds, (std::vector<int>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 645, 1245}));
  ASSERT_EQ(extras.size(), 12u);
  EXPECT_EQ(extras[0], "");
  // The number counts calls, refused ones included, and not passes: seconds 0 to 5 make 6 calls.
  // The first pass carries no count.
  EXPECT_EQ(extras[1], " [report_count:6]");
  EXPECT_EQ(extras[9], " [report_count:46]");
  EXPECT_EQ(extras[10], " [report_count:646]");
  EXPECT_EQ(extras[11], " [report_count:1246]");
  // The code is the event's sub-code.
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 12u);
  EXPECT_EQ(reports[0].sub_code, 10006);
  EXPECT_EQ(reports[0].level, 3);
  EXPECT_EQ(reports[1].extra_message, " [report_count:6]");
}

TEST_F(OnlineLogTest, CodeWithoutRowFollowsTheCallersLimits) {
  struct Case {
    const char* name;
    int code;
    uint32_t cooling;
    uint32_t limit;
    int step_ms;
    int calls;
    int expected_passes;
  };
  // With a cooling of 1000 ms and a call every 500 ms, every second call passes: 10 of 20. With a
  // limit of three, the calls at 0, 1 and 2 s pass and the rest, up to 29 s, fall into the ten
  // minutes. The long cooling passes at 0, 700 and 1400 s. Each case has its own code, so no count
  // carries over.
  const Case cases[] = {
      {"no cooling, no limit", 424242, 0, 0, 0, 50, 50},
      {"cooling only", 424243, 1000, 0, 500, 20, 10},
      // After 3 passes the cooling becomes ten minutes.
      {"limit of three", 424244, 1000, 3, 1000, 30, 3},
      // A caller's cooling of ten minutes or more stays as it is.
      {"long cooling", 424245, 700000, 1, 100000, 15, 3},
  };
  for (const Case& c : cases) {
    int passes = 0;
    for (int i = 0; i < c.calls; ++i) {
      passes += CodePasses(c.code, c.cooling, c.limit);
      clock_.AdvanceMs(c.step_ms);
    }
    EXPECT_EQ(passes, c.expected_passes) << c.name;
  }
}

TEST_F(OnlineLogTest, TableHasTheTwentyRows) {
  const auto& table = zvmorvik::basic::g_report_limits;
  // The lookups below use at(), which throws for a missing row instead of adding an empty one.
  EXPECT_EQ(table.size(), 20u);
  EXPECT_EQ(table.at(10006).cooling_ms, 5000u);
  EXPECT_EQ(table.at(10006).count_limit, 10u);
  // Codes can be negative, so the key type has to be signed.
  EXPECT_EQ(table.at(-10003).cooling_ms, 5000u);
  EXPECT_EQ(table.at(10035).cooling_ms, 10000u);
  EXPECT_EQ(table.at(10002).count_limit, 50u);
}

// ---- cache, identity and switch ----

TEST_F(OnlineLogTest, LinesBeforeInitWaitInThirtyLineCacheAndGoOutOldestFirst) {
  std::vector<uint64_t> stamps;
  for (int i = 0; i < 35; ++i) {
    // Read just before the call. The clock moves 7 ms per line, so each stamp is different and a
    // mix-up between two lines would be seen.
    stamps.push_back(static_cast<uint64_t>(clock_.UtcMs()));
    OnlineLog(3, ("early " + std::to_string(i)).c_str(), "m", i, nullptr);
    clock_.AdvanceMs(7);
  }
  EXPECT_EQ(morvik::monitor::CachedLineCountForTesting(), 30u);
  // Of 35 lines, 30 fit. Each line after the 30th pushes out the oldest one, so "early 0" to
  // "early 4" are dropped, each with a local note.
  EXPECT_EQ(LocalLines("monitor -> drop OnlineLog: [level:3][msg:early "), 5);
  EXPECT_EQ(LocalLines("[msg:early 4][more_msg:m][subcode:4]"), 1);
  EXPECT_TRUE(Reports().empty());

  // Puts a minute between the last cached line and Init(), so a stamp taken at sending time could
  // not pass for the original one.
  clock_.AdvanceMs(60000);
  morvik::monitor::Init("alice", 1400000001, "4321");
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    // The first five lines were dropped, so report i belongs to line i + 5. The user, app and room
    // come from Init(), which ran after the lines were logged.
    EXPECT_EQ(reports[i].message, "early " + std::to_string(i + 5));
    EXPECT_EQ(reports[i].timestamp_ms, stamps[i + 5]) << "the line keeps the time it was cached";
    EXPECT_EQ(reports[i].userId, "alice");
    EXPECT_EQ(reports[i].appId, 1400000001u);
    EXPECT_EQ(reports[i].roomId, "4321");
    EXPECT_EQ(reports[i].level, 3);
    EXPECT_EQ(reports[i].sub_code, i + 5);
  }
  EXPECT_EQ(morvik::monitor::CachedLineCountForTesting(), 0u);
  // Later lines go out at once, stamped when sent.
  OnlineLog(2, "late", nullptr, 0, nullptr);
  // The new report follows the 30 from the cache. Its stamp of 0 tells it apart from a cached
  // line, which brings its own time.
  reports = Reports();
  ASSERT_EQ(reports.size(), 31u);
  EXPECT_EQ(reports.back().message, "late");
  EXPECT_EQ(reports.back().timestamp_ms, 0u);
}

TEST_F(OnlineLogTest, SwitchedOffLinesAreOnlyWrittenLocally) {
  morvik::monitor::EnableOnlineLog(false);
  OnlineLog(4, "quiet one", "extra", 0, nullptr);
  // A line logged while the switch is off is not cached either, so the Init() below has nothing to
  // send.
  EXPECT_EQ(morvik::monitor::CachedLineCountForTesting(), 0u);
  morvik::monitor::Init("u", 1, "r");
  OnlineLog(4, "quiet two", "extra", 0, nullptr);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(LocalLines("quiet one extra"), 1);
  EXPECT_EQ(LocalLines("quiet two extra"), 1);
  morvik::monitor::EnableOnlineLog(true);
  OnlineLog(4, "loud", "extra", 0, nullptr);
  // Turning the switch on again does not bring back the two quiet lines.
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(OnlineLogTest, InitRefusesEmptyUserAndUnInitForgetsIdentityAndCounters) {
  // The empty user id is refused before anything is started, although the app and room ids are
  // given.
  morvik::monitor::Init("", 5, "r");
  EXPECT_EQ(LocalLines("morvik::monitor::Init failed. id is null"), 1);
  EXPECT_FALSE(morvik::monitor::OnlineLogSessionForTesting().started);

  morvik::monitor::Init("bob", 5, "9");
  // Twenty of these calls pass and the 21st is refused, so the message is at its limit when
  // UnInit() clears the counts.
  for (int i = 0; i < 21; ++i) OnlineLog(2, "again", nullptr, 0, nullptr);
  EXPECT_FALSE(Passes("again"));
  morvik::monitor::UnInit();
  EXPECT_EQ(LocalLines("morvik::monitor UnInit"), 1);
  EXPECT_FALSE(morvik::monitor::OnlineLogSessionForTesting().started);
  // Counters are gone, and without identity the line is cached again.
  EXPECT_TRUE(Passes("again"));
  // The count is 1 because the earlier lines were sent at once while "bob" was set and did not
  // enter the cache.
  EXPECT_EQ(morvik::monitor::CachedLineCountForTesting(), 1u);
}

TEST_F(OnlineLogTest, StatusGoesToTheRecorderForLocalAndRemoteUsers) {
  auto* recorder = zvmorvik::ZVCStatusRecorder::sharedInstance();
  morvik::monitor::SetStatus(777, 5, nullptr);  // no user yet: nothing
  EXPECT_EQ(morvik::monitor::GetStatus(777, 0, nullptr), 0);

  morvik::monitor::Init("carol", 1, "r");
  morvik::monitor::SetStatus(777, 42, nullptr);
  // With a null user id the value belongs to the user given to Init(); with an id it is kept under
  // that id.
  morvik::monitor::SetStatus(778, -3, "remote-9");
  EXPECT_EQ(morvik::monitor::GetStatus(777, 0, nullptr), 42);
  EXPECT_EQ(recorder->getIntValue("carol", 777), 42);
  EXPECT_EQ(morvik::monitor::GetStatus(778, 0, "remote-9"), -3);

  // UnInit stops the recording of both.
  morvik::monitor::UnInit();
  // Asks the recorder directly, because GetStatus() without a user returns 0 in any case and would
  // prove nothing about the stored values.
  EXPECT_EQ(recorder->getIntValue("carol", 777), 0);
  EXPECT_EQ(recorder->getIntValue("remote-9", 778), 0);
}

// ---- local line and the class front ----

TEST_F(OnlineLogTest, LocalLineJoinsTagMessageAndExtraAtTheLevelsMappedFromTheLine) {
  struct Case {
    int level;
    const char* tag;
    const char* extra;
    ZVELogLevel local;
    std::string text;
  };
  const Case cases[] = {
      {4, nullptr, "more", kLevelWarn, "line-a more"},
      {3, "TAG", nullptr, kLevelError, "TAG line-a"},
      {2, "TAG", "more", kLevelInfo, "TAG line-a more"},
      {1, nullptr, "", kLevelInfo, "line-a"},
      {9, nullptr, nullptr, kLevelInfo, "line-a"},
  };
  for (const Case& c : cases) {
    {
      // Locked in a block of its own, since the hook needs the mutex during the call that follows.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_lines.clear();
    }
    // The extra text is passed before the tag, although the tag comes first in the line.
    morvik::monitor::PrintLocalLog(c.level, "line-a", c.extra, c.tag);
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, c.local) << c.text;
    EXPECT_EQ(g_lines[0].second, c.text);
  }
}

TEST_F(OnlineLogTest, ApiFrontMapsLevelsOutsideTwoToFourToOne) {
  morvik::monitor::Init("u", 1, "r");
  const int given[] = {7, 0, -1, 1, 2, 3, 4, 5};
  const int sent[] = {1, 1, 1, 1, 2, 3, 4, 1};
  for (int i = 0; i < 8; ++i) {
    // Each message is different, so every line has its own count and none is held back by the
    // limit.
    ZVCMonitorAPI::OnlineLog(given[i], ("api " + std::to_string(i)).c_str(), "more", 11);
  }
  // The code form of this front takes the extra text before the message, the reverse of the plain
  // OnlineLog() call in CodePasses(). The checks on reports[8] pin that order.
  ZVCMonitorAPI::OnlineLog(9, 12345, "more", "api code", 0, 0);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reports[i].level, sent[i]) << given[i];
  EXPECT_EQ(reports[8].level, 1);
  EXPECT_EQ(reports[8].sub_code, 12345);
  EXPECT_EQ(reports[8].message, "api code");
  EXPECT_EQ(reports[8].extra_message, "more");
}

// ---- the test record ----

TEST_F(OnlineLogTest, RecordKeepsPassedLinesAsGiven) {
  // No Init() is called, so the record does not depend on a user or on a report being sent.
  OnlineLog(2, "MessageLoop Busy", "thread_name:[x]", 0, nullptr);
  OnlineLog(4, "ping", nullptr, 7, "more");
  OnlineLog(2, nullptr, "extra", 0, nullptr);
  auto lines = OnlineLogLinesForTesting();
  // Three calls leave two lines, because the one with a null message is not kept.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].message, "MessageLoop Busy");
  EXPECT_EQ(lines[0].extra_message, "thread_name:[x]");
  // Tells a null last argument from one that was given; the text alone could not show the
  // difference.
  EXPECT_FALSE(lines[0].has_extra);
  EXPECT_GT(lines[0].tick_ms, 0u);
  EXPECT_EQ(lines[1].extra_message, "");
  EXPECT_EQ(lines[1].sub_code, 7);
  EXPECT_TRUE(lines[1].has_extra);
  EXPECT_EQ(lines[1].extra, "more");

  const size_t total = morvik::monitor::kOnlineLogKeptLines + 10;
  // The messages are distinct numbers, so the frequency limit lets all of them pass and the size
  // of the record alone decides what stays.
  for (size_t i = 0; i < total; ++i) OnlineLog(1, std::to_string(i).c_str(), nullptr, 0, nullptr);
  lines = OnlineLogLinesForTesting();
  ASSERT_EQ(lines.size(), morvik::monitor::kOnlineLogKeptLines);
  // Beyond the maximum the oldest lines give way, so the newest one is at the end.
  EXPECT_EQ(lines.back().message, std::to_string(total - 1));
  morvik::monitor::ClearOnlineLogForTesting();
  EXPECT_TRUE(OnlineLogLinesForTesting().empty());
}

}  // namespace

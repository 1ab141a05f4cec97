// Clocks, the persisted PTS start, the NTP mapping and ZVCTickCount, run on
// a fake clock and a private data root so that each test is a fresh process.
#include "base/time/zvc_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_capture.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_tick_count.h"
#include "platform/data_root.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

namespace kivo::test {
namespace {

using zvmorvik::FakeClock;

// PTS values and UTC ticks in these tests are milliseconds, so these lengths are too.
constexpr uint64_t kHour = 3600000;
constexpr uint64_t kDay = 24 * kHour;

// Each test owns a temporary folder and a clock that moves only through AdvanceMs. Library state
// is process-wide, so both ends of a test have to reset it, otherwise a start fixed by one test
// would leak into the next.
class ClockTest : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    kivo::platform::SetDataRoot(dir_.path());
    zvmorvik::SetClockSourceForTesting(&clock_);
    zvmorvik::ResetTimeStateForTesting();
  }
  // Takes things down in the reverse order of SetUp: the reset runs while the fake clock and the
  // folder are still in place. The clock source must be null before the fixture ends, because
  // clock_ is destroyed with it.
  void TearDown() override {
    zvmorvik::ResetTimeStateForTesting();
    zvmorvik::SetClockSourceForTesting(nullptr);
    kivo::platform::SetDataRoot("");
    LogCapture::TearDown();
  }

  std::string DefaultsFile() { return dir_.path() + "/UserDefaults/standard.json"; }
  std::string ReadDefaults() {
    std::ifstream in(DefaultsFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What a previous run of the app left behind.
  void WritePreviousRun(uint64_t ts, uint64_t utc) {
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(kivo::platform::MakeDirectories(dir_.path() + "/UserDefaults"));
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the library looks for it. Call this before the first PTS is generated, since the start is
    // fixed then.
    std::ofstream(DefaultsFile()) << "{\"__TS_CONFIG_KEY__\":" << ts
                                  << ",\"__UTC_CONFIG_KEY__\":" << utc << "}\n";
  }
  // Stays at 1700000000000 until a test advances the clock.
  uint64_t Utc() const { return static_cast<uint64_t>(clock_.UtcMs()); }

  TempDir dir_;
  FakeClock clock_;
};

// Changes the time zone of the whole process for one scope. tzset is called after each change so
// that the C library picks up the new TZ value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned. had_
    // tells an unset TZ from an empty one, so the destructor knows whether to restore or to unset.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST_F(ClockTest, ClocksReadTheInstalledSource) {
  EXPECT_EQ(2000000000u, zvf_gettickcount());
  EXPECT_EQ(2000000000LL * 1000000, zvf_getnstickcount());
  EXPECT_EQ(1700000000000u, zvf_getutctick());
  clock_.AdvanceMs(1500);
  EXPECT_EQ(2000001500u, zvf_gettickcount());
  EXPECT_EQ(1700000001500u, zvf_getutctick());
  // 2000001500 - 2000001000 = 500. With a start 5 ms ahead of now the result is 2^64 - 5, which is
  // UINT64_MAX - 4.
  EXPECT_EQ(500u, zvf_gettickspan(2000001000));
  // A "since" in the future wraps round as an unsigned number.
  EXPECT_EQ(UINT64_MAX - 4, zvf_gettickspan(2000001505));
}

// A test uninstalls its clock and then destroys it while library threads
// still read the time: uninstalling must wait for a read already inside
// the clock.
TEST(TestClockSource, UninstallingWaitsForAReadInsideTheClock) {
  // SteadyNs announces that it was entered, sleeps, and only then looks at alive. If uninstalling
  // returned during the sleep, alive would already be false on waking and the late read would be
  // counted.
  struct SlowClock : zvmorvik::ClockSource {
    mutable std::atomic<bool> inside{false};
    std::atomic<bool>* alive = nullptr;
    mutable std::atomic<int> reads_after_removal{0};
    int64_t SteadyNs() const override {
      inside.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!alive->load()) reads_after_removal.fetch_add(1);
      return 1;
    }
    int64_t SystemUs() const override { return 1; }
  };
  std::atomic<bool> alive{true};
  SlowClock clock;
  clock.alive = &alive;
  zvmorvik::SetClockSourceForTesting(&clock);
  clock.inside.store(false);  // installing reads the clock once itself
  std::thread reader([] { zvf_getnstickcount(); });
  // Uninstalling must start while the reader is inside SteadyNs; without this wait it could finish
  // before the reader arrives and the test would show nothing.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return clock.inside.load(); }));
  zvmorvik::SetClockSourceForTesting(nullptr);
  alive.store(false);  // the clock may be destroyed from here on
  reader.join();
  EXPECT_EQ(0, clock.reads_after_removal.load());
}

TEST(SystemClock, StepsForwardInMilliseconds) {
  const uint64_t tick = zvf_gettickcount();
  const uint64_t utc = zvf_getutctick();
  EXPECT_GT(utc, 1600000000000u);
  EXPECT_TRUE(WaitUntil([&] { return zvf_gettickcount() > tick; }));
  // The nanosecond reading is taken first and truncated to milliseconds, so the tick read
  // afterwards cannot be smaller.
  const uint64_t from_ns = static_cast<uint64_t>(zvf_getnstickcount() / 1000000);
  EXPECT_LE(from_ns, zvf_gettickcount());
}

// One saved state and the start expected from it. last_utc_before_now is how long ago the save was
// made; a negative value puts it in the future, as after the wall clock was set back.
struct PtsCase {
  const char* name;
  bool previous_run;
  uint64_t last_ts;
  int64_t last_utc_before_now;  // ms
  uint64_t start_pts;
};

void PrintTo(const PtsCase& c, std::ostream* os) { *os << c.name; }

class PtsStart : public ClockTest, public ::testing::WithParamInterface<PtsCase> {};

TEST_P(PtsStart, ContinuesOrRestartsFromThePreviousRun) {
  const PtsCase& c = GetParam();
  // For the negative case the unsigned subtraction wraps and gives Utc() + 60000.
  if (c.previous_run) WritePreviousRun(c.last_ts, Utc() - c.last_utc_before_now);
  // The first value is the start plus at least 1 ms.
  EXPECT_EQ(c.start_pts + 1, zvf_generatePTS_ms());
  // The result is the start plus 250, not 251: the extra millisecond of the first call is a
  // minimum, not a lasting offset.
  clock_.AdvanceMs(250);
  EXPECT_EQ(c.start_pts + 250, zvf_generatePTS_ms());
  // The start is persisted with the wall clock at which it was fixed.
  zvmorvik::WaitForTSAndUTCSave();
  // The clock has moved on by 250 ms, yet the saved UTC is still the value from the first call.
  EXPECT_EQ("{\"__TS_CONFIG_KEY__\":" + std::to_string(c.start_pts) +
                ",\"__UTC_CONFIG_KEY__\":1700000000000}\n",
            ReadDefaults());
}

// A continued start is the saved PTS plus the time passed: 1000000 + 300000 = 1300000. A gap of
// ten hours still continues, while a sum of exactly 45 days restarts at 100 and one millisecond
// less is kept. A clock that went back adds nothing. In the last case the sum would wrap to 299989
// and look valid, so the huge saved value has to be caught despite the overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtsStart,
    ::testing::Values(
        PtsCase{"FirstRun", false, 0, 0, 100},
        PtsCase{"FiveMinutesLater", true, 1000000, 300000, 1300000},
        PtsCase{"ElevenHoursLater", true, 1000000, static_cast<int64_t>(11 * kHour), 100},
        PtsCase{"ExactlyTenHoursContinues", true, 1000000, static_cast<int64_t>(10 * kHour),
                1000000 + 10 * kHour},
        PtsCase{"ReachingFortyFiveDaysRestarts", true, 45 * kDay - 1000, 1000, 100},
        PtsCase{"JustBelowFortyFiveDays", true, 45 * kDay - 1001, 1000, 45 * kDay - 1},
        PtsCase{"WallClockWentBack", true, 1000000, -60000, 1000000},
        PtsCase{"DamagedHugeValueRestarts", true, UINT64_MAX - 10, 300000, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockTest, PtsStartIsLoggedOnceAsAWarning) {
  WritePreviousRun(1000000, Utc() - 300000);
  InstallHook();
  zvf_generatePTS_ms();
  // Finds the start already fixed, so it must not add a second line.
  zvf_generatePTS_ms();
  const auto lines = hooks();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(kLevelWarn, lines[0].level);
  EXPECT_EQ(
      "[generatePts_ms]init_start_pts last ts:1000000,last utc:1699999700000,current "
      "utc:1700000000000",
      lines[0].message);
}

// The JSON is cut off after a readable number, but none of it is used: the start is 100, as with
// no file, and the first value is 101.
TEST_F(ClockTest, DamagedSettingsFileCountsAsAFirstRun) {
  ASSERT_TRUE(kivo::platform::MakeDirectories(dir_.path() + "/UserDefaults"));
  std::ofstream(DefaultsFile()) << "{\"__TS_CONFIG_KEY__\":10";
  EXPECT_EQ(101u, zvf_generatePTS_ms());
}

// The saved 5000 plus the 1000 ms since then gives 6000, and the 1 ms minimum makes 6001. The
// clock stands still, so all threads must get the same number whichever of them fixes the start.
TEST_F(ClockTest, ConcurrentFirstCallsShareOneStart) {
  WritePreviousRun(5000, Utc() - 1000);
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<uint64_t> values(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < values.size(); ++i) {
    threads.emplace_back([&values, i] { values[i] = zvf_generatePTS_ms(); });
  }
  for (auto& t : threads) t.join();
  for (uint64_t v : values) EXPECT_EQ(6001u, v);
}

TEST_F(ClockTest, OnlyTheFirstNtpInitCounts) {
  // No time passes between this call and the PTS below, so that PTS maps to exactly the server
  // time given here, and later ones follow millisecond for millisecond.
  zvf_initNtpTs(Utc());
  const uint64_t pts = zvf_generatePTS_ms();  // 101: first run
  EXPECT_EQ(Utc(), zvf_convertToNtpTs(pts));
  EXPECT_EQ(Utc() + 40, zvf_convertToNtpTs(pts + 40));
  // Had this second server time been accepted, the result below would jump by five hours.
  zvf_initNtpTs(Utc() + 5 * kHour);
  EXPECT_EQ(Utc() + 40, zvf_convertToNtpTs(pts + 40));
}

// The limit is ten minutes, exclusive, in both directions: a difference of 599999 ms still selects
// the server time, 600000 ms selects the wall clock.
TEST_F(ClockTest, ReportTsUsesTheServerClockOnlyWhenClose) {
  struct Case {
    int64_t server_minus_wall;
    bool server;
  };
  const Case cases[] = {
      {0, true},           {599999, true},         {-599999, true},
      {600000, false},     {-600000, false},       {5 * static_cast<int64_t>(kHour), false},
      // 2^32 ms apart: a 32-bit difference would read 0 and pass.
      {4294967296LL, false}, {-4294967296LL, false},
  };
  for (const Case& c : cases) {
    // Only the first NTP init counts, so without a reset each later case would be judged by the
    // server time of the first.
    zvmorvik::ResetTimeStateForTesting();
    const uint64_t server = Utc() + static_cast<uint64_t>(c.server_minus_wall);
    zvf_initNtpTs(server);
    EXPECT_EQ(c.server ? server : Utc(), zvf_getReportTs()) << c.server_minus_wall;
  }
}

TEST_F(ClockTest, ReportTsIsTheWallClockBeforeNtp) {
  EXPECT_EQ(Utc(), zvf_getReportTs());
  EXPECT_EQ(0u, zvf_diffFromTheBeginOfNTPSyncDay(12345));
}

TEST_F(ClockTest, SyncDayIsTheLocalMidnightOfTheServerTime) {
  // POSIX TZ strings count hours west of Greenwich as positive, so -5:30 means a zone ahead of
  // UTC.
  ScopedTz tz("IST-5:30");
  // 2023-11-14 22:13:20 UTC is 03:43:20 on the 15th in a +5:30 zone, whose
  // midnight is 2023-11-14 18:30:00 UTC.
  EXPECT_EQ(1699986600000u, zvf_ntpSyncPoint(1700000000000));
  zvf_initNtpTs(1700000000000);
  const uint32_t base = static_cast<uint32_t>(zvf_generatePTS_ms());
  // 1700000000000 - 1699986600000 = 13400000 ms, which is 3 h 43 min 20 s after local midnight;
  // the PTS is 1000 ms past the sync.
  EXPECT_EQ(13400000u + 1000, zvf_diffFromTheBeginOfNTPSyncDay(base + 1000));
}

TEST_F(ClockTest, AppStartTickAndItsOneError) {
  InstallHook();
  // Before the start is fixed, ticks come back unchanged and only the first such call logs.
  EXPECT_EQ(12345u, zvf_gettickcount_appstart(12345));
  EXPECT_EQ(777u, zvf_gettickcount_appstart(777));
  ASSERT_EQ(1u, hooks().size());
  EXPECT_EQ(kLevelError, hooks()[0].level);
  EXPECT_EQ("[Live][Serious-Error]zvf_gettickcount_appstart g_appStartTicketCount=0",
            hooks()[0].message);

  zvf_init_appstarttime();
  clock_.AdvanceMs(10);
  zvf_init_appstarttime();  // fixed once
  // The start stayed at 2000000000, so a tick of 2000000010 gives 10; a second init that moved it
  // would give 0.
  EXPECT_EQ(10u, zvf_gettickcount_appstart(zvf_gettickcount()));
  EXPECT_EQ(5u, zvf_gettickcount_appstart(5));  // earlier than the start: unchanged
  EXPECT_EQ(1u, hooks().size());                // the flag silences both messages
}

// Here the start is fixed first, so the once-only flag is still free for the other message. Both
// ticks lie before the start and are returned unchanged, but only the 5 is logged.
TEST_F(ClockTest, TickBeforeTheAppStartIsLoggedOnce) {
  InstallHook();
  zvf_init_appstarttime();
  EXPECT_EQ(5u, zvf_gettickcount_appstart(5));
  EXPECT_EQ(6u, zvf_gettickcount_appstart(6));
  ASSERT_EQ(1u, hooks().size());
  EXPECT_EQ(
      "[Live][Serious-Error]zvf_gettickcount_appstart ts[5] >= "
      "g_appStartTicketCount[2000000000]",
      hooks()[0].message);
}

TEST_F(ClockTest, TickCountReadsTwoBillionAtInstallation) {
  ZVCTickCount unset(false);
  EXPECT_FALSE(unset.isValid());
  EXPECT_EQ(0u, unset.get());
  ZVCTickCount start(true);
  EXPECT_TRUE(start.isValid());
  EXPECT_EQ(2000000000u, start.get());
  clock_.AdvanceMs(1500);
  EXPECT_EQ(1500, start.getTickSpan());
  ZVCTickCount later(true);
  EXPECT_EQ(1500, static_cast<int64_t>(later - start));
  // The difference is signed, so subtracting the later tick gives a negative number instead of
  // wrapping.
  EXPECT_EQ(-1500, static_cast<int64_t>(start - later));
  EXPECT_TRUE(start < later && start <= later && later > start && later >= start);
  EXPECT_TRUE(start != later && !(start == later));
  EXPECT_TRUE(start + ZVCTickCountDiff(1500) == later);
  EXPECT_TRUE(later - ZVCTickCountDiff(1500) == start);
  ZVCTickCount moved = start;
  moved += ZVCTickCountDiff(1500);
  EXPECT_EQ(later, moved);
  moved -= ZVCTickCountDiff(500);
  EXPECT_EQ(2000001000u, moved.get());
  ZVCTickCountDiff diff(10);
  diff += 5;
  diff -= 3;
  diff *= -2;
  // 10 + 5 - 3 = 12, and 12 * -2 = -24.
  EXPECT_EQ(-24, static_cast<int64_t>(diff));
  // getTickCount gives the current tick even on an unset object, unlike get, which returned 0
  // above.
  EXPECT_EQ(2000001500u, unset.getTickCount());
}

TEST(TickCountOnTheSystemClock, ReadsTwoBillionPlusTheTimeSinceLoad) {
  const uint64_t value = ZVCTickCount(true).get();
  EXPECT_GE(value, 2000000000u);
  // The upper bound assumes that the test process has been running for less than a day.
  EXPECT_LT(value, 2000000000u + 24 * kHour);
}

}  // namespace
}  // namespace kivo::test

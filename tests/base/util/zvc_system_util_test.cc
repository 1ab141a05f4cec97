// System information over a fake /proc folder and a fake clock: CPU caching
// and arithmetic, memory, network type, identity, stream ids and the
// persisted values.
#include "base/util/zvc_system_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/time/zvc_clock.h"
#include "platform/data_root.h"
#include "platform/device_info.h"
#include "platform/user_defaults.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::platform::MakeDirectories;

// Caches and settings are process-wide, so each test begins and ends with a cache reset. Tests
// write only the /proc files they need and leave the others missing.
class SystemUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock_);
    kivo::platform::SetProcRootForTesting(proc_.path());
    kivo::platform::SetDataRoot(data_.path());
    ZVCSystemUtil::resetCachesForTesting();
  }
  // The reset comes first, while the fake clock and folders are still installed; the clock source
  // goes back to null before clock_ is destroyed.
  void TearDown() override {
    ZVCSystemUtil::resetCachesForTesting();
    kivo::platform::SetDataRoot("");
    kivo::platform::SetProcRootForTesting("");
    SetClockSourceForTesting(nullptr);
  }

  // Replaces the whole file and creates its parent folders, so "self/task/2/stat" also makes
  // thread 2 appear in the task folder. The stream closes within the statement, so the text can be
  // read on return.
  void Write(const std::string& relative, const std::string& text) {
    const std::string path = proc_.path() + "/" + relative;
    MakeDirectories(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
  }
  void Remove(const std::string& relative) { std::remove((proc_.path() + "/" + relative).c_str()); }

  // utime and stime land in fields 14 and 15, start in field 22. The name contains spaces and a
  // closing parenthesis, so a reader that splits at spaces or stops at the first parenthesis would
  // pick the wrong fields.
  static std::string TaskStat(int tid, uint64_t utime, uint64_t stime, uint64_t start = 0) {
    // Fields 3..22 after a name holding spaces and parentheses.
    return std::to_string(tid) + " (my (odd) name) S 1 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) +
           " " + std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 100\n";
  }
  // The 7 and the 3 after idle are there to be ignored, since the expected shares work out only
  // from the first four counters. The cpu0 line must not be mistaken for the total.
  static std::string HostStat(uint64_t user, uint64_t nice, uint64_t system, uint64_t idle) {
    return "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " + std::to_string(system) + " " +
           std::to_string(idle) + " 7 0 3 0 0 0\ncpu0 1 2 3 4 0 0 0 0 0 0\nintr 1\n";
  }

  FakeClock clock_;
  kivo::test::TempDir proc_;
  kivo::test::TempDir data_;
};

TEST_F(SystemUtilTest, SystemCpuFirstComparesAgainstZeroThenCachesTwoSeconds) {
  Write("stat", HostStat(100, 50, 200, 650));
  // 100 + 50 + 200 = 350 busy of 1000 ticks, measured from zero as there is no earlier sample.
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getSysCpuUsage(), 0.35f);
  Write("stat", HostStat(200, 50, 300, 850));
  clock_.AdvanceMs(1999);
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getSysCpuUsage(), 0.35f);  // cached
  // At 2000 ms the cached value expires. Busy grew by 100 + 100 and idle by 200 since the first
  // sample.
  clock_.AdvanceMs(1);
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getSysCpuUsage(), 0.5f);  // 200 busy of 400
  clock_.AdvanceMs(2000);
  // Both differences are zero here, and the result must be 0 rather than a division by zero.
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getSysCpuUsage(), 0.0f);  // no tick passed
  Remove("stat");
  clock_.AdvanceMs(2000);
  // An unreadable file gives -1, which keeps it apart from an idle machine.
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getSysCpuUsage(), -1.0f);
}

TEST_F(SystemUtilTest, SystemCpuCountersWrapAt32Bits) {
  Write("stat", HostStat(0xFFFFFF00u, 0, 0, 0xFFFFFF00u));
  // Called only to store the first sample.
  ZVCSystemUtil::getSysCpuUsage();
  // Cut to 32 bits this is 0x10, and 0x10 - 0xFFFFFF00 wraps to 0x110. Busy and idle both grow by
  // that amount, hence one half.
  Write("stat", HostStat(0x100000010ull, 0, 0, 0x100000010ull));
  clock_.AdvanceMs(2000);
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getSysCpuUsage(), 0.5f);
}

TEST_F(SystemUtilTest, SystemCpuTwiceWithinTwoSecondsOnTheRealMachine) {
  kivo::platform::SetProcRootForTesting("");
  const float first = ZVCSystemUtil::getSysCpuUsage();
  EXPECT_GE(first, 0.0f);
  EXPECT_LE(first, 1.0f);
  // The fake clock has not moved, so this is the cached value and can be compared exactly.
  EXPECT_EQ(ZVCSystemUtil::getSysCpuUsage(), first);
}

TEST_F(SystemUtilTest, AppCpuSumsThreadsOverElapsedTimeAndProcessors) {
  // Both numbers depend on the machine running the test, so the expected shares are computed from
  // them.
  const long hz = kivo::platform::ClockTicksPerSecond();
  const double cpus = kivo::platform::ProcessorCount();
  Write("uptime", "100.00 500.00\n");
  // Started 50 s after boot with an uptime of 100 s, so the process is 50 s old.
  Write("self/stat", TaskStat(1, 0, 0, static_cast<uint64_t>(50 * hz)));
  Write("self/task/1/stat", TaskStat(1, 30, 20));
  Write("self/task/2/stat", TaskStat(2, 10, 40));
  // 100 ticks since the process began 50 s ago.
  EXPECT_NEAR(ZVCSystemUtil::getAppCpuUsage(), 100.0 / hz / 50 / cpus, 1e-6);

  // Thread 2 ended, thread 3 is new: 10 + 40 ticks over 10 s.
  Write("uptime", "110.00 500.00\n");
  // Thread 1 went from 50 to 60 ticks. The totals over all threads are 100 both before and after,
  // so the usage has to be worked out per thread; comparing the sums would give 0.
  Write("self/task/1/stat", TaskStat(1, 35, 25));
  Remove("self/task/2/stat");
  // The folder must go as well, or thread 2 would still be listed. rmdir needs it empty, so the
  // file is removed first.
  rmdir((proc_.path() + "/self/task/2").c_str());
  Write("self/task/3/stat", TaskStat(3, 20, 20));
  clock_.AdvanceMs(1000);
  EXPECT_NEAR(ZVCSystemUtil::getAppCpuUsage(), 100.0 / hz / 50 / cpus, 1e-6);  // cached
  // The fake clock decides only when the cache expires. The elapsed time in the formula comes from
  // the uptime file: 110 - 100 = 10 s, not 2 s.
  clock_.AdvanceMs(1000);
  EXPECT_NEAR(ZVCSystemUtil::getAppCpuUsage(), 50.0 / hz / 10 / cpus, 1e-6);
}

TEST_F(SystemUtilTest, AppCpuIsZeroWhenThreadsCannotBeRead) {
  Write("uptime", "100.00 500.00\n");
  Write("self/stat", TaskStat(1, 0, 0, 0));
  EXPECT_EQ(ZVCSystemUtil::getAppCpuUsage(), 0.0f);  // no task folder
  Write("self/task/1/stat", "1 (x) S 1 2 3\n");          // cut short
  // Moves past the cache; otherwise the 0 from the call above would simply be returned again.
  clock_.AdvanceMs(2000);
  EXPECT_EQ(ZVCSystemUtil::getAppCpuUsage(), 0.0f);
}

TEST_F(SystemUtilTest, AppCpuOnTheRealMachineIsAShare) {
  kivo::platform::SetProcRootForTesting("");
  const float usage = ZVCSystemUtil::getAppCpuUsage();
  EXPECT_GE(usage, 0.0f);
  EXPECT_LE(usage, 1.0f);
}

// Anonymous plus swapped memory, (2048 + 1024) / 1024 = 3, with VmRSS left out. VmRSS counts only
// when RssAnon is missing: 5120 / 1024 = 5. An unreadable number or a missing file gives 0.
// Nothing is cached, so each rewrite shows at once.
TEST_F(SystemUtilTest, MemoryFootprintInMiB) {
  Write("self/status", "Name:\tx\nVmRSS:\t  9000 kB\nRssAnon:\t  2048 kB\nVmSwap:\t  1024 kB\n");
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getAppMemoryUsage(), 3.0f);
  Write("self/status", "Name:\tx\nVmRSS:\t  5120 kB\n");
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getAppMemoryUsage(), 5.0f);
  Write("self/status", "Name:\tx\nRssAnon:\tlots kB\n");
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getAppMemoryUsage(), 0.0f);
  Remove("self/status");
  EXPECT_FLOAT_EQ(ZVCSystemUtil::getAppMemoryUsage(), 0.0f);
}

// A default route has destination 00000000. The second table holds only a subnet route, which
// counts as no network, just like a missing file.
TEST_F(SystemUtilTest, NetworkTypeFollowsTheDefaultRoute) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  Write("net/route", header + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  EXPECT_EQ(ZVCSystemUtil::getNetworkType(), 1);
  Write("net/route", header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  EXPECT_EQ(ZVCSystemUtil::getNetworkType(), 0);
  Remove("net/route");
  EXPECT_EQ(ZVCSystemUtil::getNetworkType(), 0);
}

// The id is the last path part without its extension. The query has to be cut off first: in
// "room_1001?sign=x/y.z" the slash would otherwise start a new part. An empty id is reported as
// nullopt, not as an empty string.
TEST(SystemUtil, StreamIdOfStreamUrls) {
  const struct {
    const char* url;
    std::optional<std::string> id;
  } cases[] = {
      {"rtmp://host.example/live/room_1001.flv?sign=x", "room_1001"},
      {"https://a.b/live/room_1001.flv", "room_1001"},
      {"room_1001?sign=x/y.z", "room_1001"},
      {"abc", "abc"},
      {"https://a.b/live/", std::nullopt},
      {"https://a.b/live/.flv", std::nullopt},
      {"?x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ZVCSystemUtil::getStreamIDFromStreamUrl(c.url), c.id) << c.url;
}

// Model numbers are compared as numbers, so iPhone10,1 ranks above iPhone9,1 although it sorts
// before it as text. A bare "iPhone" counts as low, while machine names such as x86_64 do not.
TEST(SystemUtil, LowPerformanceIdentifiers) {
  const struct {
    const char* identifier;
    bool low;
  } cases[] = {
      {"iPhone8,4", true}, {"iPad5,3", true},  {"iPhone9,1", false}, {"iPhone10,1", false},
      {"iPad6,11", false}, {"iPod9,1", true},  {"Watch5,1", true},   {"x86_64", false},
      {"aarch64", false},  {"iPhone9,0", false}, {"iPhone", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ZVCSystemUtil::isLowPerformanceIdentifier(c.identifier), c.low) << c.identifier;
}

// Runs of digits compare by value, so leading zeros do not matter, and a string that is a prefix
// of the other sorts first. The last pair has more digits than a 64-bit integer can hold, so
// converting the runs to integers would not do.
TEST(SystemUtil, NumericCompare) {
  EXPECT_LT(ZVCSystemUtil::compareNumeric("iPhone9,1", "iPhone10,1"), 0);
  EXPECT_GT(ZVCSystemUtil::compareNumeric("iPad6,11", "iPad6,2"), 0);
  EXPECT_EQ(ZVCSystemUtil::compareNumeric("a007", "a7"), 0);
  EXPECT_LT(ZVCSystemUtil::compareNumeric("15.4", "15.4.1"), 0);
  EXPECT_GT(ZVCSystemUtil::compareNumeric("b", "a9"), 0);
  EXPECT_LT(ZVCSystemUtil::compareNumeric("99999999999999999999998", "99999999999999999999999"), 0);
}

TEST(SystemUtil, ThisMachineIsNotLowPerformanceAndReportsItsKernel) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_FALSE(ZVCSystemUtil::isLowPerformanceDevice());
  EXPECT_EQ(ZVCSystemUtil::deviceModelVersion(), name.machine);
  EXPECT_EQ(ZVCSystemUtil::getSystemVersion(), name.release);
  // The free function returns only the leading number of the release: "6.1.0-..." reads as 6.1.
  EXPECT_FLOAT_EQ(getSystemVersion(), strtof(name.release, nullptr));
  EXPECT_GT(getSystemVersion(), 0.0f);
  EXPECT_EQ(ZVCSystemUtil::getDeviceName(), ZVDRApi::ModelNameForIdentifier(name.machine));
}

// Switches LC_NUMERIC to a locale whose decimal point is a comma for its
// lifetime, compiling one into a temporary folder when none is installed.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (TrySet(name)) return;
    }
    // The file is named like the locale because setlocale looks up that name in the folder LOCPATH
    // points to.
    const std::string compiled = dir_.file("de_DE.UTF-8");
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + compiled + "' >/dev/null 2>&1";
    // On failure active_ stays false, and the test using this class skips itself.
    if (std::system(command.c_str()) != 0) return;
    setenv("LOCPATH", dir_.path().c_str(), 1);
    set_locpath_ = true;
    TrySet("de_DE.UTF-8");
  }
  // Runs before dir_ is destroyed, so the compiled locale is no longer in use when its folder
  // goes.
  ~CommaDecimalLocale() {
    setlocale(LC_NUMERIC, "C");
    if (set_locpath_) unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  // Being installed is not enough: the locale counts only if its decimal point really is a comma.
  // Otherwise LC_NUMERIC goes back to "C" before the next candidate.
  bool TrySet(const char* name) {
    active_ = setlocale(LC_NUMERIC, name) != nullptr &&
              std::string(localeconv()->decimal_point) == ",";
    if (!active_) setlocale(LC_NUMERIC, "C");
    return active_;
  }

  kivo::test::TempDir dir_;
  bool set_locpath_ = false;
  bool active_ = false;
};

TEST(SystemUtil, KernelVersionNumberIgnoresTheLocale) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  // Must be read before the locale changes, as strtof follows LC_NUMERIC.
  const float expected = strtof(name.release, nullptr);  // in the "C" locale
  CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be made here";
  // Under this locale strtof stops at the '.' of "6.1.0-...": the minor
  // number would be lost.
  EXPECT_FLOAT_EQ(getSystemVersion(), expected) << name.release;
}

// The answers do not follow the kernel version: even "999" counts as exceeded.
TEST(SystemUtil, VersionGatesAreMet) {
  for (const char* v : {"9.0", "14.0", "16.4.1", "999"}) {
    EXPECT_TRUE(ZVCSystemUtil::isVersionGreaterThan(v));
    EXPECT_TRUE(ZVCSystemUtil::isVersionNoLessThan(v));
    EXPECT_FALSE(ZVCSystemUtil::isVersionLessThan(v));
    EXPECT_FALSE(ZVCSystemUtil::isVersionNoGreaterThan(v));
  }
}

TEST_F(SystemUtilTest, AccessQueryIntervalKeepsTheOldValueForZero) {
  // Starts at 99 to show that a missing value is written as 0 rather than leaving the argument
  // alone.
  uint32_t interval = 99;
  getQueryAccInterval(interval);
  EXPECT_EQ(interval, 0u);
  saveQueryAccInterval(30);
  saveQueryAccInterval(0);
  getQueryAccInterval(interval);
  EXPECT_EQ(interval, 30u);
  EXPECT_EQ(kivo::platform::UserDefaults::Standard().GetUInt64("__INFO_ACC_INTERVAL_KEY__"), 30u);
  // A stored number that does not fit the field reads as missing.
  kivo::platform::UserDefaults::Standard().SetUInt64("__INFO_ACC_INTERVAL_KEY__", 1ull << 40);
  getQueryAccInterval(interval);
  EXPECT_EQ(interval, 0u);
}

// Eight threads race to create the id and must all end up with the same one. Its 36 characters are
// the 32 hex digits and 4 hyphens of a UUID.
TEST_F(SystemUtilTest, DeviceIdIsCreatedOnceAndPersisted) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&id] { id = ZVCSystemUtil::getDevUUID(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(ZVCSystemUtil::getUserId(), ids[0]);
  EXPECT_EQ(kivo::platform::UserDefaults::Suite("zv.tableName.DeviceInfo").GetString("DEVICE_INFO_UUID_KEY"),
            ids[0]);
  // An empty stored id is replaced.
  kivo::platform::UserDefaults::Suite("zv.tableName.DeviceInfo").SetString("DEVICE_INFO_UUID_KEY", "");
  // No cache reset comes before this call, so the emptied entry has to be noticed in the settings
  // themselves.
  const std::string fresh = ZVCSystemUtil::getDevUUID();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(fresh, ids[0]);
}

TEST(SystemUtil, PackageNameIsTheProgramUnlessSet) {
  EXPECT_EQ(ZVCSystemUtil::getPackageName(), program_invocation_short_name);
  kivo::platform::SetBundleName("HostApp");
  EXPECT_EQ(ZVCSystemUtil::getPackageName(), "HostApp");
  // The name is process-wide and this test has no fixture to restore it, so it is cleared here; an
  // empty name brings the program name back.
  kivo::platform::SetBundleName("");
  EXPECT_EQ(ZVCSystemUtil::getPackageName(), program_invocation_short_name);
}

}  // namespace
}  // namespace zvmorvik

// Parsers of the /proc sources, machine identity, the model table and
// random tokens.
#include "platform/device_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cctype>
#include <set>
#include <string>

namespace kivo::platform {
namespace {

// A thread name may itself contain spaces and parentheses, so the fields have to be counted from
// the last closing one. User and system time, 123 + 456, give 579, and the start time is field 22
// of the line.
TEST(DeviceInfo, ThreadStatLinesWithOddNames) {
  const std::string line =
      "4242 (a) (b c) R 1 1 1 0 -1 4194304 100 0 0 0 123 456 0 0 20 0 1 0 98765 1000 100\n";
  EXPECT_EQ(ParseStatCpuTicks(line), 579u);
  EXPECT_EQ(ParseStatStartTicks(line), 98765u);
  EXPECT_FALSE(ParseStatCpuTicks("4242 (short) R 1 2 3\n"));
  EXPECT_FALSE(ParseStatCpuTicks("no parenthesis at all"));
  // The user time is -5 here. The -1 earlier in the line is normal and must not cause the refusal.
  EXPECT_FALSE(ParseStatCpuTicks("1 (x) R 1 1 1 0 -1 0 0 0 0 0 -5 6 0 0 20 0 1 0 1 1 1"));
}

TEST(DeviceInfo, HostCpuLine) {
  auto ticks = ParseHostCpuTicks("cpu  10 20 30 40 50 0 0 0 0 0\ncpu0 1 1 1 1\n");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->user, 10u);
  EXPECT_EQ(ticks->nice, 20u);
  EXPECT_EQ(ticks->system, 30u);
  EXPECT_EQ(ticks->idle, 40u);
  // 4294967306 is 2^32 + 10, so the low 32 bits leave 10.
  EXPECT_EQ(ParseHostCpuTicks("cpu  4294967306 0 0 1\n")->user, 10u);  // cut to 32 bits
  // A line for a single core must not be taken for the total of all cores.
  EXPECT_FALSE(ParseHostCpuTicks("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(ParseHostCpuTicks("cpu 1 2 x 4\n"));
  EXPECT_FALSE(ParseHostCpuTicks(""));
}

TEST(DeviceInfo, DefaultRouteNeedsZeroDestinationAndMaskAndUp) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Flags 0003 include the up bit, value 1. The next route has 0002 and is down, and the one after
  // is up but leads to a single network.
  EXPECT_TRUE(ParseHasDefaultRoute(header + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"));
  EXPECT_FALSE(ParseHasDefaultRoute(header + "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"));
  EXPECT_FALSE(ParseHasDefaultRoute(header + "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"));
  EXPECT_FALSE(ParseHasDefaultRoute(header));
  EXPECT_FALSE(ParseHasDefaultRoute("garbage\n00000000 x\n"));
}

TEST(DeviceInfo, FootprintPrefersAnonymousPlusSwap) {
  // 10 kB anonymous plus 1 kB swapped gives 11 kB, and VmRSS is used only when the anonymous
  // figure is absent.
  EXPECT_EQ(ParseFootprintBytes("VmRSS:\t 100 kB\nRssAnon:\t 10 kB\nVmSwap:\t 1 kB\n"), 11u * 1024);
  EXPECT_EQ(ParseFootprintBytes("VmRSS:\t 100 kB\n"), 100u * 1024);
  EXPECT_FALSE(ParseFootprintBytes("Name:\tx\n"));
  // A unit other than kB, or a number too large for 64 bits, gives no value instead of a wrong
  // one.
  EXPECT_FALSE(ParseFootprintBytes("RssAnon:\t 10 MB\n"));
  EXPECT_FALSE(ParseFootprintBytes("RssAnon:\t 99999999999999999999 kB\n"));
}

TEST(DeviceInfo, ResidentSizeIsVmRssOnly) {
  EXPECT_EQ(ParseResidentSizeBytes("RssAnon:\t 10 kB\nVmRSS:\t 100 kB\nVmSwap:\t 1 kB\n"), 100u * 1024);
  // Unlike the footprint, this has no fallback to another row.
  EXPECT_FALSE(ParseResidentSizeBytes("RssAnon:\t 10 kB\n"));
  EXPECT_FALSE(ParseResidentSizeBytes("VmRSS:\t 10 pages\n"));
  const auto rss = ReadResidentSizeBytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1024u * 1024);  // a running test program holds more than 1 MiB
}

TEST(DeviceInfo, RealSourcesAnswer) {
  EXPECT_TRUE(ReadHostCpuTicks());
  auto threads = ReadThreadCpuTicks();
  ASSERT_TRUE(threads);
  EXPECT_GE(threads->size(), 1u);
  EXPECT_TRUE(ReadPhysicalFootprintBytes());
  EXPECT_TRUE(ReadUptimeSeconds());
  EXPECT_TRUE(ReadProcessStartSeconds());
  // Both times count from boot, so a process cannot have started later than the current uptime.
  EXPECT_LE(*ReadProcessStartSeconds(), *ReadUptimeSeconds());
  EXPECT_GE(ProcessorCount(), 1);
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(MachineIdentifier(), name.machine);
  EXPECT_EQ(KernelRelease(), name.release);
}

TEST(ZVDRApi, ModelTableMapsSimulatorsAndPassesOthers) {
  EXPECT_EQ(zvmorvik::ZVDRApi::ModelNameForIdentifier("x86_64"), "Simulator");
  EXPECT_EQ(zvmorvik::ZVDRApi::ModelNameForIdentifier("i386"), "Simulator");
  EXPECT_EQ(zvmorvik::ZVDRApi::ModelNameForIdentifier("aarch64"), "aarch64");
  // Unknown identifiers come back unchanged, and so does an empty one.
  EXPECT_EQ(zvmorvik::ZVDRApi::ModelNameForIdentifier(""), "");
  EXPECT_EQ(zvmorvik::ZVDRApi::DeviceModelName(), zvmorvik::ZVDRApi::ModelNameForIdentifier(MachineIdentifier()));
}

TEST(ZVDRApi, TokensAreVersion4UuidTexts) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string token = zvmorvik::ZVDRApi::CreateToken();
    ASSERT_EQ(token.size(), 36u);
    for (size_t p = 0; p < token.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(token[p], '-');
      } else {
        // Hex letters must be upper case; digits pass because they are not lower case.
        EXPECT_TRUE(isxdigit(static_cast<unsigned char>(token[p])) && !islower(static_cast<unsigned char>(token[p])))
            << token;
      }
    }
    // Position 14 carries the version. Position 19 carries the variant, whose top bits are 10,
    // which leaves only 8, 9, A or B.
    EXPECT_EQ(token[14], '4');
    EXPECT_NE(std::string("89AB").find(token[19]), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceInfo, BundleNameIsTheProgramUnlessTheHostSetsOne) {
  // Holds only if the test program has this file name and no earlier test in the process has set a
  // bundle name.
  EXPECT_EQ(BundleName(), "kivo_platform_tests");
  SetBundleName("Demo");
  EXPECT_EQ(BundleName(), "Demo");
  // An empty name removes the override, which also restores the default for tests that run later.
  SetBundleName("");
  EXPECT_EQ(BundleName(), program_invocation_short_name);
}

}  // namespace
}  // namespace kivo::platform

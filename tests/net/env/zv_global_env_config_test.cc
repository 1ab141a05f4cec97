/*
 * Checks the process-wide environment profile: choosing a built-in one by name, patching the
 * current one with JSON, refusing other texts, and switching while other threads read. Tests
 * change the profile through setGlobalEnv or SetCurrentEnv and read it back through the static
 * accessors, which CurrentFields flattens into one list so that whole profiles compare with a
 * single equality. Since the profile outlives a test, the fixture puts "default" back before and
 * after each one.
 */
#include "net/env/zv_global_env_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_capture.h"

namespace zvmorvik {
namespace {

// Every field of the current profile through the accessors, as one list.
std::vector<std::string> CurrentFields() {
  // The order is fixed: the access IPs, then fifteen single values, then the two lists at the end.
  // The override test finds a field by its distance from the end, so a field added after the app
  // id moves that index.
  std::vector<std::string> f = ZVGlobalEnvConfig::curEnvKIVOAccessIP();
  for (const std::string& s :
       {ZVGlobalEnvConfig::curEnvKIVOSignalHostName(), ZVGlobalEnvConfig::curEnvKIVOAnycastHostName(),
        ZVGlobalEnvConfig::curEnvKIVOAccessPublicKey(), ZVGlobalEnvConfig::curEnvKIVOEndReportUrl(),
        ZVGlobalEnvConfig::curEnvSpeedTestReqUrl(), ZVGlobalEnvConfig::curEnvSpeedTestReportUrl(),
        ZVGlobalEnvConfig::curEnvLogSignUrl(), ZVGlobalEnvConfig::curEnvLogVeskUrl(),
        ZVGlobalEnvConfig::curEnvLogReportUrl(), std::to_string(ZVGlobalEnvConfig::curEnvLogVeskType()),
        ZVGlobalEnvConfig::curEnvServerConfigUrl(), ZVGlobalEnvConfig::curEnvKibanaDomain(),
        ZVGlobalEnvConfig::curEnvKibanaAnycastIP(), ZVGlobalEnvConfig::curEnvProxyDomain(),
        std::to_string(ZVGlobalEnvConfig::curEnvProxySDKAppId())}) {
    f.push_back(s);
  }
  for (const auto& list : {ZVGlobalEnvConfig::curEnvKibanaAccessIP(),
                           ZVGlobalEnvConfig::curEnvPingIPList()}) {
    f.insert(f.end(), list.begin(), list.end());
  }
  return f;
}

// The same fields of a given profile, in the same order.
std::vector<std::string> FieldsOf(ZVEnvProfile p) {
  // This replaces the global profile and marks it custom, so a caller must select its own
  // environment again after taking the fields.
  ZVGlobalEnvConfig::SetCurrentEnv(p, ZVEnvProfile::kCustom);
  return CurrentFields();
}

class ZVGlobalEnvConfigTest : public kivo::test::LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    // The base class is set up first, and an ASSERT here keeps a test body from running on a
    // profile left by something else.
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv("default"), 0);
  }
  void TearDown() override {
    // Runs before the base teardown, so the next test does not inherit a custom or GDPR profile.
    ZVGlobalEnvConfig::setGlobalEnv("default");
    LogCapture::TearDown();
  }
};

TEST_F(ZVGlobalEnvConfigTest, DefaultKindAtLoad) {
  // A fresh process: nothing has selected an environment yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process reports through its exit status, 0 for a match and 1 otherwise, because the
  // parent sees only that status.
  EXPECT_EXIT(
      {
        bool ok = ZVGlobalEnvConfig::curEnvType() == ZVEnvProfile::kDefault &&
                  ZVGlobalEnvConfig::curEnvTypeString() == "default" &&
                  ZVGlobalEnvConfig::curEnvKIVOAccessIP() ==
                      ZVEnvProfile(ZVEnvProfile::kDefault).GetKIVOEnv().access_ip_list;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ZVGlobalEnvConfigTest, BuiltInNamesSelectTheirKind) {
  // Taken first, because FieldsOf leaves the profile installed as kCustom; the selection by name
  // below must then bring back the kGDPR kind.
  const std::vector<std::string> gdpr_fields = FieldsOf(ZVEnvProfile(ZVEnvProfile::kGDPR));
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv("GDPR"), 0);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvType(), ZVEnvProfile::kGDPR);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvTypeString(), "GDPR");
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvLogVeskType(), 1);
  EXPECT_EQ(CurrentFields(), gdpr_fields);

  // Each kind goes to its name and back through setGlobalEnv. The custom kind cannot be in this
  // range, since its name is refused; a new built-in kind needs a higher bound.
  for (int kind = 0; kind <= 5; ++kind) {
    auto type = static_cast<ZVEnvProfile::EnvType>(kind);
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(ZVEnvProfile::EnvToString(type).c_str()), 0);
    EXPECT_EQ(ZVGlobalEnvConfig::curEnvType(), type);
    EXPECT_EQ(ZVGlobalEnvConfig::GetCurrentEnv().GetKIVOEnv().access_ip_list,
              ZVEnvProfile(type).GetKIVOEnv().access_ip_list);
  }
}

TEST_F(ZVGlobalEnvConfigTest, OverrideKeepsTheCurrentProfileAndBecomesCustom) {
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv("GDPR"), 0);
  std::vector<std::string> expected = CurrentFields();
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(R"({"proxy_env":{"sdk_appid":1400}})"), 0);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvType(), ZVEnvProfile::kCustom);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvTypeString(), "CUSTOM");
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvProxySDKAppId(), 1400);
  // The two lists hold eight addresses together for GDPR, so the ninth entry from the end is the
  // app id. A change in the length of either list changes this offset.
  expected[expected.size() - 9] = "1400";  // the proxy app id (before the two lists)
  EXPECT_EQ(CurrentFields(), expected);
  // The default profile has type 0 here, so a 1 shows that the patch was laid over GDPR and not
  // over the defaults.
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvLogVeskType(), 1);
}

TEST_F(ZVGlobalEnvConfigTest, RefusedTextsChangeNothingAndLog) {
  // The hook has to be in place before the first call, or its messages would be missing from
  // hooks() below.
  InstallHook();
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv("PSTN"), 0);
  const std::vector<std::string> before = CurrentFields();
  EXPECT_EQ(ZVGlobalEnvConfig::setGlobalEnv(nullptr), -1);
  EXPECT_EQ(ZVGlobalEnvConfig::setGlobalEnv("not json"), -1);
  // "CUSTOM" is what curEnvTypeString reports after an override, yet it cannot be chosen by name.
  EXPECT_EQ(ZVGlobalEnvConfig::setGlobalEnv("CUSTOM"), -1);
  EXPECT_EQ(ZVGlobalEnvConfig::setGlobalEnv(""), -1);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvType(), ZVEnvProfile::kPSTN);
  EXPECT_EQ(CurrentFields(), before);

  std::vector<kivo::test::HookCall> calls = hooks();
  // Looks for an exact level and text anywhere in the captured calls, so order and extra messages
  // do not matter.
  auto has = [&](ZVELogLevel level, const std::string& message) {
    for (const auto& c : calls) {
      if (c.level == level && c.message == message) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(kLevelInfo, "setGlobalEnv env_config PSTN"));
  EXPECT_TRUE(has(kLevelWarn, "setGlobalEnv env_config is null"));
  EXPECT_TRUE(has(kLevelInfo, "setGlobalEnv env_config not json"));
  EXPECT_TRUE(has(kLevelWarn, "setGlobalEnv invalid env_config: not json"));
  EXPECT_TRUE(has(kLevelWarn, "setGlobalEnv invalid env_config: CUSTOM"));
  // Holds for every captured call, so a message logged from another source file during the test
  // would fail here.
  for (const auto& c : calls) {
    EXPECT_NE(c.file.find("zv_global_env_config"), std::string::npos);
  }
}

TEST_F(ZVGlobalEnvConfigTest, OverridesAccumulateUntilABuiltInName) {
  const std::vector<std::string> ping_before = ZVGlobalEnvConfig::curEnvPingIPList();
  const std::string proxy_before = ZVGlobalEnvConfig::curEnvProxyDomain();
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(R"({"proxy_env":{"domain":"https://127.0.0.40"}})"), 0);
  // The second patch starts from the result of the first, which is why the proxy domain is still
  // there afterwards. The list in the patch replaces the old addresses instead of adding to them.
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(R"({"ping_env":{"ip_list":["127.0.0.41"]}})"), 0);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvProxyDomain(), "https://127.0.0.40");
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvPingIPList(), std::vector<std::string>{"127.0.0.41"});
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv("default"), 0);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvType(), ZVEnvProfile::kDefault);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvProxyDomain(), proxy_before);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvPingIPList(), ping_before);
}

TEST_F(ZVGlobalEnvConfigTest, ReadersSeeWholeProfilesWhileWritersSwitch) {
  const auto gdpr = ZVEnvProfile(ZVEnvProfile::kGDPR).GetKIVOEnv().access_ip_list;
  const auto def = ZVEnvProfile(ZVEnvProfile::kDefault).GetKIVOEnv().access_ip_list;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Both fields are read from one local profile. Two separate accessor calls could fall on
        // either side of a switch and look mixed without any fault.
        ZVEnvProfile p = ZVGlobalEnvConfig::GetCurrentEnv();
        const auto& ips = p.GetKIVOEnv().access_ip_list;
        // A whole profile pairs the GDPR addresses with type 1 or the default addresses with type
        // 0; any other pairing counts as torn.
        bool is_gdpr = ips == gdpr && p.GetLogEnv().vesk_type == 1;
        bool is_def = ips == def && p.GetLogEnv().vesk_type == 0;
        if (!is_gdpr && !is_def) torn.fetch_add(1);
      }
    });
  }
  // Even rounds select "default" and odd rounds "GDPR", so round 1999 leaves GDPR set until
  // TearDown.
  for (int i = 0; i < 2000; ++i) {
    ZVGlobalEnvConfig::setGlobalEnv(i % 2 ? "GDPR" : "default");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zvmorvik

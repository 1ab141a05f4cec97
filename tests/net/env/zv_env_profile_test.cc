/*
 * Checks the environment profiles: the names of the kinds, the contents each kind is built with,
 * copying, and changes through JSON. A profile built from a kind has its parts filled in;
 * ModifyEnv then overwrites in place the fields for which the text holds a value of the right
 * type. To compare whole profiles the tests flatten them with EveryEndpoint, while HostOf and
 * IsLoopback reduce each built-in address to a host and check that it stays on the local machine.
 * The tests share no changing state and can run in any order.
 */
#include "net/env/zv_env_profile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace zvmorvik {
namespace {

using EnvType = ZVEnvProfile::EnvType;

// The tests of built-in contents loop over this list, so a new kind is not covered until it is
// added here.
const EnvType kAllKinds[] = {ZVEnvProfile::kDefault,    ZVEnvProfile::kDevelopment,
                             ZVEnvProfile::kExperience, ZVEnvProfile::kPSTN,
                             ZVEnvProfile::kDefaultOld, ZVEnvProfile::kGDPR,
                             ZVEnvProfile::kCustom};

// ---- names ----

TEST(ZVEnvProfileTest, NamesOfKinds) {
  // Indexed by the numeric value of the kind, so renumbering the enum breaks this test. The mixed
  // letter case is part of the expected text.
  const char* names[] = {"default", "Development", "Experience", "PSTN",
                         "default_old", "GDPR", "CUSTOM"};
  for (int i = 0; i <= 6; ++i) {
    EXPECT_EQ(ZVEnvProfile::EnvToString(static_cast<EnvType>(i)), names[i]);
  }
  // Numbers outside the enum on either side get a name as well, so the result can be printed
  // without a range check.
  EXPECT_EQ(ZVEnvProfile::EnvToString(static_cast<EnvType>(7)), "Unknown");
  EXPECT_EQ(ZVEnvProfile::EnvToString(static_cast<EnvType>(-1)), "Unknown");
}

// Text that is no exact built-in name, down to case and trailing spaces, counts as the custom kind
// 6. The call returns true even then, so its result does not tell whether the name was known.
TEST(ZVEnvProfileTest, StringToEnvMatchesBuiltInNamesExactly) {
  struct Case {
    const char* text;
    int kind;
  } cases[] = {
      {"default", 0}, {"Development", 1}, {"Experience", 2}, {"PSTN", 3},
      {"default_old", 4}, {"GDPR", 5}, {"gdpr", 6}, {"CUSTOM", 6}, {"{}", 6},
      {"", 6}, {"GDPR ", 6}, {"Default", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from a value that differs from the expected one in all cases but "Development", so an
    // output left untouched is noticed.
    EnvType out = ZVEnvProfile::kDevelopment;
    EXPECT_TRUE(ZVEnvProfile::StringToEnv(c.text, out));
    EXPECT_EQ(out, c.kind);
  }
}

// ---- built-in contents ----

// Host of a URL ("https://host[:port]/path") or the text itself.
std::string HostOf(const std::string& text) {
  std::string host = text;
  size_t scheme = host.find("://");
  if (scheme != std::string::npos) host = host.substr(scheme + 3);
  // Without a slash the search finds nothing and the whole text is kept.
  host = host.substr(0, host.find('/'));
  if (host.rfind("%s.", 0) == 0) host = host.substr(3);  // storage bucket prefix
  // A colon without a dot is taken as a bare IPv6 address and kept whole. In other text the first
  // colon starts the port: "a.b:80" becomes "a.b".
  if (host.find(':') == std::string::npos || host.find('.') != std::string::npos) {
    host = host.substr(0, host.find(':'));
  }
  return host;
}

// Judges the text alone and resolves no names: apart from "localhost" a name is rejected.
bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // The address is in network byte order, so it is converted before the top byte is taken; the
    // whole 127 block counts as loopback.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Flattens a profile into one list in a fixed order, so two profiles can be compared with a single
// check. The public key, the app id and the upload type are left out and need checks of their own.
std::vector<std::string> EveryEndpoint(const ZVEnvProfile& p) {
  const auto& k = p.GetKIVOEnv();
  std::vector<std::string> all = k.access_ip_list;
  for (const std::string* s :
       {&k.anycast_host_name, &k.signal_host_name, &k.end_report_url, &k.speed_test_req_url,
        &k.speed_test_report_url, &p.GetLogEnv().sign_url, &p.GetLogEnv().vesk_url,
        &p.GetLogEnv().report_url, &p.GetServerConfig().url, &p.GetKibanaEnv().domain,
        &p.GetKibanaEnv().anycast_ip, &p.GetProxyEnv().domain}) {
    // Some kinds leave fields empty, such as the anycast host, and an empty text would fail the
    // loopback check.
    if (!s->empty()) all.push_back(*s);
  }
  all.insert(all.end(), p.GetKibanaEnv().access_ip_list.begin(),
             p.GetKibanaEnv().access_ip_list.end());
  all.insert(all.end(), p.GetPingEnv().ip_list.begin(), p.GetPingEnv().ip_list.end());
  return all;
}

TEST(ZVEnvProfileTest, EveryBuiltInEndpointIsOnLoopback) {
  for (EnvType kind : kAllKinds) {
    ZVEnvProfile p(kind);
    for (const std::string& endpoint : EveryEndpoint(p)) {
      // Names the kind and the address in a failure, which the bare true/false check would not
      // show.
      SCOPED_TRACE(ZVEnvProfile::EnvToString(kind) + ": " + endpoint);
      EXPECT_TRUE(IsLoopback(HostOf(endpoint)));
    }
  }
}

TEST(ZVEnvProfileTest, SharedAndEmptyFieldsFollowTheKinds) {
  // The default kind's key is the reference: first its form is checked, then that each kind
  // carries the same one.
  const std::string key = ZVEnvProfile(ZVEnvProfile::kDefault).GetKIVOEnv().access_public_key;
  // 66 hex digits are 33 bytes, and the first byte must be 02 or 03, the form of a compressed
  // elliptic-curve point.
  ASSERT_EQ(key.size(), 66u);
  EXPECT_TRUE(key.rfind("02", 0) == 0 || key.rfind("03", 0) == 0);
  // The cast matters because isxdigit is undefined for negative char values.
  for (char c : key) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)));

  for (EnvType kind : kAllKinds) {
    SCOPED_TRACE(ZVEnvProfile::EnvToString(kind));
    ZVEnvProfile p(kind);
    const auto& k = p.GetKIVOEnv();
    EXPECT_EQ(k.access_public_key, key);
    EXPECT_EQ(k.access_ip_list.size(), 2u);
    EXPECT_FALSE(k.speed_test_req_url.empty());
    // The kinds use one address for both speed-test fields; the JSON text can set them separately.
    EXPECT_EQ(k.speed_test_req_url, k.speed_test_report_url);
    EXPECT_TRUE(p.GetKibanaEnv().anycast_ip.empty());
    EXPECT_EQ(p.GetKibanaEnv().access_ip_list.size(), 4u);
    EXPECT_EQ(p.GetPingEnv().ip_list.size(), 4u);
    EXPECT_EQ(p.GetProxyEnv().sdk_app_id, 0);
    EXPECT_EQ(p.GetLogEnv().vesk_type, kind == ZVEnvProfile::kGDPR ? 1 : 0);
    const std::string& cfg = p.GetServerConfig().url;
    // The expected ending has 36 characters. Stopping here on a shorter text keeps the subtraction
    // in the next line from wrapping around.
    ASSERT_GE(cfg.size(), 36u);
    EXPECT_EQ(cfg.substr(cfg.size() - 36), "morviksvrcfg/ios/serverconfig_en.zip");
    EXPECT_EQ(cfg.rfind("https://", 0), 0u);
    // Comparing two truth values checks both directions: the host is empty for these two kinds and
    // filled for the others.
    EXPECT_EQ(k.anycast_host_name.empty(),
              kind == ZVEnvProfile::kPSTN || kind == ZVEnvProfile::kDefaultOld);
  }

  ZVEnvProfile def(ZVEnvProfile::kDefault), dev(ZVEnvProfile::kDevelopment),
      exp(ZVEnvProfile::kExperience), pstn(ZVEnvProfile::kPSTN), old(ZVEnvProfile::kDefaultOld),
      gdpr(ZVEnvProfile::kGDPR), custom(ZVEnvProfile::kCustom);
  // CUSTOM starts as the default kind.
  EXPECT_EQ(EveryEndpoint(custom), EveryEndpoint(def));
  // Development and Experience share their IPv6 address only.
  EXPECT_EQ(dev.GetKIVOEnv().access_ip_list[0], exp.GetKIVOEnv().access_ip_list[0]);
  EXPECT_NE(dev.GetKIVOEnv().access_ip_list[1], exp.GetKIVOEnv().access_ip_list[1]);
  // A colon shows that the first, shared address is the IPv6 one; the second address differs
  // between the two kinds.
  EXPECT_NE(dev.GetKIVOEnv().access_ip_list[0].find(':'), std::string::npos);
  // End-report: default server for 0 and 4, test server for 1 to 3.
  EXPECT_EQ(old.GetKIVOEnv().end_report_url, def.GetKIVOEnv().end_report_url);
  EXPECT_EQ(dev.GetKIVOEnv().end_report_url, exp.GetKIVOEnv().end_report_url);
  EXPECT_EQ(pstn.GetKIVOEnv().end_report_url, dev.GetKIVOEnv().end_report_url);
  EXPECT_NE(dev.GetKIVOEnv().end_report_url, def.GetKIVOEnv().end_report_url);
  // GDPR is compared with the default alone; nothing here says how it relates to the test server.
  EXPECT_NE(gdpr.GetKIVOEnv().end_report_url, def.GetKIVOEnv().end_report_url);
  // Speed test and log: one default set for 0 to 4, GDPR its own.
  for (const ZVEnvProfile* p : {&dev, &exp, &pstn, &old}) {
    // Comparing each kind with the default one is enough to show that all five share the set.
    EXPECT_EQ(p->GetKIVOEnv().speed_test_req_url, def.GetKIVOEnv().speed_test_req_url);
    EXPECT_EQ(p->GetLogEnv().sign_url, def.GetLogEnv().sign_url);
    EXPECT_EQ(p->GetLogEnv().vesk_url, def.GetLogEnv().vesk_url);
    EXPECT_EQ(p->GetServerConfig().url, def.GetServerConfig().url);
    EXPECT_EQ(p->GetKibanaEnv().domain, def.GetKibanaEnv().domain);
  }
  EXPECT_NE(gdpr.GetKIVOEnv().speed_test_req_url, def.GetKIVOEnv().speed_test_req_url);
  // Log URL paths and the storage pattern with its five placeholders.
  auto ends_with = [](const std::string& s, const std::string& tail) {
    // The length is tested first, since the subtraction on unsigned sizes would wrap for a text
    // shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends_with(def.GetLogEnv().sign_url, "/log/appsign.php"));
  EXPECT_TRUE(ends_with(def.GetLogEnv().report_url, "/log/report.php"));
  EXPECT_TRUE(ends_with(gdpr.GetLogEnv().sign_url, "/log/appsign"));
  EXPECT_TRUE(ends_with(gdpr.GetLogEnv().report_url, "/log/report"));
  // Searching backwards from position 0 is a prefix test. One placeholder is in the host and four
  // are in the path, five in all.
  EXPECT_EQ(def.GetLogEnv().vesk_url.rfind("https://%s.", 0), 0u);
  EXPECT_TRUE(ends_with(def.GetLogEnv().vesk_url, "/files/v2/%s/%s/%s/%s"));
  // GDPR's address is no format pattern, so code that fills in the five parts cannot treat both
  // kinds alike.
  EXPECT_EQ(gdpr.GetLogEnv().vesk_url.find('%'), std::string::npos);
  EXPECT_TRUE(ends_with(gdpr.GetServerConfig().url, "/morviksvrcfg/ios/serverconfig_en.zip"));
  // Data-report domain "http://host/".
  EXPECT_EQ(def.GetKibanaEnv().domain.rfind("http://", 0), 0u);
  // The closing slash is part of the stored value, so a path can be appended without one.
  EXPECT_EQ(def.GetKibanaEnv().domain.back(), '/');
  // Ping lists: the kind's access addresses and query host, then a fourth host.
  const auto& ping = def.GetPingEnv().ip_list;
  EXPECT_EQ(ping[0], def.GetKIVOEnv().access_ip_list[0]);
  EXPECT_EQ(ping[1], def.GetKIVOEnv().access_ip_list[1]);
  EXPECT_EQ(ping[2], def.GetKIVOEnv().signal_host_name);
  EXPECT_EQ(old.GetPingEnv().ip_list[0], old.GetKIVOEnv().access_ip_list[0]);
  EXPECT_EQ(old.GetPingEnv().ip_list[2], old.GetKIVOEnv().signal_host_name);
  // The fourth ping host is the same for the default and old kinds, while the first three follow
  // each kind's own access settings.
  EXPECT_EQ(old.GetPingEnv().ip_list[3], ping[3]);
  EXPECT_EQ(gdpr.GetPingEnv().ip_list[2], gdpr.GetKIVOEnv().signal_host_name);
  // Proxies: the test proxy for Development, the default for 2 to 4.
  EXPECT_NE(dev.GetProxyEnv().domain, def.GetProxyEnv().domain);
  EXPECT_EQ(exp.GetProxyEnv().domain, def.GetProxyEnv().domain);
  EXPECT_EQ(old.GetProxyEnv().domain, def.GetProxyEnv().domain);
  EXPECT_NE(gdpr.GetProxyEnv().domain, def.GetProxyEnv().domain);
}

TEST(ZVEnvProfileTest, UnknownKindHasEmptyRoomPartAndDefaultRest) {
  // A number outside the enum still builds a profile. Its room part stays empty, while the log,
  // ping and proxy parts take the default values.
  ZVEnvProfile unknown(static_cast<EnvType>(9));
  ZVEnvProfile def(ZVEnvProfile::kDefault);
  const auto& k = unknown.GetKIVOEnv();
  EXPECT_TRUE(k.access_ip_list.empty());
  EXPECT_TRUE(k.signal_host_name.empty());
  EXPECT_TRUE(k.access_public_key.empty());
  EXPECT_TRUE(k.speed_test_req_url.empty());
  EXPECT_EQ(unknown.GetLogEnv().sign_url, def.GetLogEnv().sign_url);
  EXPECT_EQ(unknown.GetPingEnv().ip_list, def.GetPingEnv().ip_list);
  EXPECT_EQ(unknown.GetProxyEnv().domain, def.GetProxyEnv().domain);
}

TEST(ZVEnvProfileTest, CopyAndSelfAssignment) {
  ZVEnvProfile gdpr(ZVEnvProfile::kGDPR);
  ZVEnvProfile copy(gdpr);
  EXPECT_EQ(EveryEndpoint(copy), EveryEndpoint(gdpr));
  ZVEnvProfile assigned;
  // The target starts as a default profile, whose endpoints differ from GDPR's, so the assignment
  // has to replace old contents and not just fill empty ones.
  assigned = gdpr;
  EXPECT_EQ(EveryEndpoint(assigned), EveryEndpoint(gdpr));
  ZVEnvProfile& self = assigned;
  // An assignment that cleared its own lists before copying would leave them empty here.
  assigned = self;
  EXPECT_EQ(assigned.GetKIVOEnv().access_ip_list, gdpr.GetKIVOEnv().access_ip_list);
  // Accessors give references into the profile.
  assigned.GetPingEnv().ip_list.push_back("127.0.0.1");
  // Four built-in entries plus the one just added: the accessor gave access to the stored list and
  // not to a copy.
  EXPECT_EQ(assigned.GetPingEnv().ip_list.size(), 5u);
}

// ---- JSON override ----

TEST(ZVEnvProfileModifyTest, RefusedTextsChangeNothing) {
  // The cast lets the list take a null pointer next to string literals. The last text sets a valid
  // key before its trailing comma, so it shows that nothing is applied unless the whole text
  // parses.
  for (const char* text : {static_cast<const char*>(nullptr), "", "null", "not json", "[1,",
                           "{\"kivo_env\":{\"access_host\":\"x\"},}"}) {
    // The null pointer is replaced by a printable text before it reaches the trace.
    SCOPED_TRACE(text ? text : "<null>");
    // GDPR differs from the default kind, so a refusal that reset the profile to defaults would be
    // noticed.
    ZVEnvProfile p(ZVEnvProfile::kGDPR);
    EXPECT_FALSE(ZVEnvProfile::ModifyEnv(p, text));
    EXPECT_EQ(EveryEndpoint(p), EveryEndpoint(ZVEnvProfile(ZVEnvProfile::kGDPR)));
  }
}

TEST(ZVEnvProfileModifyTest, EmptyObjectAndWrongKindsChangeNothing) {
  // Wrong types are skipped field by field, whole sections included. An empty address list does
  // not clear the old one, and an app id must be a whole number within int range: 3000000000 is
  // above 2147483647 and 14.5 has a fraction. Quoted numbers are not converted.
  for (const char* text : {
           "{}",
           "[]",
           R"({"kivo_env":{"access_ip":[]}})",
           R"({"kivo_env":{"access_ip":"127.0.0.9","access_host":7,"speed_test":"x"}})",
           R"({"kivo_env":{"speed_test":{"req_url":1,"report_url":null}}})",
           R"({"server_config":{"path_ios":5,"path":"https://127.0.0.9/x"}})",
           R"({"proxy_env":{"sdk_appid":"1400"}})",
           R"({"proxy_env":{"sdk_appid":3000000000}})",
           R"({"proxy_env":{"sdk_appid":14.5}})",
           R"({"log_env":{"vesk_upload_type":true}})",
           R"({"kivo_env":"text","log_env":[1],"ping_env":{"ip_list":{}}})",
       }) {
    SCOPED_TRACE(text);
    ZVEnvProfile p(ZVEnvProfile::kDefault);
    // True means that the text was read, not that a field changed. An array at the top is accepted
    // here, unlike the text "null", which is refused.
    EXPECT_TRUE(ZVEnvProfile::ModifyEnv(p, text));
    ZVEnvProfile def(ZVEnvProfile::kDefault);
    EXPECT_EQ(EveryEndpoint(p), EveryEndpoint(def));
    // This and the next two fields are the ones EveryEndpoint leaves out.
    EXPECT_EQ(p.GetKIVOEnv().access_public_key, def.GetKIVOEnv().access_public_key);
    EXPECT_EQ(p.GetProxyEnv().sdk_app_id, 0);
    EXPECT_EQ(p.GetLogEnv().vesk_type, 0);
  }
}

TEST(ZVEnvProfileModifyTest, EveryKeySetsItsField) {
  // Nearly all values differ from one another, so a key written to the wrong field shows up.
  const char* text = R"({
    "kivo_env": {"access_ip": ["127.0.0.21", "::1"], "access_host": "localhost",
                 "anycast_domain": "127.0.0.22", "access_public_key": "03AB",
                 "end_report": "https://127.0.0.23",
                 "speed_test": {"req_url": "https://127.0.0.24", "report_url": "https://127.0.0.25"}},
    "log_env": {"sign_url": "s", "vesk_url": "v", "report_url": "r", "vesk_upload_type": 2},
    "server_config": {"path": "https://127.0.0.26/cfg.zip"},
    "kibana_env": {"domain": "http://127.0.0.27/", "anycast_ip": "127.0.0.28",
                   "access_ip": ["127.0.0.29"]},
    "ping_env": {"ip_list": ["127.0.0.30", "localhost", "127.0.0.31"]},
    "proxy_env": {"domain": "https://127.0.0.32", "sdk_appid": 1400}
  })";
  ZVEnvProfile p(ZVEnvProfile::kGDPR);
  ASSERT_TRUE(ZVEnvProfile::ModifyEnv(p, text));
  const auto& k = p.GetKIVOEnv();
  // A list from the text replaces the old one and is not appended to it. The single-entry list
  // further down, where GDPR starts with four, shows the same.
  EXPECT_EQ(k.access_ip_list, (std::vector<std::string>{"127.0.0.21", "::1"}));
  EXPECT_EQ(k.signal_host_name, "localhost");
  EXPECT_EQ(k.anycast_host_name, "127.0.0.22");
  EXPECT_EQ(k.access_public_key, "03AB");
  EXPECT_EQ(k.end_report_url, "https://127.0.0.23");
  EXPECT_EQ(k.speed_test_req_url, "https://127.0.0.24");
  EXPECT_EQ(k.speed_test_report_url, "https://127.0.0.25");
  EXPECT_EQ(p.GetLogEnv().sign_url, "s");
  EXPECT_EQ(p.GetLogEnv().vesk_url, "v");
  EXPECT_EQ(p.GetLogEnv().report_url, "r");
  // The built-in kinds use 0 and 1, but another whole number from the text is stored as it is.
  EXPECT_EQ(p.GetLogEnv().vesk_type, 2);
  EXPECT_EQ(p.GetServerConfig().url, "https://127.0.0.26/cfg.zip");
  EXPECT_EQ(p.GetKibanaEnv().domain, "http://127.0.0.27/");
  EXPECT_EQ(p.GetKibanaEnv().anycast_ip, "127.0.0.28");
  EXPECT_EQ(p.GetKibanaEnv().access_ip_list, (std::vector<std::string>{"127.0.0.29"}));
  EXPECT_EQ(p.GetPingEnv().ip_list,
            (std::vector<std::string>{"127.0.0.30", "localhost", "127.0.0.31"}));
  EXPECT_EQ(p.GetProxyEnv().domain, "https://127.0.0.32");
  EXPECT_EQ(p.GetProxyEnv().sdk_app_id, 1400);
}

TEST(ZVEnvProfileModifyTest, ServerConfigPathChoice) {
  struct Case {
    const char* text;
    const char* expected;  // null: unchanged
  } cases[] = {
      {R"({"server_config":{"path":"P"}})", "P"},
      {R"({"server_config":{"path_ios":"I","path":"P"}})", "I"},
      {R"({"server_config":{"path_ios":null,"path":"P"}})", "P"},
      {R"({"server_config":{"path_ios":1,"path":"P"}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZVEnvProfile p;
    // Has to be a copy: ModifyEnv changes the profile in place, and a reference would show the new
    // value.
    const std::string before = p.GetServerConfig().url;
    ASSERT_TRUE(ZVEnvProfile::ModifyEnv(p, c.text));
    EXPECT_EQ(p.GetServerConfig().url, c.expected ? c.expected : before);
  }
}

TEST(ZVEnvProfileModifyTest, ListElementsTakeTheirTextInOrder) {
  ZVEnvProfile p;
  // Positions can shift: "c" is at index 3 in the text and at 2 in the result. The entries are not
  // sorted either, which matters because other checks address ping entries by index.
  ASSERT_TRUE(ZVEnvProfile::ModifyEnv(p, R"({"ping_env":{"ip_list":["b","a",null,"c"]}})"));
  // A null element is dropped by the reader; the rest keep their order.
  EXPECT_EQ(p.GetPingEnv().ip_list, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace zvmorvik

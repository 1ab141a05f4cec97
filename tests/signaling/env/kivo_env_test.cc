/*
 * Tests how KIVOEnv turns the selected environment kind into server addresses: the default list
 * comes from the profile's access list, while the signal and anycast hosts are resolved in the
 * background. The kind, its profile and the resolved list are process-wide and outlive a test, so
 * each test that depends on them first selects its kind. Results of a resolution arrive later, so
 * the tests poll with WaitUntil before they compare. Some tests swap the profile through
 * ZVGlobalEnvConfig without calling setEnv, which changes the configuration but keeps the resolved
 * list. The hosts whose results are checked are loopback literals, so the expected addresses are
 * fixed.
 */
#include "signaling/env/kivo_env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_capture.h"
#include "net/env/zv_global_env_config.h"
#include "support/test_support.h"

namespace zvmorvik {
namespace {

using kivo::test::WaitUntil;

// Builds the expected IPv4 entry: the four address bytes are copied as inet_pton wrote them, in
// network order, and the port is 8000, which KIVOEnv gives its entries here.
JQ_Server V4(const char* text) {
  JQ_Server s;
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  std::memcpy(&s.ip, &a, sizeof(s.ip));
  s.port = 8000;
  s.addr_family = AF_INET;
  return s;
}

// An IPv6 address is kept as its 16 raw bytes in the IPv6 string, not as text, and the ip field
// stays at its default.
JQ_Server V6(const char* text) {
  JQ_Server s;
  in6_addr a{};
  inet_pton(AF_INET6, text, &a);
  s.IPv6.assign(reinterpret_cast<const char*>(&a), sizeof(a));
  s.port = 8000;
  s.addr_family = AF_INET6;
  return s;
}

// A built-in profile of `kind` whose default access list is `ips`.
ZVEnvProfile WithAccessList(ZVEnvProfile::EnvType kind, std::vector<std::string> ips) {
  ZVEnvProfile p(kind);
  p.GetKIVOEnv().access_ip_list = std::move(ips);
  return p;
}

class KIVOEnvTest : public kivo::test::LogCapture {
 protected:
  // Switches to `kind` through another kind, so a resolution for it runs,
  // and waits for its servers.
  void SelectAndResolve(int kind) {
    // Kind 1 is reached by way of 2, the other kinds by way of 1. Selecting the kind that is
    // already current would keep the old list.
    KIVOEnv::setEnv(kind == 1 ? 2 : 1);
    KIVOEnv::setEnv(kind);
    ASSERT_EQ(KIVOEnv::currentEnv(), kind);
    ASSERT_TRUE(WaitUntil([] { return !KIVOEnv::getDNSInfoServer().empty(); }));
  }

  // Level and text must both match exactly, so a test can also prove that a message was not logged
  // at another level. The log hook has to be installed before the action under test.
  bool Logged(ZVELogLevel level, const std::string& message) {
    for (const auto& c : hooks()) {
      if (c.level == level && c.message == message) return true;
    }
    return false;
  }
};

TEST_F(KIVOEnvTest, SignalPorts) {
  EXPECT_EQ(KIVOEnv::getSignalPorts(), (std::vector<uint32_t>{8000, 8080, 16285}));
}

TEST_F(KIVOEnvTest, NamesOfKinds) {
  EXPECT_EQ(KIVOEnv::envToString(5), "GDPR");
  EXPECT_EQ(KIVOEnv::envToString(7), "Unknown");
}

TEST_F(KIVOEnvTest, SetEnvResolvesTheSignalHostOfTheKind) {
  InstallHook();
  SelectAndResolve(1);
  EXPECT_EQ(KIVOEnv::getDNSInfoServer(), std::vector<JQ_Server>{V4("127.1.1.2")});
  // Development has two default addresses, ::1 and 127.1.1.1. They are counted apart from the one
  // server that was resolved by name.
  EXPECT_EQ(KIVOEnv::getDefaultIpCount(), 2);
  EXPECT_TRUE(Logged(kLevelInfo, "KIVOEnv: setEnv kivoEnv Development"));
  EXPECT_EQ(KIVOEnv::getSignalHostName(), "127.1.1.2");
  EXPECT_EQ(KIVOEnv::getAnycastHostName(), "127.1.1.3");
  EXPECT_TRUE(Logged(kLevelInfo, "KIVOEnv: getSignalHostName kivoEnv Development"));
  EXPECT_TRUE(Logged(kLevelInfo, "KIVOEnv: getAnycastHostName kivoEnv Development"));
}

TEST_F(KIVOEnvTest, CustomKindIsRefused) {
  InstallHook();
  SelectAndResolve(1);
  const std::vector<JQ_Server> resolved = KIVOEnv::getDNSInfoServer();
  // An override (kind CUSTOM) with one default address, read once.
  ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(R"({"kivo_env":{"access_ip":["127.0.0.9"]}})"), 0);
  // Reading the default list is what brings the count up to date with the override.
  ASSERT_EQ(KIVOEnv::getSignalDefaultIp().size(), 1u);
  ASSERT_EQ(KIVOEnv::getDefaultIpCount(), 1);
  const std::vector<std::string> access = ZVGlobalEnvConfig::curEnvKIVOAccessIP();

  KIVOEnv::setEnv(6);
  EXPECT_TRUE(Logged(kLevelWarn, "KIVOEnv: setEnv can not set custom env."));
  // The kind is 6 because the override made it so, not because of the refused call. The count and
  // the access list must likewise be those of the override.
  EXPECT_EQ(KIVOEnv::currentEnv(), 6);
  EXPECT_EQ(KIVOEnv::getDefaultIpCount(), 1);
  EXPECT_EQ(ZVGlobalEnvConfig::curEnvKIVOAccessIP(), access);
  // The list resolved for Development is kept but not handed out for CUSTOM.
  EXPECT_TRUE(KIVOEnv::getDNSInfoServer().empty());
  // Goes back to Development without setEnv. The earlier list appears again at once, with no wait,
  // which shows that it was only withheld while the kind differed.
  ZVGlobalEnvConfig::SetCurrentEnv(ZVEnvProfile(ZVEnvProfile::kDevelopment),
                                   ZVEnvProfile::kDevelopment);
  EXPECT_EQ(KIVOEnv::getDNSInfoServer(), resolved);
}

TEST_F(KIVOEnvTest, SameKindKeepsTheListAndRefreshesTheCount) {
  SelectAndResolve(1);
  const std::vector<JQ_Server> resolved = KIVOEnv::getDNSInfoServer();
  // Replaces the profile but not the kind, so the default list grows to three while the resolved
  // list still belongs to the current kind.
  ZVGlobalEnvConfig::SetCurrentEnv(
      WithAccessList(ZVEnvProfile::kDevelopment, {"127.0.0.9", "127.0.0.10", "127.0.0.11"}),
      ZVEnvProfile::kDevelopment);
  KIVOEnv::getSignalDefaultIp();
  ASSERT_EQ(KIVOEnv::getDefaultIpCount(), 3);
  // Selecting the same kind again restores the built-in profile, so the count falls from 3 to 2,
  // but it does not empty the resolved list.
  KIVOEnv::setEnv(1);
  EXPECT_EQ(KIVOEnv::getDefaultIpCount(), 2);
  EXPECT_EQ(KIVOEnv::getDNSInfoServer(), resolved);
}

TEST_F(KIVOEnvTest, AListOfAnotherKindIsNeverHandedOut) {
  SelectAndResolve(1);
  KIVOEnv::setEnv(2);
  // Right after the switch the list is empty or, once the new resolution
  // stored its result, Experience's own server; never Development's.
  std::vector<JQ_Server> now = KIVOEnv::getDNSInfoServer();
  EXPECT_TRUE(now.empty() || now == std::vector<JQ_Server>{V4("127.1.2.2")});
  // Once something is there it must be exactly Experience's server. A list merged with
  // Development's would hold two entries and fail.
  ASSERT_TRUE(WaitUntil([] { return !KIVOEnv::getDNSInfoServer().empty(); }));
  EXPECT_EQ(KIVOEnv::getDNSInfoServer(), std::vector<JQ_Server>{V4("127.1.2.2")});
}

TEST_F(KIVOEnvTest, RepeatedResolutionsAddOnlyNewServers) {
  SelectAndResolve(5);
  const std::vector<JQ_Server> resolved = KIVOEnv::getDNSInfoServer();
  ASSERT_EQ(resolved, std::vector<JQ_Server>{V4("127.1.5.3")});
  // Point the same kind's host at a second address and resolve again.
  ZVEnvProfile p(ZVEnvProfile::kGDPR);
  p.GetKIVOEnv().signal_host_name = "127.0.0.12";
  ZVGlobalEnvConfig::SetCurrentEnv(p, ZVEnvProfile::kGDPR);
  KIVOEnv::prepareDNSInfoServer();
  KIVOEnv::prepareDNSInfoServer();
  ASSERT_TRUE(WaitUntil([] { return KIVOEnv::getDNSInfoServer().size() >= 2; }));
  // Back to the first host, which is already in the list and must add nothing.
  p.GetKIVOEnv().signal_host_name = "127.1.5.3";
  ZVGlobalEnvConfig::SetCurrentEnv(p, ZVEnvProfile::kGDPR);
  KIVOEnv::prepareDNSInfoServer();
  // Let every resolution land: a marker host resolved last.
  p.GetKIVOEnv().signal_host_name = "127.0.0.13";
  ZVGlobalEnvConfig::SetCurrentEnv(p, ZVEnvProfile::kGDPR);
  KIVOEnv::prepareDNSInfoServer();
  ASSERT_TRUE(WaitUntil([] { return KIVOEnv::getDNSInfoServer().size() >= 3; }));
  std::vector<JQ_Server> all = KIVOEnv::getDNSInfoServer();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], V4("127.1.5.3"));
  EXPECT_EQ(all[1], V4("127.0.0.12"));
  EXPECT_EQ(all[2], V4("127.0.0.13"));
}

TEST_F(KIVOEnvTest, FailedResolutionLogsAndKeepsTheList) {
  InstallHook();
  SelectAndResolve(3);
  const std::vector<JQ_Server> resolved = KIVOEnv::getDNSInfoServer();
  ZVEnvProfile p(ZVEnvProfile::kPSTN);
  p.GetKIVOEnv().signal_host_name = "";  // nothing to resolve, no lookup made
  ZVGlobalEnvConfig::SetCurrentEnv(p, ZVEnvProfile::kPSTN);
  KIVOEnv::prepareDNSInfoServer();
  // No host name is nothing to resolve: logged, but not as an error.
  ASSERT_TRUE(WaitUntil([&] { return Logged(kLevelInfo, "Signal: getHostByName error"); }));
  EXPECT_FALSE(Logged(kLevelError, "Signal: getHostByName error"));
  // A failed resolution does not clear the list: servers found earlier for this kind stay usable.
  EXPECT_EQ(KIVOEnv::getDNSInfoServer(), resolved);
}

TEST_F(KIVOEnvTest, DefaultAddressesOfDevelopmentKeepTheirOrder) {
  KIVOEnv::setEnv(1);
  // Repeated because one call could keep the order by luck. If two entries were shuffled, 20 calls
  // in a row would all match only once in about a million (2 to the power of 20).
  for (int i = 0; i < 20; ++i) {
    std::vector<JQ_Server> servers = KIVOEnv::getSignalDefaultIp();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], V6("::1"));
    EXPECT_EQ(servers[0].addr_family, AF_INET6);
    EXPECT_EQ(servers[0].port, 8000u);
    EXPECT_EQ(servers[0].type, 0u);
    EXPECT_EQ(servers[0].IPv6.size(), 16u);
    EXPECT_EQ(servers[1], V4("127.1.1.1"));
    EXPECT_EQ(servers[1].addr_family, AF_INET);
  }
}

TEST_F(KIVOEnvTest, DefaultAddressesAreShuffledForDefaultOldAndGDPR) {
  InstallHook();
  for (int kind : {0, 4, 5}) {
    SCOPED_TRACE(kind);
    KIVOEnv::setEnv(kind);
    const std::vector<std::string> ips = ZVGlobalEnvConfig::curEnvKIVOAccessIP();
    std::set<std::string> orders;
    // Stops as soon as both orders of the two addresses have been seen. The limit of 200 only
    // keeps a missing shuffle from looping for ever, as a fair one practically never needs that
    // many.
    for (int i = 0; i < 200 && orders.size() < 2; ++i) {
      std::vector<JQ_Server> servers = KIVOEnv::getSignalDefaultIp();
      ASSERT_EQ(servers.size(), 2u);
      std::string order;
      for (const JQ_Server& s : servers) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &s.ip, text, sizeof(text));
        order += std::string(text) + ";";
        EXPECT_EQ(s.port, 8000u);
      }
      orders.insert(order);
    }
    EXPECT_EQ(orders.size(), 2u);  // both orders appear
    EXPECT_TRUE(Logged(kLevelInfo, "KIVOEnv: getSignalDefaultIp kivoEnv " +
                                       KIVOEnv::envToString(kind)));
  }
}

TEST_F(KIVOEnvTest, OneDefaultAddressIsNotShuffled) {
  ZVGlobalEnvConfig::SetCurrentEnv(WithAccessList(ZVEnvProfile::kDefault, {"127.0.0.9"}),
                                   ZVEnvProfile::kDefault);
  EXPECT_EQ(KIVOEnv::getSignalDefaultIp(), std::vector<JQ_Server>{V4("127.0.0.9")});
  EXPECT_EQ(KIVOEnv::getDefaultIpCount(), 1);
  // Puts the built-in profile of this kind back, as the one-address list would otherwise stay in
  // force for later tests.
  KIVOEnv::setEnv(0);
}

TEST_F(KIVOEnvTest, ServerListFromTexts) {
  InstallHook();
  std::vector<JQ_Server> servers = KIVOEnv::getServerFromIPList(
      {"127.0.0.1", "bogus", "255.255.255.255", "::zz", "::1", "", "10.0.0.300"}, false);
  EXPECT_EQ(servers, (std::vector<JQ_Server>{V4("127.0.0.1"), V6("::1")}));
  EXPECT_TRUE(Logged(kLevelWarn, "KIVOEnv: skip invalid IPv4 address bogus"));
  EXPECT_TRUE(Logged(kLevelWarn, "KIVOEnv: skip invalid IPv4 address 255.255.255.255"));
  EXPECT_TRUE(Logged(kLevelWarn, "KIVOEnv: skip invalid IPv6 address ::zz"));
  EXPECT_TRUE(KIVOEnv::getServerFromIPList({}, true).empty());
}

TEST_F(KIVOEnvTest, ShuffleIsAPermutationAndLeavesTheHostGeneratorAlone) {
  const std::vector<std::string> ips = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                        "127.0.0.5"};
  std::vector<JQ_Server> in_order = KIVOEnv::getServerFromIPList(ips, false);
  // Notes the first number after seed 42, then seeds again. If a shuffle drew from std::rand or
  // reseeded it, the number read after the loop would differ.
  std::srand(42);
  const int expected = std::rand();
  std::srand(42);
  std::set<std::pair<size_t, size_t>> seen;  // (entry, position)
  for (int run = 0; run < 400; ++run) {
    std::vector<JQ_Server> shuffled = KIVOEnv::getServerFromIPList(ips, true);
    ASSERT_EQ(shuffled.size(), ips.size());
    for (size_t pos = 0; pos < shuffled.size(); ++pos) {
      // The position in the unshuffled list identifies the entry. With 5 entries and 5 places
      // there are 25 pairs, and 400 runs are ample for a fair shuffle to show them all.
      auto it = std::find(in_order.begin(), in_order.end(), shuffled[pos]);
      ASSERT_NE(it, in_order.end());
      seen.insert({static_cast<size_t>(it - in_order.begin()), pos});
    }
  }
  EXPECT_EQ(std::rand(), expected);
  EXPECT_EQ(seen.size(), ips.size() * ips.size());  // every entry reached every place
}

TEST_F(KIVOEnvTest, ResolveHostname) {
  // Without an output list the call is refused with -1.
  EXPECT_EQ(KIVOEnv::resolveHostname("127.0.0.1", 0, SOCK_DGRAM, nullptr), -1);

  // The list starts with an unrelated entry to show that a result replaces the old content instead
  // of being added to it.
  std::vector<JQ_Server> out = {V4("127.0.0.99")};
  ASSERT_EQ(KIVOEnv::resolveHostname("127.0.0.14", 0, SOCK_DGRAM, &out), 0);
  EXPECT_EQ(out, std::vector<JQ_Server>{V4("127.0.0.14")});
  EXPECT_EQ(out[0].type, 0u);

  ASSERT_EQ(KIVOEnv::resolveHostname("127.0.0.14", AF_INET, SOCK_DGRAM, &out), 0);
  EXPECT_EQ(out.size(), 1u);

  // An IPv4 literal asked for as IPv6: getaddrinfo's own error, list emptied.
  out = {V4("127.0.0.99")};
  EXPECT_NE(KIVOEnv::resolveHostname("127.0.0.14", AF_INET6, SOCK_DGRAM, &out), 0);
  EXPECT_TRUE(out.empty());
}

TEST_F(KIVOEnvTest, IPFromAddrInfo) {
  JQ_Server server = V4("127.0.0.99");
  EXPECT_FALSE(IPFromAddrInfo(nullptr, server));
  addrinfo info{};
  // A zeroed addrinfo has no address pointer, and that must be refused, not followed.
  EXPECT_FALSE(IPFromAddrInfo(&info, server));

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  info.ai_family = AF_UNIX;
  info.ai_addr = reinterpret_cast<sockaddr*>(&un);
  info.ai_addrlen = sizeof(un);
  // Here the address pointer is valid, so it is the family that gets the entry refused.
  EXPECT_FALSE(IPFromAddrInfo(&info, server));

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  // A port other than 8000, so that the check below can tell whether the port of the resolved
  // address is taken over. It is not.
  in6.sin6_port = htons(1234);
  inet_pton(AF_INET6, "::1", &in6.sin6_addr);
  info.ai_family = AF_INET6;
  info.ai_addr = reinterpret_cast<sockaddr*>(&in6);
  info.ai_addrlen = sizeof(in6);
  ASSERT_TRUE(IPFromAddrInfo(&info, server));
  EXPECT_EQ(server, V6("::1"));
  EXPECT_EQ(server.port, 8000u);

  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.7", &in4.sin_addr);
  info.ai_family = AF_INET;
  info.ai_addr = reinterpret_cast<sockaddr*>(&in4);
  info.ai_addrlen = sizeof(in4);
  // The same server object still holds the IPv6 bytes of the step before. An IPv4 result has to
  // empty them, or the entry would carry two addresses.
  ASSERT_TRUE(IPFromAddrInfo(&info, server));
  EXPECT_EQ(server, V4("127.0.0.7"));
  EXPECT_TRUE(server.IPv6.empty());
}

TEST_F(KIVOEnvTest, AnycastResolutionCallsBackOnItsOwnThread) {
  KIVOEnv::setEnv(0);
  struct Result {
    std::mutex mutex;
    bool called = false;
    std::vector<JQ_Server> servers;
    std::string host;
    std::thread::id thread;
  };
  // Shared with the callback, which holds its own reference, so the result stays alive for the
  // resolving thread even if the wait below fails and the test returns early.
  auto result = std::make_shared<Result>();
  KIVOEnv::resolveAnycastDNS([result](const std::vector<JQ_Server>& servers,
                                      const std::string& host) {
    // The fields are written on another thread, so they are set and read under the mutex, and the
    // test sees either none or all of them.
    std::lock_guard<std::mutex> lock(result->mutex);
    result->servers = servers;
    result->host = host;
    result->thread = std::this_thread::get_id();
    result->called = true;
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(result->mutex);
    return result->called;
  }));
  std::lock_guard<std::mutex> lock(result->mutex);
  EXPECT_EQ(result->host, "127.1.0.3");
  EXPECT_EQ(result->servers, std::vector<JQ_Server>{V4("127.1.0.3")});
  EXPECT_NE(result->thread, std::this_thread::get_id());
}

TEST_F(KIVOEnvTest, NoAnycastHostNeverCallsBack) {
  KIVOEnv::setEnv(3);  // PSTN has no anycast host
  // Serves as a counter of live callbacks: each copy of the callback holds one more reference, so
  // a stored or queued copy would make the count 2 or more.
  auto token = std::make_shared<int>(0);
  KIVOEnv::resolveAnycastDNS([token](const std::vector<JQ_Server>&, const std::string&) {
    *token = 1;
  });
  // No copy of the callback survives the call: nothing can ever run it.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(*token, 0);
}

}  // namespace
}  // namespace zvmorvik

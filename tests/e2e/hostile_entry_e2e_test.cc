// Room entry against a hostile or broken service and a bad configuration:
// a sealed enter answer whose record does not decode, unsealed error
// answers spoofed from the service's own address and port (also while the
// service is silent), an access list with no usable entry and a public key
// of the wrong JSON type. Every enter ends, and only a sealed, whole answer
// enters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "e2e/silent_room_delegate.h"

namespace zvmorvik::e2e {
namespace {

constexpr uint32_t kRoom = 4322;

class EntryDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
  void onTryToReconnect() override { Add("onTryToReconnect"); }
  void onWholeUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                             const std::vector<_KIVOAccountInfo>&) override {
    for (const _KIVOAccountInfo& user : entered) Add("entered:" + user.userId);
  }
  // The first enter result's text, empty until one came.
  std::string EnterResult() {
    for (const std::string& call : Calls()) {
      if (call.rfind("onEnterRoom(", 0) == 0) return call;
    }
    return std::string();
  }
};

struct Client {
  std::shared_ptr<KIVONetwork> network;
  std::shared_ptr<EntryDelegate> delegate;
};

// Replaces the value of "key": in the environment override's kivo_env part.
std::string WithKivoValue(std::string json, const std::string& key, const std::string& value) {
  const std::string marker = "\"" + key + "\":";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return json;
  const size_t begin = at + marker.size();
  size_t end = begin;
  if (json[begin] == '[') {
    end = json.find(']', begin) + 1;
  } else {
    end = json.find('"', begin + 1) + 1;
  }
  return json.replace(begin, end - begin, value);
}

class HostileEntryE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    UseEnv(room().envOverrideJson());
  }
  void TearDown() override {
    ZVGlobalEnvConfig::setGlobalEnv("default");
    TestRoomFixture::TearDown();
  }
  static void UseEnv(const std::string& json) {
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(json.c_str()), 0) << json;
  }

  Client Enter(const std::string& user) {
    Client client;
    client.network = std::make_shared<KIVONetwork>(2u, 0x01200003u);
    client.delegate = std::make_shared<EntryDelegate>();
    _KIVONetworkInitParam init;
    init.sdkAppId = 1400000001;
    init.userId = user;
    init.userSig = "signature-of-" + user;
    client.network->Init(client.delegate, init);
    _KIVONetworkEnterRoomParam param;
    param.roomId = kRoom;
    param.role = 20;
    client.network->EnterRoom(param);
    return client;
  }

  static bool Entered(Client& c) { return c.delegate->Has("onEnterRoom(0,)"); }
  static bool Ended(Client& c) { return !c.delegate->EnterResult().empty(); }
};

// The service seals an enter answer whose body is random bytes: the client
// takes it as no answer and retries; the second, whole answer enters it in
// a real room, where it hears of the other member.
TEST_F(HostileEntryE2ETest, ASealedEnterAnswerThatDoesNotDecodeIsNotAnEntry) {
  std::vector<uint8_t> random(48);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
  room().replaceAnswerBody(0x2001, random, 1);
  Client a = Enter("amy");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(a); }, std::chrono::seconds(30)));
  EXPECT_EQ(a.delegate->EnterResult(), "onEnterRoom(0,)");
  const std::vector<std::string> calls = a.delegate->Calls();
  const auto retry = std::find(calls.begin(), calls.end(), "onTryToReconnect");
  const auto entered = std::find(calls.begin(), calls.end(), "onEnterRoom(0,)");
  EXPECT_TRUE(retry < entered) << "entered on the corrupt answer";
  EXPECT_NE(a.network->impl()->roomNum(), 0u);

  Client b = Enter("ben");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Entered(b); }, std::chrono::seconds(20)));
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return a.delegate->Has("entered:ben"); }, std::chrono::seconds(20)));
  EXPECT_EQ(room().counters(0x2001).answered, 3u);
}

// The service takes the enter but its answer cannot be read, so the party
// is listed there while it still retries; another member enters meanwhile
// and the service pushes that news to it. The party hears of the other
// member only once it has entered, and an enter that fails for good leaves
// nobody listed.
TEST_F(HostileEntryE2ETest, NoRosterBeforeTheEnterIsAccepted) {
  const std::vector<uint8_t> garbage(48, 0xA5);
  auto answered = [&] { return room().counters(0x2001).answered; };

  room().replaceAnswerBody(0x2001, garbage, 1);
  Client amy = Enter("amy");
  ASSERT_TRUE(room().waitFor([&] { return answered() >= 1; }, std::chrono::seconds(20)));
  Client ben = Enter("ben");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Entered(ben); }, std::chrono::seconds(20)));
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(amy); }, std::chrono::seconds(30)));
  EXPECT_EQ(amy.delegate->EnterResult(), "onEnterRoom(0,)");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return amy.delegate->Has("entered:ben"); }, std::chrono::seconds(20)));
  const std::vector<std::string> calls = amy.delegate->Calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "onEnterRoom(0,)"),
            std::find(calls.begin(), calls.end(), "entered:ben"));

  // Every later answer to the party is lost: its first enter gives up.
  const uint64_t before = answered();
  room().replaceAnswerBody(0x2001, garbage, 1);
  Client cid = Enter("cid");
  ASSERT_TRUE(room().waitFor([&] { return answered() >= before + 1; }, std::chrono::seconds(20)));
  Client dan = Enter("dan");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Entered(dan); }, std::chrono::seconds(20)));
  room().dropCommand(0x2001, 1000000);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(cid); }, std::chrono::seconds(60)));
  EXPECT_NE(cid.delegate->EnterResult(), "onEnterRoom(0,)");
  for (const std::string& call : cid.delegate->Calls()) EXPECT_NE(call.rfind("entered:", 0), 0u) << call;
}

// An attacker who sniffs each request sends three unsealed error answers
// from the service's own address and port before the service answers: the
// access query and the enter request keep waiting for the sealed answer.
TEST_F(HostileEntryE2ETest, SpoofedUnsealedErrorsDoNotEndTheEntry) {
  room().spoofUnsealedErrors(0x3001, -100021, 3, 5);
  room().spoofUnsealedErrors(0x2001, -100013, 3, 5);
  Client a = Enter("cleo");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(a); }, std::chrono::seconds(20)));
  EXPECT_EQ(a.delegate->EnterResult(), "onEnterRoom(0,)");
  EXPECT_FALSE(a.delegate->Has("onTryToReconnect"));
  EXPECT_EQ(room().counters(0x3001).answered, 1u);
  EXPECT_EQ(room().counters(0x2001).answered, 1u);
}

// The service is silent for 9 s while a party enters, and an attacker
// answers the first queries with unsealed errors: the party keeps retrying
// through the outage and enters once the service is back.
TEST_F(HostileEntryE2ETest, SpoofedErrorsDuringAnOutageDoNotEndTheEntry) {
  room().spoofUnsealedErrors(0x3001, -100023, 1, 3);
  room().dropCommand(0x3001, 1000000);
  Client a = Enter("gus");
  EXPECT_FALSE(kivo::test::WaitUntil([&] { return Ended(a); }, std::chrono::seconds(9)))
      << "ended during the outage: " << a.delegate->EnterResult();
  EXPECT_GE(room().counters(0x3001).received, 3u);
  room().dropCommand(0x3001, 0);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(a); }, std::chrono::seconds(30)));
  EXPECT_EQ(a.delegate->EnterResult(), "onEnterRoom(0,)");
}

// Spoofed errors and a service that never answers: the enter retries until
// the first enter gives up, with the time-out as its result (the unsealed
// code, which anyone on the path can send, is only logged).
TEST_F(HostileEntryE2ETest, AGiveUpAfterUnsealedErrorsReportsTheTimeOut) {
  room().spoofUnsealedErrors(0x3001, -100021, 3, 100);
  room().dropCommand(0x3001, 100);
  const auto start = std::chrono::steady_clock::now();
  Client a = Enter("dora");
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(a); }, std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.delegate->EnterResult().rfind("onEnterRoom(-3308,", 0), 0u) << a.delegate->EnterResult();
  EXPECT_EQ(a.delegate->EnterResult().find("spoofed"), std::string::npos) << a.delegate->EnterResult();
  // The whole first-enter time of 20 s went by, with retries: the first
  // spoofed answer came within milliseconds.
  EXPECT_TRUE(a.delegate->Has("onTryToReconnect"));
  EXPECT_GE(room().counters(0x3001).received, 3u);
  EXPECT_GT(took, std::chrono::seconds(20));
}

// A configuration no query can come from ends the enter at once with a
// bad-configuration error, never a silent wait (or a wait for time-outs of
// queries the service cannot read).
TEST_F(HostileEntryE2ETest, AnEnterWithNothingToAskOrABadKeyTypeEndsAtOnce) {
  const std::string env = room().envOverrideJson();
  const struct {
    const char* name;
    std::string json;
    std::string expected;
  } cases[] = {
      {"unusable addresses", WithKivoValue(env, "access_ip", "[\"999.1.1.1\",\"not-an-ip\",\"\"]"),
       "onEnterRoom(-3301,[-3301]no usable information server address)"},
      {"key as a number", WithKivoValue(env, "access_public_key", "12345"), "onEnterRoom(-3301,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseEnv(c.json);
    Client a = Enter(std::string("eve-") + c.name[0]);
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return Ended(a); }, std::chrono::seconds(30)));
    EXPECT_EQ(a.delegate->EnterResult().rfind(c.expected, 0), 0u) << a.delegate->EnterResult();
    // Nothing was sent: the end came from the configuration, not a time-out.
    EXPECT_EQ(room().counters(0x3001).received, 0u);
  }
}

}  // namespace
}  // namespace zvmorvik::e2e

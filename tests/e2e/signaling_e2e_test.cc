// Two signaling engines against the local room service: both enter one
// room (key agreement first, the cached token on a second run), their
// heartbeats are answered and their quit gets 0x200E.
#include <gtest/gtest.h>

#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room_session_stub.h"
#include "support/test_support.h"

namespace zvmorvik::e2e {
namespace {

constexpr uint32_t kRoom = 4321;

class SignalingE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
  }

  std::shared_ptr<RoomSessionStub> Client(const std::string& user, const JQ_NetworkResult& token) {
    auto client = std::make_shared<RoomSessionStub>();
    client->Start(user, token);
    return client;
  }

  // Enters, beats once and leaves; returns what enterroom returned.
  int EnterBeatAndQuit(RoomSessionStub& a, RoomSessionStub& b) {
    const int rc_a = a.enterroom(kRoom);
    const int rc_b = b.enterroom(kRoom);
    EXPECT_EQ(rc_a, rc_b);
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return a.entered() && b.entered(); }));
    EXPECT_EQ(a.count("accip", 0), 1u);
    EXPECT_EQ(b.count("accip", 0), 1u);
    EXPECT_NE(a.roomnum(), 0u);
    EXPECT_EQ(a.roomnum(), b.roomnum());
    EXPECT_TRUE(room().waitFor([&] { return room().members(kRoom).size() == 2; }));

    for (RoomSessionStub* c : {&a, &b}) {
      c->OnWork([](KIvoSignalingImpl& engine) {
        return engine.requestHeartBeat({}, JQ_AudioStatReport(), JQ_NetStatReport(), JQ_BandwidthEst(),
                                       JQ_SystemLoadReport());
      });
    }
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return a.count("heartbeat", 0) == 1 && b.count("heartbeat", 0) == 1; }));

    for (RoomSessionStub* c : {&a, &b}) {
      c->OnWork([](KIvoSignalingImpl& engine) { return engine.requestQuitRoom(2, 500, 1); });
    }
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return a.count("quit", 0) == 1 && b.count("quit", 0) == 1; }));
    EXPECT_TRUE(room().waitFor([&] { return room().members(kRoom).empty(); }));
    EXPECT_EQ(room().openFailures(), 0u);
    return rc_a;
  }
};

TEST_F(SignalingE2ETest, TwoEnginesEnterByKeyAgreementThenByTheirCachedTokens) {
  JQ_NetworkResult token_a;
  JQ_NetworkResult token_b;
  {
    auto a = Client("alice", JQ_NetworkResult());
    auto b = Client("bob", JQ_NetworkResult());
    EXPECT_EQ(EnterBeatAndQuit(*a, *b), 1);
    EXPECT_EQ(a->count("token", 0), 1u);
    EXPECT_NE(a->tinyId(), b->tinyId());
    EXPECT_EQ(a->tinyId(), room().tinyIdFor("alice"));
    token_a = a->token();
    token_b = b->token();
    a->Stop();
    b->Stop();
  }
  ASSERT_FALSE(token_a.str_token.empty());
  ASSERT_EQ(token_a.str_token_key.size(), 16u);
  const uint64_t queries = room().counters(0x3001).answered;
  {
    // A second run with the persisted tokens: no key agreement.
    auto a = Client("alice", token_a);
    auto b = Client("bob", token_b);
    EXPECT_EQ(EnterBeatAndQuit(*a, *b), 2);
    // Reported inside enterroom, before anything was sent; the service's
    // answer repeats the token and reports it again.
    ASSERT_FALSE(a->results().empty());
    EXPECT_EQ(a->results()[0].name, "token");
    EXPECT_EQ(a->token().str_token, token_a.str_token);
    a->Stop();
    b->Stop();
  }
  EXPECT_EQ(room().counters(0x3001).answered, queries + 2);
  EXPECT_EQ(room().counters(0x2001).answered, 4u);
  EXPECT_GE(room().counters(0x2003).answered, 4u);
  EXPECT_EQ(room().counters(0x200D).answered, 4u);
}

TEST_F(SignalingE2ETest, EightByteTagsFromTheServiceAreUsedOnTheRoomChannel) {
  room().setTagLength(8);
  auto a = Client("carol", JQ_NetworkResult());
  auto b = Client("dave", JQ_NetworkResult());
  EXPECT_EQ(EnterBeatAndQuit(*a, *b), 1);
  EXPECT_EQ(a->token().uint32_encrypt_param, 8u);
}

TEST_F(SignalingE2ETest, AnEnterErrorFromTheServiceReachesTheSessionOnce) {
  room().failCommand(0x2001, -100013, 0, 10);
  auto a = Client("erin", JQ_NetworkResult());
  EXPECT_EQ(a->enterroom(kRoom), 1);
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return a->count("enter", -100013) == 1; }));
  EXPECT_FALSE(a->entered());
  EXPECT_TRUE(room().members(kRoom).empty());
}

}  // namespace
}  // namespace zvmorvik::e2e

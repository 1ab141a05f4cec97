// Two signaling engines against the local room service: both enter one
// room (key agreement first, the cached token on a second run), their
// heartbeats are answered and their quit gets 0x200E.
#include <gtest/gtest.h>

#include "forging_socket.h"
#include "net/env/zv_global_env_config.h"
#include "signaling/protocol/kivo_protocol_process.h"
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

// An attacker on the host keeps forging unsealed error answers and pushes
// to every port of the clients, the service repeats and reorders what it
// sends and loses some of what it receives: both engines still enter on
// the first try, by key agreement and by their cached tokens, and no
// member-list push is reported twice.
TEST_F(SignalingE2ETest, ForgedAndRepeatedDatagramsChangeNothing) {
  testroom::Impairment down;
  down.media = false;
  down.signaling = true;
  down.duplicate = 1.0;
  down.reorder = 0.3;
  down.seed = 24;
  room().setImpairment(testroom::Direction::kDownlink, down);
  testroom::Impairment up;
  up.media = false;
  up.signaling = true;
  up.loss = 0.1;
  up.seed = 25;
  room().setImpairment(testroom::Direction::kUplink, up);
  ForgingSocket forger(room().address());

  JQ_NetworkResult token_a;
  JQ_NetworkResult token_b;
  uint64_t reported = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto a = Client("frank", token_a);
    auto b = Client("grace", token_b);
    EXPECT_EQ(a->enterroom(kRoom), run == 0 ? 1 : 2);
    EXPECT_EQ(b->enterroom(kRoom), run == 0 ? 1 : 2);
    ASSERT_TRUE(kivo::test::WaitUntil([&] { return a->entered() && b->entered(); }));
    EXPECT_EQ(a->count("accip", 0), 1u);
    EXPECT_EQ(b->count("accip", 0), 1u);
    EXPECT_TRUE(room().waitFor([&] { return room().members(kRoom).size() == 2; }));
    // A heartbeat is sent once: beat until one got through the lossy uplink.
    for (RoomSessionStub* c : {a.get(), b.get()}) {
      bool answered = false;
      for (int i = 0; i < 40 && !answered; ++i) {
        c->OnWork([](KIvoSignalingImpl& engine) {
          return engine.requestHeartBeat({}, JQ_AudioStatReport(), JQ_NetStatReport(), JQ_BandwidthEst(),
                                         JQ_SystemLoadReport());
        });
        answered = kivo::test::WaitUntil([&] { return c->count("heartbeat", 0) > 0; },
                                         std::chrono::milliseconds(300));
      }
      EXPECT_TRUE(answered);
    }
    for (RoomSessionStub* c : {a.get(), b.get()}) {
      c->OnWork([](KIvoSignalingImpl& engine) { return engine.requestQuitRoom(5, 300, 1); });
    }
    EXPECT_TRUE(kivo::test::WaitUntil([&] { return a->count("quit", 0) == 1 && b->count("quit", 0) == 1; }));
    EXPECT_TRUE(room().waitFor([&] { return room().members(kRoom).empty(); }));
    // Nothing forged reached a session: every result is one it asked for.
    for (RoomSessionStub* c : {a.get(), b.get()}) {
      EXPECT_EQ(c->count("enter", 0), 1u);
      for (const auto& result : c->results()) EXPECT_EQ(result.code, 0) << result.name;
    }
    // The service sent every member-list push in two copies: each is
    // reported at most once. (One that overtakes the enter answer names a
    // room instance the client does not know yet and is dropped, by design.)
    const uint64_t pushed = room().pushesSent(0x2102);
    reported += a->count("userlist", 0) + b->count("userlist", 0);
    EXPECT_GT(a->count("userlist", 0) + b->count("userlist", 0), 0u);
    EXPECT_LE(reported, pushed);
    token_a = a->token();
    token_b = b->token();
    a->Stop();
    b->Stop();
  }
  EXPECT_GT(forger.sent(), 0u);
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(20), 0u);
  EXPECT_EQ(KIVOProtocolProcess::overloadDeadline(21), 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e

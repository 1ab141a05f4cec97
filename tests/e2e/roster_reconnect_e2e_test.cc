// The member list across a reconnect, against the local room service: three
// members; A's heartbeats go unanswered until it reports the connection
// lost, enters again and recovers. The service numbers A's roster pushes
// afresh from that enter on, so A must too: B's later leave reaches A's
// host as user-left and A's list ends without B.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_account_info.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

// Runs three clients in one process through a forced heartbeat outage and judges the outcome by
// what A's delegate recorded. RosterDelegate turns the room callbacks into text entries, the
// fixture points the global environment at the local service, and the test waits for an entry
// before it moves to the next stage. Lists reads the member list itself, as a second check beside
// the callbacks.
constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(30);

class RosterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string&) override { Add("onEnterRoom(" + std::to_string(code) + ")"); }
  void onConnectionLost() override { Add("onConnectionLost"); }
  void onConnectionRecovery() override { Add("onConnectionRecovery"); }
  // Adds one entry per user, so ben and cal are found whether they arrive in one change or in two.
  void onWholeUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                             const std::vector<_KIVOAccountInfo>& exited) override {
    for (const auto& user : entered) Add("entered:" + user.userId);
    for (const auto& user : exited) Add("exited:" + user.userId);
  }
};

using Client = RoomClient<RosterDelegate>;

class RosterReconnectE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    // Applied after the default environment. A result other than 0 is a fatal failure, and gtest
    // then skips the test body.
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    TestRoomFixture::TearDown();
  }
  static bool Lists(Client& client, uint64_t id) {
    const auto members = client.network->impl()->membersSnapshot();
    return std::any_of(members.begin(), members.end(), [id](const auto& m) { return m.tinyId == id; });
  }
};

TEST_F(RosterReconnectE2ETest, AfterAReconnectALaterLeaveIsReported) {
  Client a = EnterRoomClient<RosterDelegate>("amy", kRoom, 20, 1);
  // A must be in the room before ben and cal enter, since the test expects to see both as
  // arrivals.
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onEnterRoom(0)"); }, kDeadline));
  Client b = EnterRoomClient<RosterDelegate>("ben", kRoom, 20, 1);
  Client c = EnterRoomClient<RosterDelegate>("cal", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("entered:ben") && a.delegate->Has("entered:cal"); }, kDeadline))
      << ::testing::PrintToString(a.delegate->Calls());
  const uint64_t ida = room().tinyIdFor("amy");

  room().freezeHeartbeats(ida);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onConnectionLost"); }, kDeadline));
  // Answers resume only once the loss has been reported; thawing earlier could let A carry on
  // without a reconnect.
  room().freezeHeartbeats(ida, false);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onConnectionRecovery"); }, kDeadline))
      << ::testing::PrintToString(a.delegate->Calls());

  b.network->ExitRoom();
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("exited:ben"); }, kDeadline))
      << ::testing::PrintToString(a.delegate->Calls());
  EXPECT_EQ(a.delegate->Count("exited:ben"), 1);
  // The entries are never cleared, so this also covers the outage: cal reported as gone during the
  // reconnect would fail here.
  EXPECT_FALSE(a.delegate->Has("exited:cal"));
  EXPECT_TRUE(WaitUntil([&] { return !Lists(a, room().tinyIdFor("ben")); }, kDeadline));
  (void)c;
}

}  // namespace
}  // namespace zvmorvik::e2e

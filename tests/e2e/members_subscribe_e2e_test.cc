// Members and subscriptions against the local room service: B (receive
// mode 1) learns of A (an anchor publishing audio) from the enter answer
// and the pushes, subscribes A's audio with a request, tells the service to
// stop and restart forwarding it by cancelling and requesting it again, and
// sees A leave, its down stream and receive loop gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "e2e/audio_frame_publisher.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_account_info.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/test_support.h"
#include "transport/up_stream.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

std::string Users(const std::vector<_KIVOAccountInfo>& users) {
  std::string text = "[";
  for (const auto& u : users) {
    char state[16];
    snprintf(state, sizeof(state), "%X", u.state);
    text += (text.size() > 1 ? "," : "") + std::to_string(u.tinyId) + ":" + u.userId + ":" + state;
  }
  return text + "]";
}

class MembersDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override { Add("onEnterRoom(" + std::to_string(code) + "," + m + ")"); }
  void onAVUserListChange(const std::vector<_KIVOAccountInfo>& entered, const std::vector<_KIVOAccountInfo>& exited,
                          const std::vector<_KIVOAccountInfo>& changed) override {
    Add("onAVUserListChange(" + Users(entered) + "," + Users(exited) + "," + Users(changed) + ")");
  }
  void onWholeUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                             const std::vector<_KIVOAccountInfo>& exited) override {
    Add("onWholeUserListChange(" + Users(entered) + "," + Users(exited) + ")");
  }
};

using Client = RoomClient<MembersDelegate>;

class MembersSubscribeE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    StopPublishing();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    TestRoomFixture::TearDown();
  }

  static Client Enter(const std::string& user, uint32_t recvMode) {
    return EnterRoomClient<MembersDelegate>(user, kRoom, 20, recvMode);
  }

  // A sends a 20 ms audio frame every 20 ms through its audio up stream.
  void StartPublishing(Client& a) {
    KIVONetworkImpl* core = a.network->impl().get();
    a.network->AddUpStream({KivoStreamTypeAudio});
    ASSERT_TRUE(WaitUntil([&] { return core->UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
    publisher_.Start(core);
  }
  void StopPublishing() { publisher_.Stop(); }

  AudioFramePublisher publisher_;
};

TEST_F(MembersSubscribeE2ETest, BFollowsAAndSteersWhatTheServiceForwards) {
  Client a = Enter("alice", 4);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  Client b = Enter("bob", 1);
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  const std::string alice = std::to_string(ida) + ":alice:";
  KIVONetworkImpl& core_b = *b.network->impl();

  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Has("onWholeUserListChange([" + alice + "0],[])"); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Has("onAVUserListChange([" + alice + "8],[],[])"); }, kDeadline));
  KIVONetworkImpl::_DownStreamInfo info;
  ASSERT_TRUE(core_b.downStreamInfoOf(ida, KivoStreamTypeAudio, &info));
  EXPECT_NE(info.reqTick, 0u);
  EXPECT_EQ(room().forwardMask(idb, ida), 0x8u | 0x1u | 0x4u);  // receive mode 1

  StartPublishing(a);
  auto up = a.network->impl()->UpStreamOf(KivoStreamTypeAudio);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) >= 10; }, kDeadline));

  // Cancelled: the service stops forwarding A's audio to B.
  b.network->CancelDownStream(ida, KivoStreamTypeAudio, true);
  ASSERT_TRUE(WaitUntil([&] { return (room().forwardMask(idb, ida) & 0x8) == 0; }, kDeadline));
  const uint64_t held = room().relayed(ida, idb, 1);
  const uint64_t sent = up->audioPackets();
  ASSERT_TRUE(WaitUntil([&] { return up->audioPackets() >= sent + 25; }, kDeadline));
  EXPECT_EQ(room().relayed(ida, idb, 1), held);
  // Packets already on their way may open an unrequested stream again;
  // the time-out check drops such streams.
  if (core_b.downStreamInfoOf(ida, KivoStreamTypeAudio, &info)) {
    EXPECT_EQ(info.reqTick, 0u);
  }

  // Requested again: forwarding resumes.
  b.network->RequestDownStream(ida, KivoStreamTypeAudio, true);
  ASSERT_TRUE(WaitUntil([&] { return (room().forwardMask(idb, ida) & 0x8) != 0; }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) >= held + 10; }, kDeadline));
  ASSERT_TRUE(core_b.downStreamInfoOf(ida, KivoStreamTypeAudio, &info));
  EXPECT_NE(info.reqTick, 0u);

  // A leaves the room.
  StopPublishing();
  a.network->ExitRoom();
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Has("onAVUserListChange([],[" + alice + "8],[])"); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Has("onWholeUserListChange([],[" + alice + "8])"); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return core_b.receiveLoopCount() == 0; }, kDeadline));
  EXPECT_FALSE(core_b.downStreamOf(ida, KivoStreamTypeAudio));
  EXPECT_TRUE(core_b.membersSnapshot().empty());
}

}  // namespace
}  // namespace zvmorvik::e2e

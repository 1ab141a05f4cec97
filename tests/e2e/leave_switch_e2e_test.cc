// Leaving and switching room against the local room service: A leaves room
// 4321 (final report, then the quit with reason 1) while B sees it go, A
// enters again without a new Init and sends again, switches to room 4322
// where C hears it, and is kicked out there. A second test leaves while
// the key is still being agreed: the service never admits the user. The
// service's default configuration answer reaches B's down stream for A.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "e2e/audio_frame_publisher.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/pb_message.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_account_info.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "room/kivo_network_records.h"
#include "support/test_support.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4321;
constexpr uint32_t kOtherRoom = 4322;
constexpr auto kDeadline = std::chrono::seconds(20);

class LeaveDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override { Add(Text("onEnterRoom", code, m)); }
  void onExitRoom(int code, const std::string& m) override { Add(Text("onExitRoom", code, m)); }
  void onKickOut(int code, const std::string& m) override { Add(Text("onKickOut", code, m)); }
  void onSwitchRoom(int code, const std::string& m) override { Add(Text("onSwitchRoom", code, m)); }
  void onConnectionLost() override { Add("onConnectionLost"); }
  void onTryToReconnect() override { Add("onTryToReconnect"); }
  void onConnectionRecovery() override { Add("onConnectionRecovery"); }
  void onWholeUserListChange(const std::vector<_KIVOAccountInfo>&,
                             const std::vector<_KIVOAccountInfo>& exited) override {
    for (const auto& user : exited) Add("exited:" + std::to_string(user.tinyId));
  }
  int Index(const std::string& call) {
    const auto calls = Calls();
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == call) return static_cast<int>(i);
    return -1;
  }

 private:
  static std::string Text(const char* name, int code, const std::string& m) {
    return std::string(name) + "(" + std::to_string(code) + "," + m + ")";
  }
};

using Client = RoomClient<LeaveDelegate>;

class LeaveSwitchE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    publisher_.Stop();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    TestRoomFixture::TearDown();
  }
  bool IsMember(uint32_t room_id, uint64_t tiny_id) {
    for (const auto& m : room().members(room_id))
      if (m.tiny_id == tiny_id) return true;
    return false;
  }
  // The reason in the member's last quit (0x200D field 8 {1}).
  uint32_t LastQuitReason(uint64_t tiny_id) {
    const std::vector<uint8_t> body = room().lastRequestBody(0x200D, tiny_id);
    testroom::PbMessage parsed;
    testroom::PbMessage quit;
    if (!testroom::PbMessage::Parse(body.data(), body.size(), &parsed) || !parsed.Message(8, &quit)) return 0;
    return static_cast<uint32_t>(quit.Varint(1));
  }
  void Publish(Client& client) {
    KIVONetworkImpl* core = client.network->impl().get();
    client.network->AddUpStream({KivoStreamTypeAudio});
    ASSERT_TRUE(WaitUntil([&] { return core->UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
  }

  AudioFramePublisher publisher_;
};

TEST_F(LeaveSwitchE2ETest, ExitEnterAgainSwitchRoomAndKickOut) {
  Client a = EnterRoomClient<LeaveDelegate>("alice", kRoom, 20, 4);
  Client b = EnterRoomClient<LeaveDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onEnterRoom(0,)") && b.delegate->Has("onEnterRoom(0,)"); },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  Publish(a);
  publisher_.Start(a.network->impl().get());
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) > 10; }, kDeadline));

  // The service's default configuration reaches B's down stream for A: the
  // anchor's cache bounds and the equaliser values.
  auto* engine = audio::AudioEngine::GetInstance();
  ASSERT_TRUE(WaitUntil([&] {
    const auto settings = engine->GetRemoteUserSettings(std::to_string(ida));
    return settings && settings->cache_params && settings->neteq_params &&
           settings->neteq_params->expired_extra_duration == 1500;
  }, kDeadline));
  const auto settings = engine->GetRemoteUserSettings(std::to_string(ida));
  EXPECT_FALSE(settings->cache_params->force_loading);
  EXPECT_EQ(settings->cache_params->target_cache_duration, 1600);
  EXPECT_EQ(settings->cache_params->min_cache_duration, 60);  // the service's call minimum
  EXPECT_EQ(settings->cache_params->max_cache_duration, 1600);
  EXPECT_FLOAT_EQ(settings->neteq_params->peak_factor, 3.0f);
  EXPECT_FLOAT_EQ(settings->neteq_params->keep_factor, 1.0f);
  EXPECT_FLOAT_EQ(settings->neteq_params->limit_probability, 0.95f);

  // A leaves: its final report, then its quit with reason 1.
  const uint64_t reports = room().counters(0x2011).received;
  a.network->ExitRoom();
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onExitRoom(0,)"); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return room().counters(0x200D).received >= 1; }, kDeadline));
  EXPECT_GT(room().counters(0x2011).received, reports);
  EXPECT_EQ(LastQuitReason(ida), 1u);
  EXPECT_FALSE(IsMember(kRoom, ida));
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Has("exited:" + std::to_string(ida)); }, kDeadline));

  // A enters again without a new Init and its audio flows again.
  EnterRoomAs(*a.network, kRoom, 20, 4);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") == 2; }, kDeadline));
  EXPECT_TRUE(IsMember(kRoom, ida));
  Publish(a);
  const uint64_t before_reentry = room().relayed(ida, idb, 1);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) > before_reentry + 10; }, kDeadline));

  // A switches to C's room; its audio up stream is added again there.
  Client c = EnterRoomClient<LeaveDelegate>("carol", kOtherRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return c.delegate->Has("onEnterRoom(0,)"); }, kDeadline));
  const uint64_t idc = room().tinyIdFor("carol");
  SwitchRoomConfig target;
  target.roomId = kOtherRoom;
  a.network->SwitchRoom(target);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onSwitchRoom(0,)"); }, kDeadline));
  EXPECT_TRUE(IsMember(kOtherRoom, ida));
  EXPECT_FALSE(IsMember(kRoom, ida));
  const uint64_t to_c = room().relayed(ida, idc, 1);
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idc, 1) > to_c + 10; }, kDeadline));

  // The service kicks A out: the exit first, then the kick-out report.
  ASSERT_TRUE(room().kickOut(ida, 7, "bye"));
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onKickOut(7,bye)"); }, kDeadline));
  const auto calls = a.delegate->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "onExitRoom(0,)");
  EXPECT_EQ(calls.back(), "onKickOut(7,bye)");
  publisher_.Stop();
}

// Two hosts enter as one user: the service moves the member to the second
// host and kicks the first one out; the first reports the kick-out once and
// does not enter again, so the two never take the member from each other
// (for 25 s, two rounds of a host's connection-lost and re-entry).
TEST_F(LeaveSwitchE2ETest, TwoHostsAsOneUserEndWithOneKickOut) {
  Client first = EnterRoomClient<LeaveDelegate>("ann", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return first.delegate->Has("onEnterRoom(0,)"); }, kDeadline));
  const uint64_t id = room().tinyIdFor("ann");
  Client second = EnterRoomClient<LeaveDelegate>("ann", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return second.delegate->Has("onEnterRoom(0,)"); }, kDeadline));
  const std::string kicked = "onKickOut(100106,entered from another address)";
  ASSERT_TRUE(WaitUntil([&] { return first.delegate->Has(kicked); }, kDeadline))
      << ::testing::PrintToString(first.delegate->Calls());
  auto address = [&] {
    for (const auto& m : room().members(kRoom))
      if (m.tiny_id == id) return m.address;
    return sockaddr_in{};
  };
  const sockaddr_in held = address();
  auto flipped = [&] {
    const sockaddr_in now = address();
    return now.sin_port != held.sin_port || first.delegate->Count("onEnterRoom(0,)") > 1 ||
           first.delegate->Has("onConnectionRecovery") || first.delegate->Has("onTryToReconnect") ||
           second.delegate->Has("onConnectionLost") || second.delegate->Has("onTryToReconnect") ||
           second.delegate->Has(kicked);
  };
  EXPECT_FALSE(WaitUntil(flipped, std::chrono::seconds(25)))
      << "first: " << ::testing::PrintToString(first.delegate->Calls())
      << " second: " << ::testing::PrintToString(second.delegate->Calls());
  EXPECT_EQ(first.delegate->Count(kicked), 1);
  EXPECT_EQ(second.delegate->Count("onEnterRoom(0,)"), 1);
  EXPECT_EQ(room().pushesSent(0x210A), 1u);
  EXPECT_EQ(second.network->impl()->state(), KIVONetworkImpl::Statu_InRoom);
}

TEST_F(LeaveSwitchE2ETest, LeavingWhileTheKeyIsAgreedNeverEntersTheRoom) {
  room().delayCommand(0x3001, 500);
  Client a = EnterRoomClient<LeaveDelegate>("alice", kRoom, 20, 4);
  ASSERT_TRUE(room().waitFor([&] { return room().counters(0x3001).received >= 1; }, kDeadline));
  a.network->ExitRoom();
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Has("onExitRoom(0,)"); }, kDeadline));
  // Whatever the answer set off on the work loop has been done by now.
  std::promise<void> settled;
  a.network->impl()->PostOnWork([&](KIVONetworkImpl&) { settled.set_value(); });
  ASSERT_EQ(settled.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(room().waitFor([&] { return room().counters(0x2001).received > 0; }, std::chrono::milliseconds(300)));
  EXPECT_EQ(room().counters(0x2001).received, 0u);
  EXPECT_FALSE(IsMember(kRoom, room().tinyIdFor("alice")));
  EXPECT_FALSE(a.delegate->Has("onEnterRoom(0,)"));
}

}  // namespace
}  // namespace zvmorvik::e2e

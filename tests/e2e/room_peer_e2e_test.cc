// The room_peer program as a party of a room: it enters room 4321 with the
// environment override of the local room service, prints its callbacks as
// JSON lines, publishes its 600 Hz microphone on command (a bare member A
// decodes the tone), refuses bad commands without stopping, and leaves the
// room and exits when its input closes. Killed and started again 0.3 s
// later (a crash: no leave) with sender numbers below its first run's, it
// is heard again, and a datagram of its first run replayed then silences
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "e2e/room_client.h"
#include "e2e/room_peer_process.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "room-service/test_room_fixture.h"
#include "support/test_support.h"
#include "support/ulma_opus_decode.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::RoomPeerProcess;
using kivo::test::WaitUntil;
using Bytes = std::vector<uint8_t>;
using std::chrono::seconds;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = seconds(20);

class EnterDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

class RoomPeerE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    std::ofstream(envFile()) << room().envOverrideJson();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    kivo::platform::VirtualAudioHardware::Instance().SetSpeakerNowhere();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::AudioEngine::GetInstance()->SetRemotePacketReceiver([this](const std::string& user, const ZVSAudioFrame& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (user == watched_) received_.emplace_back(f.payload.cdata(), f.payload.cdata() + f.payload.size());
    });
  }
  void TearDown() override {
    audio::AudioEngine::GetInstance()->ResetForTesting();
    audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    kivo::platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }
  std::string envFile() const { return dir_.path() + "/env.json"; }
  std::vector<std::string> PeerArgs(const std::string& user, double toneHz) {
    return {"--room", std::to_string(kRoom), "--user", user, "--scene", "2", "--env-file", envFile(),
            "--data-root", dir_.path() + "/peer", "--mic-tone", std::to_string(toneHz)};
  }
  bool Lists(const std::string& user) {
    for (const auto& m : room().members(kRoom))
      if (m.user_id == user) return true;
    return false;
  }
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  kivo::test::TempDir dir_;
  std::mutex mutex_;
  std::string watched_;
  std::vector<Bytes> received_;
};

TEST_F(RoomPeerE2ETest, PublishesItsToneOnCommandAndLeavesWhenInputCloses) {
  auto a = EnterRoomClient<EnterDelegate>("alice", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));

  RoomPeerProcess peer(KIVO_ROOM_PEER, PeerArgs("bob", 600), dir_.path() + "/peer.log");
  ASSERT_TRUE(peer.Running());
  ASSERT_TRUE(peer.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  EXPECT_EQ(-1, peer.Find({"\"event\":\"onEnterRoom\"", "\"result\":-"})) << "the enter failed";
  ASSERT_TRUE(room().waitFor([&] { return Lists("bob"); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(idb);
  }

  peer.Send("startLocalAudio 1");
  peer.Send("muteLocalAudio 2");
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(idb, ida, 1) >= 75 && Received().size() >= 75; }, kDeadline))
      << "relayed " << room().relayed(idb, ida, 1);
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 600.0, 10.0);
  EXPECT_TRUE(peer.WaitFor({"\"event\":\"command\"", "startLocalAudio 1"}, kDeadline));
  EXPECT_TRUE(peer.WaitFor({"\"event\":\"badCommand\"", "muteLocalAudio 2"}, kDeadline));

  // Every line is one JSON object.
  for (const auto& line : peer.Lines()) {
    EXPECT_EQ('{', line.front()) << line;
    EXPECT_EQ('}', line.back()) << line;
  }

  peer.CloseInput();
  int status = -1;
  ASSERT_TRUE(peer.WaitExit(kDeadline, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(-1, peer.Find({"\"event\":\"quit\""}));
  EXPECT_TRUE(room().waitFor([&] { return !Lists("bob"); }, kDeadline));
}

TEST_F(RoomPeerE2ETest, APartyKilledAndBackWithLowerNumbersIsHeard) {
  auto a = EnterRoomClient<EnterDelegate>("alice", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  // The second run on a data root of its own: a new token, so nothing of
  // the first run's numbering is kept and its numbers start below them.
  auto args = [&](const std::string& offset, const std::string& root) {
    std::vector<std::string> list = PeerArgs("bob", 600);
    list.insert(list.end(), {"--ans", "0", "--sender-seq-offset", offset, "--data-root", dir_.path() + root});
    return list;
  };
  room().keepSealedMedia(true);
  auto first = std::make_unique<RoomPeerProcess>(KIVO_ROOM_PEER, args("400000000", "/peer"), dir_.path() + "/peer1.log");
  ASSERT_TRUE(first->Running());
  ASSERT_TRUE(room().waitFor([&] { return Lists("bob"); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(idb);
  }
  first->Send("startLocalAudio 1");
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= 50; }, kDeadline)) << first->ErrorTail();
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 600.0, 10.0);
  const std::vector<uint8_t> earlier = room().lastSealedMedia(ida, 1);  // sealed for alice
  ASSERT_FALSE(earlier.empty());

  ASSERT_TRUE(first->Kill(kDeadline));
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the restart's own pace
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  const uint64_t relayed_before = room().relayed(idb, ida, 1);
  RoomPeerProcess second(KIVO_ROOM_PEER, args("1000", "/peer-second"), dir_.path() + "/peer2.log");
  ASSERT_TRUE(second.Running());
  ASSERT_TRUE(second.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  EXPECT_EQ(room().tinyIdFor("bob"), idb);
  second.Send("startLocalAudio 1");
  // 1.5 s of its tone reaches alice's decoder.
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= 75; }, kDeadline))
      << "relayed " << room().relayed(idb, ida, 1) - relayed_before << ", heard " << Received().size();
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 600.0, 10.0);

  // The first run's datagram, numbered far above the second's, sent again
  // once: alice goes on hearing bob.
  const size_t heard = Received().size();
  ASSERT_TRUE(room().sendRawTo(ida, earlier));
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= heard + 100; }, kDeadline))
      << "heard " << Received().size() - heard << " after the replay";
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 600.0, 10.0);
}

// Bob's first run speaks 600 Hz, his second (killed in between, no leave)
// 900 Hz. While the second run is paused for 300 ms (its audio up stream
// removed), 300 datagrams of the first run that the service sealed for
// alice come again from the service's address at the stream's pace: alice
// plays none of them, and hears bob's 900 Hz again once he resumes, also
// while the replay goes on.
TEST_F(RoomPeerE2ETest, AReplayedRunOfAnEarlierStayPlaysNothingOld) {
  auto a = EnterRoomClient<EnterDelegate>("alice", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  auto args = [&](double hz) {
    std::vector<std::string> list = PeerArgs("bob", hz);
    list.insert(list.end(), {"--ans", "0"});
    return list;
  };
  room().keepSealedMedia(true);
  auto first = std::make_unique<RoomPeerProcess>(KIVO_ROOM_PEER, args(600), dir_.path() + "/peer1.log");
  ASSERT_TRUE(first->Running());
  ASSERT_TRUE(room().waitFor([&] { return Lists("bob"); }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(idb);
  }
  first->Send("startLocalAudio 1");
  ASSERT_TRUE(WaitUntil([&] { return room().sealedMedia(ida, 1).size() >= 300; }, kDeadline)) << first->ErrorTail();
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 600.0, 10.0);
  const std::vector<std::vector<uint8_t>> earlier = room().sealedMedia(ida, 1);
  ASSERT_TRUE(first->Kill(kDeadline));
  first.reset();
  room().keepSealedMedia(false);

  RoomPeerProcess second(KIVO_ROOM_PEER, args(900), dir_.path() + "/peer2.log");
  ASSERT_TRUE(second.Running());
  ASSERT_TRUE(second.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  second.Send("startLocalAudio 1");
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= 75; }, kDeadline)) << second.ErrorTail();
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 900.0, 10.0);

  // The pause: nothing of bob's reaches the service for 300 ms.
  second.Send("stopLocalAudio");
  uint64_t relayed = room().relayed(idb, ida, 1);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t now = room().relayed(idb, ida, 1);
        const bool still = now == relayed;
        relayed = now;
        return still;
      },
      kDeadline));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }
  // The first run's datagrams at 50 a second: 150 into the pause, the
  // rest while bob speaks again.
  for (size_t i = 0; i < 150; ++i) {
    ASSERT_TRUE(room().sendRawTo(ida, earlier[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Received().size(), 0u) << "datagrams of the earlier stay played";
  second.Send("startLocalAudio 1");
  for (size_t i = 150; i < earlier.size(); ++i) {
    ASSERT_TRUE(room().sendRawTo(ida, earlier[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WaitUntil([&] { return Received().size() >= 150; }, kDeadline)) << "heard " << Received().size();
  // Only bob's second run: one tone, and no packet of the first run.
  EXPECT_NEAR(kivo::test::DecodedUlmaOpusFrequency(Received()), 900.0, 10.0);
  const std::vector<Bytes> heard = Received();
  size_t old_heard = 0;
  for (const Bytes& packet : heard) {
    for (const auto& sealed : earlier) {
      if (std::search(sealed.begin(), sealed.end(), packet.begin(), packet.end()) != sealed.end()) ++old_heard;
    }
  }
  EXPECT_EQ(old_heard, 0u);
  EXPECT_GE(a.network->impl()->replayedPacketCount(), earlier.size());
}

// Two runs of bob on one data root (the cached token: one key), both told
// to start their sender numbers at the same point, each sending 2 s of
// audio: the service sees no (key, nonce) pair sealed twice.
TEST_F(RoomPeerE2ETest, TwoRunsOnOneTokenNeverRepeatANonce) {
  auto a = EnterRoomClient<EnterDelegate>("alice", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return a.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  room().watchMediaNonces(true);
  std::vector<std::string> args = PeerArgs("bob", 600);
  args.insert(args.end(), {"--ans", "0", "--sender-seq-offset", "1000"});
  uint64_t seen = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    RoomPeerProcess peer(KIVO_ROOM_PEER, args, dir_.path() + "/peer" + std::to_string(run) + ".log");
    ASSERT_TRUE(peer.Running());
    ASSERT_TRUE(peer.WaitFor({"\"event\":\"onEnterRoom\""}, kDeadline));
    peer.Send("startLocalAudio 1");
    ASSERT_TRUE(WaitUntil([&] { return room().mediaNoncesSeen() >= seen + 100; }, kDeadline)) << peer.ErrorTail();
    seen = room().mediaNoncesSeen();
    ASSERT_TRUE(peer.Kill(kDeadline));
  }
  EXPECT_EQ(room().mediaNonceReuses(), 0u);
}

TEST_F(RoomPeerE2ETest, RefusesToStartWithoutARoom) {
  RoomPeerProcess peer(KIVO_ROOM_PEER, {"--user", "bob"});
  ASSERT_TRUE(peer.Running());
  int status = -1;
  ASSERT_TRUE(peer.WaitExit(kDeadline, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
  EXPECT_NE(-1, peer.Find({"\"event\":\"startFailed\"", "--room and --user are required"}));
}

}  // namespace
}  // namespace zvmorvik::e2e

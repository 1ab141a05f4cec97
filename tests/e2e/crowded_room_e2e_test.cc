// Twenty parties in one room of the local room service: each is a room core
// of its own in this process, publishing a 20 ms audio frame every 20 ms.
// Every party's audio reaches every other party, and no party loses its
// connection while they all talk for fifteen seconds (heartbeats and their
// answers keep flowing beside 19,000 relayed packets a second), and the
// service's loss-driven redundancy stays off in the clean room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "e2e/audio_frame_publisher.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
#include "support/sanitizer_build.h"
#include "support/test_support.h"
#include "transport/up_stream.h"

namespace zvmorvik::e2e {
namespace {

using kivo::test::WaitUntil;

constexpr uint32_t kRoom = 4400;
// Under a sanitizer six parties: twenty instrumented room cores cannot keep
// their 20 ms pace and heartbeats on a shared machine, and six run the same
// threads and paths.
constexpr int kParties = kivo::test::kSanitizer ? 6 : 20;
constexpr auto kDeadline = std::chrono::seconds(60);

class PartyDelegate : public SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string&) override {
    if (code == 0) entered_ = true;
  }
  void onConnectionLost() override { ++lost_; }
  bool entered() const { return entered_.load(); }
  int lost() const { return lost_.load(); }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<int> lost_{0};
};

class CrowdedRoomE2ETest : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    publishers_.clear();
    parties_.clear();
    audio::AudioEngine::GetInstance()->ResetForTesting();
    TestRoomFixture::TearDown();
  }

  std::vector<RoomClient<PartyDelegate>> parties_;
  std::vector<std::unique_ptr<AudioFramePublisher>> publishers_;
};

TEST_F(CrowdedRoomE2ETest, TwentyPartiesAllStayConnectedAndHearEachOther) {
  // The service steers redundancy by loss, as a real room's does: a clean
  // room must not read its own load as loss and multiply its traffic.
  room().setLossDrivenQos(true);
  for (int i = 0; i < kParties; ++i) {
    parties_.push_back(EnterRoomClient<PartyDelegate>("party" + std::to_string(i), kRoom, 20, 2));
  }
  for (auto& p : parties_) ASSERT_TRUE(WaitUntil([&] { return p.delegate->entered(); }, kDeadline));
  ASSERT_TRUE(WaitUntil([&] { return room().members(kRoom).size() == kParties; }, kDeadline));
  std::vector<uint64_t> ids;
  for (int i = 0; i < kParties; ++i) ids.push_back(room().tinyIdFor("party" + std::to_string(i)));

  for (auto& p : parties_) {
    KIVONetworkImpl* core = p.network->impl().get();
    p.network->AddUpStream({KivoStreamTypeAudio});
    ASSERT_TRUE(WaitUntil([&] { return core->UpStreamOf(KivoStreamTypeAudio) != nullptr; }, kDeadline));
    publishers_.push_back(std::make_unique<AudioFramePublisher>());
    publishers_.back()->Start(core);
  }
  // Every pair carries audio...
  auto pairsBelow = [&](uint64_t least) {
    int below = 0;
    for (uint64_t from : ids)
      for (uint64_t to : ids)
        if (from != to && room().relayed(from, to, 1) < least) ++below;
    return below;
  };
  ASSERT_TRUE(WaitUntil([&] { return pairsBelow(25) == 0; }, kDeadline)) << pairsBelow(25) << " pairs silent";
  // ...and keeps carrying it for fifteen seconds of everyone talking (750
  // frames each) with every party still a member and never disconnected.
  std::vector<uint64_t> start;
  for (uint64_t from : ids)
    for (uint64_t to : ids)
      if (from != to) start.push_back(room().relayed(from, to, 1));
  std::vector<uint64_t> sent_start;
  for (auto& p : parties_) sent_start.push_back(p.network->impl()->UpStreamOf(KivoStreamTypeAudio)->audioPackets());
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (size_t i = 0; i < parties_.size(); ++i)
          if (parties_[i].network->impl()->UpStreamOf(KivoStreamTypeAudio)->audioPackets() < sent_start[i] + 750)
            return false;
        return true;
      },
      std::chrono::seconds(120)));
  size_t k = 0;
  int starved = 0;
  for (uint64_t from : ids)
    for (uint64_t to : ids)
      if (from != to && room().relayed(from, to, 1) < start[k++] + 600) ++starved;  // 80 % of 750
  EXPECT_EQ(starved, 0) << "pairs that got less than 80 % of the audio sent";
  // Nothing is lost on loopback but what the service drops itself when it
  // falls behind: no sender was pushed to send its audio twice over or more.
  for (int i = 0; i < kParties; ++i) {
    EXPECT_LE(parties_[i].network->impl()->UpStreamOf(KivoStreamTypeAudio)->GetAudioRedundancyRatio(), 100)
        << "party" << i;
  }
  EXPECT_EQ(room().members(kRoom).size(), static_cast<size_t>(kParties));
  for (int i = 0; i < kParties; ++i) EXPECT_EQ(parties_[i].delegate->lost(), 0) << "party" << i;
  EXPECT_EQ(room().openFailures(), 0u);
}

}  // namespace
}  // namespace zvmorvik::e2e

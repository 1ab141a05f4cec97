// The shared room object publishes its microphone: it enters room 4321,
// starts local audio in speech quality with the virtual microphone playing
// 1 kHz, and a bare room member B receives Opus packets that decode to the
// tone. A room object made again after one that left muted starts unmuted:
// B hears the tone at the microphone's level, not silence.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_records.h"
#include "audio/engine/audio_engine.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "e2e/cloud_host.h"
#include "e2e/room_client.h"
#include "e2e/silent_room_delegate.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "e2e/cloud_room_fixture.h"
#include "room-service/test_room_fixture.h"
#include "support/test_signals.h"
#include "support/test_support.h"
#include "support/ulma_opus_decode.h"

namespace kivo::api {
namespace {

using kivo::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRoom = 4321;
constexpr auto kDeadline = std::chrono::seconds(20);

class EnterDelegate : public zvmorvik::e2e::SilentRoomDelegate {
 public:
  void onEnterRoom(int code, const std::string& m) override {
    Add("onEnterRoom(" + std::to_string(code) + "," + m + ")");
  }
};

class CloudAudioE2ETest : public test::CloudRoomFixture {
 protected:
  void SetUp() override {
    CloudRoomFixture::SetUp();
    zvmorvik::audio::AudioEngine::GetInstance()->SetRemotePacketReceiver(
        [this](const std::string& user, const zvmorvik::ZVSAudioFrame& f) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (user == watched_) received_.emplace_back(f.payload.cdata(), f.payload.cdata() + f.payload.size());
        });
  }
  std::vector<Bytes> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  void Watch(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = user;
    received_.clear();
  }

  KIVODispatchQueuePtr hostQueue_ = platform::DispatchQueue::Create("E2EHostQueue");
  std::mutex mutex_;
  std::string watched_;
  std::vector<Bytes> received_;
};

TEST_F(CloudAudioE2ETest, StartedLocalAudioReachesTheOtherMemberAsTheTone) {
  auto host = std::make_shared<RecordingCloudHost>();
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(hostQueue_);
  cloud->setDelegate(host);
  cloud->enterRoom(Alice(kRoom), 2);
  auto b = zvmorvik::e2e::EnterRoomClient<EnterDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0 && b.delegate->Count("onEnterRoom(0,)") > 0; },
                        kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = std::to_string(ida);
  }

  cloud->startLocalAudio(1);
  // 1.5 s of audio relayed from A to B.
  ASSERT_TRUE(WaitUntil([&] { return room().relayed(ida, idb, 1) >= 75 && Received().size() >= 75; }, kDeadline))
      << "relayed " << room().relayed(ida, idb, 1);
  EXPECT_NEAR(test::DecodedUlmaOpusFrequency(Received()), 1000.0, 10.0);

  cloud->stopLocalAudio();
  for (const auto& e : host->Events()) EXPECT_EQ(std::string::npos, e.find("error")) << e;
}

// How the first, muted room object ends before the next one is made.
struct MutedEnd {
  const char* name;
  bool publishFirst;  // muted while it publishes in the room (else muted before any enter)
  bool exitRoom;      // exitRoom before destroySharedIntance
  bool waitForExit;   // onExitRoom awaited before the destroy
};

void PrintTo(const MutedEnd& end, std::ostream* os) { *os << end.name; }

class MutedObjectThenNewOneE2ETest : public CloudAudioE2ETest, public ::testing::WithParamInterface<MutedEnd> {};

// A mute is the room object's own setting: whatever way the muted object
// ends (left or not, in the room or never entered, its leave awaited or
// not), a fresh sharedInstance's microphone is heard again: the first
// object's mute must not stay in the process-wide audio engine.
TEST_P(MutedObjectThenNewOneE2ETest, TheNewObjectPublishesAudibleAudio) {
  const MutedEnd end = GetParam();
  auto b = zvmorvik::e2e::EnterRoomClient<EnterDelegate>("bob", kRoom, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return b.delegate->Count("onEnterRoom(0,)") > 0; }, kDeadline));
  const uint64_t ida = room().tinyIdFor("alice");
  const uint64_t idb = room().tinyIdFor("bob");
  Watch(std::to_string(ida));
  {
    auto host = std::make_shared<RecordingCloudHost>();
    auto cloud = KIVOCloud::sharedInstance();
    cloud->setDelegateQueue(hostQueue_);
    cloud->setDelegate(host);
    cloud->startLocalAudio(1);
    if (end.publishFirst) {
      cloud->enterRoom(Alice(kRoom), 2);
      ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0 && Received().size() >= 25; }, kDeadline));
      // Muted while it publishes; B then hears the mute's silence.
      cloud->muteLocalAudio(true);
      ASSERT_TRUE(WaitUntil(
          [&] {
            const std::vector<Bytes> packets = Received();
            if (packets.size() < 75) return false;
            const std::vector<Bytes> tail(packets.end() - 25, packets.end());
            const std::vector<int16_t> pcm = test::DecodeUlmaOpusPackets(tail);
            return !pcm.empty() && test::RmsDbfs(pcm) < -60.0;
          },
          kDeadline));
    } else {
      // The microphone runs and is muted before the object ever enters.
      cloud->muteLocalAudio(true);
      ASSERT_TRUE(WaitUntil([] { return zvmorvik::audio::AudioEngine::GetInstance()->IsAudioDeviceCapturing(); },
                            kDeadline));
    }
    if (end.exitRoom) cloud->exitRoom();
    if (end.waitForExit) {
      ASSERT_TRUE(WaitUntil([&] { return host->Count("exit:0") > 0; }, kDeadline));
    }
    cloud->setDelegate(nullptr);
  }
  KIVOCloud::destroySharedIntance();

  auto host = std::make_shared<RecordingCloudHost>();
  auto cloud = KIVOCloud::sharedInstance();
  cloud->setDelegateQueue(hostQueue_);
  cloud->setDelegate(host);
  // The noise suppressor learns a steady tone as noise: measure the path.
  cloud->callExperimentalAPI(R"({"api":"enableAudioANS","params":{"enable":0}})");
  cloud->startLocalAudio(1);
  Watch(std::to_string(ida));
  cloud->enterRoom(Alice(kRoom), 2);
  // 2 s of the new object's audio relayed from A to B.
  ASSERT_TRUE(WaitUntil([&] { return host->Entered() >= 0 && Received().size() >= 100; }, kDeadline))
      << "relayed " << room().relayed(ida, idb, 1);
  // The last second, past the start-up: the 1 kHz microphone near its own
  // level (the generator plays at -6 dBFS), not the -120 dBFS of a mute.
  const std::vector<int16_t> pcm = test::DecodeUlmaOpusPackets(Received());
  ASSERT_GE(pcm.size(), 48000u);
  const std::vector<int16_t> last(pcm.end() - 48000, pcm.end());
  const double heardDbfs = test::RmsDbfs(last);
  RecordProperty("heard_dbfs", std::to_string(heardDbfs));
  EXPECT_GT(heardDbfs, -30.0);
  EXPECT_NEAR(test::DominantFrequency(last.data(), last.size(), 48000), 1000.0, 10.0);
  cloud->stopLocalAudio();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, MutedObjectThenNewOneE2ETest,
    ::testing::Values(MutedEnd{"MutedInTheRoomLeftThenDestroyed", true, true, true},
                      MutedEnd{"MutedInTheRoomDestroyedWithoutLeaving", true, false, false},
                      MutedEnd{"MutedInTheRoomLeftAndDestroyedAtOnce", true, true, false},
                      MutedEnd{"MutedBeforeEnteringLeftThenDestroyed", false, true, false},
                      MutedEnd{"MutedBeforeEnteringDestroyed", false, false, false}),
    [](const ::testing::TestParamInfo<MutedEnd>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::api

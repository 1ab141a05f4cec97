// The shared room object publishes its microphone: it enters room 4321,
// starts local audio in speech quality with the virtual microphone playing
// 1 kHz, and a bare room member B receives Opus packets that decode to the
// tone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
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

}  // namespace
}  // namespace kivo::api

// The hand-over fixture: a room object the test replaces as a host does
// (destroySharedIntance, then sharedInstance), with every queue the object
// and the audio engine post to drained before the test reads the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "api/kivo_cloud_test_fixture.h"
#include "api/kivo_records.h"
#include "api/kivo_room_core.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"
#include "net/env/zv_global_env_config.h"
#include "room-service/test_room.h"
#include "support/test_support.h"

namespace kivo::test {

constexpr auto kHandoverDeadline = std::chrono::seconds(20);

inline zvmorvik::audio::AudioEngine* HandoverEngine() { return zvmorvik::audio::AudioEngine::GetInstance(); }

// Everything posted to the local stream so far has run.
inline void DrainLocalStream() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (HandoverEngine()->GetLocalAudioStream()->RunOnStreamThreadForTesting([done] { done->set_value(); })) {
    ran.wait_for(kHandoverDeadline);
  }
}

// The speech quality's encoder as one number: rate, channels and bit rate.
inline int64_t EncoderKey() {
  const auto config = HandoverEngine()->GetAudioEncoderConfig();
  return static_cast<int64_t>(config.sample_rate.value) * 1000000 + config.channels.value * 100000 +
         config.bitrate.value / 1000;
}

// What the engine keeps for every remote user at once.
inline zvmorvik::audio::RemoteAudioStream::AllUserSettings AllUsers() {
  return HandoverEngine()->GetRemoteAudioStream()->GetAllUserSettingsForTesting();
}

}  // namespace kivo::test

namespace kivo::api {

class HandoverTest : public CloudTestFixture {
 protected:
  // Every queue the room object and the engine post to has run what it got.
  void settleAll() {
    settle();
    kivo::test::DrainLocalStream();
    settle();
  }
  // The host's shutdown of the current object (after exitRoom when `leave`),
  // then the next object, made as sharedInstance makes it.
  void replaceObject(bool leave) {
    if (leave) cloud_->exitRoom();
    cloud_->destroyClean();
    settleAll();
    const auto previousQueue = cloud_->_queue;
    cloud_.reset();
    previousQueue->Sync([] {}).wait();
    cloud_ = KIVOCloudImpl::initInternal();
    cloud_->setDelegateQueueValue(hostQueue_);
    cloud_->setDelegateValue(host_);
    settleAll();
  }
};

// The hand-over in real rooms: the local room service runs in this process
// on its own loopback address, the room objects run on real room cores and
// enter its rooms.
class HandoverInRoomTest : public HandoverTest {
 protected:
  void SetUp() override {
    HandoverTest::SetUp();
    testroom::TestRoomOptions options;
    options.address = kivo::test::ExclusiveLoopbackAddress();
    options.lifetime_s = 300;
    room_ = std::make_unique<testroom::TestRoom>(options);
    ASSERT_TRUE(room_->start()) << "the test room service did not start";
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(0, zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room_->envOverrideJson().c_str()));
    scriptedCores_ = KIVORoomCore::SetFactory({});
    replaceObject(true);
    ASSERT_TRUE(cloud_->_kivoNetWork) << "the object has no room core of its own";
  }
  void TearDown() override {
    HandoverTest::TearDown();
    if (room_) room_->stop();
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
  }
  // `cloud` (the object or one of its sub rooms) starts entering `roomId`
  // as a new user (or as `userId` when given).
  void startEnter(KIVOCloudImpl& cloud, uint32_t roomId, const std::string& userId = {}) {
    auto params = std::make_shared<KIVOParams>();
    params->sdkAppId = 1400000001;
    params->userId = userId.empty() ? "user-" + std::to_string(++users_) : userId;
    lastUserId_ = params->userId;
    params->userSig = "signature-of-" + params->userId;
    params->roomId = roomId;
    params->role = 20;
    cloud.enterRoom(params, 2);
  }
  // The same; true once it is in the room.
  bool enter(KIVOCloudImpl& cloud, uint32_t roomId, const std::string& userId = {}) {
    startEnter(cloud, roomId, userId);
    return kivo::test::WaitUntil([&] { return cloud._roomState.load() == 2; }, kivo::test::kHandoverDeadline);
  }

  // True once the object is in room `roomId` (after a switch or an enter
  // from another room), read on its queue.
  bool waitInRoom(uint32_t roomId) {
    return kivo::test::WaitUntil(
        [&] {
          bool there = false;
          onQueue([&] { there = cloud_->_param && cloud_->_param->roomId == roomId && cloud_->_roomState == 2; });
          return there;
        },
        kivo::test::kHandoverDeadline);
  }

  std::unique_ptr<testroom::TestRoom> room_;
  KIVORoomCore::Factory scriptedCores_;
  int users_ = 0;
  std::string lastUserId_;  // the user the last enter() entered as
};

}  // namespace kivo::api

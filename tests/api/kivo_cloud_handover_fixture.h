// The hand-over fixture: a room object the test replaces as a host does
// (destroySharedIntance, then sharedInstance), with every queue the object
// and the audio engine post to drained before the test reads the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "api/kivo_cloud_test_fixture.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/local_audio_stream.h"
#include "audio/engine/remote_audio_stream.h"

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

}  // namespace kivo::api

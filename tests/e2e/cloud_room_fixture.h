// The room object on the local room service with the virtual sound card:
// a private data root, the service's environment override (also written to
// env.json for programs the test starts), a 1 kHz microphone and a speaker
// that plays nowhere. Tear-down destroys the shared room object and resets
// the engine, the device and the card.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_impl.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "e2e/room_core_loops.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "room-service/test_room_fixture.h"
#include "support/test_support.h"

namespace kivo::test {

class CloudRoomFixture : public testroom::TestRoomFixture {
 protected:
  void SetUp() override {
    TestRoomFixture::SetUp();
    platform::SetDataRoot(dir_.path());
    zvmorvik::ZVGlobalEnvConfig::setGlobalEnv("default");
    ASSERT_EQ(zvmorvik::ZVGlobalEnvConfig::setGlobalEnv(room().envOverrideJson().c_str()), 0);
    std::ofstream(envFile()) << room().envOverrideJson();
    auto& card = platform::VirtualAudioHardware::Instance();
    card.ResetForTesting();
    platform::MicGeneratorConfig tone;
    tone.kind = platform::MicGeneratorConfig::Kind::kSine;
    tone.hz = 1000.0;
    card.SetMicrophoneGenerator(tone);
    card.SetSpeakerNowhere();
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
  }
  void TearDown() override {
    // The room object tears itself down later, on its engine queue (camera,
    // room exit, release): wait for that before the engine and the card are
    // reset and the process may end.
    // The room core's loops end after that (room_core_loops.h).
    std::shared_ptr<platform::DispatchQueue> engineQueue;
    if (auto impl = api::KIVOCloudImpl::existingSharedInstance()) engineQueue = impl->_queue;
    const auto coreLoops = RoomCoreLoops();
    api::KIVOCloud::destroySharedIntance();
    if (engineQueue) {
      auto drained = engineQueue->Sync([] {});
      if (drained.valid()) drained.wait_for(std::chrono::seconds(30));
    }
    WaitRoomCoreLoopsGone(coreLoops, std::chrono::seconds(30));
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }
  std::string envFile() const { return dir_.path() + "/env.json"; }

  TempDir dir_;
};

}  // namespace kivo::test

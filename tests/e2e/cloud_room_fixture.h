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
#include <vector>

#include "api/kivo_cloud.h"
#include "api/kivo_cloud_impl.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
#include "platform/dispatch_queue.h"
#include "room-service/test_room_fixture.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"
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
    // The room core's destructor runs after that, on whichever thread drops
    // it last (often one of its own loops), and joins its loops and the ping
    // tool's one by one: wait until its loops are gone too, or the process
    // may end between a loop's end and its join.
    std::shared_ptr<platform::DispatchQueue> engineQueue;
    std::vector<std::weak_ptr<zvmorvik::ZVCIOLooper>> coreLoops;
    if (auto impl = api::KIVOCloudImpl::existingSharedInstance()) {
      engineQueue = impl->_queue;
      if (impl->_kivoNetWork && impl->_kivoNetWork->impl()) {
        const auto& core = *impl->_kivoNetWork->impl();
        coreLoops = {core.workLooper(), core.netLooper(), core.upLooper()};
      }
    }
    api::KIVOCloud::destroySharedIntance();
    if (engineQueue) {
      auto drained = engineQueue->Sync([] {});
      if (drained.valid()) drained.wait_for(std::chrono::seconds(30));
    }
    WaitUntil(
        [&] {
          for (const auto& loop : coreLoops)
            if (!loop.expired()) return false;
          return true;
        },
        std::chrono::seconds(30));
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }
  std::string envFile() const { return dir_.path() + "/env.json"; }

  TempDir dir_;
};

}  // namespace kivo::test

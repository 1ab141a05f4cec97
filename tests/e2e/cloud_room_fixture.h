// The room object on the local room service with the virtual sound card:
// a private data root, the service's environment override (also written to
// env.json for programs the test starts), a 1 kHz microphone and a speaker
// that plays nowhere. Tear-down destroys the shared room object and resets
// the engine, the device and the card.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "api/kivo_cloud.h"
#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/audio_engine.h"
#include "net/env/zv_global_env_config.h"
#include "platform/audio/mic_source.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/data_root.h"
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
    api::KIVOCloud::destroySharedIntance();
    zvmorvik::audio::AudioEngine::GetInstance()->ResetForTesting();
    zvmorvik::audio::ZVCAudioDeviceAppleImpl::sharedInstance()->WaitIdleForTesting();
    platform::VirtualAudioHardware::Instance().ResetForTesting();
    TestRoomFixture::TearDown();
  }
  std::string envFile() const { return dir_.path() + "/env.json"; }

  TempDir dir_;
};

}  // namespace kivo::test

// A requested effect that does not exist yet is refused with one warning
// per kind instead of being ignored silently; the reverb exists.
#include "audio/effects/audio_effector_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/effects/audio_effector_base.h"
#include "base/log/log_capture.h"

namespace zvmorvik::audio {
namespace {

class AudioEffectorFactoryTest : public kivo::test::LogCapture {};

int Lines(const std::vector<kivo::test::HookCall>& calls, const std::string& what) {
  int n = 0;
  for (const auto& c : calls) n += c.message.find(what + " effect is not available") != std::string::npos;
  return n;
}

TEST_F(AudioEffectorFactoryTest, MissingEffectsAreReportedOncePerKind) {
  InstallHook();
  AudioEffectorFactory::ForgetReportedForTesting();
  const auto rate = static_cast<_ZVESampleRate>(48000);
  const auto channels = static_cast<_ZVEChannelsPerSample>(1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(AudioEffectorFactory::CreateAudioEffect(static_cast<ReverbType>(1), rate, channels), nullptr);
    EXPECT_EQ(AudioEffectorFactory::CreateAudioEffect(static_cast<AudioChangerType>(1), rate, channels), nullptr);
    EXPECT_EQ(AudioEffectorFactory::CreateAudioEffect(1.5f, 0.0f, rate, channels), nullptr);
    EXPECT_EQ(AudioEffectorFactory::CreateAudioEffect(rate, channels), nullptr);
  }
  const auto calls = hooks();
  EXPECT_EQ(Lines(calls, "reverb"), 0);
  EXPECT_EQ(Lines(calls, "voice changer"), 1);
  EXPECT_EQ(Lines(calls, "speed and pitch"), 1);
}

}  // namespace
}  // namespace zvmorvik::audio

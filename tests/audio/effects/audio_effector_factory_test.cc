// The factory hands out the effector of each kind for the chain's slots.
#include "audio/effects/audio_effector_factory.h"

#include <gtest/gtest.h>

#include "audio/effects/audio_change_effector.h"
#include "audio/effects/audio_effector_base.h"
#include "audio/effects/audio_reverb_effector.h"
#include "audio/effects/audio_speed_effector.h"

namespace zvmorvik::audio {
namespace {

// The overloads differ only in their argument types, so one wrong cast here would pick another
// effector. The factory hands back a pointer to the base, and the dynamic_cast shows which class
// was really built.
TEST(AudioEffectorFactoryTest, EveryOverloadMakesItsEffector) {
  const auto rate = static_cast<_ZVESampleRate>(48000);
  const auto channels = static_cast<_ZVEChannelsPerSample>(1);
  const auto reverb = AudioEffectorFactory::CreateAudioEffect(static_cast<ReverbType>(1), rate, channels);
  EXPECT_NE(dynamic_cast<AudioReverbEffector*>(reverb.get()), nullptr);
  const auto changer = AudioEffectorFactory::CreateAudioEffect(static_cast<AudioChangerType>(1), rate, channels);
  auto* change = dynamic_cast<AudioChangeEffector*>(changer.get());
  ASSERT_NE(change, nullptr);
  // Checked apart from the class, since an effector can exist without the engine that does its
  // work.
  EXPECT_TRUE(change->HasEngineForTesting());
  const auto speed = AudioEffectorFactory::CreateAudioEffect(1.5f, 0.0f, rate, channels);
  auto* s = dynamic_cast<AudioSpeedEffector*>(speed.get());
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->HasProcessorForTesting());
  // With the format alone the result is still a speed effector with its processor in place,
  // neither null nor a separate neutral class.
  const auto neutral = AudioEffectorFactory::CreateAudioEffect(rate, channels);
  auto* n = dynamic_cast<AudioSpeedEffector*>(neutral.get());
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->HasProcessorForTesting());
}

}  // namespace
}  // namespace zvmorvik::audio

/*
 * Holds the reverb, changer, speed and pitch settings until the audio format is known, then passes
 * them on to the effect chain. The setters may come before any audio; SetAudioParams brings the
 * rate and channel count, applies what is waiting and, when the format changes, has the active
 * effectors rebuilt. The chain here is a test double that lists each effector it makes in made and
 * logs in-place changes and destructions in journal, so the tests read the calls back from there.
 */
#include "audio/effects/audio_effector_pre_setter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "effect_chain_test_effectors.h"

namespace zvmorvik::audio::test {
namespace {

class AudioEffectorPreSetterTest : public ::testing::Test {
 protected:
  // Must stay declared before setter_: members are initialised in declaration order, and setter_
  // is built from this pointer.
  std::shared_ptr<TestProcessor> chain_ = std::make_shared<TestProcessor>();
  AudioEffectorPreSetter setter_{chain_};
};

TEST_F(AudioEffectorPreSetterTest, SettingsWaitForTheFirstFormat) {
  setter_.SetReverbType(ReverbType{3});
  setter_.SetChangerType(AudioChangerType{2});
  setter_.SetSpeedRate(1.5f);
  setter_.SetPitch(0.25f);
  EXPECT_FALSE(setter_.IsAudioParamsValid());
  EXPECT_TRUE(chain_->made.empty());
  EXPECT_FALSE(chain_->ShouldProcess());

  setter_.SetAudioParams(48000, 1);
  EXPECT_TRUE(setter_.IsAudioParamsValid());
  // Four settings give three effectors. Speed and pitch share one: it is made with rate 1.5, and
  // the pitch of 0.25 then reaches it in place, which is why it shows in journal.pitches.
  ASSERT_EQ(chain_->made.size(), 3u);
  EXPECT_EQ(chain_->made[0].kind, "reverb");
  EXPECT_EQ(chain_->made[0].type, 3);
  EXPECT_EQ(chain_->made[0].rate, 48000u);
  EXPECT_EQ(chain_->made[0].channels, 1u);
  EXPECT_EQ(chain_->made[1].kind, "changer");
  EXPECT_EQ(chain_->made[2].kind, "speed");
  EXPECT_FLOAT_EQ(chain_->made[2].speed_rate, 1.5f);
  EXPECT_EQ(chain_->journal.pitches, (std::vector<float>{0.25f}));

  // The same format again does nothing.
  setter_.SetAudioParams(48000, 1);
  // The format may be announced with each frame, so repeating it must not rebuild anything; a
  // rebuilt reverb would lose its tail.
  EXPECT_EQ(chain_->made.size(), 3u);
  EXPECT_EQ(chain_->journal.pitches.size(), 1u);
}

TEST_F(AudioEffectorPreSetterTest, OnlyTheReverbIsMadeWhenOnlyItWasAsked) {
  setter_.SetReverbType(ReverbType{3});
  EXPECT_TRUE(chain_->made.empty());
  setter_.SetAudioParams(48000, 1);
  ASSERT_EQ(chain_->made.size(), 1u);
  EXPECT_EQ(chain_->made[0].kind, "reverb");
  EXPECT_FALSE(chain_->HasSpeedEffect());
}

TEST_F(AudioEffectorPreSetterTest, SwitchingOffBeforeAnyFrameIsPassedOnAtOnce) {
  chain_->SetReverbType(ReverbType{5}, 48000, 1);
  chain_->SetChangerType(AudioChangerType{5}, 48000, 1);
  chain_->SetSpeedRate(1.5f, 48000, 1);
  // Type 0 and rate 1.0 only empty slots, which needs no format, so they need not wait. The three
  // entries in made come from the direct calls above.
  setter_.SetReverbType(ReverbType{0});
  setter_.SetChangerType(AudioChangerType{0});
  setter_.SetSpeedRate(1.0f);
  EXPECT_FALSE(chain_->ShouldProcess());
  EXPECT_EQ(chain_->made.size(), 3u);
}

TEST_F(AudioEffectorPreSetterTest, SettingsAfterTheFormatGoStraightThrough) {
  setter_.SetAudioParams(44100, 2);
  EXPECT_TRUE(chain_->made.empty());
  setter_.SetChangerType(AudioChangerType{9});
  ASSERT_EQ(chain_->made.size(), 1u);
  EXPECT_EQ(chain_->made[0].kind, "changer");
  EXPECT_EQ(chain_->made[0].rate, 44100u);
  EXPECT_EQ(chain_->made[0].channels, 2u);
  // No speed effector exists yet, so the pitch has to make one, with the neutral rate of 1.0.
  setter_.SetPitch(0.5f);
  ASSERT_EQ(chain_->made.size(), 2u);
  EXPECT_FLOAT_EQ(chain_->made[1].speed_rate, 1.0f);
  EXPECT_FLOAT_EQ(chain_->made[1].pitch, 0.5f);
}

TEST_F(AudioEffectorPreSetterTest, FormatChangeRebuildsEveryActiveEffector) {
  setter_.SetReverbType(ReverbType{3});
  setter_.SetChangerType(AudioChangerType{2});
  setter_.SetSpeedRate(1.5f);
  setter_.SetPitch(0.25f);
  setter_.SetAudioParams(48000, 1);
  // Effectors made so far; the entries from this index on belong to the new format.
  const size_t before = chain_->made.size();

  setter_.SetAudioParams(44100, 2);
  ASSERT_EQ(chain_->made.size(), before + 3);
  for (size_t i = before; i < chain_->made.size(); ++i) {
    EXPECT_EQ(chain_->made[i].rate, 44100u) << chain_->made[i].kind;
    EXPECT_EQ(chain_->made[i].channels, 2u) << chain_->made[i].kind;
  }
  EXPECT_EQ(chain_->made[before + 2].kind, "speed");
  EXPECT_FLOAT_EQ(chain_->made[before + 2].speed_rate, 1.5f);
  // Unlike the first build, the pitch is already part of the new effector when it is made, because
  // the chain still remembers it.
  EXPECT_FLOAT_EQ(chain_->made[before + 2].pitch, 0.25f);
  EXPECT_EQ(chain_->journal.destroyed, 3);

  // A pitch-only effect is rebuilt too.
  setter_.SetSpeedRate(1.0f);
  // The rate is back at 1.0, so pitch 0.25 alone keeps the speed slot filled. A rebuild that
  // looked at the rate only would leave the effector at 44100 Hz.
  setter_.SetAudioParams(16000, 1);
  ASSERT_TRUE(chain_->HasSpeedEffect());
  EXPECT_EQ(chain_->made.back().kind, "speed");
  EXPECT_EQ(chain_->made.back().rate, 16000u);
  EXPECT_FLOAT_EQ(chain_->made.back().speed_rate, 1.0f);
  EXPECT_FLOAT_EQ(chain_->made.back().pitch, 0.25f);
}

TEST_F(AudioEffectorPreSetterTest, ResetSwitchesEffectsOffAndForgetsFormatAndSettings) {
  setter_.SetReverbType(ReverbType{3});
  setter_.SetSpeedRate(2.0f);
  setter_.SetAudioParams(48000, 1);
  ASSERT_TRUE(chain_->ShouldProcess());
  setter_.Reset();
  EXPECT_FALSE(chain_->ShouldProcess());
  EXPECT_FALSE(setter_.IsAudioParamsValid());
  const size_t before = chain_->made.size();
  // The format was forgotten, so 48000 counts as new again, yet with the settings gone there is
  // nothing to build.
  setter_.SetAudioParams(48000, 1);  // nothing pending any more
  EXPECT_EQ(chain_->made.size(), before);
}

// Without a chain the calls have nowhere to pass settings on to, but they must still be harmless.
TEST(AudioEffectorPreSetterNullTest, WorksWithoutAProcessor) {
  AudioEffectorPreSetter setter(nullptr);
  setter.SetReverbType(ReverbType{3});
  setter.SetAudioParams(48000, 1);
  setter.SetPitch(0.5f);
  setter.Reset();
  EXPECT_FALSE(setter.IsAudioParamsValid());
}

TEST_F(AudioEffectorPreSetterTest, ApiAndCaptureThreadsMayCallAtOnce) {
  std::atomic<bool> done{false};
  std::thread api([&] {
    for (int i = 0; i < 300; ++i) {
      setter_.SetReverbType(ReverbType{i % 4});
      setter_.SetSpeedRate(i % 3 == 0 ? 1.0f : 1.25f);
      setter_.SetPitch(i % 5 == 0 ? 0.0f : 0.1f);
    }
    done = true;
  });
  int frames = 0;
  // Runs until the API thread has finished and for at least 50 frames.
  while (!done || frames < 50) {
    // Switching the format on every frame forces rebuilds while the other thread changes the same
    // settings.
    setter_.SetAudioParams(frames % 2 == 0 ? 48000 : 16000, 1);
    AudioFrame frame = MakePcmFrame(Ramp(0, 960), 48000, 1, 20);
    chain_->Process(&frame);
    ++frames;
  }
  api.join();
  EXPECT_TRUE(setter_.IsAudioParamsValid());
}

}  // namespace
}  // namespace zvmorvik::audio::test

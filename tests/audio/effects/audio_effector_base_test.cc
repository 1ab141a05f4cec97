/*
 * Feeds PCM frames to a scripted effect and checks how the base class cuts them into chunks.
 * Process gathers 16-bit samples, passes the effect 10 ms at a time and puts the results back into
 * the frame; a remainder waits inside the effector for the next call, so the order of calls
 * matters. The journal records what the effect was asked and given, which shows whether it ran at
 * all.
 */
#include "audio/effects/audio_effector_base.h"

#include <gtest/gtest.h>

#include <vector>

#include "effect_chain_test_effectors.h"

namespace zvmorvik::audio::test {
namespace {

class AudioEffectorBaseTest : public ::testing::Test {
 protected:
  Journal journal_;
};

TEST_F(AudioEffectorBaseTest, TwentyMsFrameGivesTwoChunksAndKeepsItsLength) {
  ScriptedEffector effector({Shape::kSame, 1, 1, true}, 48000, 1, &journal_);
  AudioFrame frame = MakePcmFrame(Ramp(0, 960), 48000, 1, 20);
  frame.timestamp_ms = 1234;
  effector.Process(&frame);
  // At 48000 Hz, 10 ms of mono is 480 samples or 960 bytes, so the 1920 bytes of 20 ms make two
  // chunks.
  EXPECT_EQ(journal_.chunk_lengths, (std::vector<unsigned int>{960, 960}));
  EXPECT_EQ(frame.length, 1920);
  EXPECT_EQ(Samples(frame), Ramp(1, 960));
  EXPECT_EQ(frame.sample_rate, 48000u);
  EXPECT_EQ(frame.timestamp_ms, 1234u);
}

TEST_F(AudioEffectorBaseTest, ShortFrameComesBackEmptyUntilAChunkIsComplete) {
  ScriptedEffector effector({Shape::kSame, 0, 1, true}, 48000, 1, &journal_);
  // Holds 240 samples, half a chunk. They are kept back, and the second frame returns them
  // together with its own 240.
  AudioFrame first = MakePcmFrame(Ramp(0, 240), 48000, 1, 5);
  effector.Process(&first);
  EXPECT_EQ(first.length, 0);
  EXPECT_TRUE(journal_.chunk_lengths.empty());

  AudioFrame second = MakePcmFrame(Ramp(240, 240), 48000, 1, 5);
  effector.Process(&second);
  EXPECT_EQ(Samples(second), Ramp(0, 480));
}

TEST_F(AudioEffectorBaseTest, FramesTheEffectDeclinesOrThatAreNot16BitPassUntouched) {
  struct Case {
    const char* name;
    bool active;
    uint32_t bits;
  } cases[] = {{"declined", false, 16}, {"float", true, 32}, {"8-bit", true, 8}};
  for (const Case& c : cases) {
    Journal journal;
    // This script would change both values and length, so unchanged samples prove that the effect
    // was skipped.
    ScriptedEffector effector({Shape::kDouble, 5, 3, c.active}, 48000, 1, &journal);
    AudioFrame frame = MakePcmFrame(Ramp(100, 960), 48000, 1, 20);
    frame.bits_per_sample = c.bits;
    effector.Process(&frame);
    EXPECT_EQ(Samples(frame), Ramp(100, 960)) << c.name;
    EXPECT_TRUE(journal.chunk_lengths.empty()) << c.name;

    AudioFrame in = MakePcmFrame(Ramp(7, 960), 48000, 1, 20);
    in.bits_per_sample = c.bits;
    AudioFrame out;
    effector.Process(in, &out);
    EXPECT_EQ(Samples(out), Ramp(7, 960)) << c.name;
    EXPECT_EQ(out.bits_per_sample, c.bits) << c.name;
  }
}

TEST_F(AudioEffectorBaseTest, ProcessIntoAnotherFrameLeavesTheInputAlone) {
  ScriptedEffector effector({Shape::kDouble, 0, 2, true}, 16000, 1, &journal_);
  AudioFrame in = MakePcmFrame(Ramp(0, 320), 16000, 1, 20);
  AudioFrame out;
  effector.Process(in, &out);
  EXPECT_EQ(Samples(in), Ramp(0, 320));
  ASSERT_EQ(out.length, 1280);
  const std::vector<int16_t> got = Samples(out);
  // Each input sample comes out twice and multiplied by 2: input 3 appears as 6 at positions 6 and
  // 7. The 640 input bytes thus become 1280.
  for (int i = 0; i < 320; ++i) {
    ASSERT_EQ(got[2 * i], 2 * i);
    ASSERT_EQ(got[2 * i + 1], 2 * i);
  }
  EXPECT_EQ(out.sample_rate, 16000u);
}

TEST_F(AudioEffectorBaseTest, ZeroChunkLengthNeverRunsTheEffect) {
  // A sample rate of 0 gives a chunk length of 0. The frame must pass through before the effect is
  // even asked whether it wants it.
  ScriptedEffector effector({Shape::kSame, 1, 1, true}, 0, 1, &journal_);
  AudioFrame frame = MakePcmFrame(Ramp(0, 960), 48000, 1, 20);
  effector.Process(&frame);
  EXPECT_EQ(Samples(frame), Ramp(0, 960));
  EXPECT_EQ(journal_.should_calls, 0);
}

TEST(AudioEffectorBaseExtendTest, GrowsByLengthOnlyWhenTheFreeSpaceIsShort) {
  struct Case {
    int capacity;
    int length;
    unsigned int need;
    int capacity_after;
  } cases[] = {
      {960, 0, 960, 960},      // exactly fits
      {960, 1, 960, 1920},     // one byte short
      {1920, 960, 960, 1920},  // second chunk fits
      {1920, 1920, 960, 2880},
      {0, 0, 480, 480},
  };
  // The capacity grows by the full need, not by the missing part: with 960 bytes of space and 1
  // used, 959 are free, so it becomes 1920. The data length must not change.
  for (const Case& c : cases) {
    AudioFrame frame(c.capacity);
    std::vector<uint8_t> bytes(static_cast<size_t>(c.length), 0x5A);
    frame.AppendData(bytes.data(), c.length);
    AudioEffectorBase::CheckToExtendAudioFrame(&frame, c.need);
    EXPECT_EQ(frame.capacity, c.capacity_after) << c.capacity << "/" << c.length << "+" << c.need;
    EXPECT_EQ(frame.length, c.length);
  }
  // A null frame must be accepted without a crash.
  AudioEffectorBase::CheckToExtendAudioFrame(nullptr, 10);
}

}  // namespace
}  // namespace zvmorvik::audio::test

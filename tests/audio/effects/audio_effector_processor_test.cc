/*
 * Runs the speed, reverb and changer effectors, in that order, over 16-bit PCM frames. Process
 * cuts the input into 10 ms chunks, passes them through the filled slots and puts the result back
 * into the frame; output that cannot go straight back waits in a ring, from which GetAudioFrame
 * serves the surplus. When too little output is ready, the frame comes back with length 0 and a
 * zeroed buffer. The setters fill, change or empty the slots and may run on another thread than
 * Process. A recipe gives each test effector its output shape, an addend, a factor and whether it
 * acts at all.
 */
#include "audio/effects/audio_effector_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "effect_chain_test_effectors.h"

namespace zvmorvik::audio::test {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kMono = 1;

class AudioEffectorProcessorTest : public ::testing::Test {
 protected:
  TestProcessor chain_;
};

TEST_F(AudioEffectorProcessorTest, EffectsRunInTheOrderSpeedReverbChanger) {
  chain_.speed_recipe = {Shape::kSame, 1, 1, true};    // x + 1
  chain_.reverb_recipe = {Shape::kSame, 0, 2, true};   // x * 2
  chain_.changer_recipe = {Shape::kSame, 3, 1, true};  // x + 3
  // Filled in another order than they run.
  chain_.SetChangerType(AudioChangerType{4}, kRate, kMono);
  chain_.SetReverbType(ReverbType{2}, kRate, kMono);
  chain_.SetSpeedRate(1.5f, kRate, kMono);

  AudioFrame frame = MakePcmFrame(Ramp(0, 960), kRate, kMono, 20);
  chain_.Process(&frame);
  ASSERT_EQ(frame.length, 1920);
  const std::vector<int16_t> got = Samples(frame);
  // Any other order gives another sum. For i = 10 the right order yields (10 + 1) × 2 + 3 = 25,
  // while the changer first and the speed last would yield (10 + 3) × 2 + 1 = 27.
  for (int i = 0; i < 960; ++i) ASSERT_EQ(got[i], (i + 1) * 2 + 3) << i;
}

TEST_F(AudioEffectorProcessorTest, ReverbOnlyTwentyMsFramesUseTwoChunksAndNoRing) {
  chain_.reverb_recipe = {Shape::kSame, 0, 3, true};
  chain_.SetReverbType(ReverbType{1}, kRate, kMono);
  for (int i = 0; i < 5; ++i) {
    AudioFrame frame = MakePcmFrame(Ramp(static_cast<int16_t>(i), 960), kRate, kMono, 20);
    chain_.Process(&frame);
    ASSERT_EQ(frame.length, 1920);
    // The ramp starts at i, so the value also shows that the output belongs to this frame and not
    // to an earlier one.
    EXPECT_EQ(Samples(frame)[10], (i + 10) * 3);
  }
  // Ten entries of 960: each 1920-byte frame is two chunks, and there are five frames.
  EXPECT_EQ(chain_.journal.chunk_lengths, std::vector<unsigned int>(10, 960));
  // The output is as long as the input and nothing is queued ahead of it, so it goes back without
  // passing through the ring.
  EXPECT_EQ(chain_.GetRingBytesWritten(), 0u);
}

TEST_F(AudioEffectorProcessorTest, NoSlotLeavesTheFrameUntouched) {
  EXPECT_FALSE(chain_.ShouldProcess());
  AudioFrame frame = MakePcmFrame(Ramp(5, 960), kRate, kMono, 20);
  chain_.Process(&frame);
  EXPECT_EQ(Samples(frame), Ramp(5, 960));
  // Null is accepted by both calls; GetAudioFrame reports 0 bytes for it.
  chain_.Process(nullptr);
  EXPECT_EQ(chain_.GetAudioFrame(nullptr), 0);
}

TEST_F(AudioEffectorProcessorTest, EffectorThatDeclinesKeepsFrameAndRingUntouched) {
  chain_.reverb_recipe = {Shape::kSame, 9, 9, false};  // like a reverb type above 10
  chain_.SetReverbType(ReverbType{11}, kRate, kMono);
  // ShouldProcess tells that a slot is filled, not that its effector will act on the frame.
  EXPECT_TRUE(chain_.ShouldProcess());
  AudioFrame frame = MakePcmFrame(Ramp(5, 960), kRate, kMono, 20);
  chain_.Process(&frame);
  EXPECT_EQ(Samples(frame), Ramp(5, 960));
  EXPECT_EQ(chain_.GetRingBytesWritten(), 0u);
}

TEST_F(AudioEffectorProcessorTest, FramesThatAreNot16BitPassUnchanged) {
  chain_.speed_recipe = {Shape::kDouble, 1, 1, true};
  chain_.reverb_recipe = {Shape::kSame, 0, 2, true};
  chain_.SetSpeedRate(0.5f, kRate, kMono);
  chain_.SetReverbType(ReverbType{1}, kRate, kMono);
  // 10 ms at 48 kHz is 480 samples, and at 4 bytes each they fill the same 1920 bytes as 960
  // samples of 16 bits.
  AudioFrame frame = MakePcmFrame(Ramp(5, 960), kRate, kMono, 10);
  frame.bits_per_sample = 32;  // 480 float samples
  chain_.Process(&frame);
  EXPECT_EQ(Samples(frame), Ramp(5, 960));
  // The effectors were not even asked. Unchanged samples alone would not show that, since an
  // effector may also keep state between calls.
  EXPECT_TRUE(chain_.journal.chunk_lengths.empty());
  EXPECT_EQ(chain_.GetRingBytesWritten(), 0u);
}

// An empty frame in the given format, to fetch surplus output into.
AudioFrame Template(uint32_t rate, uint32_t channels, uint32_t ms) {
  AudioFrame frame;
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  // The duration sets how much GetAudioFrame is asked for: 5 ms at 48 kHz mono is 240 samples, or
  // 480 bytes.
  frame.frame_len_ms = ms;
  return frame;
}

bool AllZero(const AudioFrame& frame) {
  // Goes by capacity and not by length, because an empty frame has length 0 and its whole buffer
  // must still be silent.
  for (int i = 0; i < frame.capacity; ++i) {
    if (frame.data[i] != 0) return false;
  }
  return true;
}

TEST_F(AudioEffectorProcessorTest, ShortFrameComesBackEmptyAndZeroedUntilItsChunkIsComplete) {
  chain_.SetReverbType(ReverbType{1}, kRate, kMono);  // identity, 960-byte chunks
  // 240 samples are 480 bytes, half a chunk, so no effector can run yet.
  AudioFrame first = MakePcmFrame(Ramp(1, 240), kRate, kMono, 5);
  chain_.Process(&first);
  EXPECT_EQ(first.length, 0);
  // With a capacity of 0 AllZero would pass without looking at a byte.
  ASSERT_GT(first.capacity, 0);
  EXPECT_TRUE(AllZero(first));

  AudioFrame second = MakePcmFrame(Ramp(241, 240), kRate, kMono, 5);
  chain_.Process(&second);
  // This frame completes the chunk. The first half of the 960 output bytes, which came from the
  // first frame, replaces its content, and the second half is left as surplus.
  EXPECT_EQ(Samples(second), Ramp(1, 240));
  AudioFrame surplus = Template(kRate, kMono, 5);
  EXPECT_EQ(chain_.GetAudioFrame(&surplus), 480);
  EXPECT_EQ(Samples(surplus), Ramp(241, 240));
  // The same frame is used again on purpose: its old samples have to be wiped and its length reset
  // when nothing is left.
  EXPECT_EQ(chain_.GetAudioFrame(&surplus), 0);
  EXPECT_EQ(surplus.length, 0);
  EXPECT_TRUE(AllZero(surplus));
}

TEST_F(AudioEffectorProcessorTest, NoInputByteIsLostOrReorderedOverMixedFrameSizes) {
  chain_.SetReverbType(ReverbType{1}, kRate, kMono);
  // 15 then 25 ms leave surplus queued while the cache is empty, so the
  // following 20 ms frame must queue behind it.
  const uint32_t sizes_ms[] = {15, 25, 20, 5, 5, 10, 40, 5, 20, 15, 20, 20, 35, 5, 10};
  std::vector<int16_t> input;
  std::vector<int16_t> output;
  // The first sizes traced: 15 ms is 1440 bytes, so one chunk is queued, too little for a frame,
  // and 480 bytes stay cached. 25 ms adds 2400 bytes and completes three chunks; of the 3840 bytes
  // then queued 2400 go back and 1440 remain. The 20 ms frame finds the cache empty but those 1440
  // bytes ahead of it.
  for (uint32_t ms : sizes_ms) {
    const std::vector<int16_t> samples =
        Ramp(static_cast<int16_t>(input.size()), ms * kRate / 1000);
    input.insert(input.end(), samples.begin(), samples.end());
    AudioFrame frame = MakePcmFrame(samples, kRate, kMono, ms);
    chain_.Process(&frame);
    // 48 samples of 2 bytes make 96 bytes per millisecond. A frame comes back whole or empty, not
    // partly filled.
    ASSERT_TRUE(frame.length == 0 || frame.length == static_cast<int>(ms * 96)) << ms;
    const std::vector<int16_t> got = Samples(frame);
    output.insert(output.end(), got.begin(), got.end());
    AudioFrame surplus = Template(kRate, kMono, ms);
    // Each call asks for a whole frame of this size, so a smaller remainder stays in the ring for
    // the next round.
    while (chain_.GetAudioFrame(&surplus) > 0) {
      const std::vector<int16_t> more = Samples(surplus);
      output.insert(output.end(), more.begin(), more.end());
    }
  }
  ASSERT_LE(output.size(), input.size());
  EXPECT_TRUE(std::equal(output.begin(), output.end(), input.begin()));
  // What is missing is at most one partial chunk plus less than one frame.
  EXPECT_LT(input.size() - output.size(), 480u + 35u * 48u);
}

TEST_F(AudioEffectorProcessorTest, LongerOutputIsServedAsNominalFramesInOrder) {
  chain_.speed_recipe = {Shape::kDouble, 0, 1, true};  // like a rate of 0.5
  chain_.SetSpeedRate(0.5f, kRate, kMono);
  std::vector<int16_t> output;
  for (int i = 0; i < 4; ++i) {
    // Starting at 960 × i joins the four frames into one ramp from 0 to 3839.
    AudioFrame frame = MakePcmFrame(Ramp(static_cast<int16_t>(960 * i), 960), kRate, kMono, 20);
    chain_.Process(&frame);
    ASSERT_EQ(frame.length, 1920);
    const std::vector<int16_t> got = Samples(frame);
    output.insert(output.end(), got.begin(), got.end());
    AudioFrame surplus = Template(kRate, kMono, 20);
    // 1920 bytes in become 3840 out: half replaces the frame, half is fetched here, and the ring
    // is empty again before the next round.
    ASSERT_EQ(chain_.GetAudioFrame(&surplus), 1920);
    const std::vector<int16_t> more = Samples(surplus);
    output.insert(output.end(), more.begin(), more.end());
    EXPECT_EQ(chain_.GetAudioFrame(&surplus), 0);
  }
  ASSERT_EQ(output.size(), 2u * 4 * 960);
  // Doubling repeats each sample, so output i comes from input i / 2.
  for (size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], static_cast<int16_t>(i / 2)) << i;
  // The whole doubled output went through the ring, including the half that came back in the frame
  // itself.
  EXPECT_EQ(chain_.GetRingBytesWritten(), 4u * 3840);
}

TEST_F(AudioEffectorProcessorTest, ShorterOutputAlternatesEmptyAndFullFrames) {
  chain_.speed_recipe = {Shape::kHalve, 0, 1, true};  // like a rate of 2.0
  chain_.SetSpeedRate(2.0f, kRate, kMono);
  std::vector<int16_t> output;
  for (int i = 0; i < 6; ++i) {
    AudioFrame frame = MakePcmFrame(Ramp(static_cast<int16_t>(960 * i), 960), kRate, kMono, 20);
    chain_.Process(&frame);
    // Each frame yields 960 bytes, half of what it needs. Even rounds leave them queued and return
    // nothing, and odd rounds bring the total to 1920.
    EXPECT_EQ(frame.length, i % 2 == 0 ? 0 : 1920) << i;
    const std::vector<int16_t> got = Samples(frame);
    output.insert(output.end(), got.begin(), got.end());
  }
  ASSERT_EQ(output.size(), 3u * 960);
  // Halving keeps every second sample, so output i is input 2 × i, across frame borders too.
  for (size_t i = 0; i < output.size(); ++i) ASSERT_EQ(output[i], static_cast<int16_t>(2 * i)) << i;
}

TEST_F(AudioEffectorProcessorTest, SurplusIsServedBySizeAndDroppedByClearCacheOnly) {
  chain_.speed_recipe = {Shape::kDouble, 0, 1, true};
  chain_.SetSpeedRate(0.5f, kRate, kMono);
  AudioFrame frame = MakePcmFrame(Ramp(0, 960), kRate, kMono, 20);
  chain_.Process(&frame);  // 1920 bytes queued behind it

  // An explicit byte size wins over the duration.
  AudioFrame sized = Template(kRate, kMono, 20);
  sized.request_bytes = 640;
  // The size counts once this flag is set; the 20 ms in the template would ask for 1920 bytes.
  sized.use_request_bytes = 1;
  EXPECT_EQ(chain_.GetAudioFrame(&sized), 640);
  // The frame took output samples 0 to 959, the doubled inputs 0 to 479, so the surplus begins
  // with 480. 640 bytes are 320 samples, and the last of them is input 480 + 159 = 639.
  EXPECT_EQ(Samples(sized)[0], 480);
  EXPECT_EQ(Samples(sized)[319], 639);

  // Emptying the slots keeps the surplus; ClearCache drops it.
  chain_.Clear();
  AudioFrame rest = Template(kRate, kMono, 10);
  // 1920 − 640 leaves 1280 bytes, enough for this 960-byte request although no effector is left.
  EXPECT_EQ(chain_.GetAudioFrame(&rest), 960);
  chain_.ClearCache();
  EXPECT_EQ(chain_.GetAudioFrame(&rest), 0);
  EXPECT_EQ(rest.length, 0);
  EXPECT_TRUE(AllZero(rest));
}

TEST_F(AudioEffectorProcessorTest, ReverbAndChangerSlotsAreReplacedOnEverySet) {
  chain_.SetReverbType(ReverbType{3}, kRate, kMono);
  // Setting the same type again is no shortcut: a new effector replaces the old one.
  chain_.SetReverbType(ReverbType{3}, kRate, kMono);
  ASSERT_EQ(chain_.made.size(), 2u);
  EXPECT_EQ(chain_.journal.destroyed, 1);  // the first one, tail and all
  chain_.SetChangerType(AudioChangerType{7}, 44100, 2);
  ASSERT_EQ(chain_.made.size(), 3u);
  EXPECT_EQ(chain_.made[2].kind, "changer");
  EXPECT_EQ(chain_.made[2].type, 7);
  EXPECT_EQ(chain_.made[2].rate, 44100u);
  EXPECT_EQ(chain_.made[2].channels, 2u);

  chain_.SetReverbType(ReverbType{0}, kRate, kMono);
  chain_.SetChangerType(AudioChangerType{0}, kRate, kMono);
  EXPECT_EQ(chain_.made.size(), 3u);  // type 0 never asks the factory
  // One destroyed by the replacement, then one for each slot emptied by type 0.
  EXPECT_EQ(chain_.journal.destroyed, 3);
  EXPECT_FALSE(chain_.ShouldProcess());
}

TEST_F(AudioEffectorProcessorTest, SpeedSlotRules) {
  // Rate first: made with pitch 0.
  chain_.SetSpeedRate(1.5f, kRate, kMono);
  ASSERT_EQ(chain_.made.size(), 1u);
  EXPECT_FLOAT_EQ(chain_.made[0].speed_rate, 1.5f);
  EXPECT_FLOAT_EQ(chain_.made[0].pitch, 0.0f);
  EXPECT_TRUE(chain_.HasSpeedEffect());

  // Present effector takes pitch and rate in place.
  chain_.SetPitch(0.5f, kRate, kMono);
  chain_.SetSpeedRate(1.0f, kRate, kMono);
  EXPECT_EQ(chain_.made.size(), 1u);
  EXPECT_EQ(chain_.journal.pitches, (std::vector<float>{0.5f}));
  EXPECT_EQ(chain_.journal.speed_rates, (std::vector<float>{1.0f}));
  EXPECT_TRUE(chain_.HasSpeedEffect());  // pitch 0.5 keeps it

  // Pitch back to 0 with rate 1.0 (within 1e-6) empties the slot.
  chain_.SetSpeedRate(1.0f + 5e-7f, kRate, kMono);
  chain_.SetPitch(0.0f, kRate, kMono);
  EXPECT_FALSE(chain_.HasSpeedEffect());
  // Both values had to be neutral at once. The earlier rate of 1.0 did not empty the slot while
  // pitch was 0.5.
  EXPECT_EQ(chain_.journal.destroyed, 1);

  // Pitch first: made with rate 1.0.
  chain_.SetPitch(-0.25f, kRate, kMono);
  ASSERT_EQ(chain_.made.size(), 2u);
  EXPECT_FLOAT_EQ(chain_.made[1].speed_rate, 1.0f);
  EXPECT_FLOAT_EQ(chain_.made[1].pitch, -0.25f);
}

TEST_F(AudioEffectorProcessorTest, RateOfOneWithPitchZeroEmptiesTheSpeedSlot) {
  const float near_one[] = {1.0f, 1.0f + 5e-7f, 1.0f - 5e-7f};
  for (float rate : near_one) {
    // Fills the slot anew for each value, so that every pass proves the emptying for itself.
    chain_.SetSpeedRate(2.0f, kRate, kMono);
    ASSERT_TRUE(chain_.HasSpeedEffect());
    chain_.SetSpeedRate(rate, kRate, kMono);
    EXPECT_FALSE(chain_.HasSpeedEffect()) << rate;
  }
  // Just outside the tolerance it counts as a real rate.
  chain_.SetSpeedRate(1.0f + 1e-5f, kRate, kMono);
  EXPECT_TRUE(chain_.HasSpeedEffect());
}

TEST_F(AudioEffectorProcessorTest, SpeedEffectorMadeForAnotherFormatIsRebuilt) {
  chain_.SetSpeedRate(1.5f, kRate, kMono);
  chain_.SetPitch(0.25f, kRate, kMono);
  // The present effector was built for 48 kHz mono and cannot just take the new rate. The chain
  // makes another for 44100 Hz stereo and carries the remembered pitch of 0.25 over to it.
  chain_.SetSpeedRate(1.25f, 44100, 2);
  ASSERT_EQ(chain_.made.size(), 2u);
  EXPECT_FLOAT_EQ(chain_.made[1].speed_rate, 1.25f);
  EXPECT_FLOAT_EQ(chain_.made[1].pitch, 0.25f);
  EXPECT_EQ(chain_.made[1].rate, 44100u);
  EXPECT_EQ(chain_.made[1].channels, 2u);
  chain_.SetPitch(0.5f, 44100, 2);  // same format: in place
  EXPECT_EQ(chain_.made.size(), 2u);
}

TEST_F(AudioEffectorProcessorTest, ClearEmptiesEverySlotAndResetsRateAndPitch) {
  chain_.SetSpeedRate(1.5f, kRate, kMono);
  chain_.SetPitch(0.5f, kRate, kMono);
  chain_.SetReverbType(ReverbType{2}, kRate, kMono);
  chain_.SetChangerType(AudioChangerType{2}, kRate, kMono);
  chain_.Clear();
  EXPECT_FALSE(chain_.ShouldProcess());
  EXPECT_EQ(chain_.journal.destroyed, 3);
  // Pitch is 0 again: rate 1.0 does not make an effector.
  chain_.SetSpeedRate(1.0f, kRate, kMono);
  EXPECT_FALSE(chain_.HasSpeedEffect());
  // Still the speed, reverb and changer effectors from before Clear.
  EXPECT_EQ(chain_.made.size(), 3u);
}

TEST_F(AudioEffectorProcessorTest, SlotStaysEmptyWhenTheFactoryYieldsNone) {
  chain_.factory_yields_none = true;
  chain_.SetReverbType(ReverbType{3}, kRate, kMono);
  // Without an effector the request has no effect: the slot must read as empty and not hold a null
  // that Process would call.
  chain_.SetSpeedRate(2.0f, kRate, kMono);
  EXPECT_FALSE(chain_.ShouldProcess());
  EXPECT_FALSE(chain_.HasSpeedEffect());

  // The real factory fills both slots.
  AudioEffectorProcessor plain;
  plain.SetChangerType(AudioChangerType{1}, kRate, kMono);
  plain.SetSpeedRate(2.0f, kRate, kMono);
  plain.SetPitch(0.5f, kRate, kMono);
  EXPECT_TRUE(plain.ShouldProcess());
  EXPECT_TRUE(plain.HasSpeedEffect());
}

TEST_F(AudioEffectorProcessorTest, SettersFromAnotherThreadNeverSeeAHalfBuiltChain) {
  // Both recipes are the identity, so the output equals the input whichever slots are filled at
  // that moment. A difference can then only come from a chain changed in the middle of a frame.
  chain_.reverb_recipe = {Shape::kSame, 0, 1, true};
  chain_.speed_recipe = {Shape::kSame, 0, 1, true};
  std::atomic<bool> done{false};
  std::thread api([&] {
    for (int i = 0; i < 300; ++i) {
      chain_.SetReverbType(ReverbType{i % 3}, kRate, kMono);
      // Even rounds empty the speed slot and odd ones fill it, while the reverb slot empties on
      // every third round, so the mix of filled slots keeps changing.
      chain_.SetSpeedRate(i % 2 == 0 ? 1.0f : 1.5f, kRate, kMono);
    }
    done = true;
  });
  int frames = 0;
  while (!done || frames < 50) {
    AudioFrame frame = MakePcmFrame(Ramp(0, 960), kRate, kMono, 20);
    chain_.Process(&frame);
    // 1920 bytes are two whole chunks, so nothing waits in the cache and a full frame is due each
    // time.
    ASSERT_EQ(frame.length, 1920);
    ASSERT_EQ(Samples(frame), Ramp(0, 960));
    ++frames;
  }
  api.join();
}

}  // namespace
}  // namespace zvmorvik::audio::test

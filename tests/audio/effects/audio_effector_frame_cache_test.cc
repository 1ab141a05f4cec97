/*
 * Cuts a stream of PCM frames of arbitrary size into chunks of one fixed byte length, and checks
 * that no byte is lost, repeated or moved. A caller loops on GetInputPtr with a running offset:
 * whole chunks come back as pointers into the frame, and a remainder is stored in the cache until
 * the next frame completes it. The tests feed bytes whose value depends on their place in the
 * stream, so a chunk joined from two frames can be compared with one unbroken pattern.
 */
#include "audio/effects/audio_effector_frame_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {

AudioFrame BytesFrame(const std::vector<uint8_t>& bytes) {
  AudioFrame frame(static_cast<int>(bytes.size()));
  frame.AppendData(bytes.data(), static_cast<int>(bytes.size()));
  frame.bits_per_sample = 16;
  return frame;
}

// The value depends only on first + i, so Pattern(0, 240) followed by Pattern(240, 1000) equals
// Pattern(0, 1240). The factor 7 is odd, so the values repeat only after 256 bytes and a small
// shift shows up.
std::vector<uint8_t> Pattern(size_t first, size_t count) {
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((first + i) * 7 + 3);
  return out;
}

TEST(AudioEffectorFrameCacheTest, ChunkLengthIsMsTimesRateTimesChannelsOver500) {
  struct Case {
    int ms;
    uint32_t rate;
    uint32_t channels;
    uint32_t bytes;
  } cases[] = {
      {10, 48000, 1, 960}, {10, 48000, 2, 1920}, {10, 44100, 2, 1764}, {10, 16000, 1, 320},
      {10, 11025, 1, 220},  // 220.5 truncated
      {10, 0, 1, 0},       {10, 48000, 0, 0},    {0, 48000, 1, 0},
  };
  for (const Case& c : cases) {
    // The divisor 500 is 1000 ms per second over 2 bytes per 16-bit sample: 10 × 44100 × 2 / 500 =
    // 1764.
    AudioEffectorFrameCache cache(c.ms, c.rate, c.channels);
    EXPECT_EQ(cache.GetMinFrameLength(), c.bytes) << c.ms << " ms " << c.rate << " Hz x" << c.channels;
  }
}

TEST(AudioEffectorFrameCacheTest, WholeChunksPointIntoTheFrameWithoutCopying) {
  AudioEffectorFrameCache cache(10, 48000, 1);
  AudioFrame frame = BytesFrame(Pattern(0, 1920));
  int offset = 0;
  EXPECT_EQ(cache.GetInputPtr(frame, &offset), frame.data);
  EXPECT_EQ(offset, 960);
  EXPECT_EQ(cache.GetInputPtr(frame, &offset), frame.data + 960);
  EXPECT_EQ(offset, 1920);
  EXPECT_EQ(cache.GetInputPtr(frame, &offset), nullptr);
  EXPECT_EQ(cache.GetCachedLength(), 0u);
}

TEST(AudioEffectorFrameCacheTest, PartialChunkWaitsForTheNextFrame) {
  AudioEffectorFrameCache cache(10, 48000, 1);  // 960-byte chunks
  AudioFrame quarter = BytesFrame(Pattern(0, 240));
  int offset = 0;
  EXPECT_EQ(cache.GetInputPtr(quarter, &offset), nullptr);
  EXPECT_EQ(cache.GetCachedLength(), 240u);
  // The offset moves to the end although no chunk came out, because the 240 bytes now belong to
  // the cache. Left at 0, a further call would store them twice.
  EXPECT_EQ(offset, 240);

  AudioFrame rest = BytesFrame(Pattern(240, 1000));
  offset = 0;
  const uint8_t* chunk = cache.GetInputPtr(rest, &offset);
  ASSERT_NE(chunk, nullptr);
  EXPECT_NE(chunk, rest.data);  // completed in the cache's own buffer
  // The 240 stored bytes need 720 more to make 960, and 1000 − 720 = 280 stay behind for the
  // cache.
  EXPECT_EQ(offset, 720);
  const std::vector<uint8_t> expected = Pattern(0, 960);
  // Compared before the next GetInputPtr, which stores new bytes in the cache that owns this
  // chunk.
  EXPECT_EQ(memcmp(chunk, expected.data(), 960), 0);
  EXPECT_EQ(cache.GetInputPtr(rest, &offset), nullptr);
  EXPECT_EQ(cache.GetCachedLength(), 280u);
}

TEST(AudioEffectorFrameCacheTest, NoByteIsLostOverMixedFrameSizes) {
  AudioEffectorFrameCache cache(10, 48000, 1);
  // The first three sizes add up to exactly one chunk; 959, 961, 0 and 1 sit on the edges. The
  // total is 10788 bytes, that is 11 chunks and 228 bytes left over.
  const size_t sizes[] = {240, 240, 480, 1920, 100, 2880, 7, 959, 961, 0, 3000, 1};
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
  for (size_t size : sizes) {
    const std::vector<uint8_t> bytes = Pattern(input.size(), size);
    input.insert(input.end(), bytes.begin(), bytes.end());
    AudioFrame frame = BytesFrame(bytes);
    int offset = 0;
    while (const uint8_t* chunk = cache.GetInputPtr(frame, &offset)) {
      output.insert(output.end(), chunk, chunk + cache.GetMinFrameLength());
    }
    // Once the loop has ended, a full chunk still in the cache would mean it stopped too early.
    EXPECT_LT(cache.GetCachedLength(), cache.GetMinFrameLength());
  }
  ASSERT_EQ(output.size() + cache.GetCachedLength(), input.size());
  EXPECT_EQ(output.size() % 960, 0u);
  EXPECT_TRUE(std::equal(output.begin(), output.end(), input.begin()));
}

TEST(AudioEffectorFrameCacheTest, FramesWithoutUsableDataAndBadOffsetsGiveNothing) {
  AudioEffectorFrameCache cache(10, 48000, 1);
  AudioFrame empty;
  int offset = 0;
  EXPECT_EQ(cache.GetInputPtr(empty, &offset), nullptr);

  AudioFrame negative = BytesFrame(Pattern(0, 1920));
  // The buffer still holds 1920 bytes, so the refusal has to come from the length itself.
  negative.length = -5;
  offset = 0;
  EXPECT_EQ(cache.GetInputPtr(negative, &offset), nullptr);

  AudioFrame frame = BytesFrame(Pattern(0, 1920));
  offset = 5000;  // past the end
  EXPECT_EQ(cache.GetInputPtr(frame, &offset), nullptr);
  offset = -1;
  EXPECT_EQ(cache.GetInputPtr(frame, &offset), nullptr);
  EXPECT_EQ(cache.GetInputPtr(frame, nullptr), nullptr);
  // A refused call must store nothing either, or stray bytes would lead the next good chunk.
  EXPECT_EQ(cache.GetCachedLength(), 0u);
}

TEST(AudioEffectorFrameCacheTest, ZeroChunkLengthNeverYieldsAChunk) {
  // A rate of 0 gives a chunk length of 0. A non-null result would keep a caller's while loop
  // spinning, as the offset would advance by 0 bytes.
  AudioEffectorFrameCache cache(10, 0, 1);
  AudioFrame frame = BytesFrame(Pattern(0, 1920));
  int offset = 0;
  EXPECT_EQ(cache.GetInputPtr(frame, &offset), nullptr);
}

TEST(AudioEffectorFrameCacheTest, StoreRestNeverOverfillsTheChunk) {
  AudioEffectorFrameCache cache(10, 8000, 1);  // 160-byte chunks
  AudioFrame frame = BytesFrame(Pattern(0, 100));
  cache.StoreRestAudioData(frame, 0);
  // 100 bytes are already stored, so 60 of these fit into the 160 and the other 40 are dropped.
  cache.StoreRestAudioData(frame, 0);
  EXPECT_EQ(cache.GetCachedLength(), 160u);
  // The full chunk comes out whole, made of the first 100 and 60 bytes.
  AudioFrame none = BytesFrame({});
  int offset = 0;
  const uint8_t* chunk = cache.GetInputPtr(none, &offset);
  ASSERT_NE(chunk, nullptr);
  std::vector<uint8_t> expected = Pattern(0, 100);
  const std::vector<uint8_t> second = Pattern(0, 60);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(memcmp(chunk, expected.data(), 160), 0);
  EXPECT_EQ(cache.GetCachedLength(), 0u);
}

}  // namespace
}  // namespace zvmorvik::audio

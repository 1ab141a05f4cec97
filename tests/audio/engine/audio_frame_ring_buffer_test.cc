/*
 * Checks a byte ring for audio frames that takes its capacity from the first write, grows when
 * queued bytes no longer fit and stops at a fixed maximum. ByteFrame supplies counting bytes, and
 * the tests follow them from Write to Read or ReadMS. Duration calls depend on the format stored
 * by the latest Write, so they yield nothing before one has happened.
 */
#include "audio/engine/audio_frame_ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/engine/pcm_frame_util.h"

namespace zvmorvik::audio {
namespace {

// An owned frame of `bytes` bytes counting up from `first` (mod 256).
AudioFrame ByteFrame(int bytes, uint8_t first = 0, uint32_t rate = 48000, uint32_t channels = 1) {
  AudioFrame frame(bytes);
  for (int i = 0; i < bytes; ++i) frame.data[i] = static_cast<uint8_t>(first + i);
  // A frame built from a size starts with length 0, so the length must be set by hand or the ring
  // would see no data.
  frame.length = bytes;
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits_per_sample = 16;
  return frame;
}

// Capacity is twice the first write, held between the two constructor limits: 1920 gives 3840 and
// is raised to 42336, 30000 gives 60000, and 150000 gives 300000 and is cut to 211680.
TEST(AudioFrameRingBufferTest, FirstWriteSizesTheRing) {
  const struct {
    int write;
    int capacity;
  } cases[] = {{1920, 42336}, {30000, 60000}, {150000, 211680}};
  for (const auto& c : cases) {
    AudioFrameRingBuffer ring(42336, 211680);
    EXPECT_EQ(ring.GetCapacity(), 0);
    ring.Write(ByteFrame(c.write));
    EXPECT_EQ(ring.GetCapacity(), c.capacity) << c.write;
    EXPECT_EQ(ring.GetReadableBytes(), std::min(c.write, c.capacity));
  }
}

TEST(AudioFrameRingBufferTest, GrowingKeepsTheQueuedBytesInOrder) {
  AudioFrameRingBuffer ring(42336, 211680);
  // Wrap the ring first so the queued bytes straddle its end.
  ring.Write(ByteFrame(20000, 0));
  ring.Read(20000);
  std::vector<uint8_t> expected;
  for (int i = 0; i < 40000; ++i) expected.push_back(static_cast<uint8_t>(i * 7));
  AudioFrame big(40000);
  std::copy(expected.begin(), expected.end(), big.data);
  big.length = 40000;
  big.sample_rate = 48000;
  big.channels = 1;
  big.bits_per_sample = 16;
  // With both positions at 20000, the first 22336 bytes reach the end of the 42336-byte ring and
  // the other 17664 continue at its start.
  ring.Write(big);
  ASSERT_EQ(ring.GetCapacity(), 42336);

  AudioFrame more = ByteFrame(3840, 5);
  ring.Write(more);
  // The queue needs 40000 + 3840 = 43840 bytes, more than 42336, so the ring grows to twice that
  // need.
  EXPECT_EQ(ring.GetCapacity(), 87680);
  ASSERT_EQ(ring.GetReadableBytes(), 43840);
  for (int i = 0; i < 3840; ++i) expected.push_back(static_cast<uint8_t>(5 + i));
  AudioFrame all = ring.Read(43840);
  ASSERT_EQ(all.length, 43840);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), all.data));
}

TEST(AudioFrameRingBufferTest, ExcessBeyondTheMaximumIsLost) {
  AudioFrameRingBuffer ring(100, 400);
  ring.Write(ByteFrame(300));
  EXPECT_EQ(ring.GetCapacity(), 400);
  // Only 100 of these 300 bytes fit, and the ring may not grow past 400.
  ring.Write(ByteFrame(300));
  EXPECT_EQ(ring.GetCapacity(), 400);
  EXPECT_EQ(ring.GetReadableBytes(), 400);
}

TEST(AudioFrameRingBufferTest, ShortReadReturnsNoDataAndKeepsTheBytes) {
  AudioFrameRingBuffer ring;
  ring.Write(ByteFrame(1000));
  AudioFrame none = ring.Read(1920);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.length, 0);
  EXPECT_EQ(ring.GetReadableBytes(), 1000);
  EXPECT_EQ(ring.Read(0).data, nullptr);
  EXPECT_EQ(ring.Read(-5).data, nullptr);
}

TEST(AudioFrameRingBufferTest, ReadsCarryTheLastFormatAndCountByDuration) {
  AudioFrameRingBuffer ring;
  AudioFrame first = ByteFrame(1920);
  first.timestamp_ms = 40;
  ring.Write(first);
  AudioFrame second = ByteFrame(1920, 0);
  second.timestamp_ms = 60;
  ring.Write(second);
  // At 48000 Hz, mono, 16 bits, 20 ms is 1920 bytes, so 3840 queued bytes make two frames.
  EXPECT_EQ(ring.GetReadableFrameNumberMS(20), 2);
  EXPECT_EQ(ring.GetReadableFrameNumber(1000), 3);
  EXPECT_EQ(ring.GetReadableFrameNumber(0), 0);
  AudioFrame out = ring.ReadMS(20);
  EXPECT_EQ(out.length, 1920);
  // The result borrows its bytes, so the caller must not free them.
  EXPECT_FALSE(out.owns_data);
  EXPECT_EQ(out.sample_rate, 48000u);
  EXPECT_EQ(out.timestamp_ms, 60u);

  // A frame without data changes the stored format only.
  AudioFrame format_only;
  format_only.sample_rate = 16000;
  format_only.channels = 2;
  format_only.bits_per_sample = 16;
  ring.Write(format_only);
  EXPECT_EQ(ring.GetReadableBytes(), 1920);
  EXPECT_EQ(ring.GetReadableFrameNumberMS(10), 3);  // 640-byte frames
  EXPECT_EQ(ring.format().sample_rate, 16000u);

  AudioFrameRingBuffer no_format;
  EXPECT_EQ(no_format.GetReadableFrameNumberMS(20), 0);
  EXPECT_EQ(no_format.ReadMS(20).data, nullptr);
}

TEST(AudioFrameRingBufferTest, PreferredCapacity) {
  AudioFrameRingBuffer ring;
  EXPECT_EQ(ring.GetPreferredWebRTCRingBufferCapacity(0), 0);
  EXPECT_EQ(ring.GetPreferredWebRTCRingBufferCapacity(1920), 42336);
  EXPECT_EQ(ring.GetPreferredWebRTCRingBufferCapacity(25000), 50000);
  // Doubling this value would overflow a 32-bit int, so the limit has to hold without relying on
  // that product.
  EXPECT_EQ(ring.GetPreferredWebRTCRingBufferCapacity(2000000000), 211680);
  ring.Write(ByteFrame(100));
  ring.DestoryWebRTCRingBuffer();
  EXPECT_EQ(ring.GetReadableBytes(), 0);
  // Writing after the destroy call must set the ring up again.
  ring.Write(ByteFrame(100));
  EXPECT_EQ(ring.GetReadableBytes(), 100);
}

}  // namespace
}  // namespace zvmorvik::audio

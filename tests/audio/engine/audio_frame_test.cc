// Ownership rules of AudioFrame and the conversions at the transport border.
#include "audio/engine/audio_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zvmorvik {
namespace {

TEST(AudioFrame, DefaultHasOnlyTheFrameLength) {
  AudioFrame f;
  EXPECT_EQ(f.frame_len_ms, 20u);
  // The fields are summed so one comparison covers them; a single non-zero default would show.
  EXPECT_EQ(f.sample_rate + f.channels + f.bits_per_sample + f.request_bytes +
                f.samples_per_channel + f.timestamp_ms + f.header_timestamp + f.data_type +
                f.codec_format + f.packet_type + f.source_kind,
            0u);
  EXPECT_EQ(f.use_request_bytes + f.has_ulma_header + f.seq + f.energy, 0);
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.length, 0);
  EXPECT_EQ(f.capacity, 0);
  EXPECT_FALSE(f.owns_data);
  EXPECT_TRUE(f.extra_data.empty());
}

// A frame built from a pointer borrows the memory and counts it as filled, while one built from a
// size allocates zeroed memory and counts it as empty. Length is therefore the bytes in use and
// capacity the room available.
TEST(AudioFrame, ConstructorsBorrowOrOwn) {
  uint8_t lender[6] = {1, 2, 3, 4, 5, 6};
  AudioFrame borrowed(lender, 6);
  EXPECT_EQ(borrowed.data, lender);
  EXPECT_EQ(borrowed.length, 6);
  EXPECT_EQ(borrowed.capacity, 6);
  EXPECT_EQ(borrowed.request_bytes, 0u);
  EXPECT_FALSE(borrowed.owns_data);

  AudioFrame owned(16);
  ASSERT_NE(owned.data, nullptr);
  EXPECT_TRUE(owned.owns_data);
  EXPECT_EQ(owned.length, 0);
  EXPECT_EQ(owned.capacity, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(owned.data[i], 0);
}

TEST(AudioFrame, SetBufferWithOwnBufferKeepsIt) {
  AudioFrame f(8);
  uint8_t* own = f.data;
  own[0] = 42;
  // Passing the frame its own pointer must skip the release of the old buffer, or data would point
  // at freed memory. Capacity drops from 8 to the given 4, and request_bytes follows the new
  // length, which the borrowing constructor leaves at 0.
  f.SetBuffer(own, 4, true);
  EXPECT_EQ(f.data, own);
  EXPECT_EQ(f.data[0], 42);  // not freed (ASan would report a use after free)
  EXPECT_EQ(f.length, 4);
  EXPECT_EQ(f.capacity, 4);
  EXPECT_EQ(f.request_bytes, 4u);
  EXPECT_TRUE(f.owns_data);
}

TEST(AudioFrame, SetBufferReplacesAnOwnedBuffer) {
  AudioFrame f(8);  // its buffer is freed here; LeakSanitizer checks it
  uint8_t lender[3] = {7, 8, 9};
  f.SetBuffer(lender, 3, false);
  EXPECT_EQ(f.data, lender);
  EXPECT_FALSE(f.owns_data);
  // Ownership passes to the frame, which releases the memory itself, so the buffer has to come
  // from malloc to match the way it is freed.
  auto* heap = static_cast<uint8_t*>(malloc(5));
  f.SetBuffer(heap, 5, true);  // the destructor frees it
  EXPECT_TRUE(f.owns_data);
  EXPECT_EQ(f.capacity, 5);
}

// Appending must never write to or extend borrowed memory. The frame allocates room for 4 + 3 = 7
// bytes, copies the old bytes before the new ones and becomes an owner, while the lender's array
// keeps its contents.
TEST(AudioFrame, AppendOnBorrowingFrameCopiesAndLeavesLender) {
  uint8_t lender[4] = {1, 2, 3, 4};
  AudioFrame f(lender, 4);
  const uint8_t more[3] = {5, 6, 7};
  EXPECT_EQ(f.AppendData(more, 3), 3);
  EXPECT_NE(f.data, lender);
  EXPECT_TRUE(f.owns_data);
  EXPECT_EQ(f.length, 7);
  EXPECT_EQ(f.capacity, 7);
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + 7), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(std::vector<uint8_t>(lender, lender + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// Rejected input returns 0 and leaves the length alone, so callers can treat the result as the
// number of bytes added.
TEST(AudioFrame, AppendRefusesNullAndNonPositiveCounts) {
  AudioFrame f(4);
  const uint8_t b[2] = {1, 2};
  EXPECT_EQ(f.AppendData(nullptr, 2), 0);
  EXPECT_EQ(f.AppendData(b, 0), 0);
  EXPECT_EQ(f.AppendData(b, -3), 0);
  EXPECT_EQ(f.length, 0);
}

TEST(AudioFrame, AppendGrowsOwnedBufferAndKeepsBytes) {
  AudioFrame f(2);
  const uint8_t a[2] = {1, 2}, b[3] = {3, 4, 5};
  EXPECT_EQ(f.AppendData(a, 2), 2);
  // The first append filled both bytes of capacity, so this one needs 5 and forces a larger buffer
  // that must keep the earlier bytes.
  EXPECT_EQ(f.AppendData(b, 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.length), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // Appending the frame's own bytes while the buffer moves.
  EXPECT_EQ(f.AppendData(f.data, 5), 5);
  // The second half is right only if the source bytes were still readable during the growth from 5
  // to 10, so the old buffer may not be released before they are copied.
  EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.length),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
}

// ReSize guarantees room and does not set the length. A request of 4 against a capacity of 10
// changes nothing, so pointers into the buffer stay valid; a frame without a buffer gets an owned
// one and remains empty.
TEST(AudioFrame, ReSizeKeepsWhenLargeEnough) {
  AudioFrame f(10);
  uint8_t* before = f.data;
  EXPECT_TRUE(f.ReSize(4));
  EXPECT_EQ(f.data, before);
  EXPECT_EQ(f.capacity, 10);
  AudioFrame empty;
  EXPECT_TRUE(empty.ReSize(3));
  EXPECT_TRUE(empty.owns_data);
  EXPECT_EQ(empty.capacity, 3);
  EXPECT_EQ(empty.length, 0);
}

// When the target has room, Deepcopy writes through its existing pointer, even into borrowed
// memory. The lender therefore sees the new bytes, capacity stays 8 while length becomes 3, and
// the descriptive fields come along.
TEST(AudioFrame, DeepcopyIntoLargeEnoughFrameKeepsBufferAndOwnership) {
  uint8_t src_bytes[3] = {9, 8, 7};
  AudioFrame src(src_bytes, 3);
  src.sample_rate = 48000;
  src.seq = 77;
  uint8_t lender[8] = {};
  AudioFrame dst(lender, 8);
  ASSERT_TRUE(dst.Deepcopy(src));
  EXPECT_EQ(dst.data, lender);
  EXPECT_FALSE(dst.owns_data);
  EXPECT_EQ(dst.capacity, 8);
  EXPECT_EQ(dst.length, 3);
  EXPECT_EQ(lender[0], 9);
  EXPECT_EQ(dst.sample_rate, 48000u);
  EXPECT_EQ(dst.seq, 77);
}

// Six bytes do not fit in the two borrowed ones, so the target switches to its own allocation and
// the lender's bytes stay as they were.
TEST(AudioFrame, DeepcopyIntoSmallBorrowingFrameOwnsACopy) {
  uint8_t src_bytes[6] = {1, 2, 3, 4, 5, 6};
  AudioFrame src(src_bytes, 6);
  uint8_t lender[2] = {0xAA, 0xBB};
  AudioFrame dst(lender, 2);
  ASSERT_TRUE(dst.Deepcopy(src));
  EXPECT_NE(dst.data, lender);
  EXPECT_TRUE(dst.owns_data);
  EXPECT_EQ(dst.capacity, 6);
  EXPECT_EQ(0, memcmp(dst.data, src_bytes, 6));
  EXPECT_EQ(lender[0], 0xAA);
}

// Each descriptive field gets a value other than its default, so one left out of CopyInfo would
// show up. The buffer pointer, length, capacity and ownership flag must remain the target's own,
// since taking them over would tie two frames to one buffer.
TEST(AudioFrame, CopyInfoSharesExtraDataAndKeepsBuffer) {
  AudioFrame src(4);
  src.sample_rate = 16000;
  src.channels = 2;
  src.bits_per_sample = 16;
  src.frame_len_ms = 40;
  src.request_bytes = 640;
  src.use_request_bytes = 1;
  src.samples_per_channel = 160;
  src.has_ulma_header = 1;
  src.timestamp_ms = 5;
  src.header_timestamp = 6;
  src.seq = 7;
  src.data_type = 5;
  src.codec_format = 11;
  src.packet_type = 2;
  src.source_kind = 6;
  src.energy = 1234;
  const uint8_t extra[2] = {1, 2};
  src.extra_data.SetData(extra, 2);
  uint8_t lender[3] = {};
  AudioFrame dst(lender, 3);
  dst.CopyInfo(&src);
  EXPECT_EQ(dst.data, lender);
  EXPECT_EQ(dst.length, 3);
  EXPECT_EQ(dst.capacity, 3);
  EXPECT_FALSE(dst.owns_data);
  EXPECT_EQ(dst.sample_rate, 16000u);
  EXPECT_EQ(dst.channels, 2u);
  EXPECT_EQ(dst.bits_per_sample, 16u);
  EXPECT_EQ(dst.frame_len_ms, 40u);
  EXPECT_EQ(dst.request_bytes, 640u);
  EXPECT_EQ(dst.use_request_bytes, 1);
  EXPECT_EQ(dst.samples_per_channel, 160u);
  EXPECT_EQ(dst.has_ulma_header, 1);
  EXPECT_EQ(dst.timestamp_ms, 5u);
  EXPECT_EQ(dst.header_timestamp, 6u);
  EXPECT_EQ(dst.seq, 7);
  EXPECT_EQ(dst.data_type, 5u);
  EXPECT_EQ(dst.codec_format, 11u);
  EXPECT_EQ(dst.packet_type, 2u);
  EXPECT_EQ(dst.source_kind, 6u);
  EXPECT_EQ(dst.energy, 1234);
  // Equal pointers show that the extra data is shared and not duplicated.
  EXPECT_EQ(dst.extra_data.cdata(), src.extra_data.cdata());  // one shared storage
}

TEST(AudioFrame, MoveHandsOverTheBuffer) {
  AudioFrame a(8);
  uint8_t* buf = a.data;
  a.seq = 3;
  AudioFrame b(std::move(a));
  EXPECT_EQ(b.data, buf);
  EXPECT_TRUE(b.owns_data);
  EXPECT_EQ(b.seq, 3);
  // The moved-from frame must give up both pointer and ownership, otherwise two destructors would
  // free the same buffer.
  EXPECT_EQ(a.data, nullptr);
  EXPECT_FALSE(a.owns_data);
}

TEST(ZVSAudioFrame, DefaultIsEmpty) {
  ZVSAudioFrame z;
  EXPECT_EQ(z.timestamp_ms + z.source_kind + z.codec_format + z.data_type + z.packet_type, 0u);
  EXPECT_EQ(z.seq, 0);
  EXPECT_TRUE(z.payload.empty());
  EXPECT_TRUE(z.extra_data.empty());
  EXPECT_EQ(z.has_ulma_header, 0);
}

TEST(ZVSAudioFrame, RoundTripKeepsPacketFieldsNotFormat) {
  uint8_t bytes[5] = {10, 11, 12, 13, 14};
  AudioFrame f(bytes, 5);
  f.timestamp_ms = 123456;
  // 65535 is the largest unsigned 16-bit value, so a signed 16-bit field on either side would turn
  // it negative.
  f.seq = 65535;
  f.packet_type = 3;
  f.sample_rate = 48000;
  f.channels = 1;
  f.codec_format = 11;
  const uint8_t extra[1] = {0x5A};
  f.extra_data.SetData(extra, 1);

  ZVSAudioFrame up = ToZVSAudioFrame(f);
  EXPECT_EQ(up.timestamp_ms, 123456u);
  EXPECT_EQ(up.seq, 65535);
  EXPECT_EQ(up.packet_type, 3u);
  EXPECT_EQ(up.codec_format, 0u);  // not carried upward
  ASSERT_EQ(up.payload.size(), 5u);
  // The payload needs its own storage because the source frame only borrows the array, which may
  // go away before the packet does.
  EXPECT_NE(up.payload.cdata(), bytes);  // a copy
  EXPECT_EQ(up.extra_data.cdata(), f.extra_data.cdata());

  ZVSAudioFrame copy = up;  // shares storage
  EXPECT_EQ(copy.payload.cdata(), up.payload.cdata());

  AudioFrame down = FromZVSAudioFrame(up);
  EXPECT_EQ(down.timestamp_ms, 123456u);
  EXPECT_EQ(down.seq, 65535);
  EXPECT_EQ(down.packet_type, 3u);
  // The packet brings no sample rate or channel count back, so whoever receives this frame has to
  // fill in the format before using it for duration arithmetic.
  EXPECT_EQ(down.sample_rate, 0u);
  EXPECT_EQ(down.channels, 0u);
  EXPECT_EQ(down.codec_format, 0u);
  EXPECT_TRUE(down.owns_data);
  ASSERT_EQ(down.length, 5);
  EXPECT_EQ(0, memcmp(down.data, bytes, 5));
  EXPECT_EQ(down.extra_data.cdata(), f.extra_data.cdata());
}

// The downward conversion does carry codec_format, unlike the upward one; the zero in the round
// trip came from the packet. An empty payload still yields the packet's fields, only without a
// buffer, and frame_len_ms keeps its default of 20.
TEST(ZVSAudioFrame, DownwardCopiesTheReceivePathFields) {
  ZVSAudioFrame z;
  z.timestamp_ms = 9;
  z.seq = 10;
  z.source_kind = 6;
  z.codec_format = 11;
  z.data_type = 5;
  z.packet_type = 2;
  z.has_ulma_header = 1;
  AudioFrame f = FromZVSAudioFrame(z);  // empty payload: no buffer
  EXPECT_EQ(f.data, nullptr);
  EXPECT_EQ(f.length, 0);
  EXPECT_EQ(f.source_kind, 6u);
  EXPECT_EQ(f.codec_format, 11u);
  EXPECT_EQ(f.data_type, 5u);
  EXPECT_EQ(f.packet_type, 2u);
  EXPECT_EQ(f.has_ulma_header, 1);
  EXPECT_EQ(f.frame_len_ms, 20u);
}

}  // namespace
}  // namespace zvmorvik

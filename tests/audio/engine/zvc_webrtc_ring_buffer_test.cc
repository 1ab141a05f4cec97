// The ZVCWebRtc_ byte ring: cut writes, joined reads across the end and
// read-pointer moves in both directions.
#include "audio/engine/zvc_webrtc_ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zvmorvik {
namespace {

// Each test gets a fresh ring of 8 one-byte elements, so element counts and byte counts are the
// same.
class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZVCWebRtc_CreateBuffer(&rb_, 8, 1), 0);
    ASSERT_EQ(ZVCWebRtc_InitBuffer(rb_), 0);
  }
  void TearDown() override { EXPECT_EQ(ZVCWebRtc_FreeBuffer(rb_), 0); }

  size_t Write(std::vector<uint8_t> bytes) { return ZVCWebRtc_WriteBuffer(rb_, bytes.data(), bytes.size()); }
  // Passes no destination, so the ring hands back a pointer to its own storage; the bytes are
  // copied out before a later call can change them. When nothing was read, p is not used.
  std::vector<uint8_t> Read(size_t count) {
    void* p = nullptr;
    const size_t n = ZVCWebRtc_ReadBuffer(rb_, &p, nullptr, count);
    const auto* b = static_cast<const uint8_t*>(p);
    return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
  }

  ZVCWebRtc_RingBuffer* rb_ = nullptr;
};

TEST_F(Ring, WritesAreCutToTheFreeSpace) {
  EXPECT_EQ(Write({1, 2, 3}), 3u);
  // Three of eight places are taken, so five of these ten bytes fit and the rest are dropped.
  EXPECT_EQ(Write({4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), 5u);
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 8u);
  EXPECT_EQ(ZVCWebRtc_available_write(rb_), 0u);
  EXPECT_EQ(Write({1}), 0u);
  EXPECT_EQ(Read(20), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 0u);
  EXPECT_EQ(Read(1), std::vector<uint8_t>{});
}

TEST_F(Ring, ReadAcrossTheEndIsOneOrderedBlock) {
  // Writing and reading six bytes leaves the ring empty with both positions at 6, so the next
  // write has to wrap.
  Write({0, 0, 0, 0, 0, 0});
  Read(6);
  EXPECT_EQ(Write({1, 2, 3, 4, 5, 6}), 6u);  // positions 6, 7, 0..3
  EXPECT_EQ(ZVCWebRtc_get_write_pos(rb_), 4u);
  void* p = nullptr;
  ASSERT_EQ(ZVCWebRtc_ReadBuffer(rb_, &p, nullptr, 6), 6u);
  // The six bytes lie in two pieces, so the ring joins them in a separate buffer to return one
  // pointer.
  EXPECT_EQ(p, rb_->join_buffer);
  const auto* b = static_cast<const uint8_t*>(p);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ZVCWebRtc_get_read_pos(rb_), 4u);
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 0u);
}

TEST_F(Ring, ReadInsideTheDataPointsIntoTheRing) {
  Write({1, 2, 3});
  void* p = nullptr;
  ASSERT_EQ(ZVCWebRtc_ReadBuffer(rb_, &p, nullptr, 2), 2u);
  EXPECT_EQ(p, rb_->data);
  // With neither a pointer nor a destination to fill, the call reads 0 and consumes nothing: one
  // of the three bytes remains.
  EXPECT_EQ(ZVCWebRtc_ReadBuffer(rb_, nullptr, nullptr, 1), 0u);
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 1u);
}

TEST_F(Ring, MoveReadPointerIsClamped) {
  Write({1, 2, 3, 4, 5, 6});  // 2 free
  // Moving back can reclaim no more than the free space, here 2. From position 0 that wraps to 8 -
  // 2 = 6, and all 8 places become readable.
  EXPECT_EQ(ZVCWebRtc_MoveReadPtr(rb_, -5), -2);
  EXPECT_EQ(ZVCWebRtc_get_read_pos(rb_), 6u);  // wrapped back to the end
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 8u);
  // Moving forward stops at the 8 readable bytes; the next move finds none left and returns 0.
  EXPECT_EQ(ZVCWebRtc_MoveReadPtr(rb_, 100), 8);
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 0u);
  EXPECT_EQ(ZVCWebRtc_MoveReadPtr(rb_, 3), 0);
  // Full write, full read, and the ring is empty again.
  EXPECT_EQ(Write({9, 9, 9, 9, 9, 9, 9, 9}), 8u);
  // Both positions are equal when the ring is full and when it is empty, so the two states must be
  // told apart by more than the positions.
  EXPECT_EQ(Read(8).size(), 8u);
  EXPECT_EQ(ZVCWebRtc_available_read(rb_), 0u);
  EXPECT_EQ(ZVCWebRtc_available_write(rb_), 8u);
}

TEST_F(Ring, AdjustKeepsBytesAndPositions) {
  Write({1, 2, 3});
  Read(1);
  ASSERT_EQ(ZVCWebRtc_AdjustBufferSize(rb_, 16, 1), 0);
  EXPECT_EQ(rb_->element_count, 16u);
  // Two unread bytes are carried over: 16 - 2 = 14.
  EXPECT_EQ(ZVCWebRtc_available_write(rb_), 14u);
  EXPECT_EQ(Read(2), (std::vector<uint8_t>{2, 3}));
  // A size that cannot be had leaves the buffer as it was.
  uint8_t* data = rb_->data;
  // The byte count, SIZE_MAX / 2 times 4, does not fit in size_t.
  EXPECT_EQ(ZVCWebRtc_AdjustBufferSize(rb_, SIZE_MAX / 2, 4), -1);
  EXPECT_EQ(rb_->data, data);
  EXPECT_EQ(rb_->element_count, 16u);
  EXPECT_EQ(Write({7}), 1u);
}

// With a null handle, create, init, adjust and free return -1, while the calls that return counts
// or positions give 0. For MoveReadPtr, 0 is also the normal result when there is nothing to move
// over.
TEST(RingNullHandle, ReportsErrors) {
  uint8_t b[1] = {0};
  void* p = nullptr;
  EXPECT_EQ(ZVCWebRtc_CreateBuffer(nullptr, 8, 1), -1);
  EXPECT_EQ(ZVCWebRtc_InitBuffer(nullptr), -1);
  EXPECT_EQ(ZVCWebRtc_AdjustBufferSize(nullptr, 8, 1), -1);
  EXPECT_EQ(ZVCWebRtc_FreeBuffer(nullptr), -1);
  EXPECT_EQ(ZVCWebRtc_ReadBuffer(nullptr, &p, nullptr, 1), 0u);
  EXPECT_EQ(ZVCWebRtc_WriteBuffer(nullptr, b, 1), 0u);
  EXPECT_EQ(ZVCWebRtc_MoveReadPtr(nullptr, 1), 0);
  EXPECT_EQ(ZVCWebRtc_available_read(nullptr), 0u);
  EXPECT_EQ(ZVCWebRtc_available_write(nullptr), 0u);
  EXPECT_EQ(ZVCWebRtc_get_read_pos(nullptr), 0u);
  EXPECT_EQ(ZVCWebRtc_get_write_pos(nullptr), 0u);
  ZVCWebRtc_RingBuffer* rb = nullptr;
  EXPECT_EQ(ZVCWebRtc_CreateBuffer(&rb, SIZE_MAX / 2, 4), -1);
  // A failed create leaves the caller's handle null.
  EXPECT_EQ(rb, nullptr);
}

}  // namespace
}  // namespace zvmorvik

/*
 * Exercises a ring buffer with four slots, small enough for reads and writes to wrap within a few
 * calls. A write takes what fits and a read hands back what is there; both return the count. A
 * read points straight into the storage when the elements lie together, and copies them to the
 * caller's scratch when they wrap. A long run compares the contents with a plain queue.
 */
#include "dsp/queue/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

class RingBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MORVIK_UlmaWebRtc_CreateBuffer(&rb_, 4, sizeof(int16_t)), 0);
    ASSERT_EQ(MORVIK_UlmaWebRtc_InitBuffer(rb_), 0);
  }
  void TearDown() override { EXPECT_EQ(MORVIK_UlmaWebRtc_FreeBuffer(rb_), 0); }
  MORVIK_UlmaWebRtc_RingBuffer* rb_ = nullptr;
};

TEST_F(RingBufferTest, WrappedReadGoesThroughScratchInOrder) {
  const int16_t a[] = {1, 2, 3};
  const int16_t b[] = {4, 5, 6};
  EXPECT_EQ(MORVIK_UlmaWebRtc_WriteBuffer(rb_, a, 3), 3u);
  int16_t scratch[4] = {};
  void* ptr = nullptr;
  EXPECT_EQ(MORVIK_UlmaWebRtc_ReadBuffer(rb_, &ptr, scratch, 2), 2u);
  // One element is left at index 2, so 4, 5 and 6 land in slots 3, 0 and 1. The full read then
  // starts at slot 2 and has to be joined in scratch.
  EXPECT_EQ(MORVIK_UlmaWebRtc_WriteBuffer(rb_, b, 3), 3u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_read(rb_), 4u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_write(rb_), 0u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_ReadBuffer(rb_, &ptr, scratch, 4), 4u);
  EXPECT_EQ(ptr, scratch);
  EXPECT_EQ(std::vector<int16_t>(scratch, scratch + 4), (std::vector<int16_t>{3, 4, 5, 6}));
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_read(rb_), 0u);
}

TEST_F(RingBufferTest, ContiguousReadPointsIntoBuffer) {
  const int16_t a[] = {1, 2, 3};
  MORVIK_UlmaWebRtc_WriteBuffer(rb_, a, 3);
  int16_t scratch[4] = {9, 9, 9, 9};
  void* ptr = nullptr;
  // The request for 10 is cut to the 3 stored; the 9 left in scratch shows that nothing was copied
  // there.
  EXPECT_EQ(MORVIK_UlmaWebRtc_ReadBuffer(rb_, &ptr, scratch, 10), 3u);
  EXPECT_EQ(ptr, static_cast<void*>(rb_->data));
  EXPECT_EQ(static_cast<int16_t*>(ptr)[2], 3);
  EXPECT_EQ(scratch[0], 9);
}

TEST_F(RingBufferTest, WriteStopsAtFree) {
  const int16_t a[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(MORVIK_UlmaWebRtc_WriteBuffer(rb_, a, 6), 4u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_WriteBuffer(rb_, a, 1), 0u);
}

TEST_F(RingBufferTest, MoveReadPtrClamps) {
  const int16_t a[] = {1, 2, 3};
  MORVIK_UlmaWebRtc_WriteBuffer(rb_, a, 3);  // 1 free
  // Moving back can only reclaim free slots: one is free, so −2 becomes −1, and read_pos wraps
  // from 0 to 3.
  EXPECT_EQ(MORVIK_UlmaWebRtc_MoveReadPtr(rb_, -2), -1);
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_read(rb_), 4u);
  EXPECT_EQ(rb_->read_pos, 3u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_MoveReadPtr(rb_, 10), 4);
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_read(rb_), 0u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_MoveReadPtr(rb_, 1), 0);
}

TEST_F(RingBufferTest, LongRunMatchesQueue) {
  // Many irregular writes and reads against a plain reference queue.
  std::vector<int16_t> reference;
  int16_t next = 0;
  int16_t scratch[4];
  for (int step = 0; step < 200; ++step) {
    const size_t want_write = step % 3 + 1;
    std::vector<int16_t> chunk(want_write);
    for (auto& s : chunk) s = next++;
    const size_t written = MORVIK_UlmaWebRtc_WriteBuffer(rb_, chunk.data(), want_write);
    reference.insert(reference.end(), chunk.begin(), chunk.begin() + written);
    // Refused values are handed out again, so the stream has no gaps: if 3 were offered and 1
    // fitted, next steps back by 2.
    next = static_cast<int16_t>(next - (want_write - written));
    void* ptr = nullptr;
    const size_t got = MORVIK_UlmaWebRtc_ReadBuffer(rb_, &ptr, scratch, step % 4 + 1);
    ASSERT_LE(got, reference.size());
    // Compared before the next write, which may reuse the slots ptr points to.
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(static_cast<int16_t*>(ptr)[i], reference[i]);
    reference.erase(reference.begin(), reference.begin() + got);
    ASSERT_EQ(MORVIK_UlmaWebRtc_available_read(rb_), reference.size());
  }
}

TEST(RingBufferCreateTest, RefusesBadArguments) {
  MORVIK_UlmaWebRtc_RingBuffer* rb = nullptr;
  EXPECT_EQ(MORVIK_UlmaWebRtc_CreateBuffer(nullptr, 4, 2), -1);
  // SIZE_MAX / 2 elements of 4 bytes exceed size_t, so the request must be refused rather than
  // wrapped to a smaller size.
  EXPECT_EQ(MORVIK_UlmaWebRtc_CreateBuffer(&rb, SIZE_MAX / 2, 4), -1);
  EXPECT_EQ(MORVIK_UlmaWebRtc_CreateBuffer(&rb, 0, 4), -1);
  EXPECT_EQ(rb, nullptr);
  EXPECT_EQ(MORVIK_UlmaWebRtc_InitBuffer(nullptr), -1);
  EXPECT_EQ(MORVIK_UlmaWebRtc_FreeBuffer(nullptr), -1);
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_read(nullptr), 0u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_available_write(nullptr), 0u);
  EXPECT_EQ(MORVIK_UlmaWebRtc_MoveReadPtr(nullptr, 3), 0);
  EXPECT_EQ(MORVIK_UlmaWebRtc_WriteBuffer(nullptr, "x", 1), 0u);
  void* ptr = nullptr;
  char scratch[4];
  EXPECT_EQ(MORVIK_UlmaWebRtc_ReadBuffer(nullptr, &ptr, scratch, 1), 0u);
}

}  // namespace

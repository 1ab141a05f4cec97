// CPU pixel buffers, pools and sample-buffer records.
#include <gtest/gtest.h>

#include "platform/media/core_media.h"

namespace kivo::platform {
namespace {

TEST(PixelBufferTest, PlanesFollowTheFormatAndTheRowAlignment) {
  struct Case {
    OSType format;
    size_t planes;
    size_t row0, row1;
  };
  // Rows are rounded up to 64 bytes. A luma row of 641 bytes becomes 704. Interleaved chroma has
  // 321 pairs, 642 bytes, and also becomes 704, while a separate chroma plane has 321 bytes and
  // becomes 384. BGRA needs 641 * 4 = 2564 and gets 2624.
  for (const Case& c : {Case{kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 2, 704, 704},
                        Case{kCVPixelFormatType_420YpCbCr8PlanarFullRange, 3, 704, 384},
                        Case{kCVPixelFormatType_32BGRA, 0, 2624, 2624}}) {
    CVPixelBufferAttributes a;
    a.width = 641;  // odd: chroma rounds up
    a.height = 361;
    a.pixelFormat = c.format;
    CVPixelBufferRef b;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(a, &b));
    EXPECT_EQ(c.planes, CVPixelBufferGetPlaneCount(b));
    EXPECT_EQ(c.row0, CVPixelBufferGetBytesPerRowOfPlane(b, 0));
    // BGRA is not planar and reports zero planes, yet the query for plane 0 above still answers
    // with its row size.
    if (c.planes > 0) {
      EXPECT_EQ(c.row1, CVPixelBufferGetBytesPerRowOfPlane(b, 1));
      // Chroma is half the size in both directions, rounded up: 361 rows give 181 and 641 columns
      // give 321.
      EXPECT_EQ(181, CVPixelBufferGetHeightOfPlane(b, 1));
      EXPECT_EQ(321, CVPixelBufferGetWidthOfPlane(b, 1));
      // Planes do not overlap.
      EXPECT_GE(CVPixelBufferGetBaseAddressOfPlane(b, 1),
                CVPixelBufferGetBaseAddressOfPlane(b, 0) + 704 * 361);
    }
    // Index 3 is past the last plane of all three formats, so the answer is null.
    EXPECT_EQ(nullptr, CVPixelBufferGetBaseAddressOfPlane(b, 3));
  }
}

TEST(PixelBufferTest, RefusesBadAttributes) {
  CVPixelBufferAttributes a;
  a.width = 16;
  a.height = 16;
  a.pixelFormat = FourCC('x', 'x', 'x', 'x');
  CVPixelBufferRef b;
  EXPECT_EQ(kCVReturnInvalidPixelFormat, CVPixelBufferCreate(a, &b));
  a.pixelFormat = kCVPixelFormatType_32BGRA;
  a.width = 0;
  EXPECT_EQ(kCVReturnInvalidSize, CVPixelBufferCreate(a, &b));
  // One past the largest allowed width; like zero, it is refused as a size, not as a format.
  a.width = kCVMaxDimension + 1;
  EXPECT_EQ(kCVReturnInvalidSize, CVPixelBufferCreate(a, &b));
  EXPECT_FALSE(b);
}

TEST(PixelBufferTest, LocksAreCountedWithTheirReadOnlyFlag) {
  CVPixelBufferAttributes a;
  a.width = 8;
  a.height = 8;
  a.pixelFormat = kCVPixelFormatType_32BGRA;
  CVPixelBufferRef b;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(a, &b));
  // An unlock without a lock before it is refused.
  EXPECT_EQ(kCVReturnInvalidArgument, CVPixelBufferUnlockBaseAddress(b, 0));
  CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
  EXPECT_EQ(kCVReturnInvalidArgument, CVPixelBufferUnlockBaseAddress(b, 0)) << "flags must match the lock";
  // The refused unlock above left the lock in place, so the matching one still succeeds and brings
  // the count to zero.
  EXPECT_EQ(kCVReturnSuccess, CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly));
  EXPECT_EQ(0, b->lockCount());
}

TEST(PixelBufferPoolTest, BuffersComeBackOnceReleased) {
  CVPixelBufferAttributes a;
  a.width = 64;
  a.height = 32;
  a.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  CVPixelBufferPoolRef pool;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferPoolCreate(a, &pool));
  CVPixelBufferRef first, second;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferPoolCreatePixelBuffer(pool, &first));
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferPoolCreatePixelBuffer(pool, &second));
  EXPECT_NE(first, second) << "a held buffer is never handed out twice";
  // Kept only to compare addresses; it does not hold the buffer, so the reset below really
  // releases it.
  const CVPixelBuffer* raw = first.get();
  first.reset();
  // The reference ends with each round, which returns the buffer in time for the next request. As
  // second stays held, all 100 rounds get the first buffer: two created, 100 reused.
  for (int i = 0; i < 100; ++i) {
    CVPixelBufferRef again;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferPoolCreatePixelBuffer(pool, &again));
    EXPECT_EQ(raw, again.get());
  }
  EXPECT_EQ(2u, pool->createdCount());
  EXPECT_EQ(100u, pool->reusedCount());
  // An unusable format is already refused when the pool is made, not at the first buffer.
  a.pixelFormat = 0;
  EXPECT_EQ(kCVReturnInvalidPixelFormat, CVPixelBufferPoolCreate(a, &pool));
}

// Buffers that need not be cleared have the same layout; the shared pools
// hand a released buffer out again for the same attributes only, and keep
// the last kCVSharedPools attribute sets.
TEST(PixelBufferPoolTest, SharedPoolsReuseByAttributesAndUnclearedBuffersKeepTheLayout) {
  CVPixelBufferAttributes a;
  a.width = 66;
  a.height = 30;
  a.pixelFormat = kCVPixelFormatType_420YpCbCr8PlanarFullRange;
  a.clearPixels = false;
  CVPixelBufferAttributes cleared = a;
  cleared.clearPixels = true;
  CVPixelBufferRef raw, zeroed;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(a, &raw));
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(cleared, &zeroed));
  EXPECT_EQ(raw->byteSize(), zeroed->byteSize());
  for (size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(raw->plane(p).offset, zeroed->plane(p).offset);
    EXPECT_EQ(raw->plane(p).bytesPerRow, zeroed->plane(p).bytesPerRow);
  }
  // The planes share one block that starts at plane 0, so this walks all of them and the row
  // padding too. The contents of the uncleared buffer are left unchecked, as nothing is promised
  // about them.
  for (size_t i = 0; i < zeroed->byteSize(); ++i) ASSERT_EQ(0, zeroed->planeAddress(0)[i]);

  CVPixelBufferRef first;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateFromSharedPool(a, &first));
  const CVPixelBuffer* firstRaw = first.get();
  CVPixelBufferRef held;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateFromSharedPool(a, &held));
  EXPECT_NE(held.get(), firstRaw) << "a held buffer is not handed out twice";
  first.reset();
  CVPixelBufferRef other;
  // The two sets differ in clearPixels alone, and that is enough to keep their pools apart.
  // Otherwise a caller asking for zeroed pixels could receive a used buffer.
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateFromSharedPool(cleared, &other));
  EXPECT_NE(other.get(), firstRaw) << "other attributes, other pool";
  CVPixelBufferRef again;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateFromSharedPool(a, &again));
  EXPECT_EQ(again.get(), firstRaw);
  again.reset();

  // kCVSharedPools other sizes push this pool out; the next request makes
  // a new one.
  for (size_t i = 0; i < kCVSharedPools; ++i) {
    CVPixelBufferAttributes b = a;
    // Widths from 100 up differ from 66 and from each other, so each round needs a pool of its
    // own, and together they take all the places.
    b.width = 100 + static_cast<int>(i);
    CVPixelBufferRef tmp;
    ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateFromSharedPool(b, &tmp));
  }
  CVPixelBufferRef fresh;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreateFromSharedPool(a, &fresh));
  // The address is not compared, because the allocator may give a new buffer the place of a freed
  // one.
  EXPECT_EQ(fresh->width(), 66);
  a.pixelFormat = 0;
  EXPECT_EQ(kCVReturnInvalidPixelFormat, CVPixelBufferCreateFromSharedPool(a, &fresh));
  // The reference held a buffer before the failed call, so failure must empty it and not leave the
  // old buffer there.
  EXPECT_FALSE(fresh);
}

TEST(SampleBufferTest, ImageSampleKeepsTimingAndRejectsAMismatchedFormat) {
  CVPixelBufferAttributes a;
  a.width = 16;
  a.height = 8;
  a.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  CVPixelBufferRef image, other;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(a, &image));
  a.width = 32;
  ASSERT_EQ(kCVReturnSuccess, CVPixelBufferCreate(a, &other));
  CMVideoFormatDescriptionRef format;
  ASSERT_EQ(noErr, CMVideoFormatDescriptionCreateForImageBuffer(image, &format));
  EXPECT_EQ(16, CMVideoFormatDescriptionGetDimensions(format).width);
  // Duration, presentation time and decode time, in this order: 10 ns, 40 ms and 0.
  const CMSampleTimingInfo timing{CMTimeMake(1, 100000000), CMTimeMake(40, 1000), CMTimeMake(0, 1000)};
  CMSampleBufferRef sample;
  ASSERT_EQ(noErr, CMSampleBufferCreateForImageBuffer(image, true, format, &timing, &sample));
  EXPECT_EQ(image, CMSampleBufferGetImageBuffer(sample));
  EXPECT_EQ(40, CMSampleBufferGetPresentationTimeStamp(sample).value);
  // A decode time of zero is a real time, not a missing one.
  EXPECT_TRUE(CMTimeIsValid(CMSampleBufferGetDecodeTimeStamp(sample)));
  // The format was made for the 16 x 8 image and this one is 32 x 8. The failure also empties
  // sample, which still held the good one.
  EXPECT_NE(noErr, CMSampleBufferCreateForImageBuffer(other, true, format, &timing, &sample));
  EXPECT_FALSE(sample);
  CMBlockBufferRef block;
  EXPECT_EQ(kCMBlockBufferBadPointerParameterErr, CMBlockBufferCreateWithMemoryBlock(nullptr, 4, &block));
  // The block keeps this pointer, so the array must stay alive for as long as the block's data is
  // read.
  const uint8_t bytes[4] = {0, 0, 0, 0};
  ASSERT_EQ(noErr, CMBlockBufferCreateWithMemoryBlock(bytes, 4, &block));
  EXPECT_EQ(bytes, block->data) << "wrapped, not copied";
}

}  // namespace
}  // namespace kivo::platform

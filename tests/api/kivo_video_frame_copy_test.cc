// The packed byte form of pixel buffers (KIVOUtil) and the public video
// frame's conversions to and from the capture side's frame.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_util.h"
#include "api/kivo_video_frame.h"
#include "platform/media/core_media.h"
#include "video/capture/zvs_vframe.h"
#include "video/codec/zvc_video_utils.h"

namespace kivo::api {
namespace {

using platform::CVPixelBufferRef;

CVPixelBufferRef MakeBuffer(int w, int h, platform::OSType format) {
  platform::CVPixelBufferAttributes attributes;
  attributes.width = w;
  attributes.height = h;
  attributes.pixelFormat = format;
  CVPixelBufferRef out;
  EXPECT_EQ(platform::kCVReturnSuccess, platform::CVPixelBufferCreate(attributes, &out));
  return out;
}

// Every row of every plane gets bytes seeded by the plane, row and column,
// padding included, so a copy that reads padding or the wrong stride shows.
void Paint(const CVPixelBufferRef& b, uint8_t seed) {
  const size_t planes = std::max<size_t>(1, platform::CVPixelBufferGetPlaneCount(b));
  for (size_t p = 0; p < planes; ++p) {
    uint8_t* base = platform::CVPixelBufferGetBaseAddressOfPlane(b, p);
    const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(b, p);
    const auto rows = static_cast<size_t>(platform::CVPixelBufferGetHeightOfPlane(b, p));
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < stride; ++c) base[r * stride + c] = static_cast<uint8_t>(seed + p * 71 + r * 13 + c);
    }
  }
}

std::vector<uint8_t> Storage(const CVPixelBufferRef& b) {
  const size_t planes = std::max<size_t>(1, platform::CVPixelBufferGetPlaneCount(b));
  std::vector<uint8_t> out;
  for (size_t p = 0; p < planes; ++p) {
    const uint8_t* base = platform::CVPixelBufferGetBaseAddressOfPlane(b, p);
    out.insert(out.end(), base,
               base + platform::CVPixelBufferGetBytesPerRowOfPlane(b, p) *
                          static_cast<size_t>(platform::CVPixelBufferGetHeightOfPlane(b, p)));
  }
  return out;
}

platform::CMSampleBufferRef Wrap(const CVPixelBufferRef& b) {
  return zvmorvik::ZVCVideoUtils::createSampleBufferFromPixelBuffer(b, platform::CMTimeMake(40, 1000));
}

TEST(KIVOUtilPlaneCopy, I420FourByTwoPacksLumaThenCbThenCr) {
  CVPixelBufferRef b = MakeBuffer(4, 2, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  Paint(b, 0);
  const auto block = KIVOUtil::copyDataFromPixelBuffer(b);
  ASSERT_TRUE(block.has_value());
  // Luma rows at stride 64 start at 0 and 13; chroma planes add 71 and 142.
  const std::vector<uint8_t> expected = {0, 1, 2, 3, 13, 14, 15, 16, 71, 72, 142, 143};
  EXPECT_EQ(expected, *block);
  EXPECT_EQ(0, b->lockCount());
}

struct RoundTripCase {
  platform::OSType format;
  int width, height;
  size_t expectedLength;
};

class KIVOUtilRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(KIVOUtilRoundTrip, BlockOfOneBufferRebuildsTheSamePictureInAnother) {
  const RoundTripCase c = GetParam();
  CVPixelBufferRef src = MakeBuffer(c.width, c.height, c.format);
  CVPixelBufferRef dst = MakeBuffer(c.width, c.height, c.format);
  Paint(src, 7);
  const auto block = KIVOUtil::copyDataFromPixelBuffer(src);
  ASSERT_TRUE(block.has_value());
  ASSERT_EQ(c.expectedLength, block->size());
  ASSERT_TRUE(KIVOUtil::copyData(*block, dst));
  const auto again = KIVOUtil::copyDataFromPixelBuffer(dst);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*block, *again);
  EXPECT_EQ(0, dst->lockCount());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, KIVOUtilRoundTrip,
    ::testing::Values(RoundTripCase{platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange, 64, 36, 64 * 36 * 3 / 2},
                      RoundTripCase{platform::kCVPixelFormatType_420YpCbCr8Planar, 640, 360, 345600},
                      RoundTripCase{platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 34, 18, 34 * 18 * 3 / 2},
                      RoundTripCase{platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 8, 192},
                      RoundTripCase{platform::kCVPixelFormatType_32BGRA, 17, 5, 17 * 5 * 4},
                      // ARGB moves its bytes like BGRA.
                      RoundTripCase{platform::kCVPixelFormatType_32ARGB, 6, 4, 96}));

TEST(KIVOUtilPlaneCopy, BlockOneByteShortIsRefusedAndLeavesTheBufferUnlockedAndUnchanged) {
  CVPixelBufferRef b = MakeBuffer(8, 4, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  Paint(b, 3);
  const std::vector<uint8_t> before = Storage(b);
  std::vector<uint8_t> shortBlock(8 * 4 * 3 / 2 - 1, 0xEE);
  EXPECT_FALSE(KIVOUtil::copyData(shortBlock, b));
  std::vector<uint8_t> longBlock(8 * 4 * 3 / 2 + 1, 0xEE);
  EXPECT_FALSE(KIVOUtil::copyData(longBlock, b));
  EXPECT_EQ(before, Storage(b));
  EXPECT_EQ(0, b->lockCount());
  EXPECT_FALSE(KIVOUtil::copyData(shortBlock, nullptr));
  EXPECT_FALSE(KIVOUtil::copyDataFromPixelBuffer(nullptr).has_value());
}

TEST(KIVOUtilPlaneCopy, OddSizedYuvHasNoBlockFormRatherThanOverrunningIt) {
  // 5 x 3 I420: chroma planes of 2 rows x 2 bytes would need 23 bytes of a
  // 22-byte block.
  CVPixelBufferRef b = MakeBuffer(5, 3, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  EXPECT_FALSE(KIVOUtil::copyDataFromPixelBuffer(b).has_value());
  EXPECT_FALSE(KIVOUtil::copyData(std::vector<uint8_t>(22, 1), b));
  EXPECT_EQ(0, b->lockCount());
}

// ---- KIVOVideoFrame ----

TEST(KIVOVideoFrameConversion, InitTakesPictureRotationAndTimeButNoFormat) {
  CVPixelBufferRef b = MakeBuffer(32, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  auto sample = Wrap(b);
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(sample);
  frame.setRenderRotation(3);
  frame.setTimeStamp(123456);
  auto out = KIVOVideoFrame::initWithVFrame(frame);
  EXPECT_EQ(b, out->pixelBuffer);
  EXPECT_EQ(32u, out->width);
  EXPECT_EQ(16u, out->height);
  EXPECT_EQ(3, out->rotation);
  EXPECT_EQ(123456u, out->timestamp);
  EXPECT_EQ(0, out->pixelFormat);
  EXPECT_EQ(0, out->bufferType);
}

TEST(KIVOVideoFrameConversion, TextureFormatGivesBufferTypeThreeWithTruncatedTextureSize) {
  zvmorvik::ZVSVFrame frame;
  frame.setTexture(9);
  frame.setTextureSize({10.9, 20.5});
  KIVOVideoFrame out;
  out.copyFromVFrame(frame, 4, 2);
  EXPECT_EQ(7, out.pixelFormat);
  EXPECT_EQ(3, out.bufferType);
  EXPECT_EQ(9u, out.textureId);
  EXPECT_EQ(10u, out.width);
  EXPECT_EQ(20u, out.height);

  // Back: only a texture of the frame's own size is taken.
  out.width = 10;
  out.height = 20;
  EXPECT_FALSE(out.copyDataToVFrame(frame));
  out.width = 10;
  frame.setTextureSize({10, 20});
  out.textureId = 11;
  EXPECT_TRUE(out.copyDataToVFrame(frame));
  EXPECT_EQ(11, frame.texture());
}

TEST(KIVOVideoFrameConversion, FormatZeroIsRefusedOnTheWayBack) {
  zvmorvik::ZVSVFrame frame;
  KIVOVideoFrame out;
  out.copyFromVFrame(frame, 0, 2);
  EXPECT_EQ(0, out.bufferType);
  EXPECT_FALSE(out.copyDataToVFrame(frame));
}

TEST(KIVOVideoFrameConversion, BgraByteDataEditedByTheHostReachesTheFrame) {
  CVPixelBufferRef b = MakeBuffer(8, 4, platform::kCVPixelFormatType_32BGRA);
  Paint(b, 1);
  auto sample = Wrap(b);
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(sample);
  KIVOVideoFrame out;
  out.copyFromVFrame(frame, 3, 2);
  EXPECT_EQ(6, out.pixelFormat);
  ASSERT_TRUE(out.data.has_value());
  ASSERT_EQ(8u * 4 * 4, out.data->size());
  for (auto& byte : *out.data) byte = 0x42;
  ASSERT_TRUE(out.copyDataToVFrame(frame));
  const uint8_t* base = platform::CVPixelBufferGetBaseAddress(b);
  for (size_t r = 0; r < 4; ++r) {
    for (size_t c = 0; c < 32; ++c) ASSERT_EQ(0x42, base[r * platform::CVPixelBufferGetBytesPerRow(b) + c]);
  }
}

TEST(KIVOVideoFrameConversion, PixelBufferOfAnotherSizeLeavesTheFrameUnchanged) {
  CVPixelBufferRef target = MakeBuffer(16, 8, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  Paint(target, 5);
  const std::vector<uint8_t> before = Storage(target);
  auto sample = Wrap(target);
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(sample);
  KIVOVideoFrame out;
  out.pixelFormat = 5;
  out.bufferType = 1;
  out.pixelBuffer = MakeBuffer(32, 8, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_FALSE(out.copyDataToVFrame(frame));
  EXPECT_EQ(before, Storage(target));

  // The same size is copied.
  out.pixelBuffer = MakeBuffer(16, 8, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  Paint(out.pixelBuffer, 9);
  EXPECT_TRUE(out.copyDataToVFrame(frame));
  EXPECT_EQ(KIVOUtil::copyDataFromPixelBuffer(out.pixelBuffer), KIVOUtil::copyDataFromPixelBuffer(target));
}

// A host frame whose picture cannot be copied into the frame (another
// format family) leaves the frame unchanged and says so, so the caller falls
// back to the unprocessed picture instead of sending one nobody wrote.
TEST(KIVOVideoFrameConversion, RefusedCopyIsReportedAndLeavesTheFrameUnchanged) {
  CVPixelBufferRef target = MakeBuffer(16, 8, platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  Paint(target, 5);
  const std::vector<uint8_t> before = Storage(target);
  zvmorvik::ZVSVFrame frame;
  frame.setSampleBuffer(Wrap(target));
  KIVOVideoFrame out;
  out.pixelFormat = 5;
  out.bufferType = 1;
  out.pixelBuffer = MakeBuffer(16, 8, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);  // NV12 into I420
  Paint(out.pixelBuffer, 9);
  EXPECT_FALSE(zvmorvik::ZVCVideoUtils::copyPixelBuffer(out.pixelBuffer, target));
  EXPECT_FALSE(out.copyDataToVFrame(frame));
  EXPECT_EQ(before, Storage(target));
}

// The picture bytes of a custom byte-data frame's sample buffer.
std::vector<uint8_t> SamplePicture(const platform::CMSampleBufferRef& sample) {
  return KIVOUtil::copyDataFromPixelBuffer(platform::CMSampleBufferGetImageBuffer(sample)).value_or(
      std::vector<uint8_t>());
}

// Byte-data custom frames go into pooled buffers that are not cleared: a
// frame whose bytes are refused yields no sample at all (it was sent on
// with whatever the buffer held), and a buffer handed out again holds the
// new picture and nothing of the old.
TEST(KIVOCustomFrameBuffers, RefusedBytesGiveNoSampleAndReusedBuffersHoldOnlyTheNewPicture) {
  constexpr uint32_t kW = 34, kH = 18;  // rows padded to 64 bytes
  const size_t bytes = kW * kH * 3 / 2;
  struct Format {
    int64_t pixelFormat;
    size_t size;
  };
  for (const Format f : {Format{1, bytes}, Format{5, bytes}, Format{6, size_t{kW} * kH * 4}}) {
    SCOPED_TRACE(f.pixelFormat);
    KIVOVideoFrame frame;
    frame.pixelFormat = f.pixelFormat;
    frame.bufferType = 2;
    frame.width = kW;
    frame.height = kH;
    frame.timestamp = 1000;
    std::vector<uint8_t> a(f.size), b(f.size);
    for (size_t i = 0; i < f.size; ++i) {
      a[i] = static_cast<uint8_t>(i * 7 + 1);
      b[i] = static_cast<uint8_t>(255 - i * 3);
    }
    frame.data = a;
    platform::CMSampleBufferRef first = KIVOCloudImpl::customVideoSampleBuffer(frame);
    ASSERT_TRUE(first);
    EXPECT_EQ(SamplePicture(first), a);
    const platform::CVPixelBuffer* firstBuffer = platform::CMSampleBufferGetImageBuffer(first).get();
    first.reset();

    frame.data = b;
    platform::CMSampleBufferRef second = KIVOCloudImpl::customVideoSampleBuffer(frame);
    ASSERT_TRUE(second);
    EXPECT_EQ(platform::CMSampleBufferGetImageBuffer(second).get(), firstBuffer) << "taken from the pool";
    EXPECT_EQ(SamplePicture(second), b);
    second.reset();

    // One byte short: refused, no sample, so nothing is sent.
    frame.data = std::vector<uint8_t>(f.size - 1, 0x11);
    EXPECT_FALSE(KIVOCloudImpl::customVideoSampleBuffer(frame));
  }
}

}  // namespace
}  // namespace kivo::api

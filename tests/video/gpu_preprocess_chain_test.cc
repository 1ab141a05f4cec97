// The preprocessing pipeline's skeleton chain: YUV input -> input crop ->
// output crop (1280x720 to 640x360) -> RGB-to-YUV output (NV12), the
// converter writing into pooled NV12 pixel buffers with padded rows, over a
// moving clip read from a YUV4MPEG2 file, against the CPU reference
// (bilinear downscale, BT.601 full range, the packing's sample positions).
#include <gtest/gtest.h>

#include <thread>

#include "gpu_test_util.h"
#include "gpu_yuv_reference.h"
#include "support/test_support.h"
#include "video/capture/gpu/zvc_crop_filter.h"
#include "video/capture/gpu/zvc_rgb2yuv_output.h"
#include "video/capture/gpu/zvc_yuv2rgb_input.h"
#include "video/encode_test_util.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::YuvPlanes;

// The parameter chooses between the fast texture upload path (true) and the plain one (false).
class GpuPreprocessChainTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
  }
  void TearDown() override {
    ZVCContext::destroySharedImageProcessingContext();
    // The setting is static and not tied to one test, so it is put back to true for whatever runs
    // next.
    ZVCContext::setSupportsFastTextureUpload(true);
  }
};

// Interleaves the chroma as u, v pairs to match data type 1, the type set on both ends of the
// chain below.
YuvPlanes Nv12Planes(const kivo::test::Picture& p) {
  YuvPlanes planes;
  planes.width = p.width;
  planes.height = p.height;
  planes.dataType = 1;
  planes.y = p.y;
  planes.uv.resize(p.u.size() * 2);
  for (size_t i = 0; i < p.u.size(); ++i) {
    planes.uv[2 * i] = p.u[i];
    planes.uv[2 * i + 1] = p.v[i];
  }
  return planes;
}

TEST_P(GpuPreprocessChainTest, ClipThroughTheChainMatchesTheReference) {
  // The plain path runs a shorter stretch of the same clip.
  const int frames = GetParam() ? 100 : 12;
  kivo::test::TempDir dir;
  const std::string clip = dir.file("clip.y4m");
  kivo::test::WriteClipY4m(clip, 1280, 720, 30, frames);

  cv::CVPixelBufferPoolRef pool;
  // The rows are 704 bytes for 640 pixels, so a converter that took the row length from the width
  // would put its rows in the wrong place.
  ASSERT_EQ(cv::CVPixelBufferPoolCreate({640, 360, cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 704, true},
                                        &pool),
            cv::kCVReturnSuccess);

  auto input = std::make_shared<ZVCYUV2RGBInput>();
  input->setDataType(1);
  auto inputCrop = std::make_shared<ZVCCropFilter>();
  // This crop covers the whole 1280x720 frame, so the halving to 640x360 is left to the second
  // crop filter.
  inputCrop->setCropRegion(cv::CGRectMake(0, 0, 1280, 720));
  auto outputCrop = std::make_shared<ZVCCropFilter>();
  outputCrop->setOutputSize({640, 360});
  auto output = std::make_shared<ZVCRGB2YUVOutput>();
  output->setDataType(1);
  input->addTarget(inputCrop);
  inputCrop->addTarget(outputCrop);
  outputCrop->addTarget(output);

  cv::CVPixelBufferRef converted;
  cv::CMSampleBufferRef pending;  // pushed while a frame converts
  bool pendingAccepted = true;
  // The block runs before processSampleBuffer returns, which is why the loop can check converted
  // right after that call. An ASSERT in here leaves only the block, not the test.
  output->setFrameProcessingCompletionBlock([&](ZVCOutput*, const ZVCFrameTime&) {
    const ZVCFramebufferRef framebuffer = output->framebufferForOutput();
    const uint8_t* bytes = framebuffer->byteBuffer();
    // Despite its name this is the padding after each row, not the full row length: a row of 2560
    // bytes gives 0.
    const int64_t stride = static_cast<int64_t>(framebuffer->bytesPerRow()) - 640 * 4;
    ASSERT_EQ(cv::CVPixelBufferPoolCreatePixelBuffer(pool, &converted), cv::kCVReturnSuccess);
    ASSERT_TRUE(ZVCRgb2YuvConverter::copyTextureData(bytes, converted, {640, 360}, 1, stride));
    if (pending) {
      // Pushed from a second thread while the first frame is still inside this block. The push has
      // to be refused at once; if it waited for the running frame, join would never return.
      std::thread other([&] { pendingAccepted = input->processSampleBuffer(pending); });
      other.join();
      pending.reset();
    }
  });

  uint64_t fetchesAfterFirst = 0;
  int worst = 0;
  int dropped = 0;
  for (int i = 0; i < frames; ++i) {
    const kivo::test::Picture picture = kivo::test::ReadY4mPicture(clip, i);
    ASSERT_EQ(picture.width, 1280);
    const cv::CMSampleBufferRef sample =
        gputest::SampleForPixelBuffer(kivo::test::Nv12From(picture), cv::CMTimeMake(i, 30));
    if (i == 3) pending = sample;
    // Lets go of the previous buffer before the next one is requested, so the pool can hand it out
    // again, and makes the check below prove that this frame was converted.
    converted.reset();
    ASSERT_TRUE(input->processSampleBuffer(sample));
    ASSERT_TRUE(converted);
    if (i == 3) {
      EXPECT_FALSE(pendingAccepted);
      ++dropped;
    }
    // The first frame sets up the framebuffers for the sizes in the chain; later frames of the
    // same size must not fetch more.
    if (i == 0) fetchesAfterFirst = ZVCContext::sharedFramebufferCache()->fetchCount();
    ASSERT_EQ(cv::CVPixelBufferGetBytesPerRowOfPlane(converted, 0), 704u);

    const YuvPlanes planes = Nv12Planes(picture);
    // The reference takes the same steps on the CPU: YUV to RGB, scale to 640x360, pack, and split
    // into planes for the comparison.
    const gputest::Picture rgb = gputest::ReferenceYuvToRgb(planes, 1280);
    const gputest::Picture scaled = gputest::ReferenceScale(rgb, 640, 360);
    const YuvPlanes expected = gputest::PlanesFromPacked(gputest::ReferencePack(scaled, 1), 640, 360, 1);
    const int difference = gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(converted, 1), expected);
    // A negative result must fail here, since std::max with a starting value of 0 would hide it.
    ASSERT_GE(difference, 0);
    worst = std::max(worst, difference);
  }
  EXPECT_LE(worst, 3);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(ZVCContext::sharedFramebufferCache()->fetchCount(), fetchesAfterFirst);
  EXPECT_LE(pool->createdCount(), 2u);  // the output buffers come back to the pool
  input->removeAllTargets();
  inputCrop->removeAllTargets();
  outputCrop->removeAllTargets();
}

// Bool() runs the whole clip test once with false and once with true, named Plain and Fast.
INSTANTIATE_TEST_SUITE_P(BothFramebufferPaths, GpuPreprocessChainTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Plain"; });

}  // namespace
}  // namespace zvmorvik

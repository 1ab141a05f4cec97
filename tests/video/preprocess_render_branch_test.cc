// The pipeline's render branch: its codes (NV12, I420, BGRA), its pool, its
// place before the encode output, and the custom-processed mode in which
// the render branch carries the encode region and the encode branch is
// left out.
#include <gtest/gtest.h>

#include <cstring>

#include "preprocess_effects_fixture.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::Picture;
using gputest::PreprocessEffectsTest;

cv::OSType FormatOf(const cv::CMSampleBufferRef& sample) {
  return cv::CVPixelBufferGetPixelFormatType(cv::CMSampleBufferGetImageBuffer(sample));
}

// A BGRA pixel buffer as a tight picture.
Picture PictureOf(const cv::CVPixelBufferRef& buffer) {
  Picture p;
  p.width = cv::CVPixelBufferGetWidth(buffer);
  p.height = cv::CVPixelBufferGetHeight(buffer);
  p.bgra.resize(static_cast<size_t>(p.width) * p.height * 4);
  cv::CVPixelBufferLockBaseAddress(buffer, 0);
  const uint8_t* base = static_cast<const uint8_t*>(cv::CVPixelBufferGetBaseAddress(buffer));
  for (int y = 0; y < p.height; ++y) {
    std::memcpy(p.at(0, y), base + y * cv::CVPixelBufferGetBytesPerRow(buffer), static_cast<size_t>(p.width) * 4);
  }
  cv::CVPixelBufferUnlockBaseAddress(buffer, 0);
  return p;
}

TEST_F(PreprocessEffectsTest, RenderCodesPickThePackingAndZeroDropsTheBranchAndItsPool) {
  pipeline_->setCustomRenderOutputFormat(1);
  ASSERT_EQ(Process(), 0);
  ASSERT_TRUE(delegate_->rendered);
  EXPECT_EQ(FormatOf(delegate_->rendered), cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "render", "encode"}));

  pipeline_->setCustomRenderOutputFormat(2);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(FormatOf(delegate_->rendered), cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_TRUE(pipeline_->outputs().renderOutBufferPool()); });

  pipeline_->setCustomRenderOutputFormat(0);
  Drain();
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_FALSE(pipeline_->outputs().renderOutBufferPool()); });
  delegate_->events.clear();
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>outputCropFilter>yuvOutput");
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "encode"}));
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    EXPECT_FALSE(pipeline_->renderYuvOutput());
    EXPECT_FALSE(pipeline_->renderOutputCropFilter());
  });
}

// Code 3 gives the local render path a real BGRA picture of the render size:
// the whole upright picture scaled to 640 x 360.
TEST_F(PreprocessEffectsTest, BgraRenderIsThePictureAtTheRenderSize) {
  const Picture camera = gputest::ColourBarsAndGradient(1280, 720, 4);
  pipeline_->setCustomRenderOutputFormat(3);
  ASSERT_EQ(Process(camera), 0);
  ASSERT_TRUE(delegate_->rendered);
  const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(delegate_->rendered);
  ASSERT_EQ(cv::CVPixelBufferGetPixelFormatType(buffer), cv::kCVPixelFormatType_32BGRA);
  const Picture got = PictureOf(buffer);
  ASSERT_EQ(got.width, 640);
  ASSERT_EQ(got.height, 360);
  const Picture expected =
      gputest::ReferenceScale(gputest::ReferenceYuvToRgb(gputest::PlanesFromPicture(camera, 1), 1280), 640, 360);
  const int difference = gputest::MaxDifference(got, expected);
  EXPECT_GE(difference, 0);
  EXPECT_LE(difference, 3);
}

TEST_F(PreprocessEffectsTest, CustomProcessedRendersTheEncodeRegionWithoutTheEncodeBranch) {
  const Picture camera = gputest::ColourBarsAndGradient(1280, 720, 2);
  ASSERT_EQ(Process(camera, {360, 360}, 2), 0);
  ASSERT_TRUE(delegate_->encoded);
  const gputest::YuvPlanes encoded =
      gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(delegate_->encoded), 2);

  // The flag alone asks for no rebuild: the encode branch stays.
  pipeline_->setCustomProcessed(true);
  delegate_->events.clear();
  ASSERT_EQ(Process(camera, {360, 360}, 2), 0);
  EXPECT_EQ(delegate_->count("encode"), 1);

  pipeline_->setCustomRenderOutputFormat(2);
  delegate_->events.clear();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Process(camera, {360, 360}, 2), 0);
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "render", "hook", "render"}));
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>renderOutputCropFilter>renderYuvOutput");
  ASSERT_TRUE(delegate_->rendered);
  const cv::CVPixelBufferRef buffer = cv::CMSampleBufferGetImageBuffer(delegate_->rendered);
  ASSERT_EQ(cv::CVPixelBufferGetWidth(buffer), 360);
  ASSERT_EQ(cv::CVPixelBufferGetHeight(buffer), 360);
  const int difference = gputest::MaxPlaneDifference(gputest::PlanesFromPixelBuffer(buffer, 2), encoded);
  EXPECT_GE(difference, 0);
  EXPECT_LE(difference, 1);
}

}  // namespace
}  // namespace zvmorvik

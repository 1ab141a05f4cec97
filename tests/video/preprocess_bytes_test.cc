// The preprocessing pipeline's pictures: the byte output at widths the
// read-back pads, the watermark stage, and the whole picture for a frame
// without a crop, checked by comparing planes.
#include <gtest/gtest.h>

#include <algorithm>

#include "framebuffer_paths_fixture.h"
#include "gpu_yuv_reference.h"
#include "platform/bitmap_image.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;

class PictureDelegate : public ZVIVideoPreprocessorDelegateEx {
 public:
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    planes = gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()), 1);
  }
  void didProcessFrame(const uint8_t* data, int64_t w, int64_t h, int64_t format, uint64_t) override {
    width = w;
    height = h;
    outputFormat = format;
    bytes.assign(data, data + w * h * 3 / 2);
  }
  void willAddWatermark(const std::shared_ptr<ZVSVFrame>& frame) override {
    hookSizes.push_back({frame->textureSize().width, frame->textureSize().height});
  }
  gputest::YuvPlanes planes;
  std::vector<uint8_t> bytes;
  int64_t width = 0, height = 0, outputFormat = 0;
  std::vector<ZVCSize> hookSizes;
};

class PreprocessPictureTest : public gputest::FramebufferPathsTest {
 protected:
  void SetUp() override {
    gputest::FramebufferPathsTest::SetUp();
    pipeline_ = ZVCVideoPreprocessorEx::create();
    delegate_ = std::make_shared<PictureDelegate>();
    pipeline_->setDelegate(delegate_);
  }
  void TearDown() override {
    pipeline_.reset();
    gputest::FramebufferPathsTest::TearDown();
  }
  // Pushes `planes` through the byte entry as NV12 and returns the result.
  int64_t PushBytes(const gputest::YuvPlanes& planes) {
    const std::vector<uint8_t> bytes = planes.bytes();
    return pipeline_->processFrame(bytes.data(), planes.width, planes.height, 0, 1, 1);
  }

  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline_;
  std::shared_ptr<PictureDelegate> delegate_;
};

// Largest difference of two equally sized byte runs.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST_P(PreprocessPictureTest, ByteOutputOfAPaddedWidthIsTightlyPacked) {
  // 540 is not a multiple of 16: the plain read-back pads its rows.
  const gputest::YuvPlanes in = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(540, 960), 1);
  ASSERT_EQ(PushBytes(in), 0);
  ASSERT_EQ(delegate_->width, 540);
  ASSERT_EQ(delegate_->height, 960);
  EXPECT_EQ(delegate_->outputFormat, 1);
  // Same size, no turn: what the input draws (its rows repacked to a pitch
  // of 544), packed again. A sheared copy would be off by far more from the
  // second row on.
  const gputest::YuvPlanes expected = gputest::PlanesFromPacked(
      gputest::ReferencePack(gputest::ReferenceYuvToRgb(in, 544), 1), 540, 960, 1);
  EXPECT_LE(MaxDifference(delegate_->bytes, expected.bytes()), 2);
}

TEST_P(PreprocessPictureTest, WatermarkImageIsDrawnAfterTheHookAndRemovedAgain) {
  const gputest::YuvPlanes in = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(640, 360), 1);
  const cv::CMSampleBufferRef sample =
      gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(in, 64), cv::CMTimeMake(1, 30));
  auto encode = [&] {
    auto frame = std::make_shared<ZVSVFrame>();
    frame->setSampleBuffer(sample);
    frame->setEncodeSize({640, 360});
    EXPECT_EQ(pipeline_->processFrame(frame, 1), 0);
    return delegate_->planes;
  };
  const gputest::YuvPlanes plain = encode();
  ASSERT_EQ(plain.width, 640);

  // An opaque red mark of 100 x 50 at (20, 10) of the 640 x 360 canvas.
  auto image = cv::BitmapImage::create(100, 50);
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 100; ++x) {
      uint8_t* p = image->at(x, y);
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
    }
  }
  pipeline_->setWaterMarkImage(image, cv::CGRectMake(20, 10, 100, 50));
  const gputest::YuvPlanes marked = encode();
  auto luma = [](const gputest::YuvPlanes& p, int x, int y) { return int{p.y[static_cast<size_t>(y) * p.width + x]}; };
  const int red = 76;  // BT.601 full-range luma of pure red
  for (const auto& [x, y] : {std::pair{70, 35}, std::pair{21, 11}, std::pair{118, 58}}) {
    EXPECT_NEAR(luma(marked, x, y), red, 3) << x << "," << y;
  }
  // Top edge 10 rows down, left edge 20 columns in; outside, the picture.
  for (const auto& [x, y] : {std::pair{70, 8}, std::pair{18, 35}, std::pair{122, 35}, std::pair{70, 62}}) {
    EXPECT_NEAR(luma(marked, x, y), luma(plain, x, y), 2) << x << "," << y;
  }
  // The hook saw the input crop's picture each time, before the mark.
  ASSERT_EQ(delegate_->hookSizes.size(), 2u);
  EXPECT_EQ(delegate_->hookSizes[1], (ZVCSize{640, 360}));

  pipeline_->setWaterMarkImage(nullptr, {});
  EXPECT_EQ(gputest::MaxPlaneDifference(encode(), plain), 0);
  EXPECT_EQ(delegate_->hookSizes.size(), 3u);
}

TEST_P(PreprocessPictureTest, ZeroCropIsTheWholePicture) {
  const gputest::YuvPlanes in = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(1280, 720), 1);
  const cv::CMSampleBufferRef sample =
      gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(in, 64), cv::CMTimeMake(1, 30));
  auto encodeWith = [&](cv::CGRect crop) {
    auto frame = std::make_shared<ZVSVFrame>();
    frame->setSampleBuffer(sample);
    frame->setEncodeSize({640, 360});
    frame->setCropRect(crop);
    EXPECT_EQ(pipeline_->processFrame(frame, 1), 0);
    return delegate_->planes;
  };
  const gputest::YuvPlanes whole = encodeWith(cv::CGRectMake(0, 0, 1280, 720));
  ASSERT_EQ(whole.width, 640);
  ASSERT_EQ(whole.height, 360);
  EXPECT_EQ(gputest::MaxPlaneDifference(encodeWith({}), whole), 0);
  EXPECT_GT(gputest::MaxPlaneDifference(encodeWith(cv::CGRectMake(0, 0, 640, 360)), whole), 20);
}

INSTANTIATE_TEST_SUITE_P(BothFramebufferPaths, PreprocessPictureTest, ::testing::Bool(),
                         gputest::FramebufferPathsTest::PathName);

}  // namespace
}  // namespace zvmorvik

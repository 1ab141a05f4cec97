// The pipeline's render branch: its codes (NV12, I420, BGRA), its pool, its
// place before the encode output, and the custom-processed mode in which
// the render branch carries the encode region and the encode branch is
// left out.
#include <gtest/gtest.h>

#include <algorithm>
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
    // Each row is found by the buffer's stride, but only width x 4 bytes are copied, so row
    // padding never reaches the tight picture that the comparisons use.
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
  // The order is part of the contract: the hook runs first, and the render output is delivered
  // before the encode output of the same frame.
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "render", "encode"}));

  pipeline_->setCustomRenderOutputFormat(2);
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(FormatOf(delegate_->rendered), cv::kCVPixelFormatType_420YpCbCr8PlanarFullRange);
  // The pool is looked at on the GL queue, where the pipeline works on it, so the check can't race
  // with a frame or a format change.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_TRUE(pipeline_->outputs().renderOutBufferPool()); });

  pipeline_->setCustomRenderOutputFormat(0);
  // Setting the code to 0 only queues the clean-up. Draining the queue lets it finish, and the
  // pool must then be gone without another frame having been processed.
  Drain();
  runZVCSynchronouslyOnVideoProcessingQueue([&] { EXPECT_FALSE(pipeline_->outputs().renderOutBufferPool()); });
  delegate_->events.clear();
  ASSERT_EQ(Process(), 0);
  EXPECT_EQ(Chain(), "yuvInput>inputCropFilter>outputCropFilter>yuvOutput");
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{"hook", "encode"}));
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // Beyond leaving the chain, the render stages themselves must be released once the next frame
    // has been processed with code 0.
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
  // The reference goes through the same 4:2:0 conversion and back before it is scaled. Comparing
  // with the original picture instead would count the chroma detail lost on the way in as an error
  // of the render path.
  const Picture expected =
      gputest::ReferenceScale(gputest::ReferenceYuvToRgb(gputest::PlanesFromPicture(camera, 1), 1280), 640, 360);
  const int difference = gputest::MaxDifference(got, expected);
  // A negative result would pass the upper limit unnoticed, so it is ruled out first.
  EXPECT_GE(difference, 0);
  EXPECT_LE(difference, 3);
}

TEST_F(PreprocessEffectsTest, CustomProcessedRendersTheEncodeRegionWithoutTheEncodeBranch) {
  const Picture camera = gputest::ColourBarsAndGradient(1280, 720, 2);
  // A square encode size makes the region differ from the whole picture: the centred 720 x 720
  // part, starting at x = 280, is scaled to 360 x 360. If the render branch used the full picture
  // instead, the final comparison would fail.
  ASSERT_EQ(Process(camera, {360, 360}, 2), 0);
  ASSERT_TRUE(delegate_->encoded);
  // The encode output is saved now as the reference, because the encode branch no longer delivers
  // anything once the mode takes effect.
  const gputest::YuvPlanes encoded =
      gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(delegate_->encoded), 2);

  // The flag alone asks for no rebuild: the encode branch stays.
  pipeline_->setCustomProcessed(true);
  delegate_->events.clear();
  ASSERT_EQ(Process(camera, {360, 360}, 2), 0);
  EXPECT_EQ(delegate_->count("encode"), 1);

  // Changing the render code is what rebuilds the chain, and only then does the flag set earlier
  // take effect.
  pipeline_->setCustomRenderOutputFormat(2);
  delegate_->events.clear();
  // Two frames are run to show that the encode output stays away after the rebuild, not just on
  // the first frame.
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

// The app's BGRA hook through the pipeline: its input frame carries the
// chain frame's index and time stamp (time scale 600); what the app writes
// into the offered buffer is what the encoder gets.
class BgraApp : public gputest::RecordingPreprocessorDelegate {
 public:
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& in, const std::shared_ptr<ZVSVFrame>& out,
                            int64_t format) override {
    formats.push_back(format);
    indices.push_back(in->frameIndex());
    times.push_back(cv::CMSampleBufferGetPresentationTimeStamp(in->sampleBuffer()));
    const cv::CVPixelBufferRef dst = cv::CMSampleBufferGetImageBuffer(out->sampleBuffer());
    cv::CVPixelBufferLockBaseAddress(dst, 0);
    uint8_t* base = static_cast<uint8_t*>(cv::CVPixelBufferGetBaseAddress(dst));
    // Mid grey everywhere.
    std::memset(base, 128, cv::CVPixelBufferGetBytesPerRow(dst) * cv::CVPixelBufferGetHeight(dst));
    cv::CVPixelBufferUnlockBaseAddress(dst, 0);
    return true;
  }
  std::vector<int64_t> formats;
  std::vector<int64_t> indices;
  std::vector<cv::CMTime> times;
};

TEST_F(PreprocessEffectsTest, BgraHookSeesTheChainFrameAndFeedsTheEncoder) {
  auto app = std::make_shared<BgraApp>();
  pipeline_->setDelegate(app);
  pipeline_->setCustomProcessFormat(3);
  // The index and time stamp are put on the camera frame before it is processed, so finding them
  // in the hook shows that they were carried through the chain.
  decorate_ = [](ZVSVFrame& frame) {
    frame.setFrameIndex(42);
    frame.setTimeStamp(1234);
  };
  ASSERT_EQ(Process(), 0);
  ASSERT_EQ(app->formats, std::vector<int64_t>{3});
  EXPECT_EQ(app->indices, std::vector<int64_t>{42});
  // The time stamp is passed on as the plain value 1234 and is not rescaled to the time scale of
  // 600.
  EXPECT_EQ(app->times[0].value, 1234);
  EXPECT_EQ(app->times[0].timescale, 600);
  ASSERT_TRUE(app->encoded);
  const gputest::YuvPlanes planes =
      gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(app->encoded), 1);
  // If the lowest and the highest luma are both within one level of 128, every sample is. The
  // camera picture has bars and a gradient, so a uniform result can only come from what the app
  // wrote.
  const auto [low, high] = std::minmax_element(planes.y.begin(), planes.y.end());
  EXPECT_NEAR(*low, 128, 1);
  EXPECT_NEAR(*high, 128, 1);
}

}  // namespace
}  // namespace zvmorvik

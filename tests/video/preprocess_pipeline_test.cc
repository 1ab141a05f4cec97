// The preprocessing pipeline's frame
// entry and encode output on Mesa's software renderer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/status/zvc_status.h"
#include "base/time/zvc_clock.h"
#include "base/time/zvc_time.h"
#include "platform/application.h"
#include "support/test_support.h"
#include "framebuffer_paths_fixture.h"
#include "gpu_yuv_reference.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;

class RecordingDelegate : public ZVIVideoPreprocessorDelegateEx {
 public:
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    // The sample has to be taken during the call, because the pipeline puts the input buffer back
    // into the frame afterwards. Only the latest sample is kept, and overwriting it lets go of the
    // one before.
    delivered = frame->sampleBuffer();
    stamps.push_back(frame->timeStamp());
    ++encodeCalls;
  }
  void willAddWatermark(const std::shared_ptr<ZVSVFrame>& frame) override {
    watermarkTextures.push_back(frame->texture());
    watermarkSizes.push_back({frame->textureSize().width, frame->textureSize().height});
  }
  cv::CMSampleBufferRef delivered;
  std::vector<uint64_t> stamps;
  std::vector<int32_t> watermarkTextures;
  std::vector<ZVCSize> watermarkSizes;
  int encodeCalls = 0;
};

class PreprocessPipelineTest : public gputest::FramebufferPathsTest {
 protected:
  void SetUp() override {
    gputest::FramebufferPathsTest::SetUp();
    // The fake clock is installed before the pipeline is created, so no time the pipeline takes
    // can come from the real clock.
    SetClockSourceForTesting(&clock_);
    pipeline_ = ZVCVideoPreprocessorEx::create();
    // The ID is the key under which the output rate test reads the status values.
    pipeline_->setID("pre");
    delegate_ = std::make_shared<RecordingDelegate>();
    pipeline_->setDelegate(delegate_);
  }
  void TearDown() override {
    // The pipeline goes first, while the fake clock and the base fixture's set-up that it was
    // created under are still in place.
    pipeline_.reset();
    SetClockSourceForTesting(nullptr);
    gputest::FramebufferPathsTest::TearDown();
  }
  std::shared_ptr<ZVSVFrame> CameraFrame(cv::OSType format = cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    auto frame = std::make_shared<ZVSVFrame>();
    // The frame does not own its buffer: the fixture plays the producer
    // that keeps it alive.
    if (format == cv::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
      planes_ = gputest::PlanesFromPicture(gputest::ColourBarsAndGradient(1280, 720), 1);
      inputs_.push_back(
          gputest::SampleForPixelBuffer(gputest::PixelBufferFromPlanes(planes_, 64), cv::CMTimeMake(1, 30)));
    } else {
      // For other formats only the format tag and size matter to the tests, so the buffer is left
      // without a picture.
      cv::CVPixelBufferRef buffer;
      cv::CVPixelBufferCreate({1280, 720, format, 64, true}, &buffer);
      inputs_.push_back(gputest::SampleForPixelBuffer(buffer, cv::CMTimeMake(1, 30)));
    }
    frame->setSampleBuffer(inputs_.back());
    // Half of 1280 x 720 on each side, so the aspect is unchanged and the encode output needs no
    // cropping.
    frame->setEncodeSize({640, 360});
    return frame;
  }

  FakeClock clock_;
  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline_;
  std::shared_ptr<RecordingDelegate> delegate_;
  gputest::YuvPlanes planes_;
  std::vector<cv::CMSampleBufferRef> inputs_;
};

TEST_P(PreprocessPipelineTest, RefusalsDeliverNothing) {
  EXPECT_EQ(pipeline_->processFrame(CameraFrame(), 0), -1);
  EXPECT_EQ(pipeline_->processFrame(std::make_shared<ZVSVFrame>(), 1), -1);  // no sample buffer
  // An unknown format is refused only while no known one has come before; the next test shows it
  // accepted after a BGRA frame.
  EXPECT_EQ(pipeline_->processFrame(CameraFrame(cv::kCVPixelFormatType_32ARGB), 1), -1);  // unknown first
  EXPECT_EQ(pipeline_->processFrame(nullptr, 0, 0, 0, 1, 1), -1);
  cv::SetApplicationState(cv::ApplicationState::kBackground);
  // The pipeline learns of the state change asynchronously, so the test waits for its flag. A
  // frame sent straight away might still be accepted.
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return pipeline_->isInBackground(); }, std::chrono::seconds(30)));
  EXPECT_EQ(pipeline_->processFrame(CameraFrame(), 1), -1);
  EXPECT_EQ(delegate_->encodeCalls, 0);
  cv::SetApplicationState(cv::ApplicationState::kActive);
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return !pipeline_->isInBackground(); }, std::chrono::seconds(30)));
  // The same call now succeeds, which shows that the earlier refusals came from their conditions
  // and left the pipeline usable.
  EXPECT_EQ(pipeline_->processFrame(CameraFrame(), 1), 0);
  EXPECT_EQ(delegate_->encodeCalls, 1);
}

TEST_P(PreprocessPipelineTest, UnknownFormatAfterBgraIsProcessedAsBgra) {
  EXPECT_EQ(pipeline_->processFrame(CameraFrame(cv::kCVPixelFormatType_32BGRA), 1), 0);
  // The BGRA frame must come first, as it sets the input format that the unknown one then
  // inherits. The code stays at 3 after both frames.
  EXPECT_EQ(pipeline_->inputFormat(), 3);
  EXPECT_EQ(pipeline_->processFrame(CameraFrame(cv::kCVPixelFormatType_32ARGB), 1), 0);
  EXPECT_EQ(pipeline_->inputFormat(), 3);
  EXPECT_EQ(delegate_->encodeCalls, 2);
}

TEST_P(PreprocessPipelineTest, OutputCarriesTheRightClockAndLeavesTheFrameItsInput) {
  auto frame = CameraFrame();
  const cv::CMSampleBufferRef input = frame->sampleBuffer();
  ASSERT_EQ(pipeline_->processFrame(frame, 1), 0);
  EXPECT_EQ(delegate_->stamps.back(), zvf_generatePTS_ms());  // the fake clock has not moved
  EXPECT_EQ(frame->sampleBuffer(), input);                     // the frame names its input again
  ASSERT_TRUE(delegate_->delivered);
  EXPECT_EQ(delegate_->delivered.use_count(), 1);              // only the receiver holds it now
  const cv::CVPixelBufferRef out = cv::CMSampleBufferGetImageBuffer(delegate_->delivered);
  EXPECT_EQ(cv::CVPixelBufferGetWidth(out), 640);
  EXPECT_EQ(cv::CVPixelBufferGetHeight(out), 360);

  auto custom = CameraFrame();
  // Custom data brings its own time stamp, and 12345 must reach the receiver unchanged. A camera
  // frame is stamped from the clock instead.
  custom->setIsCustomData(true);
  custom->setTimeStamp(12345);
  ASSERT_EQ(pipeline_->processFrame(custom, 1), 0);
  EXPECT_EQ(delegate_->stamps.back(), 12345u);
  // The watermark hook saw the input crop's output each time.
  ASSERT_EQ(delegate_->watermarkSizes.size(), 2u);
  // The hook sees the full 1280 x 720 picture, before the output crop scales it to 640 x 360.
  EXPECT_EQ(delegate_->watermarkSizes[0], (ZVCSize{1280, 720}));
  EXPECT_NE(delegate_->watermarkTextures[0], 0);
}

TEST_P(PreprocessPipelineTest, OutputRateIsFirstWrittenAfterTwoSeconds) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(pipeline_->processFrame(CameraFrame(), 1), 0);
    // The ten frames run at 0, 200 and so on up to 1800 ms, and the clock ends at 2000. The rate
    // is worked out only when a frame is processed, so advancing the clock alone writes nothing.
    clock_.AdvanceMs(200);
  }
  EXPECT_EQ(ZVCStatus::doubleValueForID("pre", 3003), 0.0);  // 1800 ms: not yet
  clock_.AdvanceMs(201);
  ASSERT_EQ(pipeline_->processFrame(CameraFrame(), 1), 0);
  // The eleventh frame comes at 2000 + 201 = 2201 ms, past the two seconds. All eleven frames
  // count, over the time since the first: 11 * 1000 / 2201, or about 4.998 per second.
  EXPECT_NEAR(ZVCStatus::doubleValueForID("pre", 3003), 11 * 1000.0 / 2201, 1e-9);
}

TEST_P(PreprocessPipelineTest, CallFromTheGlQueueRunsInLine) {
  // Starts at a value processFrame doesn't return in these tests, so a block that never ran would
  // fail the check. Waiting on the GL queue from within it would deadlock, which is why the call
  // has to run in line.
  int32_t result = 1;
  auto frame = CameraFrame();
  runZVCSynchronouslyOnVideoProcessingQueue([&] { result = pipeline_->processFrame(frame, 1); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(delegate_->encodeCalls, 1);
}

TEST_P(PreprocessPipelineTest, AsynchronousFrameKeepsItsBufferUntilItRuns) {
  pipeline_->setIsAsync(true);
  std::atomic<int> calls{0};
  auto frame = CameraFrame();
  // Hold the GL queue so the frame is still queued when the producer lets go.
  std::promise<void> release;
  // A shared future can be copied into the queued task, which a plain future can't.
  std::shared_future<void> released = release.get_future().share();
  runZVCAsynchronouslyOnVideoProcessingQueue([released] { released.wait(); });
  EXPECT_EQ(pipeline_->processFrame(frame, 1), 0);  // accepted at once
  // The fixture drops its references, as a producer would after handing the frame over. From here
  // only the waiting task can keep the sample alive.
  inputs_.clear();
  EXPECT_TRUE(frame->sampleBuffer());  // the queued task keeps it alive
  // A new output code while the frame waits: its pool goes on the GL queue.
  auto second = CameraFrame();
  EXPECT_EQ(pipeline_->processFrame(second, 2), 0);
  // The queue must be released before the synchronous call below, which would otherwise wait
  // behind the blocked task forever. That call is queued after both frames, so it reads the count
  // once they have run.
  release.set_value();
  runZVCSynchronouslyOnVideoProcessingQueue([&] { calls = delegate_->encodeCalls; });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pipeline_->outputFormat(), 2);
}

INSTANTIATE_TEST_SUITE_P(BothFramebufferPaths, PreprocessPipelineTest, ::testing::Bool(),
                         gputest::FramebufferPathsTest::PathName);

}  // namespace
}  // namespace zvmorvik

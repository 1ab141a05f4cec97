// The virtual camera's moving test pattern through ZVCCameraCapturer into
// the preprocessing pipeline, front camera mirrored, encoded at 640 x 360 as
// NV12: every encode picture must match a CPU rendering of its own camera
// picture (turn upright, mirror, cut the centre, scale) by PSNR.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "camera_capturer_test_util.h"
#include "camera_reference.h"
#include "framebuffer_paths_fixture.h"
#include "video/capture/zvc_video_preprocessor_ex.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;

// One camera picture and what the pipeline made of it.
struct Pair {
  gputest::YuvPlanes camera;
  gputest::YuvPlanes encoded;
  ZVCRect crop;
  int64_t face = 0, angle = 0;
  bool mirror = false;
};

// Sits between the capturer and the pipeline as the local stream does:
// every camera frame goes into the pipeline with output code 1.
class CameraToPipeline : public ZVICameraCapturerDelegate, public ZVIVideoPreprocessorDelegateEx {
 public:
  static constexpr size_t kPairs = 4;
  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline = ZVCVideoPreprocessorEx::create();

  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pairs_.size() >= kPairs) return;
    }
    Pair pair;
    pair.camera = gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()), 1);
    pair.crop = frame->cropRect();
    pair.face = frame->gravityAngel();
    pair.angle = frame->angle();
    pair.mirror = frame->mirror();
    current_ = &pair;
    const int32_t result = pipeline->processFrame(frame, 1);
    current_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    pairs_.push_back(std::move(pair));
    cv_.notify_all();
  }
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    if (current_) current_->encoded = gputest::PlanesFromPixelBuffer(cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer()), 1);
  }
  bool waitForPairs() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, camera_test::kDeadline, [&] { return pairs_.size() >= kPairs; });
  }
  std::vector<Pair> pairs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_;
  }
  std::vector<int32_t> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  Pair* current_ = nullptr;  // the camera's delegate queue only
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Pair> pairs_;
  std::vector<int32_t> results_;
};

class PreprocessCameraTest : public camera_test::CapturerTest {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    camera_test::CapturerTest::SetUp();
  }
};

TEST_F(PreprocessCameraTest, MirroredFrontCameraEncodesTheCpuRendering) {
  auto bridge = std::make_shared<CameraToPipeline>();
  bridge->pipeline->setDelegate(std::static_pointer_cast<ZVIVideoPreprocessorDelegateEx>(bridge));
  capturer->setDelegate(std::static_pointer_cast<ZVICameraCapturerDelegate>(bridge));
  capturer->setFrameRate(15);
  capturer->setResolution(1280, 720);
  capturer->setVideoSize(640, 360);
  capturer->setFront(true);
  capturer->setMirror(true);
  capturer->start();
  ASSERT_TRUE(bridge->waitForPairs());
  capturer->stop();

  for (int32_t result : bridge->results()) EXPECT_EQ(result, 0);
  for (const Pair& pair : bridge->pairs()) {
    ASSERT_EQ(pair.camera.width, 1280);
    ASSERT_EQ(pair.camera.height, 720);
    ASSERT_EQ(pair.encoded.width, 640);
    ASSERT_EQ(pair.encoded.height, 360);
    EXPECT_TRUE(pair.mirror);
    const gputest::YuvPlanes expected =
        gputest::ExpectedEncodePlanes(pair.camera, pair.crop, pair.face, pair.angle, pair.mirror, 640, 360);
    EXPECT_GE(gputest::PlanePsnr(pair.encoded.y, expected.y), 35.0) << "face " << pair.face << " angle " << pair.angle;
    EXPECT_GE(gputest::PlanePsnr(pair.encoded.uv, expected.uv), 35.0) << "face " << pair.face << " angle " << pair.angle;
  }
  capturer->setDelegate({});
  bridge->pipeline.reset();
}

}  // namespace
}  // namespace zvmorvik

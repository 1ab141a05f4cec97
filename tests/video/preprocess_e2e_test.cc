// Camera to encoder: the virtual camera's moving test pattern at 1280 x 720,
// 15 pictures a second, through ZVCCameraCapturer (front camera, mirrored)
// into ZVCVideoPreprocessorEx (output code 1, encode size 640 x 360) and on
// into a type-1 encoder front, as the local stream wires them. Over one run:
// the open and first-picture events come once; the capture rate (1001) and
// the output rate (3003) read 15 +- 1; a stall reads 0 and capture resumes;
// a source of 640 x 480 comes from a new camera pool while the encode pool
// stays; an interruption raises no second first-picture event; and
// libavcodec decodes every packet close to a CPU rendering of its own camera
// picture.
//
// The run keeps time on the capturer's own clock (the replaceable monotonic
// clock), moved on by one camera period for every picture handed over: the
// rates are judged in camera time, so they hold on a loaded machine where
// the camera drops pictures the pipeline was too slow to take, and the
// stall lasts 2 s of that time.
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/time/zvc_clock.h"
#include "camera_capturer_test_util.h"
#include "camera_reference.h"
#include "framebuffer_paths_fixture.h"
#include "platform/camera/capture_session.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/codec/zvc_video_encoder.h"
#include "video/encode_test_util.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using kivo::test::WaitUntil;

constexpr auto kLongDeadline = std::chrono::seconds(60);

// The local stream's part in the run: every camera frame goes into the
// pipeline with output code 1, every encode picture into the encoder front
// with the frame's time stamp; a copy of every camera picture is rendered on
// the CPU beside the run (a queue of its own) for the check at the end.
class CameraToEncoder : public ZVICameraCapturerDelegate, public ZVIVideoPreprocessorDelegateEx {
 public:
  CameraToEncoder(std::shared_ptr<ZVCVideoEncoder> encoder, FakeClock* clock)
      : encoder_(std::move(encoder)), clock_(clock) {}

  // Camera queue; the pipeline calls back inside processFrame.
  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    const cv::CVImageBufferRef image = cv::CMSampleBufferGetImageBuffer(frame->sampleBuffer());
    pending_ = std::make_shared<Pending>();
    pending_->camera = gputest::PlanesFromPixelBuffer(image, 1);
    pending_->crop = frame->cropRect();
    pending_->face = frame->gravityAngel();
    pending_->angle = frame->angle();
    pending_->mirror = frame->mirror();
    const std::pair<int, int> size{pending_->camera.width, pending_->camera.height};
    const int32_t result = pipeline->processFrame(frame, 1);
    pending_.reset();  // taken by the encode output unless refused
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sizes_[size];
      if (result != 0) ++refused_;
    }
    // The next picture comes one period of 15 a second later.
    ++pictures_;
    clock_->AdvanceMs(pictures_ * 1000 / 15 - (pictures_ - 1) * 1000 / 15);
  }

  // GL queue.
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    const cv::CMSampleBufferRef sample = frame->sampleBuffer();
    const uint64_t pts = frame->timeStamp();
    const int32_t pushed = encoder_->pushSampleBuffer(sample, pts);
    std::shared_ptr<Pending> job = std::move(pending_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pools_.insert(pipeline->outputs().encodeOutBufferPool().get());
      if (pushed == 0) ++pushed_;
      ++outputs_;
    }
    if (!job) return;
    reference_->Async([this, job, pts] {
      const gputest::YuvPlanes planes =
          gputest::ExpectedEncodePlanes(job->camera, job->crop, job->face, job->angle, job->mirror, 640, 360);
      kivo::test::Picture picture;
      picture.width = planes.width;
      picture.height = planes.height;
      picture.y = planes.y;
      for (size_t i = 0; i + 1 < planes.uv.size(); i += 2) {
        picture.u.push_back(planes.uv[i]);
        picture.v.push_back(planes.uv[i + 1]);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      expected_[pts] = std::move(picture);
    });
  }

  size_t outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  size_t pushed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushed_;
  }
  size_t refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  size_t picturesOfSize(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sizes_.find({width, height});
    return it == sizes_.end() ? 0 : it->second;
  }
  std::set<const void*> encodePools() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pools_;
  }
  // Waits for the CPU renderings still under way.
  std::map<uint64_t, kivo::test::Picture> expected() {
    reference_->SyncRun([] {});
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_;
  }
  void stopReference() { reference_->Stop(); }

  std::shared_ptr<ZVCVideoPreprocessorEx> pipeline = ZVCVideoPreprocessorEx::create();

 private:
  struct Pending {
    gputest::YuvPlanes camera;
    ZVCRect crop;
    int64_t face = 0, angle = 0;
    bool mirror = false;
  };
  const std::shared_ptr<ZVCVideoEncoder> encoder_;
  FakeClock* const clock_;
  int64_t pictures_ = 0;  // camera queue
  const std::shared_ptr<cv::DispatchQueue> reference_ = cv::DispatchQueue::Create("e2e.reference");
  std::shared_ptr<Pending> pending_;  // camera queue, and GL queue while the camera queue waits
  std::mutex mutex_;
  std::map<std::pair<int, int>, size_t> sizes_;
  std::set<const void*> pools_;
  std::map<uint64_t, kivo::test::Picture> expected_;
  size_t outputs_ = 0;
  size_t pushed_ = 0;
  size_t refused_ = 0;
};

class PreprocessE2eTest : public camera_test::CapturerTest {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    SetClockSourceForTesting(&clock);
    camera_test::CapturerTest::SetUp();
  }
  void TearDown() override {
    camera_test::CapturerTest::TearDown();
    SetClockSourceForTesting(nullptr);
  }
  // Moves the clock on while the camera is stopped, a period at a time,
  // until 1001 reads 0 or `ms` have passed since the last picture; answers
  // that time. A picture already on its way when the stall began may still
  // arrive while the clock moves (on a loaded machine), so the time counts
  // from the last picture the camera handed over (`pictures`).
  int64_t advanceUntilTheRateReadsZero(int64_t ms, const std::function<size_t()>& pictures) {
    int64_t passed = 0;
    size_t seen = pictures();
    for (int rounds = 0; passed < ms && fps() != 0.0 && rounds < 400; ++rounds) {
      clock.AdvanceMs(50);
      passed += 50;
      capturer->cameraProcessingQueue()->Flush();
      if (pictures() != seen) {
        seen = pictures();
        passed = 0;
      }
    }
    return passed;
  }
  double outputFps() { return ZVCStatus::doubleValueForID(pipelineId, 3003); }
  static bool Near15(double fps) { return std::fabs(fps - 15.0) <= 1.0; }

  const std::string pipelineId = "preprocess-e2e";
  FakeClock clock;
};

TEST_F(PreprocessE2eTest, CameraThroughPipelineToEncoderDecodesCloseToTheCpuRendering) {
  auto encoder = ZVCVideoEncoder::encoder(1);
  auto packets = std::make_shared<kivo::test::RecordingEncoderDelegate>();
  encoder->setDelegate(packets);
  encoder->setBitrate(1500);
  ZVSVideoEncoderParam param;
  param.width = 640;
  param.height = 360;
  param.fps = 15;
  param.gop = 2;
  param.profile = 3;
  param.rcMethod = 1;
  param.realtimeMode = true;
  param.streamType = 2;
  param.firstGopIndex = 1;
  param.isAnnexB = true;
  ASSERT_EQ(0, encoder->startWith(&param));

  auto bridge = std::make_shared<CameraToEncoder>(encoder, &clock);
  bridge->pipeline->setID(pipelineId);
  bridge->pipeline->setDelegate(std::static_pointer_cast<ZVIVideoPreprocessorDelegateEx>(bridge));
  capturer->setDelegate(std::static_pointer_cast<ZVICameraCapturerDelegate>(bridge));
  capturer->setFrameRate(15);
  capturer->setResolution(1280, 720);
  capturer->setVideoSize(640, 360);
  capturer->setFront(true);
  capturer->setMirror(true);
  capturer->start();

  // Open, first picture, and both rates at the camera's 15 a second.
  ASSERT_TRUE(events->waitFor(ZVCCameraCapturer::kEventFirstFrame));
  EXPECT_TRUE(WaitUntil([&] { return Near15(fps()); }, kLongDeadline)) << fps();
  EXPECT_TRUE(WaitUntil([&] { return Near15(outputFps()); }, kLongDeadline)) << outputFps();

  // A 2 s stall reads 0 within it, then the pictures and the rate come back.
  cv::VirtualCamera::Stall(10 * 60 * 1000);  // ended below
  EXPECT_LT(advanceUntilTheRateReadsZero(2000, [&] { return bridge->outputs(); }), 2000);
  EXPECT_EQ(0.0, fps());
  cv::VirtualCamera::Stall(0);
  const size_t afterStall = bridge->outputs();
  EXPECT_TRUE(WaitUntil([&] { return bridge->outputs() >= afterStall + 15 && Near15(fps()); }, kLongDeadline))
      << fps();

  // The source turns 640 x 480: the camera makes a pool for the new size, the
  // pipeline keeps its encode pool (same encode size) and frames flow.
  const auto session = capturer->captureSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(1u, session->VirtualPoolCount());
  ASSERT_TRUE(capturer->setResolution(640, 480));
  EXPECT_TRUE(WaitUntil([&] { return bridge->picturesOfSize(640, 480) >= 15; }, kLongDeadline));
  EXPECT_EQ(2u, session->VirtualPoolCount());
  EXPECT_EQ(1u, bridge->encodePools().size());

  // An interruption stops the pictures (the rate reads 0) and its end brings
  // them back without a second first-picture event.
  cv::VirtualCamera::BeginInterruption(1);
  EXPECT_LT(advanceUntilTheRateReadsZero(2000, [&] { return bridge->outputs(); }), 2000);
  cv::VirtualCamera::EndInterruption();
  const size_t afterInterruption = bridge->outputs();
  EXPECT_TRUE(WaitUntil([&] { return bridge->outputs() >= afterInterruption + 15; }, kLongDeadline));
  capturer->stop();

  EXPECT_EQ(1u, events->count(ZVCCameraCapturer::kEventCameraOpened));
  EXPECT_EQ(1u, events->count(ZVCCameraCapturer::kEventFirstFrame));
  EXPECT_EQ(2u, events->ids().size());
  EXPECT_EQ(0u, bridge->refused());
  EXPECT_GE(bridge->picturesOfSize(1280, 720), 30u);

  // Every picture pushed comes out of the encoder and decodes close to the
  // CPU rendering of its own camera picture.
  const size_t pushed = bridge->pushed();
  ASSERT_TRUE(WaitUntil([&] { return packets->PacketCount() >= pushed; }, kLongDeadline))
      << packets->PacketCount() << " of " << pushed;
  EXPECT_EQ(0, encoder->stop());
  for (int32_t error : packets->Errors()) EXPECT_EQ(0, error);
  std::vector<kivo::test::EncodedFrame> frames;
  for (const auto& packet : packets->Packets()) {
    frames.push_back({packet.nalData, packet.nalType == 0, static_cast<int64_t>(packet.pts)});
  }
  ASSERT_EQ(pushed, frames.size());
  const auto decoded = kivo::test::ReferenceDecode(frames);
  EXPECT_EQ(frames.size(), decoded.size());
  const auto expected = bridge->expected();
  size_t checked = 0;
  for (const auto& [pts, picture] : decoded) {
    auto it = expected.find(static_cast<uint64_t>(pts));
    ASSERT_NE(it, expected.end()) << pts;
    EXPECT_GE(kivo::test::Psnr(picture, it->second), 30.0) << "picture at " << pts;
    ++checked;
  }
  EXPECT_EQ(pushed, checked);

  capturer->setDelegate({});
  bridge->stopReference();
  bridge->pipeline.reset();
}

}  // namespace
}  // namespace zvmorvik

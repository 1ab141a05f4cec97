// The camera capturer's session: presets, permission, start and stop,
// camera switch, events 1003/1007/-1314 and the frame-rate status 1001.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "camera_capturer_test_util.h"
#include "platform/camera/capture_session.h"
#include "platform/camera/virtual_camera.h"
#include "platform/dispatch_queue.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "telemetry/online_log.h"

namespace zvmorvik::camera_test {
namespace {

using kivo::platform::AVAuthorizationStatus;
using kivo::platform::VirtualCamera;
using kivo::test::LogLines;
using kivo::test::WaitUntil;

constexpr int64_t kLongStallMs = 10 * 60 * 1000;

TEST(CameraCapturerPresetTest, PresetsFollowTheShortAndTheLongSide) {
  struct Case {
    double w, h;
    const char* preset;
  } cases[] = {
      {0, 0, kivo::platform::AVCaptureSessionPreset640x480},
      {480, 640, kivo::platform::AVCaptureSessionPreset640x480},
      {640, 481, kivo::platform::AVCaptureSessionPresetiFrame960x540},
      {641, 480, kivo::platform::AVCaptureSessionPresetiFrame960x540},
      {720, 1280, kivo::platform::AVCaptureSessionPreset1280x720},
      {1280, 720, kivo::platform::AVCaptureSessionPreset1280x720},
      {1080, 1920, kivo::platform::AVCaptureSessionPreset1920x1080},
      {2000, 3000, kivo::platform::AVCaptureSessionPreset1920x1080},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.preset, ZVCCameraCapturer::presetOfResolution({c.w, c.h})) << c.w << "x" << c.h;
  }
}

TEST_F(CapturerTest, TheSessionTakesThePresetOfTheResolutionAndAnUnchangedOneIsNotLogged) {
  zvf_log_set_hooker(&LogLines::Hook);
  VirtualCamera::Stall(kLongStallMs);
  EXPECT_FALSE(capturer->captureSession());  // built by the first start
  EXPECT_TRUE(capturer->setResolution(720, 1280));
  capturer->start();
  ASSERT_TRUE(capturer->captureSession());
  EXPECT_TRUE(capturer->isRunning());
  EXPECT_EQ(kivo::platform::AVCaptureSessionPreset1280x720, capturer->captureSession()->sessionPreset());

  LogLines::Clear();
  EXPECT_TRUE(capturer->setResolution(720, 1280));
  EXPECT_EQ(0u, LogLines::Count("set resolution"));
  EXPECT_EQ(0u, LogLines::Count("set preset"));

  EXPECT_TRUE(capturer->setResolution(2000, 3000));
  EXPECT_EQ(1u, LogLines::Count("ZVCCameraCapture set resolution: 2000.000000, 3000.000000"));
  EXPECT_EQ(kivo::platform::AVCaptureSessionPreset1920x1080, capturer->captureSession()->sessionPreset());
  EXPECT_EQ(1080, capturer->inputCamera()->activeFormat().height);

  // A camera without the preset's size falls back to High (its largest).
  kivo::platform::AVCaptureDeviceProfile small;
  small.uniqueID = "small";
  small.position = kivo::platform::AVCaptureDevicePositionFront;
  small.formats = {{640, 480, {{1, 30}}, 4.0}};
  VirtualCamera::SetDevices({small});
  auto other = std::make_shared<ZVCCameraCapturer>();
  other->setResolution(1280, 720);
  other->start();
  ASSERT_TRUE(other->captureSession());
  EXPECT_EQ(kivo::platform::AVCaptureSessionPresetHigh, other->captureSession()->sessionPreset());
  other->stop();
  zvf_log_set_hooker(nullptr);
}

TEST_F(CapturerTest, ARefusedPermissionRaises1314AndTheSessionNeverRuns) {
  for (AVAuthorizationStatus status :
       {kivo::platform::AVAuthorizationStatusRestricted, kivo::platform::AVAuthorizationStatusDenied}) {
    VirtualCamera::SetAuthorizationStatus(status);
    auto c = std::make_shared<ZVCCameraCapturer>();
    auto log = std::make_shared<EventLog>();
    c->setNotifyDelegate(log);
    c->start();
    EXPECT_EQ((std::vector<int32_t>{-1314}), log->ids()) << status;
    EXPECT_EQ((std::vector<std::string>{"Failed to open camera, Permission denied"}), log->messages());
    ASSERT_TRUE(c->captureSession());  // built, never running
    EXPECT_FALSE(c->isRunning());
  }

  // Asked and refused: the answer comes on the main queue.
  VirtualCamera::SetAuthorizationStatus(kivo::platform::AVAuthorizationStatusNotDetermined);
  VirtualCamera::SetPromptAnswer(false);
  capturer->start();
  ASSERT_TRUE(events->waitFor(-1314));
  kivo::platform::DispatchQueue::Main().Flush();
  EXPECT_EQ((std::vector<int32_t>{-1314}), events->ids());
  EXPECT_FALSE(capturer->isRunning());
}

TEST_F(CapturerTest, AGrantedPromptStartsTheSessionFromTheMainQueue) {
  VirtualCamera::Stall(kLongStallMs);
  VirtualCamera::SetAuthorizationStatus(kivo::platform::AVAuthorizationStatusNotDetermined);
  VirtualCamera::SetPromptAnswer(true);
  int64_t answered = kivo::platform::AVAuthorizationStatusNotDetermined;
  bool onMain = false;
  std::atomic<bool> done{false};
  ZVCCameraCapturer::requestAccessForMediaType([&](int64_t s) {
    answered = s;
    onMain = kivo::platform::IsMainThread();
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, kDeadline));
  EXPECT_EQ(kivo::platform::AVAuthorizationStatusAuthorized, answered);
  EXPECT_TRUE(onMain);

  // Determined: answered at once on the calling thread.
  done = false;
  ZVCCameraCapturer::requestAccessForMediaType([&](int64_t s) {
    answered = s;
    onMain = kivo::platform::IsMainThread();
    done = true;
  });
  EXPECT_TRUE(done);
  EXPECT_FALSE(onMain);

  VirtualCamera::SetAuthorizationStatus(kivo::platform::AVAuthorizationStatusNotDetermined);
  capturer->start();
  ASSERT_TRUE(events->waitFor(1003));
  // The event goes out just before the session starts running.
  EXPECT_TRUE(WaitUntil([&] { return capturer->isRunning(); }, kDeadline));
}

// A stop that comes before the permission prompt is answered wins: the late
// answer must not start a session nobody will stop (the camera then ran on
// into process exit, delivering pictures to a gone controller).
TEST_F(CapturerTest, AStopBeforeThePromptIsAnsweredKeepsTheSessionOff) {
  VirtualCamera::SetAuthorizationStatus(kivo::platform::AVAuthorizationStatusNotDetermined);
  VirtualCamera::SetPromptAnswer(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  kivo::platform::DispatchQueue::Main().Async([released] { released.wait(); });
  capturer->start();
  capturer->stop();
  release.set_value();
  kivo::platform::DispatchQueue::Main().Flush();
  EXPECT_FALSE(capturer->isRunning());

  // A later start, answered the same way, runs.
  VirtualCamera::SetAuthorizationStatus(kivo::platform::AVAuthorizationStatusNotDetermined);
  capturer->start();
  kivo::platform::DispatchQueue::Main().Flush();
  EXPECT_TRUE(WaitUntil([&] { return capturer->isRunning(); }, kDeadline));
  capturer->stop();
}

// The test pattern at 15 pictures a second, on the real clock: every count
// here has generous bounds so that a loaded machine still passes.
TEST_F(CapturerTest, AtFifteenPicturesASecondTheStatusReadsAboutFifteen) {
  auto sink = std::make_shared<FrameSink>();
  capturer->setDelegate(sink);
  capturer->setFrameRate(15);
  capturer->setResolution(1280, 720);
  capturer->start();
  ASSERT_TRUE(events->waitFor(1007));
  EXPECT_EQ((std::vector<int32_t>{1003, 1007}), events->ids());
  EXPECT_EQ((std::vector<std::string>{"Open camera successfully", "First video frame has been captured"}),
            events->messages());
  // Reports come once a second; wait for one in range.
  EXPECT_TRUE(WaitUntil([&] { return fps() >= 12.0 && fps() <= 16.5; }, kDeadline)) << fps();
  ASSERT_TRUE(sink->waitFor(20));
  const auto frames = sink->frames();
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i - 1]->frameIndex() + 1, frames[i]->frameIndex());
    EXPECT_LT(frames[i - 1]->timeStamp(), frames[i]->timeStamp());
  }
  EXPECT_EQ(0, frames.front()->frameIndex());
  // The sink's raw calls carry the same pictures and times.
  const auto raws = sink->raws();
  ASSERT_GE(raws.size(), 2u);
  EXPECT_TRUE(raws[0].front);
  EXPECT_EQ(static_cast<int64_t>(frames[0]->timeStamp()), raws[0].timestamp);
  EXPECT_EQ(1280, kivo::platform::CVPixelBufferGetWidth(kivo::platform::CMSampleBufferGetImageBuffer(raws[0].sample)));

  // An interruption and its end: pictures resume, no second 1007.
  VirtualCamera::BeginInterruption(1);
  VirtualCamera::EndInterruption();
  const size_t seen = sink->frames().size();
  ASSERT_TRUE(sink->waitFor(seen + 10));
  EXPECT_EQ(1u, events->count(1007));
  EXPECT_EQ(1u, events->count(1003));

  capturer->stop();
  EXPECT_FALSE(capturer->isRunning());
  EXPECT_EQ(1.0, capturer->zoomScale());
}

// Pictures handed in by the test on a test clock: the status arithmetic,
// the first-picture event and the effect of a switch, exactly.
class CapturerClockTest : public CapturerTest {
 protected:
  void SetUp() override {
    SetClockSourceForTesting(&clock);
    CapturerTest::SetUp();
    VirtualCamera::Stall(kLongStallMs);  // only the test's pictures
  }
  void TearDown() override {
    CapturerTest::TearDown();
    SetClockSourceForTesting(nullptr);
  }
  // `n` pictures 1/15 s apart on the test clock.
  void deliverAt15(int n) {
    for (int i = 0; i < n; ++i) {
      ++ticks;
      clock.AdvanceMs(ticks * 1000 / 15 - (ticks - 1) * 1000 / 15);
      deliver(MakeSample(640, 480, clock.SteadyMs(), 1000));
    }
  }
  FakeClock clock;
  int64_t ticks = 0;
};

TEST_F(CapturerClockTest, FifteenPicturesInASecondPublishFifteen) {
  auto sink = std::make_shared<FrameSink>();
  capturer->setDelegate(sink);
  capturer->start();
  ASSERT_TRUE(capturer->isRunning());
  EXPECT_EQ((std::vector<int32_t>{1003}), events->ids());
  deliverAt15(14);
  EXPECT_EQ(0.0, fps());  // not a second yet
  EXPECT_EQ((std::vector<int32_t>{1003, 1007}), events->ids());
  deliverAt15(1);
  EXPECT_DOUBLE_EQ(15.0, fps());
  // Half the rate the next second.
  for (int i = 0; i < 8; ++i) {
    clock.AdvanceMs(125);
    deliver(MakeSample(640, 480, clock.SteadyMs(), 1000));
  }
  EXPECT_DOUBLE_EQ(8.0, fps());
  EXPECT_EQ(23u, capturer->captureFrameCount());
  EXPECT_EQ(23u, sink->frames().size());
  EXPECT_EQ(22, sink->frames().back()->frameIndex());
  EXPECT_EQ((std::vector<int32_t>{1003, 1007}), events->ids());

  // Pictures of another connection are not the camera's.
  kivo::platform::AVCaptureConnection stranger(nullptr);
  capturer->captureOutput(capturer->videoOutput().get(), MakeSample(640, 480), &stranger);
  EXPECT_EQ(23u, capturer->captureFrameCount());
}

TEST_F(CapturerClockTest, ASecondWithoutPicturesPublishesZeroAndTheRateComesBack) {
  capturer->start();
  deliverAt15(16);
  EXPECT_DOUBLE_EQ(15.0, fps());
  // Just under a second since the last picture: still the last rate.
  clock.AdvanceMs(999);
  capturer->cameraProcessingQueue()->Flush();
  EXPECT_DOUBLE_EQ(15.0, fps());
  // The next check after a whole second without pictures reads 0.
  clock.AdvanceMs(ZVCCameraCapturer::kRateCheckIntervalMs);
  capturer->cameraProcessingQueue()->Flush();
  EXPECT_EQ(0.0, fps());
  // Pictures again: the next whole second reports them.
  deliverAt15(15);
  EXPECT_DOUBLE_EQ(15.0, fps());
  // A stopped camera is not checked.
  capturer->stop();
  clock.AdvanceMs(5000);
  capturer->cameraProcessingQueue()->Flush();
  EXPECT_DOUBLE_EQ(15.0, fps());
}

TEST_F(CapturerClockTest, ASwitchPublishesZeroThenOpensAndCapturesAgain) {
  capturer->start();
  deliverAt15(16);
  EXPECT_GT(fps(), 0.0);
  ASSERT_EQ(kivo::platform::AVCaptureDevicePositionFront, capturer->inputCamera()->position());

  capturer->setFront(false);
  flush();
  EXPECT_EQ(0.0, fps());
  EXPECT_FALSE(capturer->front());
  EXPECT_EQ(kivo::platform::AVCaptureDevicePositionBack, capturer->position());
  EXPECT_EQ(kivo::platform::AVCaptureDevicePositionBack, capturer->inputCamera()->position());
  EXPECT_EQ(kivo::platform::AVCaptureDevicePositionBack, capturer->videoInput()->device()->position());
  EXPECT_EQ((std::vector<int32_t>{1003, 1007, 1003}), events->ids());
  deliverAt15(1);
  EXPECT_EQ((std::vector<int32_t>{1003, 1007, 1003, 1007}), events->ids());

  // The side in use again: nothing happens.
  capturer->setFront(false);
  flush();
  EXPECT_EQ(4u, events->ids().size());
  EXPECT_EQ(kivo::platform::AVCaptureDevicePositionBack, capturer->inputCamera()->position());
}

TEST_F(CapturerClockTest, AFailedSwitchKeepsTheCameraInUse) {
  capturer->setFrameRate(15);
  capturer->start();
  const auto camera = capturer->inputCamera();
  VirtualCamera::SetInputFailure(true);
  morvik::monitor::ClearOnlineLogForTesting();
  capturer->setFront(false);
  flush();
  EXPECT_TRUE(capturer->front());
  EXPECT_EQ(kivo::platform::AVCaptureDevicePositionFront, capturer->position());
  EXPECT_EQ(camera, capturer->inputCamera());
  EXPECT_EQ(camera, capturer->videoInput()->device());
  EXPECT_EQ((std::vector<int32_t>{1003}), events->ids());
  // The rate is applied again to the camera in use.
  EXPECT_EQ(15, camera->activeVideoMinFrameDuration().timescale);
  size_t lines = 0;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    lines += line.message.find("get back camera input device failed") != std::string::npos;
  }
  EXPECT_EQ(1u, lines);
}

TEST_F(CapturerClockTest, NoFirstPictureEventAfterAnInterruptionEnds) {
  capturer->start();
  // Interrupted before the first picture: the end resets the counters so
  // that no 1007 follows.
  VirtualCamera::BeginInterruption(2);
  VirtualCamera::EndInterruption();
  deliverAt15(3);
  EXPECT_EQ((std::vector<int32_t>{1003}), events->ids());

  // A stop and a new start count from the start again.
  capturer->stop();
  capturer->start();
  deliverAt15(1);
  EXPECT_EQ((std::vector<int32_t>{1003, 1003, 1007}), events->ids());
}

TEST_F(CapturerClockTest, PicturesOfImpossibleSizesAreRefusedBeforeTheyCount) {
  auto sink = std::make_shared<FrameSink>();
  capturer->setDelegate(sink);
  capturer->start();
  for (auto size : std::vector<std::pair<int, int>>{{641, 480}, {640, 479}, {3842, 2160}, {3840, 2162}}) {
    auto sample = MakeSample(size.first, size.second);
    if (!sample) continue;  // the platform refused to make it at all
    deliver(sample);
    deliver(sample);
  }
  kivo::platform::CMSampleBufferRef empty = std::make_shared<kivo::platform::CMSampleBuffer>();
  deliver(empty);
  EXPECT_EQ(0u, capturer->captureFrameCount());
  EXPECT_TRUE(sink->frames().empty());
  EXPECT_EQ((std::vector<int32_t>{1003}), events->ids());
  deliverAt15(1);
  EXPECT_EQ(1u, sink->frames().size());
}

TEST_F(CapturerTest, ARuntimeErrorIsLoggedOnlineAndTheSessionKeepsRunning) {
  VirtualCamera::Stall(kLongStallMs);
  capturer->start();
  morvik::monitor::ClearOnlineLogForTesting();
  VirtualCamera::PostRuntimeError("media services were reset");
  size_t lines = 0;
  for (const auto& line : morvik::monitor::OnlineLogLinesForTesting()) {
    if (line.message == "ZVCCameraCapture session runtime error. media services were reset: ") {
      EXPECT_EQ(2, line.level);
      ++lines;
    }
  }
  EXPECT_EQ(1u, lines);
  EXPECT_TRUE(capturer->isRunning());
}

TEST_F(CapturerTest, QueuesAreNamedAndTheRunHelpersRunInlineOnlyOnTheirOwnQueue) {
  EXPECT_EQ("com.zvc.capturequeue", capturer->cameraProcessingQueue()->name());
  EXPECT_EQ("com.zvc.captureDelegateQueue", capturer->cameraDelegateQueue()->name());
  EXPECT_EQ(capturer.get(), capturer->cameraProcessingQueue()->GetSpecific(&ZVCCameraQueueKey));

  auto other = std::make_shared<ZVCCameraCapturer>();
  bool inlineOwn = false, inlineOther = false;
  capturer->runZVCSynchronouslyOnCameraProcessingQueue([&] {
    bool ran = false;
    capturer->runZVCAsynchronouslyOnCameraProcessingQueue([&] { ran = true; });
    inlineOwn = ran;
    // Another capturer's task never runs on this queue.
    other->runZVCAsynchronouslyOnCameraProcessingQueue([&] { inlineOther = other->cameraProcessingQueue()->IsCurrent(); });
  });
  other->runZVCSynchronouslyOnCameraProcessingQueue([] {});
  EXPECT_TRUE(inlineOwn);
  EXPECT_TRUE(inlineOther);

  EXPECT_TRUE(ZVCCameraCapturer::isFrontFacingCameraPresent());
  EXPECT_TRUE(ZVCCameraCapturer::isBackFacingCameraPresent());
}

}  // namespace
}  // namespace zvmorvik::camera_test

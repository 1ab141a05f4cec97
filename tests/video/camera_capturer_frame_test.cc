// Building a capture frame from a camera picture: crop rectangle, angles
// under the orientation modes, render mirror, time stamp, and the preview
// rotation under the gravity sensor.
#include <gtest/gtest.h>

#include <memory>

#include "camera_capturer_test_util.h"
#include "platform/camera/virtual_camera.h"
#include "platform/device_state.h"
#include "platform/dispatch_queue.h"
#include "support/test_support.h"

namespace zvmorvik::camera_test {
namespace {

using kivo::platform::CGRect;
using kivo::platform::CGRectMake;
using kivo::platform::CGSize;

class FrameTest : public CapturerTest {
 protected:
  std::shared_ptr<ZVSVFrame> build(int width = 1280, int height = 720, int64_t ptsValue = 0,
                                   int32_t timescale = 1000) {
    flush();
    sample = MakeSample(width, height, ptsValue, timescale);
    std::shared_ptr<ZVSVFrame> frame;
    capturer->runZVCSynchronouslyOnCameraProcessingQueue([&] { frame = capturer->genVFrame(sample); });
    return frame;
  }
  kivo::platform::CMSampleBufferRef sample;
};

TEST_F(FrameTest, TheCropKeepsTheEncodeAspectWithEvenSides) {
  struct Case {
    int w, h;
    double encW, encH;
    CGRect crop;
  } cases[] = {
      {1280, 720, 540, 960, CGRectMake(0, 0, 1280, 720)},
      {640, 480, 540, 960, CGRectMake(0, 60, 640, 360)},
      {1280, 720, 480, 480, CGRectMake(280, 0, 720, 720)},
      {1280, 720, 0, 0, CGRectMake(640, 0, 0, 720)},
      {640, 480, 960, 540, CGRectMake(0, 60, 640, 360)},  // the long side always goes along the width
      {640, 480, 100, 150, CGRectMake(0, 26, 640, 428)},  // 426.7 rounded up to even
      {480, 640, 720, 1280, CGRectMake(0, 185, 480, 270)},
      {1280, 720, 0.5, 960, CGRectMake(0, 360, 1280, 0)},  // a side under one pixel counts as 0
  };
  for (const Case& c : cases) {
    capturer->setVideoSize(c.encW, c.encH);
    auto frame = build(c.w, c.h);
    EXPECT_EQ(c.crop, frame->cropRect()) << c.w << "x" << c.h << " at " << c.encW << "x" << c.encH;
    EXPECT_EQ((CGSize{c.encW, c.encH}), frame->encodeSize());
  }
}

TEST_F(FrameTest, TheFrameCarriesThePictureItsIndexAndItsTimeInMilliseconds) {
  capturer->setMirror(true);
  struct Case {
    int64_t value;
    int32_t timescale;
    uint64_t ms;
  } cases[] = {{1234567, 1000000, 1235}, {1234500, 1000000, 1235}, {1234499, 1000000, 1234},
               {90000, 90000, 1000}, {1, 3, 333}, {2, 3, 667}};
  for (const Case& c : cases) {
    auto frame = build(640, 480, c.value, c.timescale);
    EXPECT_EQ(c.ms, frame->timeStamp()) << c.value << "/" << c.timescale;
    EXPECT_EQ(sample.get(), frame->sampleBuffer().get());
    EXPECT_TRUE(frame->mirror());
    EXPECT_EQ(-1, frame->frameIndex());  // no picture counted yet
    EXPECT_FALSE(frame->isCustomData());
    EXPECT_EQ(0, frame->texture());
  }
}

TEST_F(FrameTest, TheAngleFollowsTheHomeButtonAndTheCamera) {
  struct Case {
    int64_t home;
    bool front;
    int64_t angle;
  } cases[] = {{0, true, 2}, {0, false, 0}, {1, true, 1}, {1, false, 1}, {2, true, 0},
               {2, false, 2}, {3, true, 3}, {3, false, 3}, {7, true, 0}, {-1, false, 0}};
  for (const Case& c : cases) {
    capturer->setFront(c.front);
    capturer->setHomeOrientation(c.home);
    auto frame = build();
    EXPECT_EQ(c.angle, frame->angle()) << c.home << " front " << c.front;
    EXPECT_EQ(c.angle, frame->gravityAngel()) << c.home << " front " << c.front;
  }
}

TEST_F(FrameTest, TheOutputRotationTurnsTheAngleUnlessTheGravitySensorIsOn) {
  capturer->setHomeOrientation(3);  // angle 3
  capturer->setRotation(2);
  struct Case {
    int64_t outputRotation;
    int64_t angle;
  } cases[] = {{-1, 3}, {0, 3}, {1, 0}, {2, 1}, {3, 2}};
  for (const Case& c : cases) {
    capturer->setOutputRotation(c.outputRotation);
    auto frame = build();
    EXPECT_EQ(c.angle, frame->angle()) << c.outputRotation;
    EXPECT_EQ(3, frame->gravityAngel()) << c.outputRotation;
    EXPECT_EQ(2, frame->renderRotation());  // never configured: the set rotation
  }

  // Gravity sensor on, device upside down: home up (angle 3), output
  // rotation ignored.
  kivo::platform::SetDeviceOrientation(2);
  capturer->setEnableGSensor(true);
  capturer->setOutputRotation(1);
  auto frame = build();
  EXPECT_EQ(2, capturer->angelAdjustion());
  EXPECT_EQ(3, capturer->homeOrientation());
  EXPECT_EQ(3, frame->angle());
  EXPECT_EQ(3, frame->gravityAngel());
  // That frame had the interface orientation read again (portrait). Off
  // again: the interface orientation decides, and the output rotation acts.
  kivo::platform::DispatchQueue::Main().Flush();
  EXPECT_EQ(1, capturer->interfaceOritation());
  capturer->setEnableGSensor(false);
  frame = build();
  EXPECT_EQ(1, capturer->angelAdjustion());
  EXPECT_EQ(1, capturer->homeOrientation());
  EXPECT_EQ(2, frame->angle());
  EXPECT_EQ(1, frame->gravityAngel());
}

TEST_F(FrameTest, OrientationsUnderTheGravitySensor) {
  kivo::platform::VirtualCamera::Stall(10 * 60 * 1000);
  kivo::platform::SetStatusBarOrientation(1);
  capturer->start();  // reads the status bar on the main queue
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return capturer->interfaceOritation() == 1; }, kDeadline));
  capturer->setEnableGSensor(true);
  capturer->setRotation(3);
  struct Case {
    int64_t device;
    int64_t home;
    int64_t renderRotation;
  } cases[] = {
      {5, 1, 0},  // face up counts as the interface's portrait
      {6, 1, 0},  // face down too
      {1, 1, 0}, {2, 3, 2}, {3, 0, 1}, {4, 2, 3},
  };
  for (const Case& c : cases) {
    kivo::platform::SetDeviceOrientation(c.device);
    auto frame = build();
    EXPECT_EQ(c.home, capturer->homeOrientation()) << c.device;
    EXPECT_EQ(c.renderRotation, frame->renderRotation()) << c.device;
  }
  // The interface orientation is read again from the status bar after
  // each such frame.
  kivo::platform::SetStatusBarOrientation(3);
  build();
  ASSERT_TRUE(kivo::test::WaitUntil([&] { return capturer->interfaceOritation() == 3; }, kDeadline));
  kivo::platform::SetDeviceOrientation(5);
  auto frame = build();
  EXPECT_EQ(0, capturer->homeOrientation());  // face up, landscape interface
  EXPECT_EQ(2, frame->angle());               // front camera

  // An orientation forced by the host wins and keeps the set rotation.
  kivo::platform::DispatchQueue::Main().Flush();  // no status-bar read left
  capturer->setCameraPreviewOrientation(4);
  frame = build();
  EXPECT_EQ(4, capturer->interfaceOritation());
  EXPECT_EQ(2, capturer->homeOrientation());
  EXPECT_EQ(3, frame->renderRotation());
  EXPECT_EQ(0, frame->angle());
  capturer->setCameraPreviewOrientation(std::nullopt);
  kivo::platform::SetDeviceOrientation(1);
  frame = build();
  EXPECT_EQ(1, capturer->homeOrientation());
}

TEST_F(FrameTest, TheRenderMirrorFollowsItsMode) {
  struct Case {
    int64_t mode;
    bool front, mirror, renderMirror;
  } cases[] = {
      {0, true, false, true},  {0, true, true, false},  {0, false, false, false}, {0, false, true, true},
      {1, true, false, true},  {1, false, true, false}, {1, false, false, true},  {2, true, false, false},
      {2, false, true, true},  {2, true, true, true},   {5, true, false, true},
  };
  for (const Case& c : cases) {
    capturer->setRenderMirrorMode(c.mode);
    capturer->setFront(c.front);
    capturer->setMirror(c.mirror);
    auto frame = build();
    EXPECT_EQ(c.renderMirror, frame->renderMirror()) << c.mode << " " << c.front << " " << c.mirror;
    EXPECT_EQ(c.mirror, frame->mirror());
  }
}

TEST(CameraCapturerRotationTest, PreviewRotationUnderTheGravitySensor) {
  // Rows: device orientation 1, 2, 3, other; columns: interface 1, 2, 3, other.
  const int64_t table[4][4] = {{0, 2, 3, 1}, {2, 0, 1, 3}, {1, 3, 0, 2}, {3, 1, 2, 0}};
  const int64_t device[4] = {1, 2, 3, 4};
  const int64_t interface[4] = {1, 2, 3, 4};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(table[r][c], ZVCCameraCapturer::calcMakeupRenderRotation(device[r], interface[c])) << r << "," << c;
    }
  }
  EXPECT_EQ(3, ZVCCameraCapturer::calcMakeupRenderRotation(5, 1));
  EXPECT_EQ(0, ZVCCameraCapturer::calcMakeupRenderRotation(6, 9));
  EXPECT_EQ(0, ZVCCameraCapturer::calcMakeupRenderRotation(0, 2));
  EXPECT_EQ(0, ZVCCameraCapturer::calcMakeupRenderRotation(3, 0));
}

}  // namespace
}  // namespace zvmorvik::camera_test

// The camera controls: zoom, exposure bias, torch, focus at a screen point,
// face detection and face-driven refocus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"
#include "base/time/zvc_clock.h"
#include "camera_capturer_test_util.h"
#include "platform/camera/capture_session.h"
#include "platform/camera/virtual_camera.h"
#include "support/log_lines.h"
#include "support/test_support.h"

namespace zvmorvik::camera_test {
namespace {

using kivo::platform::AVMetadataObject;
using kivo::platform::CGPoint;
using kivo::platform::CGRectMake;
using kivo::platform::VirtualCamera;
using kivo::test::LogLines;

// Ten minutes, far longer than these tests take, so the virtual camera's own pictures do not mix
// with those a test delivers.
constexpr int64_t kLongStallMs = 10 * 60 * 1000;

class ControlsTest : public CapturerTest {
 protected:
  void SetUp() override {
    CapturerTest::SetUp();
    VirtualCamera::Stall(kLongStallMs);
  }
};

// Walks through the two stages of a zoom request: without a session the value is kept unclamped,
// and with one it is limited to 1.0 .. 16.0 and passed on to the device.
TEST_F(ControlsTest, ZoomIsOnlyStoredBeforeTheSessionAndClampedToTheFormatOnIt) {
  EXPECT_FALSE(capturer->isCameraZoomSupported());
  EXPECT_EQ(1.0, capturer->cameraMaxZoomScale());
  // No camera is open yet, so the reported maximum of 1.0 does not limit the stored 3.0.
  capturer->setZoomScale(3.0);
  EXPECT_EQ(3.0, capturer->zoomScale());

  capturer->start();
  const auto camera = capturer->inputCamera();
  EXPECT_EQ(1.0, camera->videoZoomFactor());  // the stored value waits
  EXPECT_TRUE(capturer->isCameraZoomSupported());
  EXPECT_EQ(16.0, capturer->cameraMaxZoomScale());
  struct Case {
    double asked, stored;
  } cases[] = {{0.5, 1.0}, {100, 16.0}, {4.0, 4.0}, {16.0, 16.0}};
  // The stored value and the device's factor must agree after each request. The last case leaves
  // both at 16.0, which the checks below start from.
  for (const Case& c : cases) {
    capturer->setZoomScale(c.asked);
    EXPECT_EQ(c.stored, capturer->zoomScale()) << c.asked;
    EXPECT_EQ(c.stored, camera->videoZoomFactor()) << c.asked;
  }
  // Closer than a millionth to the stored value: nothing happens.
  capturer->setZoomScale(16.0000001);
  EXPECT_EQ(16.0, capturer->zoomScale());
  // A refused configuration lock leaves the device's zoom alone.
  VirtualCamera::SetConfigurationLockRefused(true);
  capturer->setZoomScale(2.0);
  // Only the device's factor is checked here; 2.0 was within range, so the refused lock is what
  // kept it at 16.0.
  EXPECT_EQ(16.0, camera->videoZoomFactor());
}

TEST_F(ControlsTest, ACameraWithoutZoomSaysSo) {
  kivo::platform::AVCaptureDeviceProfile fixed;
  fixed.uniqueID = "fixed";
  fixed.position = kivo::platform::AVCaptureDevicePositionFront;
  fixed.formats = {{640, 480, {{1, 30}}, 1.0}};
  // This replaces the whole device list before the session picks its camera. With no back camera
  // left, there is no torch to report either, unlike in the torch test below.
  VirtualCamera::SetDevices({fixed});
  capturer->start();
  EXPECT_FALSE(capturer->isCameraZoomSupported());
  EXPECT_EQ(1.0, capturer->cameraMaxZoomScale());
  EXPECT_FALSE(capturer->isCameraTorchSupported());
}

TEST_F(ControlsTest, ExposureBiasIsClampedToTheDeviceRange) {
  capturer->start();
  const auto camera = capturer->inputCamera();  // the front camera: -4 .. 4
  struct Case {
    float asked, set;
  } cases[] = {{10.0f, 4.0f}, {-10.0f, -4.0f}, {1.5f, 1.5f}, {4.0f, 4.0f}};
  // The order matters: the last case leaves the bias at 4.0, so the refused request for -1.0
  // further down can be told from one that went through.
  for (const Case& c : cases) {
    capturer->setExposureTargetBias(c.asked);
    EXPECT_EQ(c.set, camera->exposureTargetBias()) << c.asked;
  }
  zvf_log_set_hooker(&LogLines::Hook);
  VirtualCamera::SetConfigurationLockRefused(true);
  capturer->setExposureTargetBias(-1.0f);
  EXPECT_EQ(4.0f, camera->exposureTargetBias());
  EXPECT_EQ(1u, LogLines::Count("Could not lock device for configuration: "));
  // The log hook is global and would otherwise stay in place for later tests.
  zvf_log_set_hooker(nullptr);
}

TEST_F(ControlsTest, TheTorchNeedsACameraWithOne) {
  EXPECT_FALSE(capturer->setFlashEnable(true));  // no session yet
  capturer->start();
  // The front camera has no torch.
  EXPECT_FALSE(capturer->setFlashEnable(true));
  EXPECT_EQ(kivo::platform::AVCaptureTorchModeOff, capturer->inputCamera()->torchMode());
  // Support is answered for the cameras present, while setFlashEnable acts on the camera in use.
  // That is why this is true although the call above failed.
  EXPECT_TRUE(capturer->isCameraTorchSupported());  // the back camera has one

  capturer->setFront(false);
  // The switch has to finish before inputCamera is read, or the test could go on with the front
  // camera.
  flush();
  const auto back = capturer->inputCamera();
  ASSERT_EQ(kivo::platform::AVCaptureDevicePositionBack, back->position());
  EXPECT_TRUE(capturer->setFlashEnable(true));
  EXPECT_EQ(kivo::platform::AVCaptureTorchModeOn, back->torchMode());
  // Asking for the mode already set still counts as success.
  EXPECT_TRUE(capturer->setFlashEnable(true));
  EXPECT_EQ(kivo::platform::AVCaptureTorchModeOn, back->torchMode());
  EXPECT_TRUE(capturer->setFlashEnable(false));
  EXPECT_EQ(kivo::platform::AVCaptureTorchModeOff, back->torchMode());
}

TEST_F(ControlsTest, AScreenPointBecomesTheCamerasPointOfInterest) {
  capturer->setFront(false);  // the back camera offers a focus point
  capturer->setResolution(720, 1280);
  capturer->setVideoSize(720, 1280);
  capturer->start();
  EXPECT_TRUE(capturer->isCameraFocusPositionInPreviewSupported());
  const auto camera = capturer->inputCamera();
  ASSERT_EQ(kivo::platform::AVCaptureDevicePositionBack, camera->position());
  deliver(MakeSample(1280, 720));  // the first picture fixes the capture size

  // Screen 1080x1920, picture and encode 9:16: the points map straight
  // through the portrait preview.
  struct Case {
    // For the 9:16 cases the device point is (y / 1920, 1 - x / 1080), because the camera's axes
    // lie a quarter turn from the portrait screen. The point (270, 480) gives x = 480 / 1920 =
    // 0.25 and y = 1 - 270 / 1080 = 0.75.
    double x, y, videoW, videoH;
    CGPoint device;
  } cases[] = {
      {540, 960, 720, 1280, {0.5, 0.5}},
      {0, 0, 720, 1280, {0.0, 1.0}},
      {1080, 1920, 720, 1280, {1.0, 0.0}},
      {270, 480, 720, 1280, {0.25, 0.75}},
      // A square encode size shifts the point by the cropped margins.
      {120, 120, 720, 720, {0.28125, 0.5}},
  };
  for (const Case& c : cases) {
    capturer->setVideoSize(c.videoW, c.videoH);
    // The new encode size must have taken effect before the point is mapped, since the mapping
    // depends on it.
    flush();
    capturer->setFocusPosition(c.x, c.y);
    EXPECT_NEAR(c.device.x, camera->focusPointOfInterest().x, 1e-9) << c.x << "," << c.y;
    EXPECT_NEAR(c.device.y, camera->focusPointOfInterest().y, 1e-9) << c.x << "," << c.y;
    // One tap moves both points, so focus and exposure are measured at the same spot.
    EXPECT_EQ(camera->focusPointOfInterest(), camera->exposurePointOfInterest());
  }
  EXPECT_EQ(kivo::platform::AVCaptureModeContinuousAuto, camera->focusMode());
  EXPECT_EQ(kivo::platform::AVCaptureModeContinuousAuto, camera->exposureMode());
  EXPECT_EQ(kivo::platform::AVCaptureModeContinuousAuto, camera->whiteBalanceMode());
  EXPECT_TRUE(camera->isSubjectAreaChangeMonitoringEnabled());
}

// Uses a camera that lacks continuous auto in all three controls, to show that each control is
// handled by itself: focus and white balance fall back to plain auto, and exposure, which offers
// only locked, is left alone.
TEST_F(ControlsTest, OnlyAutoModesOfferedAreUsed) {
  kivo::platform::AVCaptureDeviceProfile basic;
  basic.uniqueID = "basic";
  basic.position = kivo::platform::AVCaptureDevicePositionFront;
  basic.formats = {{640, 480, {{1, 30}}, 2.0}};
  basic.focusModes = {kivo::platform::AVCaptureModeLocked, kivo::platform::AVCaptureModeAuto};
  basic.exposureModes = {kivo::platform::AVCaptureModeLocked};
  basic.whiteBalanceModes = {kivo::platform::AVCaptureModeAuto};
  VirtualCamera::SetDevices({basic});
  capturer->start();
  const auto camera = capturer->inputCamera();
  capturer->resetInterestPoint(CGPoint{0.2, 0.8}, false);
  EXPECT_EQ(kivo::platform::AVCaptureModeAuto, camera->focusMode());
  EXPECT_EQ((CGPoint{0.2, 0.8}), camera->focusPointOfInterest());
  // No auto exposure: neither the point nor the mode moves.
  EXPECT_EQ((CGPoint{0.5, 0.5}), camera->exposurePointOfInterest());
  EXPECT_EQ(kivo::platform::AVCaptureModeAuto, camera->whiteBalanceMode());
  EXPECT_FALSE(camera->isSubjectAreaChangeMonitoringEnabled());
}

TEST_F(ControlsTest, FaceDetectionAddsAndRemovesTheMetadataOutput) {
  capturer->start();
  const auto session = capturer->captureSession();
  const auto meta = capturer->metaOutput();
  ASSERT_TRUE(meta);
  EXPECT_TRUE(capturer->isCameraAutoFocusFaceModeSupported());
  EXPECT_EQ((std::vector<std::string>{"face"}), meta->metadataObjectTypes());
  // Asks the session afresh on each call, so it sees every change. The list is held in a local so
  // that begin and end belong to the same vector.
  const auto has = [&] {
    const auto outputs = session->outputs();
    return std::find(outputs.begin(), outputs.end(), meta) != outputs.end();
  };
  EXPECT_TRUE(has());
  capturer->setFaceDetect(false);
  EXPECT_FALSE(capturer->faceDetect());
  EXPECT_FALSE(has());
  // Switching off twice must be harmless, with the output already gone from the session.
  capturer->setFaceDetect(false);
  EXPECT_FALSE(has());
  capturer->setFaceDetect(true);
  EXPECT_TRUE(has());
  // Pictures are accepted only from the connection the capturer remembers, so after the outputs
  // change it must still be the video output's own.
  EXPECT_EQ(capturer->videoOutput()->connection(), capturer->videoConnection());

  // Off before the session is built: the session is built without it.
  auto other = std::make_shared<ZVCCameraCapturer>();
  other->setFaceDetect(false);
  other->start();
  const auto outputs = other->captureSession()->outputs();
  EXPECT_EQ(outputs.end(), std::find(outputs.begin(), outputs.end(), other->metaOutput()));
  other->stop();
}

// Runs the face tests on a fake clock, so the refocus interval can be stepped to the millisecond
// without waiting.
class FaceTest : public ControlsTest {
 protected:
  void SetUp() override {
    // The fake clock goes in before the base set-up, so that nothing started there reads the real
    // one.
    SetClockSourceForTesting(&clock);
    ControlsTest::SetUp();
  }
  void TearDown() override {
    ControlsTest::TearDown();
    // Removed only after the base tear-down, and before the fixture ends: the clock is a member,
    // and the global source would otherwise point to a destroyed object.
    SetClockSourceForTesting(nullptr);
  }
  // Calls the metadata callback directly on the test's thread instead of going through the
  // session, so the tests can check the camera straight afterwards.
  void faces(std::vector<AVMetadataObject> objects) {
    capturer->captureOutput(capturer->metaOutput().get(), objects, capturer->metaOutput()->connection().get());
  }
  FakeClock clock;
};

TEST_F(FaceTest, FacesRefocusTheFrontCameraAtMostOnceEveryTwoWallClockSeconds) {
  capturer->start();
  const auto camera = capturer->inputCamera();
  ASSERT_EQ(kivo::platform::AVCaptureDevicePositionFront, camera->position());
  // Other objects are skipped; the first face counts.
  faces({{"barcode", CGRectMake(0.0, 0.0, 0.1, 0.1)},
         {"face", CGRectMake(0.2, 0.3, 0.2, 0.2)},
         {"face", CGRectMake(0.6, 0.6, 0.2, 0.2)}});
  // The point is the centre of the first face: 0.2 + 0.2 / 2 = 0.3 across and 0.3 + 0.2 / 2 = 0.4
  // down.
  EXPECT_NEAR(0.3, camera->exposurePointOfInterest().x, 1e-12);
  EXPECT_NEAR(0.4, camera->exposurePointOfInterest().y, 1e-12);
  EXPECT_TRUE(camera->isSubjectAreaChangeMonitoringEnabled());

  // Counted from the first refocus, the steps fall at 1000, 1999, 2000, 2500 and 4000 ms. Exactly
  // 2000 ms is enough. The move at 4000 shows that an ignored face does not restart the wait: it
  // comes 2000 ms after the last move but only 1500 after the face ignored at 2500.
  struct Step {
    int64_t advanceMs;
    double faceAt;
    bool moves;
  } steps[] = {{1000, 0.7, false}, {999, 0.2, false}, {1, 0.8, true}, {500, 0.35, false}, {1500, 0.65, true}};
  double current = 0.3;
  for (const Step& s : steps) {
    clock.AdvanceMs(s.advanceMs);
    // The corner lies 0.1 before faceAt and the side is 0.2, which puts the centre at faceAt.
    faces({{"face", CGRectMake(s.faceAt - 0.1, s.faceAt - 0.1, 0.2, 0.2)}});
    if (s.moves) current = s.faceAt;
    EXPECT_NEAR(current, camera->exposurePointOfInterest().x, 1e-12) << clock.UtcMs();
  }

  // Faces found by the platform arrive on the global queue.
  clock.AdvanceMs(5000);
  const double before = camera->exposurePointOfInterest().x;
  // Picks the side away from the current point, so the wait below cannot succeed before the camera
  // has moved. From 0.65 the target is 0.25.
  const double target = before < 0.5 ? 0.75 : 0.25;
  VirtualCamera::InjectFaces({CGRectMake(target - 0.05, 0.45, 0.1, 0.1)});
  EXPECT_TRUE(kivo::test::WaitUntil([&] { return std::abs(camera->exposurePointOfInterest().x - target) < 1e-9; }, kDeadline));
}

TEST_F(FaceTest, FacesNeverRefocusTheBackCamera) {
  capturer->setFront(false);
  capturer->start();
  flush();
  const auto camera = capturer->inputCamera();
  ASSERT_EQ(kivo::platform::AVCaptureDevicePositionBack, camera->position());
  for (int i = 0; i < 3; ++i) {
    // Five seconds is well past the two-second limit, so the limit cannot be what holds the
    // refocus back.
    clock.AdvanceMs(5000);
    faces({{"face", CGRectMake(0.1, 0.1, 0.2, 0.2)}});
  }
  // The back camera does offer a focus point, as the screen-point test uses it, so an unmoved
  // centre means that the faces were ignored.
  EXPECT_EQ((CGPoint{0.5, 0.5}), camera->focusPointOfInterest());
  EXPECT_EQ((CGPoint{0.5, 0.5}), camera->exposurePointOfInterest());
  EXPECT_FALSE(camera->isSubjectAreaChangeMonitoringEnabled());
}

}  // namespace
}  // namespace zvmorvik::camera_test

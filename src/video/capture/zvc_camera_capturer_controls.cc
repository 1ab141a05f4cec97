/*
 * Turns a camera picture into a frame with its rotation, crop and mirroring, and applies torch,
 * zoom, focus, exposure and face detection settings to the camera device. Frame building keeps the
 * last known home orientation between frames, so a picture without a usable orientation inherits
 * the previous one. A tapped point and a detected face both end in resetInterestPoint, the tap
 * after a conversion from screen to device coordinates. Device settings change between
 * lockForConfiguration and unlockForConfiguration; torch, zoom and face detection also hold
 * objectLock_.
 */
#include "video/capture/zvc_camera_capturer.h"

#include <cmath>
#include <string>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/camera/capture_device.h"
#include "platform/camera/capture_session.h"
#include "platform/camera/preview_layer.h"
#include "platform/device_state.h"

// The camera controls (torch, zoom, focus, exposure, face-driven refocus)
// and the building of a capture frame from a camera picture.

namespace zvmorvik {

namespace pf = kivo::platform;

namespace {

#define CAPTURER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// 2 x ceil(n / (2 d)): n / d rounded up to an even number; 0 when d is 0.
uint64_t EvenCeilQuotient(uint64_t n, uint64_t d) {
  if (d == 0) return 0;
  return 2 * ((n + 2 * d - 1) / (2 * d));
}

}  // namespace

std::shared_ptr<ZVSVFrame> ZVCCameraCapturer::genVFrame(const CMSampleBufferRef& sample) {
  auto frame = std::make_shared<ZVSVFrame>();
  const CGSize encodeSize = videoSize();
  const bool mirror = mirror_.load();
  const bool front = front_.load();
  frame->setSampleBuffer(sample);
  frame->setFrameIndex(static_cast<int64_t>(captureFrameCount_.load()) - 1);
  frame->setEncodeSize(encodeSize);
  frame->setMirror(mirror);
  frame->setTimeStamp(static_cast<uint64_t>(PresentationMs(sample)));

  // Orientation.
  const int64_t adjust = angelAdjustion_.load();
  // At 0 the device orientation is not consulted, and homeOrientation_ keeps its value for the
  // angle below.
  if (adjust == 0) {
    frame->setRenderRotation(rotation_.load());
  } else {
    int64_t o = pf::CurrentDeviceOrientation();
    if (o == 5 || o == 6) o = interfaceOritation_.load();  // face up or down
    // A forced preview orientation wins over the sensor and is stored, so later frames that fall
    // back on interfaceOritation_ see it too.
    if (auto forced = cameraPreviewOrientation()) {
      interfaceOritation_.store(*forced);
      o = *forced;
      frame->setRenderRotation(rotation_.load());
    } else if (adjust == 2) {
      frame->setRenderRotation(calcMakeupRenderRotation(o, interfaceOritation_.load()));
      // The status bar is UI state and is read on the main queue, so its answer serves later
      // frames while this one has used the stored value. The weak pointer keeps a queued task from
      // prolonging the capturer's life.
      std::weak_ptr<ZVCCameraCapturer> self = weak_from_this();
      pf::DispatchQueue::Main().Async([self] {
        if (auto capturer = self.lock()) capturer->interfaceOritation_.store(pf::StatusBarOrientation());
      });
    } else {
      o = interfaceOritation_.load();
      frame->setRenderRotation(rotation_.load());
    }
    // Orientations 1 to 4 map to home values 1, 3, 0 and 2. Other values, such as 0, leave the
    // last one in place, which keeps the angle steady.
    switch (o) {
      case 1:
        homeOrientation_.store(1);
        break;
      case 2:
        homeOrientation_.store(3);
        break;
      case 3:
        homeOrientation_.store(0);
        break;
      case 4:
        homeOrientation_.store(2);
        break;
      default:
        break;
    }
  }
  int64_t angle = 0;
  switch (homeOrientation_.load()) {
    case 0:
      angle = front ? 2 : 0;
      break;
    case 1:
      angle = 1;
      break;
    case 2:
      angle = front ? 0 : 2;
      break;
    case 3:
      angle = 3;
      break;
    default:
      angle = 0;
      break;
  }
  const int64_t outputRotation = outputRotation_.load();
  // The output rotation is added and wrapped, so angle 3 with rotation 2 becomes 5 % 4 = 1. The
  // gravity angle is stored without it.
  frame->setAngle(outputRotation >= 1 && adjust != 2 ? (angle + outputRotation) % 4 : angle);
  frame->setGravityAngel(angle);

  // Centre crop to the encode aspect, the encode size's long side along the
  // picture's width, sides rounded up to even.
  const pf::CVImageBufferRef image = pf::CMSampleBufferGetImageBuffer(sample);
  const uint64_t W = image ? static_cast<uint64_t>(pf::CVPixelBufferGetWidth(image)) : 0;
  const uint64_t H = image ? static_cast<uint64_t>(pf::CVPixelBufferGetHeight(image)) : 0;
  const auto side = [](double v) { return v > 0 ? static_cast<uint64_t>(v) : uint64_t{0}; };
  const uint64_t mn = side(std::min(encodeSize.width, encodeSize.height));
  const uint64_t mx = side(std::max(encodeSize.width, encodeSize.height));
  // Cross products compare the two aspects without a division. A 640x480 picture for a 640x360
  // encode size gives a = 360 * 640 = 230400 and b = 640 * 480 = 307200, so the height is cut: h2
  // = 230400 / 640 = 360 and y0 = (480 - 360) / 2 = 60.
  const uint64_t a = mn * W;
  const uint64_t b = mx * H;
  if (a < b) {
    const uint64_t h2 = EvenCeilQuotient(a, mx);
    // Rounding up can make the side one larger than an odd picture side; the offset then stays 0
    // instead of wrapping around in unsigned arithmetic.
    const uint64_t y0 = H > h2 ? (H - h2) / 2 : 0;
    frame->setCropRect(pf::CGRectMake(0, static_cast<double>(y0), static_cast<double>(W), static_cast<double>(h2)));
  } else {
    const uint64_t w2 = EvenCeilQuotient(b, mn);
    const uint64_t x0 = W > w2 ? (W - w2) / 2 : 0;
    frame->setCropRect(pf::CGRectMake(static_cast<double>(x0), 0, static_cast<double>(w2), static_cast<double>(H)));
  }

  switch (renderMirrorMode_.load()) {
    case 2:
      frame->setRenderMirror(mirror);
      break;
    case 1:
      frame->setRenderMirror(!mirror);
      break;
    default:
      frame->setRenderMirror(front != mirror);
      break;
  }
  return frame;
}

// Equal orientations cancel out, as in (5 - 1) % 4 = 0, while device 3 with interface 1 gives (6 -
// 1) % 4 = 1. The smallest sum is 4 - 3 = 1, so the remainder is never negative.
int64_t ZVCCameraCapturer::calcMakeupRenderRotation(int64_t deviceOrientation, int64_t interfaceOritation) {
  if (deviceOrientation == 0 || interfaceOritation == 0) return 0;
  const int64_t a = deviceOrientation == 1 ? 5 : deviceOrientation == 2 ? 7 : deviceOrientation == 3 ? 6 : 4;
  const int64_t b = interfaceOritation == 1 ? -1 : interfaceOritation == 2 ? -3 : interfaceOritation == 3 ? -2 : 0;
  return (a + b) % 4;
}

// ------------------------------------------------------------ controls

bool ZVCCameraCapturer::setFlashEnable(bool enable) {
  Record("setFlashEnable(" + std::to_string(enable) + ")");
  std::lock_guard<std::recursive_mutex> lock(objectLock_);
  auto session = captureSession();
  std::shared_ptr<pf::AVCaptureDevice> device;
  if (session) {
    for (const auto& in : session->inputs()) {
      if (auto d = std::dynamic_pointer_cast<pf::AVCaptureDeviceInput>(in)) {
        device = d->device();
        break;
      }
    }
  }
  if (!device || !device->hasFlash() || !device->hasTorch() || !device->isTorchModeSupported(pf::AVCaptureTorchModeOn)) {
    return false;
  }
  const int64_t mode = device->torchMode();
  if ((!enable && mode != pf::AVCaptureTorchModeOff) || (enable && mode != pf::AVCaptureTorchModeOn)) {
    std::string error;
    if (device->lockForConfiguration(&error)) {
      device->setTorchMode(enable ? pf::AVCaptureTorchModeOn : pf::AVCaptureTorchModeOff);
      device->unlockForConfiguration();
    }
  }
  return true;
}

void ZVCCameraCapturer::setZoomScale(double scale) {
  Record("setZoomScale(" + Num(scale) + ")");
  applyZoomScale(scale);
}

// Stores the wished factor before looking for a camera, so it is kept while there is none. Once a
// camera is configured, the clamped value replaces it: asking for 10 where the maximum is 4 stores
// 4.
void ZVCCameraCapturer::applyZoomScale(double scale) {
  if (std::fabs(scale - zoomScale_.load()) < 9.999999974752427e-7) return;
  std::lock_guard<std::recursive_mutex> lock(objectLock_);
  zoomScale_.store(scale);
  const Objects o = objects();
  if (!o.session || !o.inputCamera) return;
  std::string error;
  if (!o.inputCamera->lockForConfiguration(&error)) return;
  const double max = o.inputCamera->activeFormat().videoMaxZoomFactor;
  double z = zoomScale_.load();
  if (z > max) z = max;
  if (z < 1.0) z = 1.0;
  zoomScale_.store(z);
  o.inputCamera->setVideoZoomFactor(z);
  o.inputCamera->unlockForConfiguration();
}

bool ZVCCameraCapturer::isCameraZoomSupported() const {
  auto device = inputCamera();
  return device && device->activeFormat().videoMaxZoomFactor != 1.0;
}

double ZVCCameraCapturer::cameraMaxZoomScale() const {
  auto device = inputCamera();
  return device ? device->activeFormat().videoMaxZoomFactor : 1.0;
}

bool ZVCCameraCapturer::isCameraFocusPositionInPreviewSupported() const {
  auto device = inputCamera();
  return device && device->isFocusPointOfInterestSupported();
}

bool ZVCCameraCapturer::isCameraTorchSupported() const {
  // Looks at the devices of the whole system, not at the open camera, so this can be true while
  // setFlashEnable returns false for the current one.
  for (const auto& device : pf::AVCaptureDevice::devices()) {
    if (device->hasTorch() && device->isTorchModeSupported(pf::AVCaptureTorchModeOn)) return true;
  }
  return false;
}

void ZVCCameraCapturer::setFocusPosition(double x, double y) {
  Record("setFocusPosition(" + Num(x) + "," + Num(y) + ")");
  const CGPoint d = devicePointForPoint(CGPoint{x, y});
  CAPTURER_LOG(kLevelDebug, "setFocusPosition:%f %f", d.x, d.y);
  resetInterestPoint(d, true);
}

// Undoes two centred crops before asking the preview layer: from the capture preset to the video
// aspect, then from the video to the screen it fills. Each step adds half of the hidden excess to
// one axis. With a 400x800 screen, 360x640 video and a preset of the same ratio, the first step
// adds nothing; in the second the video is 800 * 360 / 640 = 450 wide, so x moves by (450 - 400) /
// 2 = 25.
ZVCCameraCapturer::CGPoint ZVCCameraCapturer::devicePointForPoint(CGPoint point) const {
  const pf::CGRect screen = pf::MainScreenBounds();
  const double sw = screen.size.width;
  const double sh = screen.size.height;
  const CGSize video = videoSize();
  const double screenRatio = sh / sw;
  const double videoRatio = video.height / video.width;  // NaN before a size is set
  const double captureRatio = presetHeight_.load() / presetWidth_.load();
  double x = point.x;
  double y = point.y;
  if (captureRatio > videoRatio) {
    y += (sw * captureRatio - sw * videoRatio) * 0.5;
  } else if (captureRatio < videoRatio) {
    x += (sh / captureRatio - sh / videoRatio) * 0.5;
  }
  if (videoRatio > screenRatio) {
    y += (sw * videoRatio - sh) * 0.5;
  } else if (videoRatio < screenRatio) {
    x += (sh / videoRatio - sw) * 0.5;
  }
  auto layer = prevLayer();
  if (!layer) return CGPoint{x, y};
  return layer->captureDevicePointOfInterestForPoint(CGPoint{x, y});
}

void ZVCCameraCapturer::resetInterestPoint(CGPoint point, bool monitorSubjectAreaChange) {
  auto device = inputCamera();
  std::string error;
  if (!device || !device->lockForConfiguration(&error)) return;
  if (device->isWhiteBalanceModeSupported(pf::AVCaptureModeContinuousAuto)) {
    device->setWhiteBalanceMode(pf::AVCaptureModeContinuousAuto);
  } else if (device->isWhiteBalanceModeSupported(pf::AVCaptureModeAuto)) {
    device->setWhiteBalanceMode(pf::AVCaptureModeAuto);
  }
  // A point is only set on a device that offers one.
  const auto pointThenMode = [&](bool pointSupported, auto supported, auto setPoint, auto setMode) {
    for (int64_t mode : {pf::AVCaptureModeContinuousAuto, pf::AVCaptureModeAuto}) {
      if (!supported(mode)) continue;
      // The point goes in before the mode: setting it alone starts nothing on this platform, and
      // the mode set after it begins focusing or metering there. With neither mode supported the
      // point is not set either.
      if (pointSupported) setPoint(point);
      setMode(mode);
      return;
    }
  };
  pointThenMode(
      device->isFocusPointOfInterestSupported(), [&](int64_t m) { return device->isFocusModeSupported(m); },
      [&](CGPoint p) { device->setFocusPointOfInterest(p); }, [&](int64_t m) { device->setFocusMode(m); });
  pointThenMode(
      device->isExposurePointOfInterestSupported(), [&](int64_t m) { return device->isExposureModeSupported(m); },
      [&](CGPoint p) { device->setExposurePointOfInterest(p); }, [&](int64_t m) { device->setExposureMode(m); });
  device->setSubjectAreaChangeMonitoringEnabled(monitorSubjectAreaChange);
  device->unlockForConfiguration();
}

void ZVCCameraCapturer::setExposureTargetBias(float bias) {
  Record("setExposureTargetBias(" + Num(bias) + ")");
  auto device = inputCamera();
  if (!device) return;
  std::string error;
  if (!device->lockForConfiguration(&error)) {
    CAPTURER_LOG(kLevelError, "Could not lock device for configuration: %s", error.c_str());
    return;
  }
  float b = bias;
  if (b > device->maxExposureTargetBias()) b = device->maxExposureTargetBias();
  if (b < device->minExposureTargetBias()) b = device->minExposureTargetBias();
  device->setExposureTargetBias(b);
  device->unlockForConfiguration();
}

void ZVCCameraCapturer::setFaceDetect(bool enable) {
  Record("setFaceDetect(" + std::to_string(enable) + ")");
  if (faceDetect_.load() == enable) return;
  std::lock_guard<std::recursive_mutex> lock(objectLock_);
  // Checked again under the lock, since another thread may have made the same change after the
  // first, unlocked check.
  if (faceDetect_.load() == enable) return;
  faceDetect_.store(enable);
  const Objects o = objects();
  if (!o.session) return;
  o.session->beginConfiguration();
  if (o.metaOutput) {
    if (enable) {
      if (o.session->canAddOutput(o.metaOutput)) o.session->addOutput(o.metaOutput);
    } else {
      o.session->removeOutput(o.metaOutput);
    }
  }
  o.session->commitConfiguration();
  // The stored video connection is read again after the commit, so that it matches the session's
  // new set of outputs.
  if (o.videoOutput) updateObjects([&](Objects& objects) { objects.videoConnection = o.videoOutput->connection(); });
}

// Refocuses on the first face in the list, for the front camera only; further faces are ignored
// even when the first comes too soon to act on. Face bounds are already in device coordinates, so
// their centre skips devicePointForPoint.
void ZVCCameraCapturer::captureOutput(pf::AVCaptureOutput* /*output*/, const std::vector<pf::AVMetadataObject>& objects,
                                      pf::AVCaptureConnection* /*connection*/) {
  if (!front_.load()) return;
  for (const auto& object : objects) {
    if (object.type != pf::AVMetadataObjectTypeFace) continue;
    // Ticks are cut down to multiples of 1000, and a refocus needs more than 1000 beyond the last
    // one: after 5000, tick 6999 counts as 6000 and is skipped, while 7000 passes.
    const uint64_t now = zvf_getutctick() / 1000 * 1000;
    if (now > lastDetectedTimeStame_.load() + 1000) {
      lastDetectedTimeStame_.store(now);
      resetInterestPoint(CGPoint{object.bounds.origin.x + object.bounds.size.width / 2,
                                 object.bounds.origin.y + object.bounds.size.height / 2},
                         true);
    }
    return;
  }
}

}  // namespace zvmorvik

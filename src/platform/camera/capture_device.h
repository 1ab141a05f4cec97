// The virtual camera's devices: a back (position 1) and a front (position 2)
// camera, each with its formats (size, frame-rate ranges, maximum zoom), a
// torch, focus/exposure/white-balance records and an exposure bias range,
// plus the camera authorisation status.
//
// Threading: every method may be called from any thread (one mutex per
// device). Setters of configurable state refuse (return false, log) unless
// the device is locked for configuration, as on the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/av_authorization.h"
#include "platform/media/core_media.h"
#include "platform/ui_geometry.h"

namespace kivo::platform {

enum AVCaptureDevicePosition : int64_t {
  AVCaptureDevicePositionUnspecified = 0,
  AVCaptureDevicePositionBack = 1,
  AVCaptureDevicePositionFront = 2,
};

// Torch, focus, exposure and white-balance modes share the platform's
// numbering: 0 off/locked, 1 on/auto, 2 auto/continuous auto.
enum : int64_t { AVCaptureTorchModeOff = 0, AVCaptureTorchModeOn = 1, AVCaptureTorchModeAuto = 2 };
enum : int64_t { AVCaptureModeLocked = 0, AVCaptureModeAuto = 1, AVCaptureModeContinuousAuto = 2 };

struct AVFrameRateRange {
  double minFrameRate = 1;
  double maxFrameRate = 30;
};

struct AVCaptureDeviceFormat {
  int width = 0;   // landscape, as the sensor delivers
  int height = 0;
  std::vector<AVFrameRateRange> videoSupportedFrameRateRanges;
  double videoMaxZoomFactor = 1.0;
};

// Capabilities a device is built with (tests may build devices of their own
// through VirtualCamera::SetDevices).
struct AVCaptureDeviceProfile {
  std::string uniqueID;
  AVCaptureDevicePosition position = AVCaptureDevicePositionBack;
  std::vector<AVCaptureDeviceFormat> formats;
  bool hasTorch = false;
  bool hasFlash = false;
  bool focusPointOfInterestSupported = true;
  bool exposurePointOfInterestSupported = true;
  std::vector<int64_t> focusModes{AVCaptureModeLocked, AVCaptureModeAuto, AVCaptureModeContinuousAuto};
  std::vector<int64_t> exposureModes{AVCaptureModeLocked, AVCaptureModeAuto, AVCaptureModeContinuousAuto};
  std::vector<int64_t> whiteBalanceModes{AVCaptureModeLocked, AVCaptureModeAuto, AVCaptureModeContinuousAuto};
  float minExposureTargetBias = -8.0f;
  float maxExposureTargetBias = 8.0f;
};

class AVCaptureDevice {
 public:
  explicit AVCaptureDevice(AVCaptureDeviceProfile profile);
  AVCaptureDevice(const AVCaptureDevice&) = delete;
  AVCaptureDevice& operator=(const AVCaptureDevice&) = delete;

  // The devices of the platform (back first, then front) and the first one
  // at a position (null when none).
  static std::vector<std::shared_ptr<AVCaptureDevice>> devices();
  static std::shared_ptr<AVCaptureDevice> defaultDeviceWithPosition(AVCaptureDevicePosition position);

  // Camera permission: the status (0..3), and a request that answers on the
  // main queue: a status still to be determined takes the answer set with
  // VirtualCamera::SetPromptAnswer (and keeps it); any other answers
  // whether it is 3.
  static AVAuthorizationStatus authorizationStatusForMediaType();
  static void requestAccessForMediaType(std::function<void(bool granted)> completion);

  const std::string& uniqueID() const { return profile_.uniqueID; }
  AVCaptureDevicePosition position() const { return profile_.position; }
  const std::vector<AVCaptureDeviceFormat>& formats() const { return profile_.formats; }
  AVCaptureDeviceFormat activeFormat() const;
  // The format used for a picture size (the smallest that covers it, else
  // the largest); false when the device has no format of that size.
  bool supportsSize(int width, int height) const;
  void selectFormatForSize(int width, int height);

  // Configuration lock: refused while VirtualCamera::SetConfigurationLockRefused
  // is on (then `error` says so).
  bool lockForConfiguration(std::string* error);
  void unlockForConfiguration();
  bool isLockedForConfiguration() const;

  bool hasTorch() const { return profile_.hasTorch; }
  bool hasFlash() const { return profile_.hasFlash; }
  bool isTorchModeSupported(int64_t mode) const { return profile_.hasTorch && mode >= 0 && mode <= 2; }
  int64_t torchMode() const;
  bool setTorchMode(int64_t mode);

  double videoZoomFactor() const;
  // Values outside 1 .. the active format's maximum are refused.
  bool setVideoZoomFactor(double factor);

  bool isFocusPointOfInterestSupported() const { return profile_.focusPointOfInterestSupported; }
  bool isFocusModeSupported(int64_t mode) const;
  bool setFocusPointOfInterest(CGPoint point);
  bool setFocusMode(int64_t mode);
  CGPoint focusPointOfInterest() const;
  int64_t focusMode() const;

  bool isExposurePointOfInterestSupported() const { return profile_.exposurePointOfInterestSupported; }
  bool isExposureModeSupported(int64_t mode) const;
  bool setExposurePointOfInterest(CGPoint point);
  bool setExposureMode(int64_t mode);
  CGPoint exposurePointOfInterest() const;
  int64_t exposureMode() const;

  bool isWhiteBalanceModeSupported(int64_t mode) const;
  bool setWhiteBalanceMode(int64_t mode);
  int64_t whiteBalanceMode() const;

  bool setSubjectAreaChangeMonitoringEnabled(bool enabled);
  bool isSubjectAreaChangeMonitoringEnabled() const;

  float minExposureTargetBias() const { return profile_.minExposureTargetBias; }
  float maxExposureTargetBias() const { return profile_.maxExposureTargetBias; }
  float exposureTargetBias() const;
  // Values outside the device's range are refused.
  bool setExposureTargetBias(float bias);

  // Frame duration (1/fps); invalid until set. Set values must fall in a
  // frame-rate range of the active format.
  CMTime activeVideoMinFrameDuration() const;
  CMTime activeVideoMaxFrameDuration() const;
  bool setActiveVideoMinFrameDuration(CMTime duration);
  bool setActiveVideoMaxFrameDuration(CMTime duration);

 private:
  bool CheckLockedLocked(const char* what) const;
  bool RateSupportedLocked(CMTime duration) const;

  const AVCaptureDeviceProfile profile_;
  mutable std::mutex mutex_;
  size_t activeFormat_ = 0;
  bool locked_ = false;
  int64_t torchMode_ = AVCaptureTorchModeOff;
  double zoom_ = 1.0;
  CGPoint focusPoint_{0.5, 0.5};
  CGPoint exposurePoint_{0.5, 0.5};
  int64_t focusMode_ = AVCaptureModeContinuousAuto;
  int64_t exposureMode_ = AVCaptureModeContinuousAuto;
  int64_t whiteBalanceMode_ = AVCaptureModeContinuousAuto;
  bool subjectAreaMonitoring_ = false;
  float bias_ = 0.0f;
  CMTime minDuration_ = kCMTimeInvalid;
  CMTime maxDuration_ = kCMTimeInvalid;
};

}  // namespace kivo::platform

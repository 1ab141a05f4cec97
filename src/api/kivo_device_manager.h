// KIVODeviceManager: the public face of the local devices, handed out by
// KIVOCloud::getDeviceManager(), and its host receiver.
//
// Threading: queries and switchCamera act on the caller's thread; the other
// commands run on the room object's engine queue in call order. The
// receiver is held weakly and called on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "api/kivo_cloud_types.h"

namespace kivo::api {

// The host's receiver; a method not overridden is not called.
class ZVDeviceManagerDelegate {
 public:
  virtual ~ZVDeviceManagerDelegate() = default;
  virtual void onSwitchCamera(bool /*frontCamera*/) {}
  virtual void onEnableCameraAutoFocus(bool /*enable*/) {}
  virtual void onSetSystemVolumeType(int64_t /*type*/) {}
};

class KIVODeviceManager {
 public:
  virtual ~KIVODeviceManager() = default;

  virtual bool isFrontCamera() = 0;
  virtual bool isCameraZoomSupported() = 0;
  virtual double getCameraZoomMaxRatio() = 0;
  virtual bool isAutoFocusEnabled() = 0;
  virtual bool isCameraTorchSupported() = 0;

  // Commands: each returns 0.
  virtual int64_t switchCamera(bool frontCamera) = 0;
  virtual int64_t setCameraZoomRatio(double ratio) = 0;
  virtual int64_t enableCameraAutoFocus(bool enable) = 0;
  virtual int64_t setCameraFocusPosition(KIVOPoint position) = 0;
  virtual int64_t enableCameraTorch(bool enable) = 0;
  // 0 automatic, 1 media, 2 VOIP.
  virtual int64_t setSystemVolumeType(int64_t type) = 0;
  // 1 earpiece; any other value is the speakerphone.
  virtual int64_t setAudioRoute(int64_t route) = 0;

  virtual void setDelegate(std::weak_ptr<ZVDeviceManagerDelegate> delegate) = 0;
};

}  // namespace kivo::api

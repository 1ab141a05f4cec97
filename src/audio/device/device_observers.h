// What the audio device needs of the two system-notification observers,
// behind a small seam: the route observer (started and stopped with capture
// and play, answers the status properties) and the lifelong observer
// (interruptions and app activity). CreateDeviceObservers builds the real
// observers on the device's control loop when they are part of the build,
// and otherwise plain answers read straight from the session and the app
// state (no route or interruption notices are then followed).
// Threading: as the observers behind them; the properties may be read from
// any thread.
#pragma once

#include <memory>

#include "audio/device/device_error_apple.h"
#include "audio/device/hardware_manager.h"

namespace zvmorvik {
class MessageLoop;
}

namespace zvmorvik::audio {

class DeviceRouteObserver {
 public:
  virtual ~DeviceRouteObserver() = default;
  // Route notices stop reaching the callback given at creation.
  virtual void detachCallback() {}
  virtual void startCaptureObservation(const Hardware* hardware) = 0;
  virtual void startPlayObservation(const Hardware* hardware) = 0;
  virtual void stopCaptureObservation() = 0;
  virtual void stopPlayObservation() = 0;
  virtual void restartCaptureObservation(const Hardware*) {}
  virtual void restartPlayObservation(const Hardware*) {}
  virtual bool isOtherAPPPlaying() const = 0;
  virtual bool isInVOIPMode() const = 0;
  virtual int playDeviceType() const = 0;
};

class DeviceLifelongObserver {
 public:
  virtual ~DeviceLifelongObserver() = default;
  virtual bool isInterrupted() const = 0;
  virtual void setInterrupted(bool interrupted) = 0;
  virtual bool isAPPActive() const = 0;
  virtual void updateApplicationActiveState() = 0;
};

// The device's answer to the end of an interruption (control loop).
class DeviceInterruptionDelegate {
 public:
  virtual ~DeviceInterruptionDelegate() = default;
  virtual DeviceErrorApple onInterruption(bool began) = 0;
};

struct DeviceObservers {
  std::unique_ptr<DeviceRouteObserver> route;
  std::unique_ptr<DeviceLifelongObserver> lifelong;
};

// `callback` (the hardware manager's route handler) must outlive the
// observers; `delegate` is held weakly.
DeviceObservers CreateDeviceObservers(std::shared_ptr<MessageLoop> queue,
                                      AudioHardwareSystemNotificationsCallback* callback,
                                      std::weak_ptr<DeviceInterruptionDelegate> delegate);

}  // namespace zvmorvik::audio

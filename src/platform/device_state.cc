/*
 * Holds the orientations and the screen bounds in one process-wide record, which the getters and
 * setters read or write under its mutex. Setters check the value before taking the lock, so a
 * refused one leaves the old value in place. Only a status-bar change is announced, through the
 * main queue.
 */
#include "platform/device_state.h"

#include <mutex>

#include "base/log/zvc_log.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

#define STATE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

const char* const kApplicationDidChangeStatusBarOrientationNotification =
    "ApplicationDidChangeStatusBarOrientationNotification";

namespace {
struct DeviceState {
  std::mutex mutex;
  UIDeviceOrientation device = 1;
  UIInterfaceOrientation statusBar = 1;
  CGRect screen = CGRectMake(0, 0, 1920, 1080);
};

// Never destroyed, so threads still running during process exit can use it.
DeviceState& S() {
  static DeviceState* state = new DeviceState();
  return *state;
}
}  // namespace

UIDeviceOrientation CurrentDeviceOrientation() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().device;
}

bool SetDeviceOrientation(UIDeviceOrientation orientation) {
  if (orientation < 0 || orientation > 6) {
    STATE_LOG(kLevelError, "device orientation %lld refused", static_cast<long long>(orientation));
    return false;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  S().device = orientation;
  return true;
}

UIInterfaceOrientation StatusBarOrientation() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().statusBar;
}

bool SetStatusBarOrientation(UIInterfaceOrientation orientation) {
  if (orientation < 0 || orientation > 4) {
    STATE_LOG(kLevelError, "status-bar orientation %lld refused", static_cast<long long>(orientation));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Compared and stored under one lock, so two threads setting the same new value cause one
    // notification.
    if (S().statusBar == orientation) return true;
    S().statusBar = orientation;
  }
  // Queued after the lock is released. The notification carries no value, so after quick changes
  // to 3 and then 4, an observer that reads StatusBarOrientation may see 4 both times.
  DispatchQueue::Main().Async(
      [] { NotificationCenter::Default().Post(kApplicationDidChangeStatusBarOrientationNotification); });
  return true;
}

CGRect MainScreenBounds() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().screen;
}

bool SetMainScreenBounds(const CGRect& bounds) {
  if (CGRectIsEmpty(bounds)) {
    STATE_LOG(kLevelError, "main-screen bounds %fx%f refused", bounds.size.width, bounds.size.height);
    return false;
  }
  std::lock_guard<std::mutex> lock(S().mutex);
  S().screen = bounds;
  return true;
}

}  // namespace kivo::platform

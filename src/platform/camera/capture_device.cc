/*
 * Keeps the settings of a simulated camera and decides which changes to them are accepted. What a
 * device can do sits in its constant profile and is read without locking; what it is set to is
 * guarded by the device's mutex. A caller takes the configuration lock, calls setters, then
 * unlocks; a setter checks that lock first, then the profile, and on refusal leaves the old value
 * in place. Choosing a format by size needs no configuration lock, but it changes the limits that
 * later zoom and frame-duration calls are checked against. The device list and the permission
 * status are process-wide and come from camera_state.
 */
#include "platform/camera/capture_device.h"

#include <algorithm>

#include "base/log/zvc_log.h"
#include "platform/camera/camera_state.h"
#include "platform/dispatch_queue.h"

#define CAM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

AVCaptureDevice::AVCaptureDevice(AVCaptureDeviceProfile profile) : profile_(std::move(profile)) {}

std::vector<std::shared_ptr<AVCaptureDevice>> AVCaptureDevice::devices() { return camera_state::Devices(); }

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::defaultDeviceWithPosition(AVCaptureDevicePosition position) {
  for (auto& d : devices()) {
    if (d->position() == position) return d;
  }
  return nullptr;
}

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType() {
  return camera_state::AuthorizationStatus();
}

// Only an undetermined status consults the prompt answer, and the result is stored, so later
// requests repeat it. This happens before the check for an empty completion, so a request without
// a callback still settles the status.
void AVCaptureDevice::requestAccessForMediaType(std::function<void(bool granted)> completion) {
  AVAuthorizationStatus status = camera_state::AuthorizationStatus();
  if (status == AVAuthorizationStatusNotDetermined) {
    const bool granted = camera_state::PromptAnswer();
    camera_state::SetAuthorizationStatus(granted ? AVAuthorizationStatusAuthorized : AVAuthorizationStatusDenied);
    status = granted ? AVAuthorizationStatusAuthorized : AVAuthorizationStatusDenied;
  }
  if (!completion) return;
  const bool granted = status == AVAuthorizationStatusAuthorized;
  // Posted to the main queue even when the status was already known, so callers get the answer the
  // same way in both cases.
  DispatchQueue::Main().Async([completion = std::move(completion), granted] { completion(granted); });
}

// Returns a copy, so the result stays valid if the format changes later. A device without formats
// gives an empty 0x0 format.
AVCaptureDeviceFormat AVCaptureDevice::activeFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (profile_.formats.empty()) return {};
  return profile_.formats[activeFormat_];
}

// Needs an exact match in either orientation: a 1280x720 format also serves 720x1280, but not
// 640x360. No lock is taken, as the profile is constant.
bool AVCaptureDevice::supportsSize(int width, int height) const {
  for (const auto& f : profile_.formats) {
    if ((f.width == width && f.height == height) || (f.width == height && f.height == width)) return true;
  }
  return false;
}

// Takes the first format matching in either orientation; with no match the active format stays as
// it is. This is the only place that changes activeFormat_, which keeps the index within the list.
void AVCaptureDevice::selectFormatForSize(int width, int height) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < profile_.formats.size(); ++i) {
    const auto& f = profile_.formats[i];
    if ((f.width == width && f.height == height) || (f.width == height && f.height == width)) {
      activeFormat_ = i;
      // Keeps the zoom valid for the new format: a zoom of 8 drops to 4 when the new maximum is 4,
      // and a lower zoom is kept.
      zoom_ = std::min(zoom_, std::max(1.0, f.videoMaxZoomFactor));
      return;
    }
  }
}

// The configuration lock is a flag, separate from mutex_, which is held only for the moment of
// each call. It does not count: locking twice succeeds, and one unlock releases it.
bool AVCaptureDevice::lockForConfiguration(std::string* error) {
  if (camera_state::ConfigurationLockRefused()) {
    if (error) *error = "The device could not be locked for configuration";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = true;
  return true;
}

void AVCaptureDevice::unlockForConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = false;
}

bool AVCaptureDevice::isLockedForConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locked_;
}

// The caller must hold mutex_. Calling isLockedForConfiguration here instead would deadlock, since
// std::mutex is not recursive.
bool AVCaptureDevice::CheckLockedLocked(const char* what) const {
  if (!locked_) CAM_LOG(kLevelError, "virtual camera: %s set without the configuration lock", what);
  return locked_;
}

int64_t AVCaptureDevice::torchMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return torchMode_;
}

bool AVCaptureDevice::setTorchMode(int64_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a torch every mode is refused, off included.
  if (!CheckLockedLocked("torch") || !isTorchModeSupported(mode)) return false;
  torchMode_ = mode;
  return true;
}

double AVCaptureDevice::videoZoomFactor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zoom_;
}

bool AVCaptureDevice::setVideoZoomFactor(double factor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("zoom")) return false;
  const double max = profile_.formats.empty() ? 1.0 : profile_.formats[activeFormat_].videoMaxZoomFactor;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  if (!(factor >= 1.0 && factor <= max)) {
    CAM_LOG(kLevelError, "virtual camera: zoom %f outside 1..%f", factor, max);
    return false;
  }
  zoom_ = factor;
  return true;
}

namespace {
// An empty mode list means that no mode is supported.
bool Has(const std::vector<int64_t>& modes, int64_t mode) {
  return std::find(modes.begin(), modes.end(), mode) != modes.end();
}
}  // namespace

bool AVCaptureDevice::isFocusModeSupported(int64_t mode) const { return Has(profile_.focusModes, mode); }
bool AVCaptureDevice::isExposureModeSupported(int64_t mode) const { return Has(profile_.exposureModes, mode); }
bool AVCaptureDevice::isWhiteBalanceModeSupported(int64_t mode) const { return Has(profile_.whiteBalanceModes, mode); }

bool AVCaptureDevice::setFocusPointOfInterest(CGPoint point) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("focus point") || !profile_.focusPointOfInterestSupported) return false;
  focusPoint_ = point;
  return true;
}

bool AVCaptureDevice::setFocusMode(int64_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("focus mode") || !Has(profile_.focusModes, mode)) return false;
  focusMode_ = mode;
  return true;
}

CGPoint AVCaptureDevice::focusPointOfInterest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focusPoint_;
}

int64_t AVCaptureDevice::focusMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return focusMode_;
}

bool AVCaptureDevice::setExposurePointOfInterest(CGPoint point) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("exposure point") || !profile_.exposurePointOfInterestSupported) return false;
  exposurePoint_ = point;
  return true;
}

bool AVCaptureDevice::setExposureMode(int64_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("exposure mode") || !Has(profile_.exposureModes, mode)) return false;
  exposureMode_ = mode;
  return true;
}

CGPoint AVCaptureDevice::exposurePointOfInterest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposurePoint_;
}

int64_t AVCaptureDevice::exposureMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exposureMode_;
}

bool AVCaptureDevice::setWhiteBalanceMode(int64_t mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("white balance") || !Has(profile_.whiteBalanceModes, mode)) return false;
  whiteBalanceMode_ = mode;
  return true;
}

int64_t AVCaptureDevice::whiteBalanceMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return whiteBalanceMode_;
}

bool AVCaptureDevice::setSubjectAreaChangeMonitoringEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("subject area monitoring")) return false;
  subjectAreaMonitoring_ = enabled;
  return true;
}

bool AVCaptureDevice::isSubjectAreaChangeMonitoringEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subjectAreaMonitoring_;
}

float AVCaptureDevice::exposureTargetBias() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bias_;
}

bool AVCaptureDevice::setExposureTargetBias(float bias) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("exposure bias")) return false;
  // Both ends of the range are accepted; the negated form refuses NaN here too.
  if (!(bias >= profile_.minExposureTargetBias && bias <= profile_.maxExposureTargetBias)) {
    CAM_LOG(kLevelError, "virtual camera: exposure bias %f outside %f..%f", bias, profile_.minExposureTargetBias,
            profile_.maxExposureTargetBias);
    return false;
  }
  bias_ = bias;
  return true;
}

CMTime AVCaptureDevice::activeVideoMinFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return minDuration_;
}

CMTime AVCaptureDevice::activeVideoMaxFrameDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxDuration_;
}

// The caller must hold mutex_, as the active format is read. The duration is turned into a rate:
// 20/600 s is 600 / 20 = 30 fps, which a 1..30 range accepts, while 1/60 s gives 60 and is
// refused. Requiring a positive value also rules out division by zero.
bool AVCaptureDevice::RateSupportedLocked(CMTime duration) const {
  if (!CMTimeIsValid(duration) || duration.value <= 0 || profile_.formats.empty()) return false;
  const double fps = static_cast<double>(duration.timescale) / static_cast<double>(duration.value);
  for (const auto& r : profile_.formats[activeFormat_].videoSupportedFrameRateRanges) {
    if (fps >= r.minFrameRate && fps <= r.maxFrameRate) return true;
  }
  return false;
}

// The shortest frame duration sets the highest frame rate. An invalid time is refused, so once
// set, the duration cannot be cleared through this setter.
bool AVCaptureDevice::setActiveVideoMinFrameDuration(CMTime duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("frame duration") || !RateSupportedLocked(duration)) return false;
  minDuration_ = duration;
  return true;
}

bool AVCaptureDevice::setActiveVideoMaxFrameDuration(CMTime duration) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckLockedLocked("frame duration") || !RateSupportedLocked(duration)) return false;
  maxDuration_ = duration;
  return true;
}

}  // namespace kivo::platform

/*
 * Holds the process-wide settings of the virtual camera and the list of started sessions, and lets
 * a controller change them while sessions run. The settings sit in one State behind one mutex:
 * VirtualCamera's setters write it, and the camera_state functions give access to it, also from
 * the session's thread. Calls that concern running sessions change State under the lock if they
 * need to, release it, then visit the sessions from RunningSessions. That order matters because
 * RunningSessions takes the same non-recursive mutex and the sessions take their own.
 */
#include "platform/camera/virtual_camera.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/zvc_log.h"
#include "platform/camera/camera_state.h"
#include "platform/notification_center.h"

#define CAM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

// Sorts the sides first, so a portrait size is held to the same limits as its landscape twin. Both
// sides must be even because 4:2:0 pictures share one chroma pair among each 2x2 block: 641x480 is
// refused. Each refusal is logged here, so callers need not do it.
bool VirtualCameraSizeValid(int width, int height) {
  const int lo = std::min(width, height);
  const int hi = std::max(width, height);
  const bool ok = width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 && hi <= kVirtualCameraMaxWidth &&
                  lo <= kVirtualCameraMaxHeight;
  if (!ok) CAM_LOG(kLevelError, "virtual camera: picture size %dx%d refused", width, height);
  return ok;
}

namespace {

std::vector<AVCaptureDeviceFormat> DefaultFormats() {
  std::vector<AVCaptureDeviceFormat> formats;
  const int sizes[][2] = {{640, 480}, {960, 540}, {1280, 720}, {1920, 1080}};
  for (const auto& s : sizes) formats.push_back({s[0], s[1], {{1.0, 30.0}}, 16.0});
  return formats;
}

// Builds new device objects on each call, so after Reset an input made earlier still holds its old
// device.
std::vector<std::shared_ptr<AVCaptureDevice>> DefaultDevices() {
  AVCaptureDeviceProfile back;
  back.uniqueID = "kivo.virtual-camera.back";
  back.position = AVCaptureDevicePositionBack;
  back.formats = DefaultFormats();
  back.hasTorch = true;
  back.hasFlash = true;
  AVCaptureDeviceProfile front;
  front.uniqueID = "kivo.virtual-camera.front";
  front.position = AVCaptureDevicePositionFront;
  front.formats = DefaultFormats();
  front.focusPointOfInterestSupported = false;
  front.minExposureTargetBias = -4.0f;
  front.maxExposureTargetBias = 4.0f;
  return {std::make_shared<AVCaptureDevice>(back), std::make_shared<AVCaptureDevice>(front)};
}

struct State {
  std::mutex mutex;
  std::vector<std::shared_ptr<AVCaptureDevice>> devices = DefaultDevices();
  AVAuthorizationStatus status = AVAuthorizationStatusAuthorized;
  bool promptAnswer = true;
  bool lockRefused = false;
  bool inputFailure = false;
  int64_t stallUntil = 0;
  bool interrupted = false;
  std::shared_ptr<CameraPictureSource> source;
  // The raw pointer identifies a session in its destructor, when the weak handle can no longer be
  // locked.
  std::vector<std::pair<const AVCaptureSession*, std::weak_ptr<AVCaptureSession>>> sessions;
};

// First use reads the environment variable, once; an unset or empty value or an unusable file
// leaves the test pattern. State is never deleted, so threads and destructors still running at
// exit can use it.
State& S() {
  static State* state = [] {
    auto* s = new State();
    if (const char* y4m = getenv("KIVO_CAMERA_Y4M"); y4m && *y4m) s->source = MakeY4mSource(y4m);
    if (!s->source) s->source = MakeTestPatternSource();
    return s;
  }();
  return *state;
}

}  // namespace

namespace camera_state {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::shared_ptr<AVCaptureDevice>> Devices() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().devices;
}
AVAuthorizationStatus AuthorizationStatus() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().status;
}
void SetAuthorizationStatus(AVAuthorizationStatus status) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().status = status;
}
bool PromptAnswer() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().promptAnswer;
}
bool ConfigurationLockRefused() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().lockRefused;
}
bool InputFailure() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().inputFailure;
}
std::shared_ptr<CameraPictureSource> Source() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().source;
}
int64_t StallUntilMs() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().stallUntil;
}
void RegisterSession(const std::shared_ptr<AVCaptureSession>& session) {
  bool interrupted;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().sessions.emplace_back(session.get(), session);
    // Read under the same lock that adds the session: an interruption begun before is seen here,
    // and one begun later finds the session in the list.
    interrupted = S().interrupted;
  }
  if (interrupted) session->VirtualSetInterrupted(true);
}
void UnregisterSession(const AVCaptureSession* session) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto& v = S().sessions;
  // Erasing moves the next entry into slot i, so i advances only past entries that stay. Sessions
  // already destroyed are dropped along the way.
  for (size_t i = 0; i < v.size();) {
    if (v[i].first == session || v[i].second.expired()) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}
std::vector<std::shared_ptr<AVCaptureSession>> RunningSessions() {
  std::lock_guard<std::mutex> lock(S().mutex);
  std::vector<std::shared_ptr<AVCaptureSession>> out;
  // Strong handles keep the sessions alive while the caller visits them without the lock.
  for (auto& [raw, weak] : S().sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace camera_state

// Goes back to the test pattern even when the environment variable chose a file. Sessions resume
// without a notification, unlike in EndInterruption.
void VirtualCamera::Reset() {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().devices = DefaultDevices();
    S().status = AVAuthorizationStatusAuthorized;
    S().promptAnswer = true;
    S().lockRefused = false;
    S().inputFailure = false;
    S().stallUntil = 0;
    S().interrupted = false;
    S().source = MakeTestPatternSource();
  }
  for (auto& s : camera_state::RunningSessions()) s->VirtualSetInterrupted(false);
}

namespace {
void SetSource(std::shared_ptr<CameraPictureSource> source) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().source = std::move(source);
}
}  // namespace

void VirtualCamera::UseTestPattern() { SetSource(MakeTestPatternSource()); }

// The source is made before the switch, so on failure the current one stays in use.
bool VirtualCamera::UseY4mFile(const std::string& path) {
  auto source = MakeY4mSource(path);
  if (!source) return false;
  SetSource(std::move(source));
  return true;
}

bool VirtualCamera::UseNv12File(const std::string& path, int width, int height) {
  auto source = MakeNv12FileSource(path, width, height);
  if (!source) return false;
  SetSource(std::move(source));
  return true;
}

bool VirtualCamera::SetPatternSize(int width, int height) {
  // VirtualCameraSizeValid would refuse 0x0, so it is caught first and taken as a request for the
  // default pattern.
  if (width == 0 && height == 0) {
    UseTestPattern();
    return true;
  }
  if (!VirtualCameraSizeValid(width, height)) return false;
  SetSource(MakeTestPatternSource(width, height));
  return true;
}

std::shared_ptr<CameraPictureSource> VirtualCamera::Source() { return camera_state::Source(); }

void VirtualCamera::SetDevices(std::vector<AVCaptureDeviceProfile> profiles) {
  std::vector<std::shared_ptr<AVCaptureDevice>> devices;
  for (auto& profile : profiles) devices.push_back(std::make_shared<AVCaptureDevice>(std::move(profile)));
  std::lock_guard<std::mutex> lock(S().mutex);
  S().devices = std::move(devices);
}

void VirtualCamera::SetAuthorizationStatus(AVAuthorizationStatus status) {
  if (status < AVAuthorizationStatusNotDetermined || status > AVAuthorizationStatusAuthorized) {
    CAM_LOG(kLevelError, "virtual camera: authorisation status %lld refused", static_cast<long long>(status));
    return;
  }
  camera_state::SetAuthorizationStatus(status);
}
AVAuthorizationStatus VirtualCamera::AuthorizationStatus() { return camera_state::AuthorizationStatus(); }
void VirtualCamera::SetPromptAnswer(bool granted) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().promptAnswer = granted;
}
bool VirtualCamera::PromptAnswer() { return camera_state::PromptAnswer(); }

void VirtualCamera::Stall(int64_t ms) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // The new end replaces the old one instead of adding to it: 500 ms at 10000 gives 10500, and a
    // second call with 0 or a negative value ends the stall at once.
    S().stallUntil = camera_state::SteadyMs() + std::max<int64_t>(ms, 0);
  }
  for (auto& s : camera_state::RunningSessions()) s->VirtualWake();
}
bool VirtualCamera::IsStalled() { return camera_state::SteadyMs() < camera_state::StallUntilMs(); }

void VirtualCamera::SetInputFailure(bool fail) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Consulted when an input is created, so existing inputs are not affected.
  S().inputFailure = fail;
}
bool VirtualCamera::InputFailure() { return camera_state::InputFailure(); }
void VirtualCamera::SetConfigurationLockRefused(bool refused) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().lockRefused = refused;
}
bool VirtualCamera::ConfigurationLockRefused() { return camera_state::ConfigurationLockRefused(); }

void VirtualCamera::BeginInterruption(int64_t reason) {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    // Set before the sessions are listed, so a session starting meanwhile picks it up in
    // RegisterSession.
    S().interrupted = true;
  }
  for (auto& s : camera_state::RunningSessions()) {
    // Done before posting, so an observer that asks isInterrupted finds the new state. The reason
    // travels in the notification and is not stored.
    s->VirtualSetInterrupted(true);
    NotificationCenter::Default().Post(AVCaptureSessionWasInterruptedNotification,
                                       {{"AVCaptureSessionInterruptionReasonKey", reason}}, s.get());
  }
}

void VirtualCamera::EndInterruption() {
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    S().interrupted = false;
  }
  for (auto& s : camera_state::RunningSessions()) {
    s->VirtualSetInterrupted(false);
    NotificationCenter::Default().Post(AVCaptureSessionInterruptionEndedNotification, {}, s.get());
  }
}

// Only informs observers; the sessions keep running.
void VirtualCamera::PostRuntimeError(const std::string& description) {
  for (auto& s : camera_state::RunningSessions()) {
    NotificationCenter::Default().Post(AVCaptureSessionRuntimeErrorNotification,
                                       {{"AVCaptureSessionErrorKey", description}}, s.get());
  }
}

// An empty list is passed on too, which can tell delegates that no face is present.
void VirtualCamera::InjectFaces(const std::vector<CGRect>& faces) {
  for (auto& s : camera_state::RunningSessions()) s->VirtualDeliverFaces(faces);
}

}  // namespace kivo::platform

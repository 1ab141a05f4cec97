/*
 * Camera and audio commands are turned into calls on the capture object and the audio engine, both
 * of which may be missing. A command logs its argument, posts a small block through
 * dispatchOnQueue and returns 0 at once, so the 0 means "accepted" and says nothing about the
 * effect. Queries and switchCamera skip the queue and call the capture object directly. Both paths
 * fetch the held objects through accessors that lock mutex_ only for the read, so no camera,
 * engine or delegate call runs under that lock. Three commands also tell the host delegate after
 * their own work was done or posted.
 */
#include "api/zv_device_manager.h"

#include <utility>

#include "audio/device/voip_mode_manager.h"
#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_queue.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

constexpr char kTag[] = "kivo_api | device_manager";
constexpr char kLogFile[] = "project/ios/sdk/morvik/ZVMorvikSDK/kivo/device/ZVDeviceManager";

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

ZVDeviceManager::ZVDeviceManager(KIVODispatchQueuePtr queue, KIVODispatchQueuePtr delegateQueue)
    : queue_(std::move(queue)), delegateQueue_(std::move(delegateQueue)) {}

// ---- Held objects ----

void ZVDeviceManager::setDelegate(std::weak_ptr<ZVDeviceManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

void ZVDeviceManager::setCapture(std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> capture) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_ = std::move(capture);
}

void ZVDeviceManager::setAudioEngine(zvmorvik::audio::AudioEngine* engine) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioEngine_ = engine;
}

void ZVDeviceManager::setVolumeEvaluator(std::shared_ptr<ZVCAudioVolumeEvaluator> evaluator) {
  std::lock_guard<std::mutex> lock(mutex_);
  volumeEvaluator_ = std::move(evaluator);
}

void ZVDeviceManager::setAudioEffectManager(std::shared_ptr<ZVAudioEffectManager> manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  audioEffectManager_ = std::move(manager);
}

// Hands out a strong reference, so the capture object outlives the caller's use of it even if
// setCapture replaces it meanwhile.
std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> ZVDeviceManager::capture() {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_;
}

// The lock covers the read of the pointer, not the engine's lifetime: the manager does not own the
// engine, which must outlive the blocks that use it.
zvmorvik::audio::AudioEngine* ZVDeviceManager::audioEngine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audioEngine_;
}

// Null when no delegate was set or it is already gone; otherwise the strong reference keeps the
// delegate alive during the callback.
std::shared_ptr<ZVDeviceManagerDelegate> ZVDeviceManager::delegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

// ---- Queries (caller's thread) ----

bool ZVDeviceManager::isFrontCamera() {
  auto c = capture();
  return c && c->enableFrontCamera();
}

bool ZVDeviceManager::isCameraZoomSupported() {
  auto c = capture();
  return c && c->isCameraZoomSupported();
}

double ZVDeviceManager::getCameraZoomMaxRatio() {
  auto c = capture();
  return c ? c->cameraMaxZoomScale() : 0.0;
}

bool ZVDeviceManager::isAutoFocusEnabled() {
  auto c = capture();
  return c && c->isCameraAutoFocusFaceModeSupported();
}

bool ZVDeviceManager::isCameraTorchSupported() {
  auto c = capture();
  return c && c->isCameraTorchSupported();
}

// ---- Commands ----

int64_t ZVDeviceManager::switchCamera(bool frontCamera) {
  // Runs inline, so it is not ordered with queued commands: a zoom ratio posted just before may
  // still be applied after the switch.
  apiLog(std::string("switchCamera: ") + YesNo(frontCamera));
  if (auto c = capture()) c->setFrontCamera(frontCamera);
  // The delegate is told even when there is no capture object to switch.
  if (auto d = delegate()) d->onSwitchCamera(frontCamera);
  return 0;
}

int64_t ZVDeviceManager::setCameraZoomRatio(double ratio) {
  apiLog("setCameraZoomRatio: " + std::to_string(ratio));
  // The block gets the manager as a parameter instead of capturing `this`, which would defeat the
  // lifetime check in dispatchOnQueue. It looks up the capture object when it runs, so one set
  // after the call still receives the ratio.
  dispatchOnQueue([ratio](ZVDeviceManager& m) {
    if (auto c = m.capture()) c->setZoom(ratio);
  }, true);
  return 0;
}

int64_t ZVDeviceManager::enableCameraAutoFocus(bool enable) {
  apiLog(std::string("enableCameraAutoFocus: ") + YesNo(enable));
  dispatchOnQueue([enable](ZVDeviceManager& m) {
    if (auto c = m.capture()) {
      // Face detection and touch focus are kept opposite: true gives face detection on and touch
      // focus off, false the reverse.
      c->setEnableFaceDetect(enable);
      c->setEnableTouchFocus(!enable);
    }
  }, true);
  // With a queue this may run before the posted block, so the delegate learns of the request, not
  // of its completion.
  if (auto d = delegate()) d->onEnableCameraAutoFocus(enable);
  return 0;
}

int64_t ZVDeviceManager::setCameraFocusPosition(KIVOPoint position) {
  apiLog("setCameraFocusPosition: NSPoint: {" + std::to_string(position.x) + ", " +
         std::to_string(position.y) + "}");
  dispatchOnQueue([position](ZVDeviceManager& m) {
    if (auto c = m.capture()) c->setFocusPosition(position.x, position.y);
  }, true);
  return 0;
}

int64_t ZVDeviceManager::enableCameraTorch(bool enable) {
  apiLog(std::string("enableCameraTorch: ") + YesNo(enable));
  dispatchOnQueue([enable](ZVDeviceManager& m) {
    if (auto c = m.capture()) c->setEnableFlash(enable);
  }, true);
  return 0;
}

int64_t ZVDeviceManager::setSystemVolumeType(int64_t type) {
  apiLog("setSystemVolumeType type:" + std::to_string(type) + ",  auto(0),media(1),VOIP(2)", true);
  dispatchOnQueue([type](ZVDeviceManager& m) {
    if (auto* engine = m.audioEngine()) {
      engine->SetSystemVolumeType(static_cast<zvmorvik::AudioDeviceSystemVolumeType>(type));
    }
  }, true);
  if (auto d = delegate()) d->onSetSystemVolumeType(type);
  return 0;
}

int64_t ZVDeviceManager::setAudioRoute(int64_t route) {
  // Only the log text is reduced to two names: 0 and 2 would both read "speakerphone", while the
  // engine receives the number itself.
  apiLog(std::string("setAudioRoute: ") + (route == 1 ? "earpiece" : "speakerphone"), true);
  dispatchOnQueue([route](ZVDeviceManager& m) {
    if (auto* engine = m.audioEngine()) engine->SetAudioRoute(static_cast<int>(route));
  }, true);
  return 0;
}

// ---- Queue and log ----

void ZVDeviceManager::dispatchOnQueue(std::function<void(ZVDeviceManager&)> block, bool isAsync) {
  // Without a queue the block has finished when this returns, whatever isAsync says.
  if (!queue_) {
    block(*this);
    return;
  }
  // Needs a manager owned by a shared_ptr; otherwise the weak reference is empty and the queued
  // block would do nothing.
  std::weak_ptr<ZVDeviceManager> weak = weak_from_this();
  auto task = [weak, block = std::move(block)] {
    // `self` holds the manager until the block ends, so it cannot be destroyed halfway through.
    if (auto self = weak.lock()) block(*self);
  };
  if (isAsync) {
    queue_->Async(std::move(task));
  } else {
    queue_->SyncRun(task);
  }
}

void ZVDeviceManager::apiLog(const std::string& line) { apiLog(line, false); }

void ZVDeviceManager::apiLog(const std::string& line, bool toKibana) {
  if (!toKibana) {
    // __LINE__ and "apiLog" name this spot for every caller, so the command can be told only from
    // the text of the line.
    zvf_log(kLevelInfo, kLogFile, __LINE__, "apiLog", "%s %s", kTag, line.c_str());
    return;
  }
  // Room for a 64-bit address in the usual form: "0x", 16 digits and the terminator take 19
  // characters.
  char self[32];
  snprintf(self, sizeof(self), "%p", static_cast<const void*>(this));
  const std::string text = line + " self:" + self;
  morvik::monitor::OnlineLog(1, text.c_str(), "", 0, kTag);
}

}  // namespace kivo::api

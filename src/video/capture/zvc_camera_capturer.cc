/*
 * Runs a camera session and turns its pictures into frames for a delegate, with events and a frame
 * rate reported on the side. Starting builds the session once, asks for permission and then runs
 * it; pictures arrive on a delegate queue, are handed synchronously to the camera queue, counted
 * and passed on. The picture counters tie the parts together: set to 0 they announce a first frame
 * again, set to 1 they do not. Session changes are made under a recursive lock, while the
 * session's objects are read as snapshots under a separate mutex.
 */
#include "video/capture/zvc_camera_capturer.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "platform/camera/capture_device.h"
#include "platform/camera/capture_session.h"
#include "platform/camera/preview_layer.h"
#include "platform/camera/virtual_camera.h"
#include "platform/device_state.h"
#include "telemetry/online_log.h"
#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik {

// Its address is the key under which a capturer's queue stores its owner; the value 0 is not read.
const char ZVCCameraQueueKey = 0;

namespace pf = kivo::platform;

namespace {

#define CAPTURER_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text longer than 511 characters is cut, because vsnprintf keeps the last byte of the buffer for
// the terminator.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

}  // namespace

// Trims the six decimals that to_string writes: 29.97 becomes "29.970000" and then "29.97". For
// 640 the last character that is not a zero is the dot itself, so it is dropped too and "640"
// remains.
std::string ZVCCameraCapturer::Num(double v) {
  std::string s = std::to_string(v);
  const size_t dot = s.find('.');
  if (dot != std::string::npos) {
    size_t end = s.find_last_not_of('0');
    if (end == dot) --end;
    s.erase(end + 1);
  }
  return s;
}

namespace {

struct PresetRow {
  double shortSide;
  double longSide;
  const char* preset;
};
// Rows must stay in ascending order, since presetOfResolution takes the first one that is large
// enough and falls back to the last one by its index, 3.
constexpr PresetRow kPresetTable[] = {
    {480, 640, pf::AVCaptureSessionPreset640x480},
    {540, 960, pf::AVCaptureSessionPresetiFrame960x540},
    {720, 1280, pf::AVCaptureSessionPreset1280x720},
    {1080, 1920, pf::AVCaptureSessionPreset1920x1080},
};

// Known events answer with a literal; an unknown one is written into the caller's buffer, so the
// result is valid only as long as that buffer is.
const char* EventMessage(int32_t eventId, char* buffer, size_t size) {
  switch (eventId) {
    case ZVCCameraCapturer::kEventCameraOpened:
      return "Open camera successfully";
    case ZVCCameraCapturer::kEventFirstFrame:
      return "First video frame has been captured";
    case ZVCCameraCapturer::kEventPermissionDenied:
      return "Failed to open camera, Permission denied";
    case ZVCCameraCapturer::kEventParamInvalid:
      return "Failed to open camera, Param invalid";
    default:
      std::snprintf(buffer, size, "UNKNOWN event %ld", static_cast<long>(eventId));
      return buffer;
  }
}

}  // namespace

// Converts the presentation time to milliseconds, rounded to the nearest with halves away from
// zero. An invalid time or a timescale that is not positive gives 0. With 601 on a scale of 600,
// whole is 1 and rest is 1, (2000 + 600) / 1200 gives 2, and the result is 1002.
int64_t ZVCCameraCapturer::PresentationMs(const CMSampleBufferRef& sample) {
  const pf::CMTime t = pf::CMSampleBufferGetPresentationTimeStamp(sample);
  if (!pf::CMTimeIsValid(t) || t.timescale <= 0) return 0;
  const int64_t scale = t.timescale;
  // Whole seconds are split off first so that only the remainder, which is smaller than the
  // timescale, is multiplied by 2000; a large time value therefore does not overflow there.
  const int64_t whole = t.value / scale;
  const int64_t rest = t.value % scale;  // same sign as value
  const int64_t restMs = rest >= 0 ? (rest * 2000 + scale) / (2 * scale) : -((-rest * 2000 + scale) / (2 * scale));
  return whole * 1000 + restMs;
}

namespace {

// A preset without a known size for this device is refused. The High preset needs no more than
// that, while the others must also have their exact size supported by the device.
bool PresetSupported(const pf::AVCaptureDevice& device, const std::string& preset) {
  int w = 0, h = 0;
  if (!pf::AVCaptureSessionPresetSize(preset, &device, &w, &h)) return false;
  return preset == pf::AVCaptureSessionPresetHigh || device.supportsSize(w, h);
}

}  // namespace

// Receives the platform outputs' callbacks and hands them to the capturer
// while it lives.
class ZVCCameraCapturer::OutputDelegate : public pf::AVCaptureVideoDataOutputSampleBufferDelegate,
                                          public pf::AVCaptureMetadataOutputObjectsDelegate {
 public:
  explicit OutputDelegate(std::weak_ptr<ZVCCameraCapturer> owner) : owner_(std::move(owner)) {}
  void captureOutput(pf::AVCaptureOutput* output, const CMSampleBufferRef& sample,
                     pf::AVCaptureConnection* connection) override {
    if (auto capturer = owner_.lock()) capturer->captureOutput(output, sample, connection);
  }
  void captureOutput(pf::AVCaptureOutput* output, const std::vector<pf::AVMetadataObject>& objects,
                     pf::AVCaptureConnection* connection) override {
    if (auto capturer = owner_.lock()) capturer->captureOutput(output, objects, connection);
  }

 private:
  const std::weak_ptr<ZVCCameraCapturer> owner_;
};

// Made on first use and not in the constructor, because weak_from_this is still empty there. The
// same delegate is then used again whenever the output is attached, for example after a camera
// switch.
std::shared_ptr<ZVCCameraCapturer::OutputDelegate> ZVCCameraCapturer::outputDelegate() {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  if (!outputDelegate_) outputDelegate_ = std::make_shared<OutputDelegate>(weak_from_this());
  return outputDelegate_;
}

ZVCCameraCapturer::ZVCCameraCapturer()
    : queue_(pf::DispatchQueue::Create(kCameraQueueName)),
      delegateQueue_(pf::DispatchQueue::Create(kCameraDelegateQueueName)) {
  // Lets the two run methods recognise that they are already on this capturer's queue; another
  // capturer's queue carries a different pointer and does not match.
  queue_->SetSpecific(&ZVCCameraQueueKey, this);
  CAPTURER_LOG(kLevelInfo, "ZVCCameraCapturer init:%p", static_cast<void*>(this));
}

// Takes the sources of callbacks away first (observers, timer, output delegates, running session)
// and only then stops the queues they feed.
ZVCCameraCapturer::~ZVCCameraCapturer() {
  CAPTURER_LOG(kLevelInfo, "ZVCCameraCapture dealloc:%p", static_cast<void*>(this));
  removeObservers();
  rateTimer_.Cancel();
  const Objects o = objects();
  if (o.videoOutput) o.videoOutput->setSampleBufferDelegate({}, nullptr);
  if (o.metaOutput) o.metaOutput->setMetadataObjectsDelegate({}, nullptr);
  if (o.session) o.session->stopRunning();
  // Work on the delegate queue waits synchronously for queue_, so queue_ has to be the last one
  // stopped.
  delegateQueue_->Stop();
  queue_->Stop();
}

// ------------------------------------------------------------ queues

void ZVCCameraCapturer::runZVCAsynchronouslyOnCameraProcessingQueue(std::function<void()> block) {
  if (!block) return;
  // A block submitted from the camera queue itself runs at once, which means it overtakes blocks
  // that are already waiting there.
  if (pf::DispatchQueue::CurrentSpecific(&ZVCCameraQueueKey) == this) {
    block();
    return;
  }
  queue_->Async(std::move(block));
}

// Returns only after the block has run. On the camera queue the block is called directly, because
// a serial queue waiting for itself would never continue.
void ZVCCameraCapturer::runZVCSynchronouslyOnCameraProcessingQueue(const std::function<void()>& block) {
  if (!block) return;
  if (pf::DispatchQueue::CurrentSpecific(&ZVCCameraQueueKey) == this) {
    block();
    return;
  }
  queue_->SyncRun(block);
}

// ------------------------------------------------------------ records

ZVCCameraCapturer::Objects ZVCCameraCapturer::objects() const {
  // Hands out a copy of the shared pointers, so callers can use the objects without holding
  // objectsMutex_, and a replaced object lives on until the last snapshot is gone.
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return objects_;
}

std::shared_ptr<pf::AVCaptureSession> ZVCCameraCapturer::captureSession() const { return objects().session; }
std::shared_ptr<pf::AVCaptureDevice> ZVCCameraCapturer::inputCamera() const { return objects().inputCamera; }
std::shared_ptr<pf::AVCaptureDeviceInput> ZVCCameraCapturer::videoInput() const { return objects().videoInput; }
std::shared_ptr<pf::AVCaptureVideoDataOutput> ZVCCameraCapturer::videoOutput() const { return objects().videoOutput; }
std::shared_ptr<pf::AVCaptureConnection> ZVCCameraCapturer::videoConnection() const {
  return objects().videoConnection;
}
std::shared_ptr<pf::AVCaptureMetadataOutput> ZVCCameraCapturer::metaOutput() const { return objects().metaOutput; }
std::shared_ptr<pf::AVCaptureVideoPreviewLayer> ZVCCameraCapturer::prevLayer() const { return objects().prevLayer; }

void ZVCCameraCapturer::setDelegate(std::weak_ptr<ZVICameraCapturerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// The weak reference is turned into an owning one under the lock; callers get null when the
// delegate was never set or is gone, and call it after the mutex is released.
std::shared_ptr<ZVICameraCapturerDelegate> ZVCCameraCapturer::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void ZVCCameraCapturer::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  notify_ = std::move(delegate);
}

std::shared_ptr<ZVINotifyDelegate> ZVCCameraCapturer::notifyDelegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return notify_.lock();
}

void ZVCCameraCapturer::setID(const std::string& id) {
  Record("setID(" + id + ")");
  ZVCModule::setID(id);
}

void ZVCCameraCapturer::setStreamType(int32_t streamType) {
  Record("setStreamType(" + std::to_string(streamType) + ")");
  streamType_.store(streamType);
}

ZVCCameraCapturer::CGSize ZVCCameraCapturer::resolution() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return resolution_;
}

ZVCCameraCapturer::CGSize ZVCCameraCapturer::videoSize() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return videoSize_;
}

std::optional<int64_t> ZVCCameraCapturer::cameraPreviewOrientation() const {
  std::lock_guard<std::mutex> lock(valuesMutex_);
  return cameraPreviewOrientation_;
}

// The size is stored by a block on the camera queue, so videoSize() may still answer the previous
// value right after this returns when called from another thread.
void ZVCCameraCapturer::setVideoSize(double width, double height) {
  Record("setVideoSize(" + Num(width) + "x" + Num(height) + ")");
  runZVCAsynchronouslyOnCameraProcessingQueue([this, width, height] {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    videoSize_ = CGSize{width, height};
  });
}

void ZVCCameraCapturer::setHomeOrientation(int64_t orientation) {
  Record("setHomeOrientation(" + std::to_string(orientation) + ")");
  runZVCAsynchronouslyOnCameraProcessingQueue([this, orientation] { homeOrientation_.store(orientation); });
}

void ZVCCameraCapturer::setRotation(int64_t rotation) {
  Record("setRotation(" + std::to_string(rotation) + ")");
  runZVCAsynchronouslyOnCameraProcessingQueue([this, rotation] { rotation_.store(rotation); });
}

void ZVCCameraCapturer::setOutputRotation(int64_t rotation) {
  Record("setOutputRotation(" + std::to_string(rotation) + ")");
  outputRotation_.store(rotation);
}

void ZVCCameraCapturer::setMirror(bool mirror) {
  Record("setMirror(" + std::to_string(mirror) + ")");
  runZVCAsynchronouslyOnCameraProcessingQueue([this, mirror] { mirror_.store(mirror); });
}

void ZVCCameraCapturer::setRenderMirrorMode(int64_t mode) {
  Record("setRenderMirrorMode(" + std::to_string(mode) + ")");
  renderMirrorMode_.store(mode);
}

// Both values are changed in one block on the camera queue, so picture handling on that queue sees
// them change together: 2 with the sensor enabled, 1 without.
void ZVCCameraCapturer::setEnableGSensor(bool enable) {
  Record("setEnableGSensor(" + std::to_string(enable) + ")");
  runZVCAsynchronouslyOnCameraProcessingQueue([this, enable] {
    enableGSensor_.store(enable);
    angelAdjustion_.store(enable ? 2 : 1);
  });
}

void ZVCCameraCapturer::setCameraPreviewOrientation(int64_t orientation) {
  // The explicit optional selects the other overload; passing the plain integer would call this
  // one again without end.
  setCameraPreviewOrientation(std::optional<int64_t>(orientation));
}

void ZVCCameraCapturer::setCameraPreviewOrientation(std::optional<int64_t> orientation) {
  Record("setCameraPreviewOrientation(" + (orientation ? std::to_string(*orientation) : std::string("none")) + ")");
  runZVCAsynchronouslyOnCameraProcessingQueue([this, orientation] {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    cameraPreviewOrientation_ = orientation;
  });
}

void ZVCCameraCapturer::onlineLog(const std::string& message) {
  ZVCMonitorAPI::OnlineLog(2, message.c_str(), "", 0);
}

// Does nothing without a notify delegate. Both time fields come from a single clock reading, so
// they are equal within one event.
void ZVCCameraCapturer::sendNotifyEvent(int32_t eventId) {
  auto notify = notifyDelegate();
  if (!notify) return;
  // Has to live until EVT_MSG is built, as the text of an unknown event is written here; "UNKNOWN
  // event " plus the longest 32-bit number takes 25 characters and fits.
  char buffer[48];
  json::Object params;
  params["EVT_MSG"] = json::Value(EventMessage(eventId, buffer, sizeof(buffer)));
  const double utc = static_cast<double>(zvf_getutctick());
  params["EVT_TIME"] = json::Value(utc);
  params["EVT_UTC_TIME"] = json::Value(utc);
  notify->onNotifyEvent(eventId, params);
}

// ------------------------------------------------------------ devices and permission

std::shared_ptr<pf::AVCaptureDevice> ZVCCameraCapturer::cameraWithPosition(int64_t position) {
  // The first device in the platform's list wins when several share a position; null means there
  // is none.
  for (const auto& device : pf::AVCaptureDevice::devices()) {
    if (device->position() == position) return device;
  }
  return nullptr;
}

bool ZVCCameraCapturer::isFrontFacingCameraPresent() {
  return cameraWithPosition(pf::AVCaptureDevicePositionFront) != nullptr;
}

bool ZVCCameraCapturer::isBackFacingCameraPresent() {
  return cameraWithPosition(pf::AVCaptureDevicePositionBack) != nullptr;
}

// A status that is already decided reaches the completion on the calling thread before this method
// returns, while an undecided one is answered later. start() depends on telling these two cases
// apart.
void ZVCCameraCapturer::requestAccessForMediaType(std::function<void(int64_t)> completion) {
  const int64_t status = pf::AVCaptureDevice::authorizationStatusForMediaType();
  if (status != pf::AVAuthorizationStatusNotDetermined) {
    if (completion) completion(status);
    return;
  }
  // The platform answers on the main queue; read the status again there.
  pf::AVCaptureDevice::requestAccessForMediaType([completion = std::move(completion)](bool) {
    if (completion) completion(pf::AVCaptureDevice::authorizationStatusForMediaType());
  });
}

// ------------------------------------------------------------ session

void ZVCCameraCapturer::initCameraCapture() {
  // Session and camera are recorded before the preset is chosen, because setSessionPreset works on
  // the recorded objects and does nothing while either of them is missing.
  auto session = pf::AVCaptureSession::Create();
  auto camera = cameraWithPosition(position_.load());
  updateObjects([&](Objects& o) {
    o.session = session;
    o.inputCamera = camera;
  });
  adjustPresetForDeviceIfNeeded();

  if (weak_from_this().expired()) {
    CAPTURER_LOG(kLevelError, "ZVCCameraCapturer %p is not shared: no pictures", static_cast<void*>(this));
  }
  const std::shared_ptr<OutputDelegate> self = outputDelegate();
  std::shared_ptr<pf::AVCaptureVideoDataOutput> videoOutput;
  {
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    session->beginConfiguration();
    std::string error;
    auto input = pf::AVCaptureDeviceInput::deviceInputWithDevice(camera, &error);
    if (!input) {
      CAPTURER_LOG(kLevelError, "error getting video input device:%s", error.c_str());
      // Closes the configuration opened above before leaving, so that the begin and commit calls
      // stay paired.
      session->commitConfiguration();
      return;
    }
    if (session->canAddInput(input)) {
      session->addInput(input);
      updateObjects([&](Objects& o) { o.videoInput = input; });
    } else {
      updateObjects([&](Objects& o) {
        if (!o.videoInput) o.videoInput = input;
      });
    }

    // Pictures are requested as full-range NV12 and delivered on delegateQueue_, separate from the
    // camera queue that processes them.
    videoOutput = std::make_shared<pf::AVCaptureVideoDataOutput>();
    videoOutput->setSampleBufferDelegate(self, delegateQueue_);
    videoOutput->setPixelFormat(pf::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    videoOutput->setAlwaysDiscardsLateVideoFrames(true);
    if (session->canAddOutput(videoOutput)) session->addOutput(videoOutput);

    // The metadata output joins the session before its available types are read, because what it
    // can offer depends on the session's input. Face detection support is found that way even when
    // detection is off; the output is then taken out again but stays recorded, with its types and
    // delegate already set.
    auto meta = std::make_shared<pf::AVCaptureMetadataOutput>();
    if (session->canAddOutput(meta)) session->addOutput(meta);
    bool faces = false;
    for (const auto& type : meta->availableMetadataObjectTypes()) faces = faces || type == pf::AVMetadataObjectTypeFace;
    supportsFaceDetection_.store(faces);
    if (faces) meta->setMetadataObjectTypes({pf::AVMetadataObjectTypeFace});
    meta->setMetadataObjectsDelegate(self, pf::DispatchQueue::Global(pf::DispatchQueue::GlobalKind::kDefault));
    if (!faceDetect_.load()) session->removeOutput(meta);
    session->commitConfiguration();
    updateObjects([&](Objects& o) {
      o.videoOutput = videoOutput;
      o.metaOutput = meta;
    });
  }
  auto layer = std::make_shared<pf::AVCaptureVideoPreviewLayer>(session);
  layer->setFrame(pf::MainScreenBounds());
  // The connection is read after the commit, once the output is part of the session. captureOutput
  // compares each picture's connection with this one and drops every picture until it is recorded.
  updateObjects([&](Objects& o) {
    o.videoConnection = videoOutput->connection();
    o.prevLayer = layer;
  });
  observeNotifications();
}

// Registers for session and status bar notifications. The handlers hold only a weak reference, so
// they do not keep the capturer alive, and a capturer that is not owned by a shared pointer
// registers nothing.
void ZVCCameraCapturer::observeNotifications() {
  auto self = weak_from_this();
  if (self.expired()) return;
  auto& center = pf::NotificationCenter::Default();
  // Used purely as an address to compare with the sender, so notifications from other sessions are
  // ignored; it is not dereferenced.
  const void* session = captureSession().get();
  std::vector<pf::NotificationCenter::Token> tokens;
  tokens.push_back(center.AddObserver(pf::AVCaptureSessionWasInterruptedNotification, self,
                                      [self, session](const pf::Notification& n) {
                                        if (n.sender != session) return;
                                        std::string reason;
                                        auto it = n.user_info.find("AVCaptureSessionInterruptionReasonKey");
                                        if (it != n.user_info.end()) {
                                          // The pointer form of any_cast gives null for another
                                          // type instead of throwing, which leaves the reason
                                          // empty in the log.
                                          if (auto* v = std::any_cast<int64_t>(&it->second)) {
                                            reason = "{AVCaptureSessionInterruptionReasonKey = " +
                                                     std::to_string(*v) + "}";
                                          }
                                        }
                                        CAPTURER_LOG(kLevelInfo, "ZVCCameraCapture session interrupted, reason: %s",
                                                     reason.c_str());
                                      }));
  tokens.push_back(center.AddObserver(pf::AVCaptureSessionInterruptionEndedNotification, self,
                                      [self, session](const pf::Notification& n) {
                                        if (n.sender != session) return;
                                        auto capturer = self.lock();
                                        if (!capturer) return;
                                        CAPTURER_LOG(kLevelInfo, "ZVCCameraCapture session interruption ended");
                                        // Set to 1 and not 0, so the next picture counts as number
                                        // 2: after an interruption the first-frame event is not
                                        // sent a second time, and the rate starts from an equal
                                        // pair of counters.
                                        capturer->captureFrameCount_.store(1);
                                        capturer->lastCaptureFrameCount_.store(1);
                                      }));
  tokens.push_back(center.AddObserver(pf::kApplicationDidChangeStatusBarOrientationNotification, self,
                                      [self](const pf::Notification&) {
                                        if (auto capturer = self.lock()) {
                                          capturer->interfaceOritation_.store(pf::StatusBarOrientation());
                                        }
                                      }));
  tokens.push_back(center.AddObserver(
      pf::AVCaptureSessionRuntimeErrorNotification, self, [self, session](const pf::Notification& n) {
        if (n.sender != session) return;
        auto capturer = self.lock();
        if (!capturer) return;
        std::string description, reason;
        auto it = n.user_info.find("AVCaptureSessionErrorKey");
        if (it != n.user_info.end()) {
          if (auto* v = std::any_cast<std::string>(&it->second)) description = *v;
        }
        it = n.user_info.find("AVCaptureSessionErrorReasonKey");
        if (it != n.user_info.end()) {
          if (auto* v = std::any_cast<std::string>(&it->second)) reason = *v;
        }
        capturer->onlineLog("ZVCCameraCapture session runtime error. " + description + ": " + reason);
      }));
  std::lock_guard<std::recursive_mutex> lock(objectLock_);
  observers_.insert(observers_.end(), tokens.begin(), tokens.end());
}

// The tokens are swapped out under the lock and unregistered after it is released, so the
// notification centre is not called with objectLock_ held. A second call finds an empty list.
void ZVCCameraCapturer::removeObservers() {
  std::vector<pf::NotificationCenter::Token> tokens;
  {
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    tokens.swap(observers_);
  }
  for (auto token : tokens) pf::NotificationCenter::Default().RemoveObserver(token);
}

// The orientation is read on the main thread only. From another thread the read is queued there,
// and interfaceOritation_ keeps its old value until that block has run.
void ZVCCameraCapturer::readStatusBarOrientation() {
  if (pf::IsMainThread()) {
    interfaceOritation_.store(pf::StatusBarOrientation());
    return;
  }
  std::weak_ptr<ZVCCameraCapturer> self = weak_from_this();
  pf::DispatchQueue::Main().Async([self] {
    if (auto capturer = self.lock()) capturer->interfaceOritation_.store(pf::StatusBarOrientation());
  });
}

// Builds the session on the first call and uses it again afterwards. Running begins only when
// permission is granted; a refusal sends the permission event instead, and an answer that is still
// undecided does neither.
void ZVCCameraCapturer::start() {
  Record("start()");
  onlineLog(Format("VideoCapture[%p]: start camera", static_cast<void*>(this)));
  if (!captureSession()) initCameraCapture();
  presetWidth_.store(0);
  presetHeight_.store(0);
  readStatusBarOrientation();
  // The answer comes at once on this thread (the capturer is alive), or
  // later on the main queue (then only while the capturer still is).
  auto answeredInline = std::make_shared<std::atomic<bool>>(true);
  std::weak_ptr<ZVCCameraCapturer> weak = weak_from_this();
  ZVCCameraCapturer* raw = this;
  // Each start and each stop takes a new number. If this start gets 1 and a stop raises it to 2
  // before the answer comes, the comparison of 2 with 1 fails and the camera stays off.
  const uint64_t generation = ++startGeneration_;
  requestAccessForMediaType([weak, raw, answeredInline, generation](int64_t status) {
    std::shared_ptr<ZVCCameraCapturer> held = weak.lock();
    // The raw pointer is used only for a capturer without shared ownership, and only while this
    // call is still on the stack; a late answer that finds the weak reference expired is dropped.
    ZVCCameraCapturer* capturer = held ? held.get() : (answeredInline->load() ? raw : nullptr);
    if (!capturer) return;
    if (status == pf::AVAuthorizationStatusRestricted || status == pf::AVAuthorizationStatusDenied) {
      capturer->sendNotifyEvent(kEventPermissionDenied);
    } else if (status == pf::AVAuthorizationStatusAuthorized) {
      // A stop that came before a late answer wins: otherwise the camera
      // would run on with nobody left to stop it.
      if (capturer->startGeneration_.load() == generation) capturer->startRunningCapture();
    }
  });
  // From here on an answer counts as late, and the raw pointer is no longer used.
  answeredInline->store(false);
}

// Does nothing when the session is missing or already running, so a repeated start neither resets
// the counters nor sends the opened event again.
void ZVCCameraCapturer::startRunningCapture() {
  auto session = captureSession();
  if (!session || session->isRunning()) return;
  onlineLog(Format("VideoCapture[%p]: start %s camera successfully", static_cast<void*>(this),
                   position_.load() == pf::AVCaptureDevicePositionFront ? "front" : "back"));
  {
    std::lock_guard<std::mutex> lock(loggerMutex_);
    captureLogger_ = createCoalescingOperationWithIntervals({1, 5, 10, 30});
  }
  // Sent before the session runs, so that the opened event comes ahead of the first-frame event.
  sendNotifyEvent(kEventCameraOpened);
  // With 0 the next picture becomes number 1, which triggers the first-frame report in
  // processSampleBuffer. This has to happen before startRunning, or early pictures would be
  // counted from the old value.
  captureFrameCount_.store(0);
  lastCaptureFrameCount_.store(0);
  lastCalculateTS_.store(zvf_gettickcount());
  // Treating the start as a picture time gives the camera a full second to deliver before
  // reportIdleSecond can report a rate of 0.
  lastPictureTS_.store(lastCalculateTS_.load());
  if (frameRate_.load() >= 1) applyFrameRate(frameRate_.load());
  startRateTimer();
  std::lock_guard<std::recursive_mutex> lock(objectLock_);
  session->startRunning();
}

bool ZVCCameraCapturer::isRunning() const {
  auto session = captureSession();
  return session && session->isRunning();
}

// The session and its objects are kept, so a later start can run them again without rebuilding.
void ZVCCameraCapturer::stop() {
  Record("stop()");
  // Comes before the running check on purpose: while permission is pending the session is not
  // running, and the return below would otherwise leave the waiting start valid.
  ++startGeneration_;  // a start still waiting for its permission answer is off
  auto session = captureSession();
  if (!session || !session->isRunning()) return;
  onlineLog(Format("VideoCapture[%p]: stop camera", static_cast<void*>(this)));
  {
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    session->stopRunning();
  }
  rateTimer_.Cancel();
  zoomScale_.store(1.0);
}

// Switches only when the wanted side differs from the position in use. front_, which is passed
// along with each picture, follows on the camera queue and only after a successful switch.
void ZVCCameraCapturer::setFront(bool front) {
  Record("setFront(" + std::to_string(front) + ")");
  const bool frontInUse = position_.load() == pf::AVCaptureDevicePositionFront;
  if (frontInUse == front || !rotateCamera()) return;
  runZVCAsynchronouslyOnCameraProcessingQueue([this, front] { front_.store(front); });
}

// Swaps the session's input for the camera on the other side and answers whether the switch was
// made. If the new camera gives no input, or is refused while the old one can be put back, the old
// position and camera are restored and the answer is false. The lock must be recursive, because
// choosing the preset takes it again inside.
bool ZVCCameraCapturer::rotateCamera() {
  if (!isFrontFacingCameraPresent()) {
    CAPTURER_LOG(kLevelWarn, "ZVCCameraCapturer no frontFacing camera present!!!");
  }
  const int64_t oldPosition = position_.load();
  const int64_t newPosition =
      oldPosition == pf::AVCaptureDevicePositionFront ? pf::AVCaptureDevicePositionBack : pf::AVCaptureDevicePositionFront;
  position_.store(newPosition);
  const Objects before = objects();
  // Only the position is flipped here; initCameraCapture reads it when it picks the camera.
  if (!before.session) return true;  // used when the session is built

  auto newCamera = cameraWithPosition(newPosition);
  const auto oldCamera = before.inputCamera;
  bool result = false;
  {
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    std::string error;
    auto input = pf::AVCaptureDeviceInput::deviceInputWithDevice(newCamera, &error);
    // Recorded ahead of the preset change below, so that the preset is checked against the new
    // camera and not the old one.
    updateObjects([&](Objects& o) { o.inputCamera = newCamera; });
    if (!input) {
      onlineLog(Format("VideoCapture[%p]: get %s camera input device failed, %s", static_cast<void*>(this),
                       newPosition == pf::AVCaptureDevicePositionFront ? "front" : "back", error.c_str()));
      position_.store(oldPosition);
    } else {
      auto session = before.session;
      // Detached for the duration of the swap so that no pictures are delivered from a
      // half-changed session; it is attached again at the end.
      if (before.videoOutput) before.videoOutput->setSampleBufferDelegate({}, nullptr);
      session->beginConfiguration();
      // The old input leaves before canAddInput is asked, since a capture session does not take
      // two cameras side by side.
      if (before.videoInput) session->removeInput(before.videoInput);
      adjustPresetForDeviceIfNeeded();
      if (session->canAddInput(input)) {
        session->addInput(input);
        updateObjects([&](Objects& o) { o.videoInput = input; });
        result = true;
      } else if (before.videoInput && session->canAddInput(before.videoInput)) {
        CAPTURER_LOG(kLevelWarn, "ZVCCameraCapturer addInput fail. not changed");
        session->addInput(before.videoInput);
        position_.store(oldPosition);
      } else {
        result = true;
      }
      session->commitConfiguration();
      if (session->isRunning()) {
        onlineLog(Format("VideoCapture[%p]: start %s camera successfully. ret: %d", static_cast<void*>(this),
                         position_.load() == pf::AVCaptureDevicePositionFront ? "front" : "back", result ? 1 : 0));
        sendNotifyEvent(kEventCameraOpened);
        // The new camera's first picture is number 1 again, so its size is recorded and the
        // first-frame event is sent once more.
        captureFrameCount_.store(0);
        lastCaptureFrameCount_.store(0);
      }
    }
    // The old camera's rate no longer holds, so 0 is shown until the next full second has been
    // measured.
    setStatusValue(0.0, kStatusCaptureFps, static_cast<uint16_t>(streamType_.load()));
  }
  // The preset may have been changed to suit the new camera, so after a failed switch it is chosen
  // again for the old one.
  if (!result) {
    updateObjects([&](Objects& o) { o.inputCamera = oldCamera; });
    adjustPresetForDeviceIfNeeded();
  }
  // Frame durations belong to the device and not to the session, so the stored rate has to be set
  // on the camera now in use.
  applyFrameRate(frameRate_.load());
  applyZoomScale(1.0);
  const Objects after = objects();
  if (after.videoOutput) {
    // Changing the input can give the output a different connection. It is recorded before the
    // delegate is attached, because captureOutput would drop every picture that does not match the
    // recorded one.
    updateObjects([&](Objects& o) { o.videoConnection = after.videoOutput->connection(); });
    after.videoOutput->setSampleBufferDelegate(outputDelegate(), delegateQueue_);
  }
  return result;
}

// Finds the smallest preset that covers the size in either orientation. For 500x700 the 480 row is
// too short and the 540x960 row fits, so 960x540 is chosen; 1280x720 and 720x1280 give the same
// row. Anything beyond 1920x1080 gets the last row.
std::string ZVCCameraCapturer::presetOfResolution(CGSize resolution) {
  const double s = std::min(resolution.width, resolution.height);
  const double l = std::max(resolution.width, resolution.height);
  for (const auto& row : kPresetTable) {
    if (row.shortSide >= s && row.longSide >= l) return row.preset;
  }
  return kPresetTable[3].preset;
}

// False means that the wanted preset was refused and the High preset was tried instead; whether
// that one was accepted is not part of the answer.
bool ZVCCameraCapturer::adjustPresetForDeviceIfNeeded() {
  const bool ok = setSessionPreset(presetOfResolution(resolution()));
  if (!ok) setSessionPreset(pf::AVCaptureSessionPresetHigh);
  return ok;
}

// The size is kept even when its preset is refused, so a later camera switch tries it again. An
// unchanged size answers true at once without touching the session.
bool ZVCCameraCapturer::setResolution(double width, double height) {
  Record("setResolution(" + Num(width) + "x" + Num(height) + ")");
  {
    std::lock_guard<std::mutex> lock(valuesMutex_);
    if (resolution_ == CGSize{width, height}) return true;
    CAPTURER_LOG(kLevelInfo, "ZVCCameraCapture set resolution: %f, %f", width, height);
    resolution_ = CGSize{width, height};
  }
  // Called after valuesMutex_ is released: resolution() takes the same mutex, which is not
  // recursive, so calling this inside the block above would lock up.
  return adjustPresetForDeviceIfNeeded();
}

// Answers true when there is nothing to change, which includes having no session or camera yet;
// false means that the device or the session refused the preset.
bool ZVCCameraCapturer::setSessionPreset(const std::string& preset) {
  const Objects o = objects();
  if (!o.inputCamera || !o.session || o.session->sessionPreset() == preset) return true;
  {
    std::lock_guard<std::recursive_mutex> lock(objectLock_);
    if (!PresetSupported(*o.inputCamera, preset) || !o.session->canSetSessionPreset(preset)) {
      CAPTURER_LOG(kLevelError, "preset:%s not support!", preset.c_str());
      return false;
    }
    CAPTURER_LOG(kLevelInfo, "ZVCCameraCapture set preset: %s", preset.c_str());
    o.session->beginConfiguration();
    o.session->setSessionPreset(preset);
    o.session->commitConfiguration();
    // Starting at 1 keeps a preset change in the middle of a capture from being announced as a new
    // first frame.
    captureFrameCount_.store(1);
    lastCaptureFrameCount_.store(1);
  }
  // A new preset can bring another active format with its own frame durations, so the stored rate
  // is applied again.
  applyFrameRate(frameRate_.load());
  return true;
}

// Only this entry is recorded; internal repeats go straight to applyFrameRate and so do not show
// up among the host's calls.
void ZVCCameraCapturer::setFrameRate(int32_t fps) {
  Record("setFrameRate(" + std::to_string(fps) + ")");
  applyFrameRate(fps);
}

// The rate is stored before anything can return, so a value that cannot be used yet is tried again
// when the capture starts, the preset changes or the camera is switched.
void ZVCCameraCapturer::applyFrameRate(int32_t fps) {
  frameRate_.store(fps);
  const Objects o = objects();
  if (!o.session) return;
  std::lock_guard<std::recursive_mutex> lock(objectLock_);
  if (!supportsVideoFrameRate(fps)) return;
  // The device offers active frame durations: set both to 1/fps.
  std::string error;
  if (!o.inputCamera->lockForConfiguration(&error)) return;
  // Equal shortest and longest durations pin the rate: for 30 both become 1/30 of a second, so the
  // device cannot slow down in poor light.
  const pf::CMTime duration = pf::CMTimeMake(1, fps);
  o.inputCamera->setActiveVideoMinFrameDuration(duration);
  o.inputCamera->setActiveVideoMaxFrameDuration(duration);
  o.inputCamera->unlockForConfiguration();
}

// Both ends of a range count: a range of 2 to 30 accepts 30 but not 60. The ranges are those of
// the active format, so the answer can change with the preset; without a camera it is false.
bool ZVCCameraCapturer::supportsVideoFrameRate(int32_t fps) const {
  auto device = inputCamera();
  if (!device) return false;
  for (const auto& range : device->activeFormat().videoSupportedFrameRateRanges) {
    if (range.minFrameRate <= fps && fps <= range.maxFrameRate) return true;
  }
  return false;
}

// ------------------------------------------------------------ pictures

void ZVCCameraCapturer::captureOutput(pf::AVCaptureOutput* /*output*/, const CMSampleBufferRef& sample,
                                      pf::AVCaptureConnection* connection) {
  auto videoConnection = this->videoConnection();
  // Pictures from a connection other than the recorded one, such as late ones from before a camera
  // switch, are dropped here.
  if (!videoConnection || connection != videoConnection.get()) return;
  // Waiting here keeps the platform's buffer valid and makes the platform
  // drop late pictures while the camera queue is busy.
  runZVCSynchronouslyOnCameraProcessingQueue([this, &sample] { processSampleBuffer(sample); });
}

void ZVCCameraCapturer::processSampleBuffer(const CMSampleBufferRef& sample) {
  // A picture of a size no NV12 frame can have is refused before it counts.
  const pf::CVImageBufferRef image = pf::CMSampleBufferGetImageBuffer(sample);
  const int width = image ? pf::CVPixelBufferGetWidth(image) : 0;
  const int height = image ? pf::CVPixelBufferGetHeight(image) : 0;
  // A size that was just refused returns silently, so a run of such pictures is logged once. A
  // sample without an image counts as 0x0 and follows the same path.
  if (std::make_pair(width, height) == refusedSize_) return;
  if (!image || !pf::VirtualCameraSizeValid(width, height)) {
    CAPTURER_LOG(kLevelError, "ZVCCameraCapture picture %dx%d refused", width, height);
    refusedSize_ = {width, height};
    return;
  }
  // No picture has this size, so the next refusal is logged again even if it has the same size as
  // the last one.
  refusedSize_ = {-1, -1};

  // fetch_add answers the value before the addition, so adding 1 gives this picture's own number,
  // starting at 1 after a reset to 0.
  const uint64_t count = captureFrameCount_.fetch_add(1) + 1;
  reportCaptureRate(count);

  if (count == 1) {
    // Stored as short and long side, so a 1280x720 and a 720x1280 picture both give 720 and 1280.
    presetWidth_.store(std::min(width, height));
    presetHeight_.store(std::max(width, height));
    onlineLog(Format("VideoCapture[%p]: capture first frame", static_cast<void*>(this)));
    sendNotifyEvent(kEventFirstFrame);
  }

  // Without a delegate no frame is built, but the picture has already been counted and measured.
  if (auto d = delegate()) {
    std::shared_ptr<ZVSVFrame> frame = genVFrame(sample);
    ZVCCoalescingOperation logger;
    {
      std::lock_guard<std::mutex> lock(loggerMutex_);
      // Copied under the lock and called after it, so logging does not hold up a start that is
      // replacing the logger.
      logger = captureLogger_;
    }
    if (logger) {
      const int64_t index = frame->frameIndex();
      logger([index](int64_t ticks) {
        CAPTURER_LOG(kLevelInfo, "[VideoCapture] camera capture frameIndex: %ld, ticks: %ld", static_cast<long>(index),
                     static_cast<long>(ticks));
      });
    }
    d->onCameraCaptureFrame(frame);
    d->onCameraCaptureFrameFrontCamera(sample, front_.load(), PresentationMs(sample));
  }

  // Logs picture 1, then 1025, 2049 and so on.
  if (count % 1024 == 1) {
    CAPTURER_LOG(kLevelInfo, "ZVCCameraCapture frameIndex:%llu front:%u", static_cast<unsigned long long>(count),
                 static_cast<unsigned>(front_.load()));
  }
}

// Measures the rate over windows of at least one second, closed by the first picture after that
// time. With 30 pictures in 1020 ms the result is 30 * 1000 / 1020, about 29.4.
void ZVCCameraCapturer::reportCaptureRate(uint64_t count) {
  const uint64_t now = zvf_gettickcount();
  lastPictureTS_.store(now);
  const uint64_t last = lastCalculateTS_.load();
  // Written as a sum because the times are unsigned: if last were later than now, the difference
  // would wrap to a huge number and close the window too early.
  if (now < last + 1000) return;
  const uint64_t elapsed = now - last;
  const uint64_t lastCount = lastCaptureFrameCount_.load();
  // The count can be at or below the previous one after a counter reset; no rate is sent then, but
  // a new window still begins.
  if (count > lastCount) {
    const double fps = static_cast<double>(count - lastCount) * 1000.0 / static_cast<double>(elapsed);
    setStatusValue(fps, kStatusCaptureFps, static_cast<uint16_t>(streamType_.load()));
  }
  lastCaptureFrameCount_.store(count);
  lastCalculateTS_.store(last + elapsed);
}

// Reports 0 when pictures stop coming, which reportCaptureRate cannot do because it runs only when
// one arrives. Both the last picture and the last report must be a second old: with both at 10000
// a check at 10900 does nothing and one at 11000 reports.
void ZVCCameraCapturer::reportIdleSecond() {
  const uint64_t now = zvf_gettickcount();
  if (now < lastPictureTS_.load() + 1000 || now < lastCalculateTS_.load() + 1000) return;
  setStatusValue(0.0, kStatusCaptureFps, static_cast<uint16_t>(streamType_.load()));
  // Moving the count and the time forward limits the zero reports to one a second and keeps the
  // idle time out of the next measured rate.
  lastCaptureFrameCount_.store(captureFrameCount_.load());
  lastCalculateTS_.store(now);
}

void ZVCCameraCapturer::startRateTimer() {
  std::weak_ptr<ZVCCameraCapturer> weak = weak_from_this();
  if (weak.expired()) return;  // not shared: no pictures either
  // The weak reference keeps the timer from extending the capturer's life, and a tick after its
  // end does nothing.
  rateTimer_.SetEventHandler([weak] {
    if (auto capturer = weak.lock()) capturer->reportIdleSecond();
  });
  rateTimer_.Start(kRateCheckIntervalMs, kRateCheckIntervalMs);
}

// ------------------------------------------------------------ test record

std::vector<std::string> ZVCCameraCapturer::callsForTesting() {
  // Answers a copy made under the lock, so calls recorded later do not change the caller's list.
  std::lock_guard<std::mutex> lock(callsMutex_);
  return calls_;
}

void ZVCCameraCapturer::clearCallsForTesting() {
  std::lock_guard<std::mutex> lock(callsMutex_);
  calls_.clear();
}

void ZVCCameraCapturer::Record(std::string call) {
  std::lock_guard<std::mutex> lock(callsMutex_);
  calls_.push_back(std::move(call));
}

}  // namespace zvmorvik

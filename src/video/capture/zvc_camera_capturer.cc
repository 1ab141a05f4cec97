#include "video/capture/zvc_camera_capturer.h"

#include <utility>

#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik {

namespace {
std::string Num(double v) {
  std::string s = std::to_string(v);
  // Trim "640.000000" to "640".
  const size_t dot = s.find('.');
  if (dot != std::string::npos) {
    size_t end = s.find_last_not_of('0');
    if (end == dot) --end;
    s.erase(end + 1);
  }
  return s;
}
}  // namespace

ZVCCameraCapturer::ZVCCameraCapturer()
    : queue_(kivo::platform::DispatchQueue::Create(kCameraQueueName)) {}

ZVCCameraCapturer::~ZVCCameraCapturer() { queue_->Stop(); }

void ZVCCameraCapturer::start() { Record("start()"); }
void ZVCCameraCapturer::stop() { Record("stop()"); }
void ZVCCameraCapturer::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_ = std::move(delegate);
}
void ZVCCameraCapturer::setID(const std::string& id) { Record("setID(" + id + ")"); }
void ZVCCameraCapturer::setStreamType(int32_t t) { Record("setStreamType(" + std::to_string(t) + ")"); }
void ZVCCameraCapturer::setFront(bool front) { Record("setFront(" + std::to_string(front) + ")"); }
void ZVCCameraCapturer::setResolution(double w, double h) { Record("setResolution(" + Num(w) + "x" + Num(h) + ")"); }
void ZVCCameraCapturer::setVideoSize(double w, double h) { Record("setVideoSize(" + Num(w) + "x" + Num(h) + ")"); }
void ZVCCameraCapturer::setFrameRate(int32_t fps) { Record("setFrameRate(" + std::to_string(fps) + ")"); }
bool ZVCCameraCapturer::setFlashEnable(bool enable) {
  Record("setFlashEnable(" + std::to_string(enable) + ")");
  return false;
}
void ZVCCameraCapturer::setFaceDetect(bool enable) { Record("setFaceDetect(" + std::to_string(enable) + ")"); }
void ZVCCameraCapturer::setZoomScale(double scale) { Record("setZoomScale(" + Num(scale) + ")"); }
void ZVCCameraCapturer::setFocusPosition(double x, double y) {
  Record("setFocusPosition(" + Num(x) + "," + Num(y) + ")");
}
void ZVCCameraCapturer::setExposureTargetBias(float bias) { Record("setExposureTargetBias(" + Num(bias) + ")"); }
void ZVCCameraCapturer::setHomeOrientation(int64_t v) { Record("setHomeOrientation(" + std::to_string(v) + ")"); }
void ZVCCameraCapturer::setRotation(int64_t v) { Record("setRotation(" + std::to_string(v) + ")"); }
void ZVCCameraCapturer::setOutputRotation(int64_t v) { Record("setOutputRotation(" + std::to_string(v) + ")"); }
void ZVCCameraCapturer::setMirror(bool v) { Record("setMirror(" + std::to_string(v) + ")"); }
void ZVCCameraCapturer::setRenderMirrorMode(int64_t v) { Record("setRenderMirrorMode(" + std::to_string(v) + ")"); }
void ZVCCameraCapturer::setEnableGSensor(bool v) { Record("setEnableGSensor(" + std::to_string(v) + ")"); }
void ZVCCameraCapturer::setCameraPreviewOrientation(int64_t v) {
  Record("setCameraPreviewOrientation(" + std::to_string(v) + ")");
}

void ZVCCameraCapturer::runZVCAsynchronouslyOnCameraProcessingQueue(std::function<void()> block) {
  if (!block) return;
  if (queue_->IsCurrent()) {
    block();
    return;
  }
  queue_->Async(std::move(block));
}

void ZVCCameraCapturer::runZVCSynchronouslyOnCameraProcessingQueue(const std::function<void()>& block) {
  if (!block) return;
  if (queue_->IsCurrent()) {
    block();
    return;
  }
  queue_->SyncRun(block);
}

std::vector<std::string> ZVCCameraCapturer::callsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void ZVCCameraCapturer::clearCallsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void ZVCCameraCapturer::Record(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

}  // namespace zvmorvik

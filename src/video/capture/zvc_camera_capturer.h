// ZVCCameraCapturer: the camera source of a local stream. This build is a
// stand-in until camera capture lands: it owns the camera processing queue
// "com.zvc.capturequeue" (the local stream controller's work queue) and
// records every call it receives, in order, for tests; it captures nothing.
//
// Threading: any method may be called from any thread; the call record is
// guarded by one mutex. Blocks given to the run methods run on the camera
// queue, inline when the caller already runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch_queue.h"

namespace zvmorvik {

class ZVINotifyDelegate;

class ZVCCameraCapturer {
 public:
  static constexpr char kCameraQueueName[] = "com.zvc.capturequeue";

  ZVCCameraCapturer();
  ~ZVCCameraCapturer();
  ZVCCameraCapturer(const ZVCCameraCapturer&) = delete;
  ZVCCameraCapturer& operator=(const ZVCCameraCapturer&) = delete;

  void start();
  void stop();
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  void setID(const std::string& id);
  void setStreamType(int32_t streamType);
  void setFront(bool front);
  void setResolution(double width, double height);
  void setVideoSize(double width, double height);
  void setFrameRate(int32_t fps);
  // Answers whether the device has a torch: never here.
  bool setFlashEnable(bool enable);
  void setFaceDetect(bool enable);
  void setZoomScale(double scale);
  void setExposureTargetBias(float bias);
  void setHomeOrientation(int64_t orientation);
  void setRotation(int64_t rotation);
  void setOutputRotation(int64_t rotation);
  void setMirror(bool mirror);
  void setRenderMirrorMode(int64_t mode);
  void setEnableGSensor(bool enable);
  void setCameraPreviewOrientation(int64_t orientation);
  void setFocusPosition(double x, double y);
  // The virtual camera has no zoom, torch, focus point or face focus.
  bool isCameraZoomSupported() const { return false; }
  double cameraMaxZoomScale() const { return 1.0; }
  bool isCameraFocusPositionInPreviewSupported() const { return false; }
  bool isCameraTorchSupported() const { return false; }
  bool isCameraAutoFocusFaceModeSupported() const { return false; }

  const std::shared_ptr<kivo::platform::DispatchQueue>& cameraProcessingQueue() const { return queue_; }
  // Runs `block` on the camera queue: inline when already on it, else
  // posted (Asynchronously) or waited for (Synchronously).
  void runZVCAsynchronouslyOnCameraProcessingQueue(std::function<void()> block);
  void runZVCSynchronouslyOnCameraProcessingQueue(const std::function<void()>& block);

  // The calls so far as "name(args)", oldest first.
  std::vector<std::string> callsForTesting();
  void clearCallsForTesting();

 private:
  void Record(std::string call);

  std::shared_ptr<kivo::platform::DispatchQueue> queue_;
  std::mutex mutex_;
  std::vector<std::string> calls_;                // guarded by mutex_
  std::weak_ptr<ZVINotifyDelegate> notify_;       // guarded by mutex_
};

}  // namespace zvmorvik

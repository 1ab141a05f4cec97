// ZVCCameraCapturer: the camera source of a local stream. It drives the
// platform camera (a capture session with a video data output and a face
// metadata output), chooses the session preset from the wanted resolution,
// asks for camera permission, switches between front and back camera,
// offers the camera controls (torch, zoom, focus, exposure, face-driven
// refocus) and hands every picture, wrapped in a ZVSVFrame with its
// orientation, crop and mirror flags, to its delegate. It reports events
// 1003 (camera open), 1007 (first picture) and -1314 (permission refused)
// to its notify delegate and status 1001 (pictures per second, second key
// the stream type) once a second: the picture that ends a second publishes
// the count, and while the session runs a timer on the camera queue
// publishes 0 for every whole second without a picture, so a camera that
// stops delivering reads 0.
//
// Threading:
// - "com.zvc.capturequeue" (the camera processing queue, marked with
//   ZVCCameraQueueKey): every picture (processSampleBuffer, genVFrame, the
//   delegate calls) and the settings the stream controller posts through
//   runZVCAsynchronouslyOnCameraProcessingQueue().
// - "com.zvc.captureDelegateQueue": the platform's picture callbacks, each
//   waiting for the camera queue, so late pictures are dropped by the
//   platform while the camera queue is busy.
// - The global default queue: face metadata. The main queue: permission
//   answers and status-bar orientation reads.
// - start()/stop() run on the caller's thread; torch, zoom, face detection
//   and the queries may be called from any thread. A recursive object lock
//   serialises session configuration, start/stop, camera switch, frame rate,
//   preset, face detection, torch and zoom.
// Delegates are held weakly. Hold the capturer in a std::shared_ptr: the
// platform outputs and notifications reach it through weak handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/status/zvc_module.h"
#include "base/thread/coalescing_operation.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/notification_center.h"
#include "platform/ui_geometry.h"
#include "video/capture/zvs_vframe.h"

namespace kivo::platform {
class AVCaptureConnection;
class AVCaptureDevice;
class AVCaptureDeviceInput;
class AVCaptureMetadataOutput;
class AVCaptureOutput;
class AVCaptureSession;
class AVCaptureVideoDataOutput;
class AVCaptureVideoPreviewLayer;
struct AVMetadataObject;
}  // namespace kivo::platform

namespace zvmorvik {

class ZVINotifyDelegate;

// Process-wide marker of the camera processing queues; its value on a queue
// is the capturer that owns the queue.
extern const char ZVCCameraQueueKey;

// Receives camera pictures on the camera processing queue. Both methods are
// optional; the frame is valid for the duration of the call.
class ZVICameraCapturerDelegate {
 public:
  virtual ~ZVICameraCapturerDelegate() = default;
  virtual void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& /*frame*/) {}
  // The raw picture, whether the front camera is in use and the
  // presentation time in milliseconds.
  virtual void onCameraCaptureFrameFrontCamera(const kivo::platform::CMSampleBufferRef& /*sample*/,
                                               bool /*frontCamera*/, int64_t /*timestamp*/) {}
};

// A picture source a local stream can start and stop.
class ZVCCapturer {
 public:
  virtual ~ZVCCapturer() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

class ZVCCameraCapturer : public ZVCModule, public ZVCCapturer, public std::enable_shared_from_this<ZVCCameraCapturer> {
 public:
  using CGPoint = kivo::platform::CGPoint;
  using CGSize = kivo::platform::CGSize;
  using CMSampleBufferRef = kivo::platform::CMSampleBufferRef;

  static constexpr char kCameraQueueName[] = "com.zvc.capturequeue";
  static constexpr char kCameraDelegateQueueName[] = "com.zvc.captureDelegateQueue";
  static constexpr int32_t kEventCameraOpened = 1003;
  static constexpr int32_t kEventFirstFrame = 1007;
  static constexpr int32_t kEventPermissionDenied = -1314;
  static constexpr int32_t kEventParamInvalid = -1315;
  static constexpr int32_t kStatusCaptureFps = 1001;
  // How often the running session checks for a second without pictures.
  static constexpr int64_t kRateCheckIntervalMs = 250;

  ZVCCameraCapturer();
  ~ZVCCameraCapturer() override;
  ZVCCameraCapturer(const ZVCCameraCapturer&) = delete;
  ZVCCameraCapturer& operator=(const ZVCCameraCapturer&) = delete;

  // ---- Session ----
  // Builds the session on the first call, then runs it once permission is
  // granted (at once when already granted, else on the main queue after the
  // answer); a refusal raises -1314.
  void start() override;
  // Stops the session (kept for the next start) and stores zoom 1.0.
  void stop() override;
  bool isRunning() const;

  void setDelegate(std::weak_ptr<ZVICameraCapturerDelegate> delegate);
  std::shared_ptr<ZVICameraCapturerDelegate> delegate() const;
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  std::shared_ptr<ZVINotifyDelegate> notifyDelegate() const;

  void setID(const std::string& id);
  void setStreamType(int32_t streamType);
  int32_t streamType() const { return streamType_.load(); }

  // Switches camera when `front` differs from the side in use.
  void setFront(bool front);
  bool front() const { return front_.load(); }
  // 1 back, 2 front.
  int64_t position() const { return position_.load(); }
  // Stores the wanted capture size and applies its preset; an unchanged
  // size answers true at once.
  bool setResolution(double width, double height);
  CGSize resolution() const;
  void setVideoSize(double width, double height);
  CGSize videoSize() const;
  // Values below 1 leave the device's rate alone.
  void setFrameRate(int32_t fps);
  int32_t frameRate() const { return frameRate_.load(); }
  bool setSessionPreset(const std::string& preset);
  bool adjustPresetForDeviceIfNeeded();
  bool supportsVideoFrameRate(int32_t fps) const;
  // The first preset whose short and long sides cover the size's (else
  // 1920x1080).
  static std::string presetOfResolution(CGSize resolution);

  // Orientation and mirror settings. These post their change to the camera
  // queue; setOutputRotation, setRenderMirrorMode and setStreamType store
  // at once.
  void setHomeOrientation(int64_t orientation);
  int64_t homeOrientation() const { return homeOrientation_.load(); }
  void setRotation(int64_t rotation);
  int64_t rotation() const { return rotation_.load(); }
  void setOutputRotation(int64_t rotation);
  int64_t outputRotation() const { return outputRotation_.load(); }
  void setMirror(bool mirror);
  bool mirror() const { return mirror_.load(); }
  void setRenderMirrorMode(int64_t mode);
  int64_t renderMirrorMode() const { return renderMirrorMode_.load(); }
  // Also sets angelAdjustion: 2 when on, 1 when off.
  void setEnableGSensor(bool enable);
  bool enableGSensor() const { return enableGSensor_.load(); }
  int64_t angelAdjustion() const { return angelAdjustion_.load(); }
  // The interface orientation forced by the host; none to follow the device.
  void setCameraPreviewOrientation(int64_t orientation);
  void setCameraPreviewOrientation(std::optional<int64_t> orientation);
  std::optional<int64_t> cameraPreviewOrientation() const;
  int64_t interfaceOritation() const { return interfaceOritation_.load(); }

  static bool isFrontFacingCameraPresent();
  static bool isBackFacingCameraPresent();
  // Reads the camera permission (0 not determined, 1 restricted, 2 denied,
  // 3 authorised); when still to be determined asks the user and answers on
  // the main queue with the status read again, otherwise answers at once on
  // the calling thread.
  static void requestAccessForMediaType(std::function<void(int64_t status)> completion);

  // ---- Controls ----
  // Torch on or off; false when the camera has no flash or torch.
  bool setFlashEnable(bool enable);
  // Clamped to 1 .. the active format's maximum once a session exists.
  void setZoomScale(double scale);
  double zoomScale() const { return zoomScale_.load(); }
  bool isCameraZoomSupported() const;
  double cameraMaxZoomScale() const;
  bool isCameraFocusPositionInPreviewSupported() const;
  bool isCameraTorchSupported() const;
  bool isCameraAutoFocusFaceModeSupported() const { return supportsFaceDetection_.load(); }
  // Refocuses at a point of the screen.
  void setFocusPosition(double x, double y);
  CGPoint devicePointForPoint(CGPoint point) const;
  // White balance, focus and exposure around a device point.
  void resetInterestPoint(CGPoint devicePoint, bool monitorSubjectAreaChange);
  // Clamped to the device's range.
  void setExposureTargetBias(float bias);
  void setFaceDetect(bool enable);
  bool faceDetect() const { return faceDetect_.load(); }

  // ---- Frames ----
  // Builds the frame of one picture (camera queue).
  std::shared_ptr<ZVSVFrame> genVFrame(const CMSampleBufferRef& sample);
  // Preview rotation in quarter turns under the gravity sensor.
  static int64_t calcMakeupRenderRotation(int64_t deviceOrientation, int64_t interfaceOritation);
  uint64_t captureFrameCount() const { return captureFrameCount_.load(); }

  void sendNotifyEvent(int32_t eventId);

  // ---- Platform objects and queues ----
  std::shared_ptr<kivo::platform::AVCaptureSession> captureSession() const;
  std::shared_ptr<kivo::platform::AVCaptureDevice> inputCamera() const;
  std::shared_ptr<kivo::platform::AVCaptureDeviceInput> videoInput() const;
  std::shared_ptr<kivo::platform::AVCaptureVideoDataOutput> videoOutput() const;
  std::shared_ptr<kivo::platform::AVCaptureConnection> videoConnection() const;
  std::shared_ptr<kivo::platform::AVCaptureMetadataOutput> metaOutput() const;
  std::shared_ptr<kivo::platform::AVCaptureVideoPreviewLayer> prevLayer() const;

  const std::shared_ptr<kivo::platform::DispatchQueue>& cameraProcessingQueue() const { return queue_; }
  const std::shared_ptr<kivo::platform::DispatchQueue>& cameraDelegateQueue() const { return delegateQueue_; }
  // Runs `block` on the camera queue: inline when the calling thread already
  // runs this capturer's camera queue, else posted (Asynchronously) or
  // waited for (Synchronously).
  void runZVCAsynchronouslyOnCameraProcessingQueue(std::function<void()> block);
  void runZVCSynchronouslyOnCameraProcessingQueue(const std::function<void()>& block);

  // ---- Platform callbacks ----
  // Pictures (delegate queue) and face metadata (global default queue); the
  // platform outputs reach them through a small adapter the capturer owns.
  void captureOutput(kivo::platform::AVCaptureOutput* output, const CMSampleBufferRef& sample,
                     kivo::platform::AVCaptureConnection* connection);
  void captureOutput(kivo::platform::AVCaptureOutput* output,
                     const std::vector<kivo::platform::AVMetadataObject>& objects,
                     kivo::platform::AVCaptureConnection* connection);

  // The settings calls received so far as "name(args)", oldest first (the
  // stream controller's tests check what reached the camera).
  std::vector<std::string> callsForTesting();
  void clearCallsForTesting();

 private:
  struct Objects {
    std::shared_ptr<kivo::platform::AVCaptureSession> session;
    std::shared_ptr<kivo::platform::AVCaptureDevice> inputCamera;
    std::shared_ptr<kivo::platform::AVCaptureDeviceInput> videoInput;
    std::shared_ptr<kivo::platform::AVCaptureVideoDataOutput> videoOutput;
    std::shared_ptr<kivo::platform::AVCaptureConnection> videoConnection;
    std::shared_ptr<kivo::platform::AVCaptureMetadataOutput> metaOutput;
    std::shared_ptr<kivo::platform::AVCaptureVideoPreviewLayer> prevLayer;
  };
  Objects objects() const;
  template <class F>
  void updateObjects(F&& f) {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    f(objects_);
  }

  class OutputDelegate;
  // The platform outputs' delegate, made with the session.
  std::shared_ptr<OutputDelegate> outputDelegate();
  void initCameraCapture();
  void startRunningCapture();
  bool rotateCamera();
  static std::shared_ptr<kivo::platform::AVCaptureDevice> cameraWithPosition(int64_t position);
  void processSampleBuffer(const CMSampleBufferRef& sample);
  // Publishes 1001 when a second has passed since the last report: the
  // pictures counted since then per second (only when some were counted).
  // Camera queue.
  void reportCaptureRate(uint64_t count);
  // The rate timer's check: a whole second without any picture publishes
  // 0, once a second while it lasts. Camera queue.
  void reportIdleSecond();
  void startRateTimer();
  // setFrameRate/setZoomScale without the settings record.
  void applyFrameRate(int32_t fps);
  void applyZoomScale(double scale);
  void readStatusBarOrientation();
  void observeNotifications();
  void removeObservers();
  void onlineLog(const std::string& message);
  void Record(std::string call);
  // "640.000000" -> "640", as the settings record writes numbers.
  static std::string Num(double v);
  // Presentation time in ms, rounded half away from zero; 0 when invalid.
  static int64_t PresentationMs(const CMSampleBufferRef& sample);

  std::shared_ptr<kivo::platform::DispatchQueue> queue_;
  std::shared_ptr<kivo::platform::DispatchQueue> delegateQueue_;
  std::recursive_mutex objectLock_;

  mutable std::mutex objectsMutex_;
  Objects objects_;  // guarded by objectsMutex_

  mutable std::mutex delegateMutex_;
  std::weak_ptr<ZVICameraCapturerDelegate> delegate_;  // guarded by delegateMutex_
  std::weak_ptr<ZVINotifyDelegate> notify_;            // guarded by delegateMutex_

  mutable std::mutex valuesMutex_;
  CGSize resolution_;                                // guarded by valuesMutex_
  CGSize videoSize_;                                 // guarded by valuesMutex_
  std::optional<int64_t> cameraPreviewOrientation_;  // guarded by valuesMutex_

  std::atomic<int32_t> streamType_{0};
  std::atomic<bool> front_{true};
  std::atomic<int64_t> position_{2};  // front
  std::atomic<int32_t> frameRate_{0};
  std::atomic<double> zoomScale_{0.0};
  std::atomic<bool> mirror_{false};
  // Raised by every start() and stop(): a start whose permission answer
  // comes later on the main queue runs the session only if no stop (or
  // newer start) came in between.
  std::atomic<uint64_t> startGeneration_{0};
  std::atomic<bool> enableGSensor_{false};
  std::atomic<int64_t> angelAdjustion_{0};
  std::atomic<int64_t> homeOrientation_{1};
  std::atomic<int64_t> rotation_{0};
  std::atomic<int64_t> outputRotation_{-1};
  std::atomic<int64_t> renderMirrorMode_{0};
  std::atomic<int64_t> interfaceOritation_{0};
  std::atomic<bool> faceDetect_{true};
  std::atomic<bool> supportsFaceDetection_{false};
  std::atomic<uint64_t> lastDetectedTimeStame_{0};
  std::atomic<uint64_t> captureFrameCount_{0};
  std::atomic<uint64_t> lastCaptureFrameCount_{0};
  std::atomic<uint64_t> lastCalculateTS_{0};
  // Monotonic ms of the last counted picture (of the start before any).
  std::atomic<uint64_t> lastPictureTS_{0};
  // Size of the first picture after a start, short side as width.
  std::atomic<double> presetWidth_{0};
  std::atomic<double> presetHeight_{0};
  std::mutex loggerMutex_;
  ZVCCoalescingOperation captureLogger_;  // guarded by loggerMutex_
  std::pair<int, int> refusedSize_{-1, -1};  // camera queue only
  // Closes seconds without pictures while the session runs.
  kivo::platform::DispatchTimer rateTimer_{queue_};

  std::vector<kivo::platform::NotificationCenter::Token> observers_;  // guarded by objectLock_
  std::shared_ptr<OutputDelegate> outputDelegate_;                    // guarded by objectsMutex_

  std::mutex callsMutex_;
  std::vector<std::string> calls_;  // guarded by callsMutex_
};

}  // namespace zvmorvik

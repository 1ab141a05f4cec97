// The virtual camera's capture session: device inputs, a video data output
// delivering '420f' (full-range NV12) pictures and a metadata output that
// reports injected face rectangles.
//
// Threading: every method may be called from any thread. A running session
// with an attached video output produces one picture per frame duration of
// its device on its own thread ("KivoVirtualCam"); each picture is handed
// to the output's delegate by one call on the delegate queue. While that
// call is still busy the next pictures are dropped (late frames are always
// discarded). Interruptions and runtime errors are posted to the default
// NotificationCenter with the session as sender.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera/capture_device.h"
#include "platform/dispatch_queue.h"
#include "platform/media/core_media.h"

namespace kivo::platform {

// Session presets.
inline constexpr const char* AVCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";
inline constexpr const char* AVCaptureSessionPreset640x480 = "AVCaptureSessionPreset640x480";
inline constexpr const char* AVCaptureSessionPresetiFrame960x540 = "AVCaptureSessionPresetiFrame960x540";
inline constexpr const char* AVCaptureSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";
inline constexpr const char* AVCaptureSessionPreset1920x1080 = "AVCaptureSessionPreset1920x1080";
// Picture size of a preset (landscape) on `device`; High is the device's
// largest format. False for an unknown preset.
bool AVCaptureSessionPresetSize(const std::string& preset, const AVCaptureDevice* device, int* width, int* height);

// Notification names; the user information of a runtime error holds
// "AVCaptureSessionErrorKey" (std::string) and of an interruption
// "AVCaptureSessionInterruptionReasonKey" (int64_t).
inline constexpr const char* AVCaptureSessionWasInterruptedNotification = "AVCaptureSessionWasInterruptedNotification";
inline constexpr const char* AVCaptureSessionInterruptionEndedNotification =
    "AVCaptureSessionInterruptionEndedNotification";
inline constexpr const char* AVCaptureSessionRuntimeErrorNotification = "AVCaptureSessionRuntimeErrorNotification";
inline constexpr const char* AVMetadataObjectTypeFace = "face";

class AVCaptureOutput;
class AVCaptureSession;

class AVCaptureInput {
 public:
  virtual ~AVCaptureInput() = default;
};

class AVCaptureDeviceInput : public AVCaptureInput {
 public:
  // Null with `error` set when there is no device or the virtual camera is
  // told to fail camera inputs (VirtualCamera::SetInputFailure).
  static std::shared_ptr<AVCaptureDeviceInput> deviceInputWithDevice(const std::shared_ptr<AVCaptureDevice>& device,
                                                                     std::string* error);
  const std::shared_ptr<AVCaptureDevice>& device() const { return device_; }
  explicit AVCaptureDeviceInput(std::shared_ptr<AVCaptureDevice> device) : device_(std::move(device)) {}

 private:
  std::shared_ptr<AVCaptureDevice> device_;
};

// A connection names the path of one output; only identity matters here.
class AVCaptureConnection {
 public:
  explicit AVCaptureConnection(AVCaptureOutput* output) : output_(output) {}
  AVCaptureOutput* output() const { return output_; }

 private:
  AVCaptureOutput* output_;
};

// Outputs are shared (std::shared_ptr): a queued delivery keeps only a weak
// handle, so an output dropped meanwhile is never called.
class AVCaptureOutput : public std::enable_shared_from_this<AVCaptureOutput> {
 public:
  AVCaptureOutput() : connection_(std::make_shared<AVCaptureConnection>(this)) {}
  virtual ~AVCaptureOutput() = default;
  AVCaptureOutput(const AVCaptureOutput&) = delete;
  AVCaptureOutput& operator=(const AVCaptureOutput&) = delete;
  std::shared_ptr<AVCaptureConnection> connection() const { return connection_; }

 private:
  std::shared_ptr<AVCaptureConnection> connection_;
};

class AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  virtual ~AVCaptureVideoDataOutputSampleBufferDelegate() = default;
  virtual void captureOutput(AVCaptureOutput* /*output*/, const CMSampleBufferRef& /*sample*/,
                             AVCaptureConnection* /*connection*/) {}
};

class AVCaptureVideoDataOutput : public AVCaptureOutput {
 public:
  // The delegate is held weakly; pictures are delivered on `queue`. An empty
  // delegate or queue detaches it.
  void setSampleBufferDelegate(std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate,
                               std::shared_ptr<DispatchQueue> queue);
  // Only '420f' is produced; other formats are refused.
  bool setPixelFormat(OSType format);
  OSType pixelFormat() const { return kCVPixelFormatType_420YpCbCr8BiPlanarFullRange; }
  void setAlwaysDiscardsLateVideoFrames(bool on) { discardsLate_ = on; }
  bool alwaysDiscardsLateVideoFrames() const { return discardsLate_; }

  // Producer side (the session's thread): false when the picture was
  // dropped (no delegate, or the last call is still busy).
  bool Deliver(const CMSampleBufferRef& sample);
  uint64_t droppedCount() const { return dropped_.load(); }

 private:
  std::mutex mutex_;
  std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate_;
  std::shared_ptr<DispatchQueue> queue_;
  std::atomic<bool> discardsLate_{true};
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<uint64_t> dropped_{0};
};

struct AVMetadataObject {
  std::string type;  // AVMetadataObjectTypeFace
  CGRect bounds;     // device coordinates, 0..1
};

class AVCaptureMetadataOutputObjectsDelegate {
 public:
  virtual ~AVCaptureMetadataOutputObjectsDelegate() = default;
  virtual void captureOutput(AVCaptureOutput* /*output*/, const std::vector<AVMetadataObject>& /*objects*/,
                             AVCaptureConnection* /*connection*/) {}
};

class AVCaptureMetadataOutput : public AVCaptureOutput {
 public:
  std::vector<std::string> availableMetadataObjectTypes() const { return {AVMetadataObjectTypeFace}; }
  // Types not offered are refused.
  bool setMetadataObjectTypes(const std::vector<std::string>& types);
  std::vector<std::string> metadataObjectTypes() const;
  void setMetadataObjectsDelegate(std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate,
                                  std::shared_ptr<DispatchQueue> queue);
  // Hands `objects` of the selected types to the delegate on its queue.
  void Deliver(const std::vector<AVMetadataObject>& objects);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> types_;
  std::weak_ptr<AVCaptureMetadataOutputObjectsDelegate> delegate_;
  std::shared_ptr<DispatchQueue> queue_;
};

class AVCaptureSession : public std::enable_shared_from_this<AVCaptureSession> {
 public:
  static std::shared_ptr<AVCaptureSession> Create();
  ~AVCaptureSession();
  AVCaptureSession(const AVCaptureSession&) = delete;
  AVCaptureSession& operator=(const AVCaptureSession&) = delete;

  // Preset: 640x480 at first. canSetSessionPreset checks the preset against
  // the formats of the current camera input (any known preset without one).
  bool canSetSessionPreset(const std::string& preset) const;
  bool setSessionPreset(const std::string& preset);
  std::string sessionPreset() const;

  bool canAddInput(const std::shared_ptr<AVCaptureInput>& input) const;  // one camera input at most
  void addInput(const std::shared_ptr<AVCaptureInput>& input);
  void removeInput(const std::shared_ptr<AVCaptureInput>& input);
  std::vector<std::shared_ptr<AVCaptureInput>> inputs() const;

  bool canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const;  // not already added
  void addOutput(const std::shared_ptr<AVCaptureOutput>& output);
  void removeOutput(const std::shared_ptr<AVCaptureOutput>& output);
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs() const;

  // Changes between the two calls take effect together at the commit.
  void beginConfiguration();
  void commitConfiguration();

  void startRunning();
  void stopRunning();
  bool isRunning() const;
  bool isInterrupted() const;

  // Virtual camera controls (VirtualCamera calls them on running sessions).
  void VirtualSetInterrupted(bool interrupted);
  void VirtualDeliverFaces(const std::vector<CGRect>& faces);
  void VirtualWake();
  // Pictures made since the session was created.
  uint64_t VirtualPictureCount() const;
  // Buffer pools made since the session was created: one for each picture
  // size the source has delivered.
  uint64_t VirtualPoolCount() const;

  struct Impl;

 private:
  AVCaptureSession();
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::platform

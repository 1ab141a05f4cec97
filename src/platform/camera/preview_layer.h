// A capture preview layer reduced to what callers need of it here: the
// conversion of a point of the layer into the camera's point of interest.
// The layer is never drawn. It fills its frame with the session's picture
// (aspect fill), shows it upright for a portrait interface and mirrors the
// front camera, as the platform's layer does by default.
//
// Device points run 0..1 over the sensor's landscape picture, (0, 0) at its
// top-left with the home button on the right.
//
// Threading: any thread; the frame is guarded by a mutex.
#pragma once

#include <memory>
#include <mutex>

#include "platform/camera/capture_session.h"
#include "platform/ui_geometry.h"

namespace kivo::platform {

class AVCaptureVideoPreviewLayer {
 public:
  explicit AVCaptureVideoPreviewLayer(std::shared_ptr<AVCaptureSession> session);
  AVCaptureVideoPreviewLayer(const AVCaptureVideoPreviewLayer&) = delete;
  AVCaptureVideoPreviewLayer& operator=(const AVCaptureVideoPreviewLayer&) = delete;

  void setFrame(const CGRect& frame);
  CGRect frame() const;
  const std::shared_ptr<AVCaptureSession>& session() const { return session_; }

  // Layer point (in the frame's coordinates) to device point of interest,
  // using the active format of the session's camera input (the layer's own
  // aspect when there is none).
  CGPoint captureDevicePointOfInterestForPoint(const CGPoint& point) const;

 private:
  const std::shared_ptr<AVCaptureSession> session_;
  mutable std::mutex mutex_;
  CGRect frame_;
};

}  // namespace kivo::platform

/*
 * Stores a frame and converts a point in it to the camera's landscape coordinates, by undoing in
 * turn the aspect-fill scaling, the front camera's mirroring and the rotation to portrait.
 */
#include "platform/camera/preview_layer.h"

#include <algorithm>

namespace kivo::platform {

AVCaptureVideoPreviewLayer::AVCaptureVideoPreviewLayer(std::shared_ptr<AVCaptureSession> session)
    : session_(std::move(session)) {}

void AVCaptureVideoPreviewLayer::setFrame(const CGRect& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_ = frame;
}

CGRect AVCaptureVideoPreviewLayer::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

CGPoint AVCaptureVideoPreviewLayer::captureDevicePointOfInterestForPoint(const CGPoint& point) const {
  const CGRect f = frame();
  // An empty frame would lead to a division by zero, so the centre is returned.
  if (f.size.width <= 0 || f.size.height <= 0) return CGPoint{0.5, 0.5};
  std::shared_ptr<AVCaptureDevice> device;
  if (session_) {
    for (const auto& in : session_->inputs()) {
      if (auto d = std::dynamic_pointer_cast<AVCaptureDeviceInput>(in)) {
        device = d->device();
        break;
      }
    }
  }
  // The sensor picture is landscape; upright in portrait its sides swap.
  double pictureW = f.size.width;
  double pictureH = f.size.height;
  if (device) {
    const AVCaptureDeviceFormat format = device->activeFormat();
    if (format.width > 0 && format.height > 0) {
      pictureW = std::min(format.width, format.height);
      pictureH = std::max(format.width, format.height);
    }
  }
  // Aspect fill: the picture covers the frame, the overflow split evenly.
  const double scale = std::max(f.size.width / pictureW, f.size.height / pictureH);
  // A 360x720 frame and a 720x1280 picture give a scale of max(0.5, 0.5625), so 405x720 is shown
  // and 22.5 is cut off at each side.
  const double shownW = pictureW * scale;
  const double shownH = pictureH * scale;
  double u = (point.x - f.origin.x - (f.size.width - shownW) / 2) / shownW;
  const double v = (point.y - f.origin.y - (f.size.height - shownH) / 2) / shownH;
  if (device && device->position() == AVCaptureDevicePositionFront) u = 1.0 - u;  // mirrored preview
  // Undoes the quarter turn. In that example the layer's top-left on a back camera has u =
  // 22.5/405 = 0.056 and v = 0, giving (0, 0.944).
  return CGPoint{v, 1.0 - u};
}

}  // namespace kivo::platform

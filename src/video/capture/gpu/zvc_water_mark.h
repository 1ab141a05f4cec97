// ZVCWaterMark: overlays a watermark (an image placed in a rectangle of a
// canvas, or a whole view) on the video picture. It is a filter group of a
// UI-element source, which paints the watermark into a texture, and
// ZVCWaterBlendFilter, which blends that texture over every picture: the
// group's input goes to the blend's input 0, the UI element to its input 1;
// the blend is the group's initial and terminal filter. The overlay may be
// mirrored horizontally (waterMirror); the picture never is.
//
// Threading: as every graph node, used on the GL queue; the pipeline calls
// the watermark setters there. The setters paint synchronously on the GL
// queue (in line when already there).
#pragma once

#include <memory>

#include "platform/bitmap_image.h"
#include "platform/ui_geometry.h"
#include "video/capture/gpu/zvc_filter_group.h"
#include "video/capture/gpu/zvc_two_input_filter.h"
#include "video/capture/zvc_ui_element.h"

namespace zvmorvik {

extern const char* const kZVCWaterBlendFragmentShaderString;

// Blends the overlay (input 1, premultiplied alpha) over the picture
// (input 0): colour mix(picture, overlay / alpha, alpha x mix), the
// picture's alpha kept. The overlay is placed by cropTextureCoordinates,
// worked out before each draw from the overlay's size, the output size and
// the rotation of input 1. With no overlay yet, a transparent one stands in
// and the picture passes unchanged.
class ZVCWaterBlendFilter : public ZVCAlphaBlendFilter {
 public:
  ZVCWaterBlendFilter();

  // Fits the overlay's aspect ratio inside the canvas and writes the four
  // overlay coordinate pairs for rotation mode `rotation` (above 7: left as
  // they are). An overlay of the canvas's aspect ratio gets the standard
  // coordinates of the mode.
  void calculateCropTextureCoordinates(ZVCSize textureSize, ZVCSize canvasSize, uint64_t rotation);
  const float* cropTextureCoordinates() const { return cropTextureCoordinates_; }

  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  const float* secondInputTextureCoordinates() override { return cropTextureCoordinates_; }

 private:
  float cropTextureCoordinates_[8];
  ZVCFramebufferRef transparentOverlay_;
};

class ZVCWaterMark : public ZVCFilterGroup {
 public:
  using BitmapImage = kivo::platform::BitmapImage;
  using BitmapView = kivo::platform::BitmapView;

  // Builds the graph: mix 1.0, the overlay's frame check off.
  ZVCWaterMark();

  // Stores the view and has the UI element paint it.
  void setWaterMark(std::shared_ptr<BitmapView> view);
  const std::shared_ptr<BitmapView>& waterMark() const { return waterMark_; }
  // Has the UI element paint `image` at `frame` (pixels from the top left)
  // in a canvas of `containerSize` pixels.
  void setWaterMarkImage(std::shared_ptr<const BitmapImage> image, kivo::platform::CGRect frame,
                         kivo::platform::CGSize containerSize);
  void setWaterMirror(bool mirror) { waterMirror_ = mirror; }
  bool waterMirror() const { return waterMirror_; }

  // The rotation mode of `angle` quarter turns (0..3), mirrored or not.
  static uint64_t getRotation(int64_t angle, bool mirror);

  // Sets the overlay's rotation from waterMirror, then passes the size on.
  void setInputSize(ZVCSize size, int64_t index) override;
  // Passes the time on to the initial filters, at index 0 for the blend.
  void newFrameReadyAtTime(const ZVCFrameTime& time, int64_t index) override;

  const std::shared_ptr<ZVCWaterBlendFilter>& alphaBlendFilter() const { return alphaBlendFilter_; }
  const std::shared_ptr<ZVCUIElement>& uiElement() const { return uiElement_; }

 private:
  std::shared_ptr<ZVCWaterBlendFilter> alphaBlendFilter_;
  std::shared_ptr<ZVCUIElement> uiElement_;
  std::shared_ptr<BitmapView> waterMark_;
  bool waterMirror_ = false;
};

}  // namespace zvmorvik

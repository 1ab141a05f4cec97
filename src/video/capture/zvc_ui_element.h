// ZVCUIElement: a frame source that paints a view, a layer or an image
// placed in a rectangle of a canvas into a texture and offers it to its
// targets, on demand (each update). The watermark filter uses it to turn the
// app's watermark into its overlay input.
//
// The picture is painted on the CPU into a zeroed premultiplied BGRA bitmap
// of the source's pixel size (a layer's bounds times its contents scale, or
// an image's container size), uploaded into a texture-only framebuffer kept
// while the size stays the same, and handed to every target but the ignored
// one with the size and the update's time.
//
// Threading: the update operations may be called from any thread; the
// painting and the upload run synchronously on the GL queue, where the
// target side is used as for every graph node. The source setters are meant
// for one controlling thread (the pipeline's GL queue).
#pragma once

#include <memory>

#include "platform/bitmap_image.h"
#include "platform/ui_geometry.h"
#include "video/capture/gpu/zvc_output.h"

namespace zvmorvik {

class ZVCUIElement : public ZVCOutput {
 public:
  using BitmapImage = kivo::platform::BitmapImage;
  using BitmapLayer = kivo::platform::BitmapLayer;
  using BitmapView = kivo::platform::BitmapView;
  using CGRect = kivo::platform::CGRect;
  using CGSize = kivo::platform::CGSize;

  // The largest texture side painted (or the device's maximum texture size
  // when smaller); larger sources are refused.
  static constexpr int kMaxSide = 8192;

  // No source: nothing is drawn until one is given.
  ZVCUIElement();
  // Stores the view and its layer (or the layer alone), then updates.
  explicit ZVCUIElement(std::shared_ptr<BitmapView> view);
  explicit ZVCUIElement(std::shared_ptr<BitmapLayer> layer);

  // Stores the view and its layer, then updates.
  void updateWithView(std::shared_ptr<BitmapView> view);
  // Drops view and layer, stores the image placed at `frame` (pixels from
  // the top left) in a canvas of `containerSize` pixels, then updates.
  void updateWithImage(std::shared_ptr<const BitmapImage> image, CGRect frame, CGSize containerSize);

  // A layer's bounds times its contents scale; else an image's container
  // size; else zero.
  CGSize layerSizeInPixels() const;

  // Paints and delivers with the indefinite time, synchronously on the GL
  // queue.
  void update();
  // Advances `time` by the time passed since the last such update (time
  // scale 600; 0 on the first), then paints and delivers with it.
  void updateUsingCurrentTime();
  // Paints and delivers with `time`. A size of zero, beyond kMaxSide or not
  // a number is refused with a log line; nothing is delivered then.
  void updateWithTimestamp(const ZVCFrameTime& time);

  const std::shared_ptr<BitmapView>& view() const { return view_; }
  const std::shared_ptr<BitmapLayer>& layer() const { return layer_; }
  const std::shared_ptr<const BitmapImage>& image() const { return image_; }
  CGRect imageFrame() const { return imageFrame_; }
  CGSize imageContainerSize() const { return imageContainerSize_; }
  const ZVCFrameTime& time() const { return time_; }
  // Updates that reached the targets (tests).
  uint64_t deliveredUpdates() const { return deliveredUpdates_; }

 private:
  // GL queue: paints the source into `pixels` (w x h premultiplied BGRA).
  void paint(uint8_t* pixels, int w, int h);

  std::shared_ptr<BitmapView> view_;
  std::shared_ptr<BitmapLayer> layer_;
  std::shared_ptr<const BitmapImage> image_;
  CGRect imageFrame_;
  CGSize imageContainerSize_;
  ZVCFrameTime time_{};
  double actualTimeOfLastUpdate_ = 0;
  uint64_t deliveredUpdates_ = 0;
};

}  // namespace zvmorvik

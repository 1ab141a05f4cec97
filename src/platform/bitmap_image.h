// Bitmaps, bitmap contexts, layers and views: the stand-in for the view
// layer's pictures and the drawing that turns them into pixels.
//
// A BitmapImage holds 8-bit premultiplied BGRA pixels, first row on top
// (the "32-bit little-endian, premultiplied alpha first" layout). A
// BitmapContext draws into caller memory of that layout with the usual
// bitmap-context geometry: user space starts with the origin at the bottom
// left and y growing upward, and the current transform (scale and
// translation only) maps user space to pixels. A BitmapLayer is something
// with bounds and a contents scale that paints itself into a context in its
// own coordinates (points, origin top-left, y down) once the caller has set
// the transform for that; a BitmapView is a layer-backed view whose layer is
// the view itself.
//
// Threading: images are plain values. A context is used by one thread at a
// time. A layer's geometry may be set from any thread (guarded by its
// mutex); painting runs on the thread that renders the layer and must not
// change the geometry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui_geometry.h"

namespace kivo::platform {

struct BitmapImage {
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;  // premultiplied B, G, R, A

  // A transparent image (all zero) of the given size; null for a size of 0
  // or less, or one whose byte count would not fit in memory sizes.
  static std::shared_ptr<BitmapImage> create(int width, int height);
  // Premultiplies straight-alpha RGBA rows (`bytesPerRow` apart) into a new
  // image; null for a bad size or too short a row stride.
  static std::shared_ptr<BitmapImage> fromStraightRGBA(int width, int height, const uint8_t* rgba,
                                                       size_t bytesPerRow);

  uint8_t* at(int x, int y) { return pixels.data() + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * 4; }
  const uint8_t* at(int x, int y) const {
    return pixels.data() + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * 4;
  }
};

// A colour with straight (not premultiplied) components in 0..1.
struct BitmapColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

class BitmapContext {
 public:
  // Draws into `data` (premultiplied BGRA, first row on top, rows
  // `bytesPerRow` apart), which must outlive the context. The transform
  // starts as the identity.
  BitmapContext(uint8_t* data, int width, int height, size_t bytesPerRow);
  BitmapContext(const BitmapContext&) = delete;
  BitmapContext& operator=(const BitmapContext&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Concatenates a translation or a scale with the current transform, as a
  // bitmap context does (the new step applies to user space first).
  void translateCTM(double tx, double ty);
  void scaleCTM(double sx, double sy);

  // Source-over fill of the pixels whose centres fall in `rect`.
  void fillRect(CGRect rect, BitmapColor color);
  // Draws `image` scaled into `rect`, upright (its first row at whichever
  // edge of the rectangle lands higher in the bitmap), bilinearly sampled at
  // pixel centres and composited source-over. A rectangle of the image's
  // pixel size on whole pixels copies the pixels exactly.
  void drawImage(CGRect rect, const BitmapImage& image);

 private:
  // The pixel box (columns x0..x1, rows y0..y1 from the top) of `rect`,
  // clipped to the bitmap, plus the unclipped box for sampling; false when
  // nothing is covered.
  struct Box {
    double left, top, right, bottom;  // unclipped, in pixels from the top left
    int x0, y0, x1, y1;               // covered pixels, x1 and y1 exclusive
  };
  bool pixelBox(CGRect rect, Box* box) const;

  uint8_t* data_;
  int width_;
  int height_;
  size_t bytesPerRow_;
  double sx_ = 1, sy_ = 1, tx_ = 0, ty_ = 0;  // device = s * user + t (y up)
};

class BitmapLayer {
 public:
  using Painter = std::function<void(BitmapContext&)>;

  explicit BitmapLayer(CGRect bounds = CGRect{}, double contentsScale = 1.0, Painter painter = {});
  virtual ~BitmapLayer() = default;
  BitmapLayer(const BitmapLayer&) = delete;
  BitmapLayer& operator=(const BitmapLayer&) = delete;

  CGRect bounds() const;
  void setBounds(CGRect bounds);
  double contentsScale() const;
  void setContentsScale(double scale);
  void setPainter(Painter painter);

  // Paints the layer in its own coordinates; the caller's transform maps
  // them to pixels. The base paints with the painter, when set.
  virtual void renderInContext(BitmapContext& context);

 private:
  mutable std::mutex mutex_;
  CGRect bounds_;
  double contentsScale_;
  Painter painter_;
};

class BitmapView : public BitmapLayer, public std::enable_shared_from_this<BitmapView> {
 public:
  // A view of `frame`'s size whose bounds start at the origin.
  explicit BitmapView(CGRect frame, double contentsScale = 1.0, Painter painter = {});

  // The view's layer: the view itself (it must be owned by a shared
  // pointer).
  std::shared_ptr<BitmapLayer> layer();
};

}  // namespace kivo::platform

/*
 * Draws filled rectangles and scaled images into memory bitmaps of four bytes a pixel: blue,
 * green, red and alpha, premultiplied. A BitmapContext draws into a caller's buffer; each draw
 * maps its rectangle through the current scale and offset to a box of pixels, then blends source
 * over destination row by row. A BitmapLayer holds bounds, scale and a painter under its mutex and
 * runs the painter on a context; a BitmapView is a layer whose bounds start at zero.
 */
#include "platform/bitmap_image.h"

#include <algorithm>
#include <cmath>

namespace kivo::platform {
namespace {

// The largest pixel count an image may have: its byte count and every row
// offset stay well inside size_t and int arithmetic.
constexpr int64_t kMaxPixels = int64_t{1} << 28;

// The product is widened first: 65536 by 65536 is 2^32 and would overflow int. The largest square
// let through is 16384 by 16384.
bool ValidSize(int width, int height) {
  return width > 0 && height > 0 && static_cast<int64_t>(width) * height <= kMaxPixels;
}

uint8_t ToByte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Premultiplied source over destination, four bytes each.
void SourceOver(uint8_t* dst, const uint8_t src[4]) {
  // The source must be premultiplied, no colour above its alpha, or the sum could pass 255 and
  // wrap. For 128 with alpha 128 over 255, keep is 127, the destination gives 127 and the total is
  // 255.
  const int keep = 255 - src[3];
  for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>(src[c] + (dst[c] * keep + 127) / 255);
}

// A pixel index range [first, last) of the pixel centres inside [lo, hi),
// clipped to [0, limit).
void CentresInside(double lo, double hi, int limit, int* first, int* last) {
  // With lo 1.2, hi 3.5 and limit 10 the range is [1, 3). Centre 3.5 lies on hi and goes to a
  // neighbour starting there, so touching rectangles share no pixel. The clamp comes before the
  // cast, as a large double does not fit an int.
  const double bound = static_cast<double>(limit);
  *first = static_cast<int>(std::clamp(std::ceil(lo - 0.5), 0.0, bound));
  *last = static_cast<int>(std::clamp(std::ceil(hi - 0.5), 0.0, bound));
}

}  // namespace

// --- BitmapImage ------------------------------------------------------------

std::shared_ptr<BitmapImage> BitmapImage::create(int width, int height) {
  if (!ValidSize(width, height)) return nullptr;
  auto image = std::make_shared<BitmapImage>();
  image->width = width;
  image->height = height;
  image->bytesPerRow = static_cast<size_t>(width) * 4;
  image->pixels.assign(image->bytesPerRow * static_cast<size_t>(height), 0);
  return image;
}

std::shared_ptr<BitmapImage> BitmapImage::fromStraightRGBA(int width, int height, const uint8_t* rgba,
                                                           size_t bytesPerRow) {
  if (rgba == nullptr || !ValidSize(width, height) || bytesPerRow < static_cast<size_t>(width) * 4) return nullptr;
  auto image = create(width, height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = rgba + static_cast<size_t>(y) * bytesPerRow;
    uint8_t* d = image->at(0, y);
    for (int x = 0; x < width; ++x, s += 4, d += 4) {
      // Premultiplies, rounding to nearest, and swaps red with blue: (200, 100, 50) with alpha 128
      // is stored as 25, 50, 100, 128.
      const int a = s[3];
      d[0] = static_cast<uint8_t>((s[2] * a + 127) / 255);
      d[1] = static_cast<uint8_t>((s[1] * a + 127) / 255);
      d[2] = static_cast<uint8_t>((s[0] * a + 127) / 255);
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return image;
}

// --- BitmapContext ----------------------------------------------------------

BitmapContext::BitmapContext(uint8_t* data, int width, int height, size_t bytesPerRow)
    : data_(data), width_(std::max(0, width)), height_(std::max(0, height)), bytesPerRow_(bytesPerRow) {
  // An unusable buffer becomes an empty context: pixelBox then finds no pixel and drawing does
  // nothing.
  if (data_ == nullptr || bytesPerRow_ < static_cast<size_t>(width_) * 4) width_ = height_ = 0;
}

void BitmapContext::translateCTM(double tx, double ty) {
  // The offset is in current units, so order matters: scaling by 2 and then translating by 10
  // moves 20 device pixels, the reverse order 10.
  tx_ += sx_ * tx;
  ty_ += sy_ * ty;
}

void BitmapContext::scaleCTM(double sx, double sy) {
  sx_ *= sx;
  sy_ *= sy;
}

bool BitmapContext::pixelBox(CGRect rect, Box* box) const {
  const double dx0 = sx_ * rect.origin.x + tx_;
  const double dx1 = sx_ * (rect.origin.x + rect.size.width) + tx_;
  const double dy0 = sy_ * rect.origin.y + ty_;
  const double dy1 = sy_ * (rect.origin.y + rect.size.height) + ty_;
  for (double v : {dx0, dx1, dy0, dy1}) {
    if (!std::isfinite(v)) return false;
  }
  // A negative scale swaps the edges, hence min and max. They stay unclipped for drawImage; only
  // the indices are clipped. In a context 100 high, y from 10 to 30 covers rows 70 to 89.
  box->left = std::min(dx0, dx1);
  box->right = std::max(dx0, dx1);
  // Device y grows upward from the bottom row; memory rows count from the top.
  box->top = height_ - std::max(dy0, dy1);
  box->bottom = height_ - std::min(dy0, dy1);
  CentresInside(box->left, box->right, width_, &box->x0, &box->x1);
  CentresInside(box->top, box->bottom, height_, &box->y0, &box->y1);
  return box->x0 < box->x1 && box->y0 < box->y1;
}

void BitmapContext::fillRect(CGRect rect, BitmapColor color) {
  Box box;
  if (!pixelBox(rect, &box)) return;
  const double a = std::clamp(color.alpha, 0.0, 1.0);
  const uint8_t src[4] = {ToByte(std::clamp(color.blue, 0.0, 1.0) * a * 255),
                          ToByte(std::clamp(color.green, 0.0, 1.0) * a * 255),
                          ToByte(std::clamp(color.red, 0.0, 1.0) * a * 255), ToByte(a * 255)};
  for (int y = box.y0; y < box.y1; ++y) {
    uint8_t* row = data_ + static_cast<size_t>(y) * bytesPerRow_;
    for (int x = box.x0; x < box.x1; ++x) SourceOver(row + static_cast<size_t>(x) * 4, src);
  }
}

void BitmapContext::drawImage(CGRect rect, const BitmapImage& image) {
  if (image.width <= 0 || image.height <= 0 || image.bytesPerRow < static_cast<size_t>(image.width) * 4 ||
      image.pixels.size() < image.bytesPerRow * static_cast<size_t>(image.height)) {
    return;  // not a well-formed image
  }
  Box box;
  if (!pixelBox(rect, &box)) return;
  // A non-empty pixel range means both extents are above zero, so the divisions are defined. Using
  // the unclipped edges cuts off a partly visible image instead of squeezing it.
  const double scaleX = image.width / (box.right - box.left);
  const double scaleY = image.height / (box.bottom - box.top);
  for (int y = box.y0; y < box.y1; ++y) {
    const double v = (y + 0.5 - box.top) * scaleY - 0.5;
    const double fy0 = std::floor(v);
    const double wy = v - fy0;
    const int r0 = std::clamp(static_cast<int>(fy0), 0, image.height - 1);
    const int r1 = std::clamp(static_cast<int>(fy0) + 1, 0, image.height - 1);
    uint8_t* row = data_ + static_cast<size_t>(y) * bytesPerRow_;
    for (int x = box.x0; x < box.x1; ++x) {
      // Maps a pixel centre to source coordinates. With two source pixels over four, x 0 gives
      // -0.25, where both clamped columns are 0; x 1 gives 0.25, a quarter of the way to column 1.
      const double u = (x + 0.5 - box.left) * scaleX - 0.5;
      const double fx0 = std::floor(u);
      const double wx = u - fx0;
      const int c0 = std::clamp(static_cast<int>(fx0), 0, image.width - 1);
      const int c1 = std::clamp(static_cast<int>(fx0) + 1, 0, image.width - 1);
      const uint8_t* p00 = image.at(c0, r0);
      const uint8_t* p01 = image.at(c1, r0);
      const uint8_t* p10 = image.at(c0, r1);
      const uint8_t* p11 = image.at(c1, r1);
      uint8_t src[4];
      for (int c = 0; c < 4; ++c) {
        const double top = p00[c] + (p01[c] - p00[c]) * wx;
        const double bottom = p10[c] + (p11[c] - p10[c]) * wx;
        src[c] = ToByte(top + (bottom - top) * wy);
      }
      // Rounding may leave a colour a hair above its alpha: keep it valid.
      for (int c = 0; c < 3; ++c) src[c] = std::min(src[c], src[3]);
      SourceOver(row + static_cast<size_t>(x) * 4, src);
    }
  }
}

// --- BitmapLayer and BitmapView ---------------------------------------------

BitmapLayer::BitmapLayer(CGRect bounds, double contentsScale, Painter painter)
    : bounds_(bounds), contentsScale_(contentsScale), painter_(std::move(painter)) {}

CGRect BitmapLayer::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bounds_;
}

void BitmapLayer::setBounds(CGRect bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  bounds_ = bounds;
}

double BitmapLayer::contentsScale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contentsScale_;
}

void BitmapLayer::setContentsScale(double scale) {
  std::lock_guard<std::mutex> lock(mutex_);
  contentsScale_ = scale;
}

void BitmapLayer::setPainter(Painter painter) {
  std::lock_guard<std::mutex> lock(mutex_);
  painter_ = std::move(painter);
}

void BitmapLayer::renderInContext(BitmapContext& context) {
  Painter painter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so the painter runs without the lock: it may call this layer's locking methods, and a
    // setPainter meanwhile does not destroy the one running.
    painter = painter_;
  }
  if (painter) painter(context);
}

BitmapView::BitmapView(CGRect frame, double contentsScale, Painter painter)
    : BitmapLayer(CGRectMake(0, 0, frame.size.width, frame.size.height), contentsScale, std::move(painter)) {}

std::shared_ptr<BitmapLayer> BitmapView::layer() {
  // Null when no shared_ptr owns the view. Otherwise the result shares the view's ownership, so
  // holding the layer keeps the view alive.
  std::shared_ptr<BitmapView> self = weak_from_this().lock();
  return self ? std::shared_ptr<BitmapLayer>(self, this) : nullptr;
}

}  // namespace kivo::platform

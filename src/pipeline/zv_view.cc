#include "pipeline/zv_view.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch_queue.h"

namespace zvmorvik {

using kivo::platform::DispatchQueue;

namespace {

std::atomic<double> g_main_screen_scale{1.0};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  PutU32(out, static_cast<uint32_t>(crc));
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

double ZVMainScreenScale() { return g_main_screen_scale.load(); }
void ZVSetMainScreenScale(double scale) {
  if (scale > 0) g_main_screen_scale.store(scale);
}

bool ZVWritePNG(const ZVCImage& image, const std::string& path) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return false;
  }
  const size_t rowBytes = static_cast<size_t>(image.width) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((rowBytes + 1) * image.height);
  for (int r = 0; r < image.height; ++r) {
    raw.push_back(0);  // filter: none
    const uint8_t* row = image.rgba.data() + r * rowBytes;
    raw.insert(raw.end(), row, row + rowBytes);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return false;
  packed.resize(packedSize);

  std::vector<uint8_t> out(kPngSignature, kPngSignature + 8);
  std::vector<uint8_t> header;
  PutU32(header, static_cast<uint32_t>(image.width));
  PutU32(header, static_cast<uint32_t>(image.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, no interlace
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", {});

  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok;
}

std::shared_ptr<ZVCImage> ZVReadPNG(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kPngSignature, 8) != 0) return nullptr;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> packed;
  for (size_t pos = 8; pos + 12 <= bytes.size();) {
    const uint32_t length = GetU32(&bytes[pos]);
    if (length > bytes.size() - pos - 12) return nullptr;
    const uint8_t* type = &bytes[pos + 4];
    const uint8_t* data = &bytes[pos + 8];
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length != 13 || data[8] != 8 || data[9] != 6 || data[12] != 0) return nullptr;
      width = GetU32(data);
      height = GetU32(data + 4);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      packed.insert(packed.end(), data, data + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    pos += 12 + length;
  }
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> raw((rowBytes + 1) * height);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
      rawSize != raw.size()) {
    return nullptr;
  }
  auto image = std::make_shared<ZVCImage>();
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->rgba.resize(rowBytes * height);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t filter = raw[r * (rowBytes + 1)];
    const uint8_t* in = &raw[r * (rowBytes + 1) + 1];
    uint8_t* out = &image->rgba[r * rowBytes];
    const uint8_t* up = r > 0 ? out - rowBytes : nullptr;
    for (size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= 4 ? out[i - 4] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= 4) ? up[i - 4] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        case 4: pred = Paeth(a, b, c); break;
        default: return nullptr;
      }
      out[i] = static_cast<uint8_t>(in[i] + pred);
    }
  }
  return image;
}

ZVCImage ZVCropImage(const ZVCImage& image, int x, int y, int w, int h) {
  ZVCImage out;
  out.width = std::max(w, 0);
  out.height = std::max(h, 0);
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  for (int r = 0; r < out.height; ++r) {
    const int sr = y + r;
    if (sr < 0 || sr >= image.height) continue;
    const int c0 = std::max(0, -x);
    const int c1 = std::min(out.width, image.width - x);
    if (c1 <= c0) continue;
    std::memcpy(&out.rgba[(static_cast<size_t>(r) * out.width + c0) * 4],
                &image.rgba[(static_cast<size_t>(sr) * image.width + x + c0) * 4], static_cast<size_t>(c1 - c0) * 4);
  }
  return out;
}

void ZVGestureRecognizer::fire(ZVGestureRecognizerState state) {
  state_ = state;
  if (view_.lock() && action_) action_(*this);
}

void ZVTapGestureRecognizer::simulateTap(CGPoint point) {
  std::weak_ptr<ZVGestureRecognizer> weak = shared_from_this();
  DispatchQueue::Main().Async([weak, point] {
    auto self = weak.lock();
    if (!self) return;
    static_cast<ZVTapGestureRecognizer&>(*self).location_ = point;
    static_cast<ZVTapGestureRecognizer&>(*self).fire(ZVGestureRecognizerState::kEnded);
  });
}

void ZVPinchGestureRecognizer::setScale(double scale) {
  if (scale > 0) scaleBase_ = fingerScale_ / scale;
}

void ZVPinchGestureRecognizer::simulatePinch(std::vector<double> moves, int64_t endDelayMs) {
  std::weak_ptr<ZVGestureRecognizer> weak = shared_from_this();
  DispatchQueue::Main().Async([weak, moves = std::move(moves), endDelayMs] {
    auto self = std::static_pointer_cast<ZVPinchGestureRecognizer>(weak.lock());
    if (!self) return;
    self->fingerScale_ = 1.0;
    self->scaleBase_ = 1.0;
    for (size_t i = 0; i < moves.size(); ++i) {
      self->fingerScale_ = moves[i];
      self->fire(i == 0 ? ZVGestureRecognizerState::kBegan : ZVGestureRecognizerState::kChanged);
    }
    DispatchQueue::Main().After(endDelayMs, [weak] {
      if (auto again = weak.lock()) static_cast<ZVPinchGestureRecognizer&>(*again).fire(ZVGestureRecognizerState::kEnded);
    });
  });
}

ZVView::ZVView(CGRect frame) : frame_(frame), scale_(ZVMainScreenScale()) {}

ZVView::~ZVView() = default;

CGRect ZVView::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

void ZVView::setFrame(CGRect frame) {
  bool resized;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resized = frame.size != frame_.size;
    frame_ = frame;
  }
  if (resized) layoutSubviews();
}

CGRect ZVView::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CGRect{{0, 0}, frame_.size};
}

double ZVView::contentScaleFactor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scale_;
}

void ZVView::setContentScaleFactor(double scale) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (scale > 0) scale_ = scale;
}

double ZVView::alpha() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alpha_;
}

void ZVView::setAlpha(double alpha) {
  std::lock_guard<std::mutex> lock(mutex_);
  alpha_ = std::clamp(alpha, 0.0, 1.0);
}

bool ZVView::isOpaque() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opaque_;
}

void ZVView::setOpaque(bool opaque) {
  std::lock_guard<std::mutex> lock(mutex_);
  opaque_ = opaque;
}

void ZVView::setAutoresizingMask(uint32_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  autoresizingMask_ = mask;
}

uint32_t ZVView::autoresizingMask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return autoresizingMask_;
}

void ZVView::addSubview(const std::shared_ptr<ZVView>& view) {
  insertSubview(view, INT64_MAX);
}

void ZVView::insertSubview(const std::shared_ptr<ZVView>& view, int64_t index) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  {
    std::lock_guard<std::mutex> lock(view->mutex_);
    view->superview_ = weak_from_this();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto at = static_cast<size_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(subviews_.size())));
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(at), view);
}

void ZVView::removeFromSuperview() {
  std::shared_ptr<ZVView> parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parent = superview_.lock();
    superview_.reset();
  }
  if (!parent) return;
  std::shared_ptr<ZVView> keep;  // released after the parent's lock
  std::lock_guard<std::mutex> lock(parent->mutex_);
  auto& list = parent->subviews_;
  auto it = std::find_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; });
  if (it != list.end()) {
    keep = *it;
    list.erase(it);
  }
}

std::shared_ptr<ZVView> ZVView::superview() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return superview_.lock();
}

std::vector<std::shared_ptr<ZVView>> ZVView::subviews() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subviews_;
}

void ZVView::addGestureRecognizer(const std::shared_ptr<ZVGestureRecognizer>& recognizer) {
  if (!recognizer) return;
  recognizer->view_ = weak_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) == recognizers_.end()) {
    recognizers_.push_back(recognizer);
  }
}

void ZVView::removeGestureRecognizer(const std::shared_ptr<ZVGestureRecognizer>& recognizer) {
  if (!recognizer) return;
  recognizer->view_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  recognizers_.erase(std::remove(recognizers_.begin(), recognizers_.end(), recognizer), recognizers_.end());
}

std::vector<std::shared_ptr<ZVGestureRecognizer>> ZVView::gestureRecognizers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recognizers_;
}

void ZVView::setNeedsDisplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++displayRequests_;
}

uint64_t ZVView::displayRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return displayRequests_;
}

void ZVView::setLayerContents(std::shared_ptr<const ZVCImage> image) {
  std::lock_guard<std::mutex> lock(mutex_);
  contents_ = std::move(image);
  ++presentCount_;
}

std::shared_ptr<const ZVCImage> ZVView::layerContents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_;
}

uint64_t ZVView::presentCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return presentCount_;
}

bool ZVView::writePNG(const std::string& path) const {
  auto image = layerContents();
  return image && ZVWritePNG(*image, path);
}

}  // namespace zvmorvik

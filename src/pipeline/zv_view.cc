/*
 * Keeps a tree of views in memory, each with a picture as its layer contents, along with simulated
 * gestures and helpers for cropping and PNG files. A parent owns its subviews through shared
 * pointers while the links back to the parent are weak, so the tree holds no ownership cycle
 * through them. Every view guards its own state with its own mutex, and the methods here hold one
 * view's lock at a time, which keeps moves between parents free of lock ordering. Gestures run
 * their actions on the main queue and hold their recognizer weakly until then.
 */
#include "pipeline/zv_view.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch_queue.h"
#include "video/capture/zvc_png.h"

namespace zvmorvik {

using kivo::platform::DispatchQueue;

namespace {

// Read once by each view as it is built, so a later change does not reach existing views.
std::atomic<double> g_main_screen_scale{1.0};

}  // namespace

double ZVMainScreenScale() { return g_main_screen_scale.load(); }
void ZVSetMainScreenScale(double scale) {
  if (scale > 0) g_main_screen_scale.store(scale);
}

bool ZVWritePNG(const ZVCImage& image, const std::string& path) {
  // The buffer may be larger than needed but not smaller: a 2 x 3 picture needs 24 bytes. Rows are
  // taken as tightly packed.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return false;
  }
  ZVCPngPixels pixels;
  pixels.data = image.rgba.data();
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.bytesPerRow = static_cast<size_t>(image.width) * 4;
  return ZVCWritePNGFile(pixels, path);
}

std::shared_ptr<ZVCImage> ZVReadPNG(const std::string& path) { return ZVCReadPNGFile(path); }

// The result has the size asked for, with negative sizes taken as 0, even where the rectangle
// leaves the picture. Parts outside the picture stay opaque black.
ZVCImage ZVCropImage(const ZVCImage& image, int x, int y, int w, int h) {
  ZVCImage out;
  out.width = std::max(w, 0);
  out.height = std::max(h, 0);
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
  for (size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  for (int r = 0; r < out.height; ++r) {
    const int sr = y + r;
    if (sr < 0 || sr >= image.height) continue;
    // c0 and c1 bound the output columns that have a source. With a picture 10 wide, x = -2 and w
    // = 5, they are 2 and 5, so source columns 0 to 2 land in output columns 2 to 4.
    const int c0 = std::max(0, -x);
    const int c1 = std::min(out.width, image.width - x);
    if (c1 <= c0) continue;
    std::memcpy(&out.rgba[(static_cast<size_t>(r) * out.width + c0) * 4],
                &image.rgba[(static_cast<size_t>(sr) * image.width + x + c0) * 4], static_cast<size_t>(c1 - c0) * 4);
  }
  return out;
}

// The state changes even when no action runs. A recognizer whose view is gone or was detached
// stays silent.
void ZVGestureRecognizer::fire(ZVGestureRecognizerState state) {
  state_ = state;
  if (view_.lock() && action_) action_(*this);
}

void ZVTapGestureRecognizer::simulateTap(CGPoint point) {
  std::weak_ptr<ZVGestureRecognizer> weak = shared_from_this();
  DispatchQueue::Main().Async([weak, point] {
    auto self = weak.lock();
    if (!self) return;
    // The location is set before firing so that the action can already read it.
    static_cast<ZVTapGestureRecognizer&>(*self).location_ = point;
    static_cast<ZVTapGestureRecognizer&>(*self).fire(ZVGestureRecognizerState::kEnded);
  });
}

void ZVPinchGestureRecognizer::setScale(double scale) {
  // Picks the base so that fingerScale_ / scaleBase_ equals the given scale. At a finger scale of
  // 1.5, setting 1 makes the base 1.5, and a later finger scale of 3 then gives 2.
  if (scale > 0) scaleBase_ = fingerScale_ / scale;
}

void ZVPinchGestureRecognizer::simulatePinch(std::vector<double> moves, int64_t endDelayMs) {
  std::weak_ptr<ZVGestureRecognizer> weak = shared_from_this();
  DispatchQueue::Main().Async([weak, moves = std::move(moves), endDelayMs] {
    auto self = std::static_pointer_cast<ZVPinchGestureRecognizer>(weak.lock());
    if (!self) return;
    self->fingerScale_ = 1.0;
    self->scaleBase_ = 1.0;
    // All moves fire within one main-queue block, the first as began and the rest as changed. An
    // empty list sends only the ended state, after the delay.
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
  // Called after the lock is released, because a layout that reads frame() or bounds() would lock
  // the same mutex again. Moving the view without resizing it triggers no layout.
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

// The view leaves its old parent first, so it is never listed twice, and the index counts the list
// without it. In A, B, C, inserting A at 1 gives B, A, C.
void ZVView::insertSubview(const std::shared_ptr<ZVView>& view, int64_t index) {
  if (!view || view.get() == this) return;
  view->removeFromSuperview();
  {
    std::lock_guard<std::mutex> lock(view->mutex_);
    view->superview_ = weak_from_this();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Out-of-range indexes are clamped, which is how addSubview() appends with INT64_MAX.
  const auto at = static_cast<size_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(subviews_.size())));
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(at), view);
}

void ZVView::removeFromSuperview() {
  std::shared_ptr<ZVView> parent;
  {
    // The own lock ends with this block, before the parent's is taken, so two views' locks are
    // never nested here.
    std::lock_guard<std::mutex> lock(mutex_);
    parent = superview_.lock();
    superview_.reset();
  }
  if (!parent) return;
  // Locals are destroyed in reverse order, so the parent is unlocked before this reference goes.
  // If it was the last one, the view's destructor runs outside the lock.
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
  // A copy, so the caller can walk the list and change the tree meanwhile.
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
  // Cutting this link also silences a simulated tap still waiting on the main queue, since fire()
  // then finds no view.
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
  // Only counts the request; no drawing starts from here.
  ++displayRequests_;
}

uint64_t ZVView::displayRequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return displayRequests_;
}

void ZVView::setLayerContents(std::shared_ptr<const ZVCImage> image) {
  std::lock_guard<std::mutex> lock(mutex_);
  contents_ = std::move(image);
  // Every call counts, including one that sets the same picture or none.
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
  // The shared pointer keeps this picture alive through the write, without holding the lock while
  // the file is written. A view with no contents returns false.
  auto image = layerContents();
  return image && ZVWritePNG(*image, path);
}

}  // namespace zvmorvik

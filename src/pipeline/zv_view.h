// ZVView: the view of the video layer, a headless stand-in for a platform
// view. It has a frame and bounds in points, a content scale (pixels per
// point), a superview and subviews, alpha, gesture recognisers and a layer
// whose contents is the last picture drawn into it (RGBA, top row first),
// which it can write as a PNG file.
//
// Threading: views are created, inserted, removed and laid out on the main
// queue; geometry and hierarchy read from other threads go through the
// view's mutex. The layer contents may be set and read from any thread (the
// render queue presents into it). Gesture recognisers fire on the main queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui_geometry.h"
#include "video/codec/zvc_video_utils.h"

namespace zvmorvik {

using kivo::platform::CGPoint;
using kivo::platform::CGRect;
using kivo::platform::CGSize;

class ZVView;

// The main screen's scale (pixels per point) that new views take; 1.0
// unless the host or a test sets another. Any thread.
double ZVMainScreenScale();
void ZVSetMainScreenScale(double scale);

// Writes an RGBA picture as an 8-bit RGBA PNG; false on an empty picture or
// a write error.
bool ZVWritePNG(const ZVCImage& image, const std::string& path);
// Reads a PNG written by ZVWritePNG (8-bit RGBA, no interlace); null for
// anything else.
std::shared_ptr<ZVCImage> ZVReadPNG(const std::string& path);
// The part (x, y, w, h) of `image` in pixels, clipped to the picture; areas
// outside it are opaque black.
ZVCImage ZVCropImage(const ZVCImage& image, int x, int y, int w, int h);

enum class ZVGestureRecognizerState { kPossible, kBegan, kChanged, kEnded, kCancelled, kFailed };

// A gesture recogniser fed by simulated touches (tests and the host). The
// action runs on the main queue with the recogniser; a gesture ends with a
// timed final state (Ended) after its last move.
class ZVGestureRecognizer : public std::enable_shared_from_this<ZVGestureRecognizer> {
 public:
  using Action = std::function<void(ZVGestureRecognizer&)>;
  explicit ZVGestureRecognizer(Action action) : action_(std::move(action)) {}
  virtual ~ZVGestureRecognizer() = default;

  ZVGestureRecognizerState state() const { return state_; }
  std::shared_ptr<ZVView> view() const { return view_.lock(); }
  // The touch location in the attached view's coordinates.
  CGPoint locationInView() const { return location_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }

 protected:
  friend class ZVView;
  // Main queue: sets the state and runs the action while attached.
  void fire(ZVGestureRecognizerState state);

  Action action_;
  std::weak_ptr<ZVView> view_;
  ZVGestureRecognizerState state_ = ZVGestureRecognizerState::kPossible;
  CGPoint location_;
  bool cancelsTouchesInView_ = true;
};

class ZVTapGestureRecognizer : public ZVGestureRecognizer {
 public:
  using ZVGestureRecognizer::ZVGestureRecognizer;
  // Posts a single tap at `point` to the main queue: the action runs once,
  // with state Ended. Nothing happens while detached.
  void simulateTap(CGPoint point);
};

class ZVPinchGestureRecognizer : public ZVGestureRecognizer {
 public:
  using ZVGestureRecognizer::ZVGestureRecognizer;
  // The finger spread now relative to the spread when the scale was last
  // set (1.0 at the start of a gesture).
  double scale() const { return fingerScale_ / scaleBase_; }
  // Restarts the measurement so that the current spread reads as `scale`.
  void setScale(double scale);
  // Posts a gesture to the main queue: the spreads in `moves` are relative
  // to the spread at the start; the first move fires Began, the others
  // Changed, and `endDelayMs` after the last one Ended fires.
  void simulatePinch(std::vector<double> moves, int64_t endDelayMs = 100);

 private:
  double fingerScale_ = 1.0;
  double scaleBase_ = 1.0;
};

class ZVView : public std::enable_shared_from_this<ZVView> {
 public:
  explicit ZVView(CGRect frame);
  virtual ~ZVView();
  ZVView(const ZVView&) = delete;
  ZVView& operator=(const ZVView&) = delete;

  CGRect frame() const;
  // Main queue. A change of size lays the view out again (layoutSubviews).
  void setFrame(CGRect frame);
  // (0, 0, frame width, frame height).
  CGRect bounds() const;
  double contentScaleFactor() const;
  void setContentScaleFactor(double scale);
  double alpha() const;
  void setAlpha(double alpha);
  bool isOpaque() const;
  void setOpaque(bool opaque);
  // Autoresizing mask bits (18: flexible width and height).
  void setAutoresizingMask(uint32_t mask);
  uint32_t autoresizingMask() const;

  // Main queue.
  void addSubview(const std::shared_ptr<ZVView>& view);
  // Inserts `view` at `index` of the subviews (0 is the bottom; an index
  // past the end or below 0 puts it on top or at the bottom).
  void insertSubview(const std::shared_ptr<ZVView>& view, int64_t index);
  virtual void removeFromSuperview();
  std::shared_ptr<ZVView> superview() const;
  std::vector<std::shared_ptr<ZVView>> subviews() const;
  void addGestureRecognizer(const std::shared_ptr<ZVGestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<ZVGestureRecognizer>& recognizer);
  std::vector<std::shared_ptr<ZVGestureRecognizer>> gestureRecognizers() const;
  // Base layout does nothing; subclasses add theirs.
  virtual void layoutSubviews() {}
  // Asks the view to draw itself again (counted; main queue).
  virtual void setNeedsDisplay();
  uint64_t displayRequestCount() const;

  // The layer's contents: the picture last presented into the view (pixels,
  // top row first). Any thread.
  void setLayerContents(std::shared_ptr<const ZVCImage> image);
  std::shared_ptr<const ZVCImage> layerContents() const;
  uint64_t presentCount() const;
  // Writes the layer contents as a PNG; false when nothing was presented.
  bool writePNG(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  CGRect frame_;
  double scale_;
  double alpha_ = 1.0;
  bool opaque_ = false;
  uint32_t autoresizingMask_ = 0;
  std::weak_ptr<ZVView> superview_;
  std::vector<std::shared_ptr<ZVView>> subviews_;
  std::vector<std::shared_ptr<ZVGestureRecognizer>> recognizers_;
  std::shared_ptr<const ZVCImage> contents_;
  uint64_t presentCount_ = 0;
  uint64_t displayRequests_ = 0;
};

// ZVTextView: a read-only text view. It keeps the text and how it is shown
// (colour, font size, insets, scroll offset); drawImage() draws the text
// with a small built-in bitmap font into an RGBA picture of the view's size,
// which presentText() puts into the layer, so writePNG() shows the panel.
// Main queue, like every view; the getters may be called from any thread.
class ZVTextView : public ZVView {
 public:
  explicit ZVTextView(CGRect frame) : ZVView(frame) {}

  void setText(const std::string& text);
  std::string text() const;
  // RGBA, each 0..1.
  void setTextColor(std::array<double, 4> color);
  std::array<double, 4> textColor() const;
  void setBackgroundClear(bool clear);
  bool backgroundClear() const;
  void setEditable(bool editable);
  bool editable() const;
  void setFontSize(double points);
  double fontSize() const;
  // The same inset on every side, in points.
  void setContentInset(double inset);
  double contentInset() const;
  void setContentOffset(CGPoint offset);
  CGPoint contentOffset() const;

  // The text drawn at the view's size and scale: lines from the top-left
  // inset, clipped to the view; a clear background stays transparent.
  ZVCImage drawImage() const;
  // drawImage() into the layer.
  void presentText();

 private:
  mutable std::mutex textMutex_;
  std::string text_;
  std::array<double, 4> textColor_{0, 0, 0, 1};
  bool backgroundClear_ = false;
  bool editable_ = true;
  double fontSize_ = 17;
  double contentInset_ = 0;
  CGPoint contentOffset_;
};

}  // namespace zvmorvik

// Where the picture lands (fill or fit), how it is turned and mirrored, the
// focus square and pinch, snapshots, and the events and first-frame report.
#include <algorithm>
#include <cmath>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_open_gl_context.h"
#include "pipeline/zvc_render_stats.h"
#include "pipeline/zvc_render_view.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/codec/zvi_notify_delegate.h"

namespace zvmorvik {

using kivo::platform::DispatchQueue;

// Works out where the picture lands in the view and how it is turned, and carries what leaves the
// view: events, gesture callbacks and still images. A draw takes its quad from calculateVertices
// and textureCoordinatesForRotation, then calls statisticFrame, which reports the first picture
// and feeds the stall statistics. Drawing state belongs to the render queue; the shown rectangle
// is written under geometryMutex_ so that a snapshot on the main queue can crop the layer to it.
// The delegates are held weakly, locked under ownerMutex_ and called after it is released.
#define RV_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// An id equal to this text is treated like an empty one in reportFirstFrame: the per-user reports
// are skipped.
constexpr const char* kAllUsersId = "18446744073709551615";
constexpr int32_t kKeyPointFirstVideoRendered = 32004;
constexpr int32_t kQualityFirstVideoRendered = 40022;

ZVCOpenGLContext& GL() { return ZVCOpenGLContext::sharedInstance(); }

// Texture coordinates (s, t) of bottom-left, bottom-right, top-left,
// top-right; t = 0 is the picture's top row.
constexpr std::array<std::array<float, 8>, 8> kRotationTable = {{
    {0, 1, 1, 1, 0, 0, 1, 0},  // 0
    {1, 1, 1, 0, 0, 1, 0, 0},  // 1: a quarter turn clockwise
    {1, 0, 0, 0, 1, 1, 0, 1},  // 2
    {0, 0, 0, 1, 1, 0, 1, 1},  // 3: a quarter turn counter-clockwise
    {1, 1, 0, 1, 1, 0, 0, 0},  // 0 mirrored
    {0, 1, 0, 0, 1, 1, 1, 0},  // 1 mirrored
    {0, 0, 1, 0, 0, 1, 1, 1},  // 2 mirrored
    {1, 0, 1, 1, 0, 0, 0, 1},  // 3 mirrored
}};

}  // namespace

// Rows 0 to 3 are the plain turns and rows 4 to 7 their mirrored forms, so rotation 1 with mirror
// picks row 5. A rotation outside 0..3 falls back to row 0, and the mirror flag is then ignored
// too.
std::array<float, 8> ZVCRenderView::textureCoordinatesForRotation(int64_t rotation, bool mirror) {
  if (rotation < 0 || rotation > 3) return kRotationTable[0];
  return kRotationTable[static_cast<size_t>(rotation + (mirror ? 4 : 0))];
}

// Fits the picture into the view, then scales the quad in clip space, where 1 reaches the view's
// edge. Example: a 640x480 picture in a 100x200 view fits as 100x75 at y = 62.5, so barY = 480 *
// 62.5 / 200 = 150. Fit mode gives vx = 1, vy = 75 / 200 = 0.375; fill gives vx = 200 / 75 = 2.67,
// vy = 1, and the sides fall outside the view.
void ZVCRenderView::calculateVertices() {
  const double W = frameRect_.size.width;
  const double H = frameRect_.size.height;
  double pw = bufSize_.width;
  double ph = bufSize_.height;
  // A quarter turn swaps the sides the viewer sees, so the fit must use the swapped aspect ratio.
  if (rotation_ == 1 || rotation_ == 3) std::swap(pw, ph);
  const CGRect fitted = kivo::platform::AVMakeRectWithAspectRatioInsideRect(CGSize{pw, ph}, CGRect{{0, 0}, {W, H}});
  double barX = 0;
  double barY = 0;
  if (W != 0 && H != 0) {
    barX = pw * fitted.origin.x / W;
    barY = ph * fitted.origin.y / H;
  }
  // Bars of 8 picture pixels or less are not worth showing when the
  // picture already fills one side exactly.
  const bool barsVisible = barY > 8 || (barX != 0 && (barY != 0 || barX > 8));
  double vx;
  double vy;
  CGRect shown;
  // Visible bars imply that W and H are non-zero, because both bars stay 0 otherwise, so these
  // divisions cannot be by zero. Fit mode with bars too thin to show takes the fill branch and
  // crops a little instead.
  if (renderMode_ == 1 && barsVisible) {
    vx = fitted.size.width / W;
    vy = fitted.size.height / H;
    shown = fitted;
  } else if (fitted.size.width > 0 && fitted.size.height > 0) {
    // Cover the view, cropping the overhang equally on both sides.
    vx = H / fitted.size.height;
    vy = W / fitted.size.width;
    shown = CGRect{{0, 0}, {W, H}};
  } else {
    // An empty view or picture has no usable fit; the quad then covers the whole viewport.
    vx = vy = 1;
    shown = CGRect{{0, 0}, {W, H}};
  }
  // The corner order must match the rows of kRotationTable and the triangle strip of the draw:
  // bottom-left, bottom-right, top-left, top-right.
  imageVertices_ = {static_cast<float>(-vx), static_cast<float>(-vy), static_cast<float>(vx),
                    static_cast<float>(-vy), static_cast<float>(-vx), static_cast<float>(vy),
                    static_cast<float>(vx),  static_cast<float>(vy)};
  std::lock_guard<std::mutex> lock(geometryMutex_);
  videoRect_ = shown;
}

// ---- counting and events ----

void ZVCRenderView::statisticFrame() {
  // The test comes before the increment, so setting the counter back to 0 makes the next counted
  // draw report a first frame again.
  if (renderFrameCount_ == 0) reportFirstFrame();
  ++renderFrameCount_;
  if (auto stats = renderStats()) {
    // The stall block may outlive this call, so it holds the view weakly and does nothing once the
    // view is gone.
    std::weak_ptr<ZVCRenderView> weak = weakSelf();
    stats->notifyRender([weak] {
      if (auto view = weak.lock()) view->sendNotifyEvent(kEventVideoBlock);
    });
  }
}

void ZVCRenderView::reportFirstFrame() {
  RV_LOG(kLevelInfo, "[FirstFramePath][Video][Render] render first video frame.");
  sendNotifyEvent(kEventFirstFrame);
  const int32_t type = streamType();
  module_->setStatusValue(static_cast<int64_t>(zvf_gettickcount()), kStatusFirstFrameRendered,
                          static_cast<uint16_t>(type));
  const std::string id = getID();
  // Without a single user's id there is nobody to book the quality values on; the event and the
  // module status above have been sent by then.
  if (id.empty() || id == kAllUsersId) return;
  char line[256];
  std::snprintf(line, sizeof(line), "Remote-VideoRender: Render first frame [tinyID:%s] [streamType:%d]", id.c_str(),
                static_cast<int>(type));
  morvik::monitor::OnlineLog(2, line, "streamType: 2-big, 3-small, 7-sub", 0, nullptr);
  ZVCKeyPointReportModule::getInstance()->setRemoteQuality(id, kQualityFirstVideoRendered, 0,
                                                           static_cast<KivoStreamType>(type));
  // Stream type 2 alone gets the key point; other types stop at the quality report above.
  if (type == 2) ZVCKeyPointReportModule::getInstance()->tagKeyPointVideo(id, kKeyPointFirstVideoRendered);
}

void ZVCRenderView::sendNotifyEvent(int32_t event) {
  std::shared_ptr<ZVINotifyDelegate> delegate;
  {
    // The lock covers just the promotion to a strong reference. The callback runs unlocked, so a
    // delegate that calls back into something guarded by ownerMutex_ does not deadlock on this
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(ownerMutex_);
    delegate = notifyDelegate_.lock();
  }
  if (!delegate) return;
  json::Object params;
  char text[128];
  switch (event) {
    case kEventFirstFrame: {
      params["EVT_MSG"] = json::Value("Render the first video packet(IDR)");
      const CGSize size = bufSize_;  // the render queue sends this event
      params["EVT_WIDTH"] = json::Value(size.width);
      params["EVT_HEIGHT"] = json::Value(size.height);
      params["EVT_STREAM_TYPE"] = json::Value(static_cast<int>(streamType()));
      const std::string id = getID();
      if (!id.empty()) params["EVT_UID"] = json::Value(id);
      break;
    }
    case kEventResolutionChanged:
      params["EVT_MSG"] = json::Value("Resolution changed");
      params["EVT_PARAM1"] = json::Value(bufSize_.width);
      params["EVT_PARAM2"] = json::Value(bufSize_.height);
      break;
    case kEventVideoBlock: {
      auto stats = renderStats();
      // Without statistics the block length is reported as 0.
      const unsigned long long block = stats ? stats->lastBlockTime : 0;
      std::snprintf(text, sizeof(text), "Current video block for %llums", block);
      params["EVT_MSG"] = json::Value(text);
      std::snprintf(text, sizeof(text), "%llu", block);
      params["EVT_BLOCK_DURATION"] = json::Value(text);
      break;
    }
    default:
      std::snprintf(text, sizeof(text), "UNKNOWN event %ld", static_cast<long>(event));
      params["EVT_MSG"] = json::Value(text);
      break;
  }
  // One clock reading feeds both time fields, so they are equal within an event.
  const double utc = static_cast<double>(zvf_getutctick());
  params["EVT_TIME"] = json::Value(utc);
  params["EVT_UTC_TIME"] = json::Value(utc);
  delegate->onNotifyEvent(event, params);
}

// ---- focus square and gestures ----

ZVCameraFocusSquare::ZVCameraFocusSquare(CGRect frame) : ZVView(frame) { setAlpha(0); }

// Works in whole points: the width is cut to an int, and w / 2 is an integer division. At width 75
// the middle is 37, and widthMin 74 gives ticks of 7 points, so the left one runs from (0, 37) to
// (7, 37). The width also serves as the height, as the frame is square.
std::vector<ZVCameraFocusSquare::Line> ZVCameraFocusSquare::drawRect() const {
  const int w = static_cast<int>(frame().size.width);
  const double m = w / 2;
  const double t = static_cast<int>(widthMin / 10);
  return {{{0, m}, {t, m}}, {{m, 0}, {m, t}}, {{static_cast<double>(w), m}, {w - t, m}},
          {{m, static_cast<double>(w)}, {m, w - t}}};
}

// Shows the square at once and queues two later steps, the shrink after 200 ms and the hiding 2000
// ms after that. Each step compares its own number with animation_: a second tap 100 ms after the
// first raises the number, so the first tap's shrink finds a mismatch and queues no hiding either.
// The raw this is touched only after the weak pointer has been locked.
void ZVCameraFocusSquare::updatePoint(CGPoint point) {
  auto square = [point](double side) { return CGRect{{point.x - side / 2, point.y - side / 2}, {side, side}}; };
  setFrame(square(widthMax));
  setAlpha(1);
  const uint64_t animation = ++animation_;
  std::weak_ptr<ZVView> weak = weak_from_this();
  const auto shrinkMs = static_cast<int64_t>(kShrinkSeconds * 1000);
  DispatchQueue::Main().After(shrinkMs, [weak, animation, square, this] {
    auto view = weak.lock();
    if (!view || animation != animation_) return;
    setFrame(square(widthMin));
    DispatchQueue::Main().After(static_cast<int64_t>(kFadeSeconds * 1000), [weak, animation, this] {
      auto again = weak.lock();
      if (again && animation == animation_) setAlpha(0);
    });
  });
}

// Goes through the main queue even when called there, so calls to this and to focusAtPoint from
// one thread take effect in call order.
void ZVCRenderView::setFocusable(bool focusable) {
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  DispatchQueue::Main().Async([weak, focusable] {
    auto view = weak.lock();
    if (!view) return;
    if (focusable) {
      view->initFocusView();
    } else {
      view->deallocFocusView();
    }
  });
}

void ZVCRenderView::initFocusView() {
  // A repeated enable must not add a second square or add the tap recognizer twice. Square and
  // recognizer come and go together, and deallocFocusView relies on that.
  if (focusSquare_) return;
  focusSquare_ = std::make_shared<ZVCameraFocusSquare>(CGRect{});
  addSubview(focusSquare_);
  addGestureRecognizer(tapGestureRecognizer_);
}

void ZVCRenderView::deallocFocusView() {
  if (!focusSquare_) return;
  focusSquare_->removeFromSuperview();
  focusSquare_.reset();
  removeGestureRecognizer(tapGestureRecognizer_);
}

std::shared_ptr<ZVCameraFocusSquare> ZVCRenderView::focusSquare() const { return focusSquare_; }

void ZVCRenderView::focusAtPoint(CGPoint point) {
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  DispatchQueue::Main().Async([weak, point] {
    auto view = weak.lock();
    // With focus switched off there is no square, and the point is dropped.
    if (!view || !view->focusSquare_) return;
    view->focusSquare_->updatePoint(point);
    view->focusSquare_->setNeedsDisplay();
  });
}

void ZVCRenderView::focusTap(ZVGestureRecognizer& recognizer) {
  const CGPoint point = recognizer.locationInView();
  // This only queues the square's move, so on the main queue the delegate below hears of the tap
  // before the square appears.
  focusAtPoint(point);
  std::shared_ptr<ZVIRenderViewDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->onRenderViewFocusAtPoint(point);
}

void ZVCRenderView::handlePinch(ZVGestureRecognizer& recognizer) {
  auto& pinch = static_cast<ZVPinchGestureRecognizer&>(recognizer);
  std::shared_ptr<ZVIRenderViewDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(ownerMutex_);
    delegate = delegate_.lock();
  }
  if (delegate) delegate->onRenderViewPinchScale(pinch.scale());
  // Reset even without a delegate, so that the next report is a factor relative to this one: 1.2
  // followed by 1.1 means 1.32 in total.
  pinch.setScale(1.0);
}

// ---- snapshots ----

void ZVCRenderView::snapshotFromView(ImageCompletion completion) {
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  DispatchQueue::Main().Async([weak, completion = std::move(completion)] {
    auto view = weak.lock();
    if (!view) {
      if (completion) completion(nullptr);
      return;
    }
    const CGRect shown = view->videoRect();
    const double scale = ZVMainScreenScale();
    auto image = std::make_shared<ZVCImage>();
    // Rounded up so that a partly covered pixel is kept: 37.5 points at scale 3 are 112.5 and
    // become 113 pixels.
    image->width = static_cast<int>(std::ceil(shown.size.width * scale));
    image->height = static_cast<int>(std::ceil(shown.size.height * scale));
    if (auto contents = view->layerContents()) {
      // The layer's pixels per point, which the drawing used.
      const double px = view->bounds().size.width > 0 ? contents->width / view->bounds().size.width : scale;
      *image = ZVCropImage(*contents, static_cast<int>(std::lround(shown.origin.x * px)),
                           static_cast<int>(std::lround(shown.origin.y * px)), image->width, image->height);
    } else {
      *image = ZVCropImage(ZVCImage{}, 0, 0, image->width, image->height);
    }
    if (completion) completion(image);
  });
}

void ZVCRenderView::renderImageFrom(const CMSampleBufferRef& sampleBuffer, ImageCompletion completion) {
  // A shared holder, because the fallback below fills it on the main queue after this function may
  // have returned.
  auto kept = std::make_shared<std::shared_ptr<ZVCImage>>();
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  // The call waits for the block, which is why capturing the arguments and this by reference is
  // enough here. A null buffer leaves the holder empty, and the completion gets nullptr.
  GL().runSyncOnRenderQueue([&] {
    if (!sampleBuffer) return;
    auto image = ZVCVideoUtils::imageFromPixelBuffer(kivo::platform::CMSampleBufferGetImageBuffer(sampleBuffer));
    if (!image) {
      // Unreadable picture: a drawing of the whole view instead.
      DispatchQueue::Main().Async([weak, kept] {
        auto view = weak.lock();
        if (!view) return;
        const CGRect b = view->bounds();
        const double scale = ZVMainScreenScale();
        const int w = static_cast<int>(std::ceil(b.size.width * scale));
        const int h = static_cast<int>(std::ceil(b.size.height * scale));
        auto contents = view->layerContents();
        *kept = std::make_shared<ZVCImage>(ZVCropImage(contents ? *contents : ZVCImage{}, 0, 0, w, h));
      });
      return;
    }
    // The mirror is applied to the pixels by reversing each row in units of four bytes, so that
    // whole pixels move and their channels keep their order. The rotation is not applied to this
    // image.
    if (mirror_) {
      for (int r = 0; r < image->height; ++r) {
        uint32_t* row = reinterpret_cast<uint32_t*>(image->rgba.data()) + static_cast<size_t>(r) * image->width;
        std::reverse(row, row + image->width);
      }
    }
    *kept = std::move(image);
  });
  // Must be posted after the fallback block: the main queue runs blocks in order, so the holder
  // has been filled by the time it is read here.
  DispatchQueue::Main().Async([kept, completion = std::move(completion)] {
    if (completion) completion(*kept);
  });
}

}  // namespace zvmorvik

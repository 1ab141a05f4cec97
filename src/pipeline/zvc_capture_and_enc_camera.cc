// The local stream controller's video front: camera start and stop with the
// hand-off to the black-stream sender, the preprocessor and its callbacks
// (preview and encode branches), the local preview view and its gestures,
// the watermark, focus and zoom, and local snapshots.
#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "pipeline/zv_view.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "pipeline/zvc_render_stats.h"
#include "pipeline/zvc_render_view.h"
#include "pipeline/zvc_snapshot_manager.h"
#include "platform/bitmap_image.h"
#include "platform/dispatch_queue.h"
#include "telemetry/key_point_report.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/capture/zvs_vframe.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

// Start and end of the measurement must use the same id: startCamera opens it and the first
// accepted camera frame closes it.
constexpr int32_t kKeyPointCameraStart = 30003;
// Frames below this index are not shown: the first pictures of a camera
// are often badly exposed.
constexpr int64_t kFirstShownFrameIndex = 3;
// Upper limit for pinching alone; setZoom passes its value on without it.
constexpr double kMaxPinchZoom = 5.0;
// The source value that selects the preview view in snapshotFrom; other values take the camera
// path.
constexpr uint64_t kSnapshotSourceView = 1;

}  // namespace

// Receives the camera's frames, the preprocessor's callbacks and the
// preview's gestures for the controller while it lives. Owned by the
// controller; the camera, the preprocessor and the view hold it weakly.
class ZVCCaptureAndEnc::VideoFrontDelegates : public ZVICameraCapturerDelegate,
                                              public ZVIVideoPreprocessorDelegateEx,
                                              public ZVIRenderViewDelegate {
 public:
  explicit VideoFrontDelegates(std::weak_ptr<ZVCCaptureAndEnc> owner) : owner_(std::move(owner)) {}

  // As in the other forwards, lock() keeps the controller alive for the length of the call. Once
  // it is gone, the call does nothing.
  void onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    if (auto c = owner_.lock()) c->onCameraCaptureFrame(frame);
  }
  void willAddWatermark(const std::shared_ptr<ZVSVFrame>& frame) override {
    if (auto c = owner_.lock()) c->willAddWatermark(frame);
  }
  bool wantsPreviewTexture() override {
    auto c = owner_.lock();
    // With the controller gone the answer is false, so no preview texture is asked for.
    return c && c->wantsPreviewTexture();
  }
  void didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    if (auto c = owner_.lock()) c->didProcessFrame(frame);
  }
  void onRenderSampleBuferFrame(const std::shared_ptr<ZVSVFrame>& frame) override {
    if (auto c = owner_.lock()) c->onRenderSampleBuferFrame(frame);
  }
  void onTextureDestoryed() override {
    if (auto c = owner_.lock()) c->onTextureDestoryed();
  }
  bool onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& frame, const std::shared_ptr<ZVSVFrame>& processedFrame,
                            int64_t format) override {
    auto c = owner_.lock();
    // False here as well when the controller is gone, the same answer as when no custom receiver
    // is set.
    return c && c->onCustomProcessFrame(frame, processedFrame, format);
  }
  void onRenderViewFocusAtPoint(CGPoint point) override {
    if (auto c = owner_.lock()) c->onRenderViewFocusAtPoint(point);
  }
  void onRenderViewPinchScale(double scale) override {
    if (auto c = owner_.lock()) c->onRenderViewPinchScale(scale);
  }

 private:
  // Weak because the controller owns this object: a strong reference back would form a cycle and
  // neither would be freed.
  const std::weak_ptr<ZVCCaptureAndEnc> owner_;
};

// ---- Camera ----

int32_t ZVCCaptureAndEnc::startCameraCapture() {
  // The preprocessor comes before the camera, since onCameraCaptureFrame drops frames that find
  // none.
  startVideoPreprocessor();
  setEnableFaceDetect(enableFaceDetect_.load());
  const int32_t fps = videoFPS_.load();
  // The task captures the capturer and the rate by value, so it does not touch the controller when
  // it runs later.
  postToCameraQueue([capturer = cameraCapturer_, fps] { capturer->setFrameRate(fps); });
  startCamera();
  return 0;
}

std::shared_ptr<ZVCCaptureAndEnc::VideoFrontDelegates> ZVCCaptureAndEnc::videoFrontDelegates() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Made on first use, and the same receiver then serves the camera, the preprocessor and the
  // view. This takes delegate_mutex_, so it must not be called with that lock held.
  if (!videoFrontDelegates_) videoFrontDelegates_ = std::make_shared<VideoFrontDelegates>(weak_from_this());
  return videoFrontDelegates_;
}

void ZVCCaptureAndEnc::startCamera() {
  cameraCapturer_->setDelegate(videoFrontDelegates());
  // shared_from_this needs a controller that is already owned by a shared_ptr; it throws
  // otherwise.
  cameraCapturer_->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(shared_from_this()));
  // Flag and key point are both set up before start(), because the first frame may arrive on
  // another thread before start() returns.
  hasRecvFirstVideoFrame_.store(false);
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(kKeyPointCameraStart, -1);
  cameraCapturer_->start();
}

void ZVCCaptureAndEnc::stopCameraCapture() {
  std::shared_ptr<ZVCVideoPreprocessorEx> dropped;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // Moving the pointer out leaves videoPreprocessor_ null, so frames that still arrive find no
    // preprocessor and go no further.
    dropped = std::move(videoPreprocessor_);
  }
  // The preprocessor waits for its GL queue when it goes: not under a lock.
  dropped.reset();
  cameraCapturer_->stop();
  cameraCapturer_->setDelegate({});
  cameraCapturer_->setNotifyDelegate({});
  // A frame already on the camera queue would stop the black frames again
  // right after they start: let it finish first.
  cameraCapturer_->runZVCSynchronouslyOnCameraProcessingQueue([] {});
  // Black frames take over only while the stream is being pushed and the option is on; the wait
  // above makes sure that no late camera frame stops them again.
  if (enableBlackStreamNal_.load() && isPushing_.load()) startBlackStreamNalSend();
}

void ZVCCaptureAndEnc::onCameraCaptureFrame(const std::shared_ptr<ZVSVFrame>& frame) {
  // Frames are dropped while the background bit is set, before the first-frame mark, so such a
  // frame neither ends the camera start measurement nor stops the black stream.
  if (!frame || (videoPauseFlag_.load() & kVideoPauseBackground)) return;
  // exchange returns the old value, so one frame per camera start closes the key point even if two
  // calls overlap.
  if (!hasRecvFirstVideoFrame_.exchange(true)) {
    ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kKeyPointCameraStart, 0);
  }
  // A real picture has arrived, so the black frames end before this one is processed.
  stopBlackStreamNalSend();
  // The local strong reference keeps the preprocessor alive through processFrame, even if
  // stopCameraCapture drops it meanwhile.
  if (auto preprocessor = videoPreprocessor()) preprocessor->processFrame(frame, cameraOutputFormat());
}

int64_t ZVCCaptureAndEnc::cameraOutputFormat() const {
  // With custom processing the host's render format decides; otherwise the format follows hardware
  // acceleration, 1 when on and 2 when off.
  if (enableCustomProcess_.load()) return customRenderFormat_.load();
  return enableVideoHWAcceleration_.load() ? 1 : 2;
}

// ---- Preprocessor ----

void ZVCCaptureAndEnc::startVideoPreprocessor() {
  // Fetched before the lock below: videoFrontDelegates takes the same non-recursive mutex and
  // would deadlock inside it.
  const std::shared_ptr<VideoFrontDelegates> receiver = videoFrontDelegates();
  std::shared_ptr<ZVCVideoPreprocessorEx> preprocessor;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // An existing preprocessor is kept with its settings, so a repeated start changes nothing.
    if (videoPreprocessor_) return;
    preprocessor = ZVCVideoPreprocessorEx::create();
    // Published under the lock, so two starts at once cannot create two. The setup follows outside
    // it, because applyWatermark and beautyManager take the same mutex.
    videoPreprocessor_ = preprocessor;
  }
  preprocessor->setDelegate(receiver);
  preprocessor->setNotify(std::weak_ptr<ZVINotifyDelegate>(shared_from_this()));
  // The stream's id, so the beauty statistics are published under it.
  const std::string id = getID();
  if (!id.empty()) preprocessor->setID(id);
  preprocessor->setCustomProcessFormat(customPreprocessFormat_.load());
  if (auto manager = beautyManager()) manager->setPreprocessor(preprocessor);
  // Hands over a watermark that was set before this preprocessor existed.
  applyWatermark();
  preprocessor->setCustomRenderOutputFormat(customRenderFormat_.load());
  if (enableCustomProcess_.load()) preprocessor->setCustomProcessed(true);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "ZVCCaptureAndEnc:%p start video preprocessor %p",
          static_cast<void*>(this), static_cast<void*>(preprocessor.get()));
}

std::shared_ptr<ZVCVideoPreprocessorEx> ZVCCaptureAndEnc::videoPreprocessor() {
  // The caller gets a strong copy and can go on using it after the member is cleared.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return videoPreprocessor_;
}

// A source that bypasses the preprocessor (custom capture straight to the
// encoder, the broadcast tunnel) counts too: black frames must not be
// mixed into a stream that has pictures.
bool ZVCCaptureAndEnc::isVideoProcessing() { return videoPreprocessor() != nullptr || hasCapture_.load(); }

void ZVCCaptureAndEnc::willAddWatermark(const std::shared_ptr<ZVSVFrame>& frame) {
  // Preview path without custom processing: the texture is drawn directly. With custom processing
  // the preview is drawn in onRenderSampleBuferFrame instead, from the host's result.
  if (!frame || lockOutput_.load() || enableCustomProcess_.load()) return;
  // Indexes 0, 1 and 2 are skipped, and 3 is the first one shown.
  if (frame->frameIndex() >= kFirstShownFrameIndex) renderVFrame(frame);
}

bool ZVCCaptureAndEnc::wantsPreviewTexture() {
  // The same two flags as in willAddWatermark, and a view must exist as well: without one, a
  // texture would have nowhere to go.
  return !lockOutput_.load() && !enableCustomProcess_.load() && renderView() != nullptr;
}

void ZVCCaptureAndEnc::renderVFrame(const std::shared_ptr<ZVSVFrame>& frame) {
  auto view = renderView();
  if (!view) return;
  // Rotation and mirroring are set before the draw so that they apply to this very texture.
  view->setRotation(frame->renderRotation());
  view->setMirror(frame->renderMirror());
  const CGSize size = frame->textureSize();
  view->renderTexture(static_cast<uint32_t>(frame->texture()), static_cast<int>(size.width),
                      static_cast<int>(size.height));
}

void ZVCCaptureAndEnc::didProcessFrame(const std::shared_ptr<ZVSVFrame>& frame) {
  if (!frame) return;
  // Encode path. The rule about the first frames is not applied here, so a picture too early for
  // the preview is still handed to the encoder.
  encodeFrame(frame->sampleBuffer(), frame->timeStamp());
}

void ZVCCaptureAndEnc::onRenderSampleBuferFrame(const std::shared_ptr<ZVSVFrame>& frame) {
  if (!frame) return;
  // The frame names its buffer weakly: hold it for the call.
  CMSampleBufferRef sample = frame->sampleBuffer();
  // Early frames are held back here too, except for custom data, to which the camera's exposure
  // problem does not apply.
  if (frame->frameIndex() < kFirstShownFrameIndex && !frame->isCustomData()) return;
  // The host sees the frame before the conversion below, and also when there is no preview view.
  if (auto d = delegate()) d->onRenderVideoFrame(frame.get(), streamType_.load());
  auto view = renderView();
  if (enableCustomProcess_.load()) {
    // Format 1 with hardware acceleration off is converted from NV12 to I420, and the converted
    // sample then serves both the encoder and the preview.
    if (customRenderFormat_.load() == 1 && !enableVideoHWAcceleration_.load() && sample) {
      sample = ZVCPusherUtil::nv12ToI420sampleBuffer(std::move(sample));
    }
    // Covers a frame without a buffer as well as a conversion that gave none: neither is encoded
    // or drawn.
    if (!sample) return;
    // With custom processing this one call feeds the encoder first and then the preview, so both
    // show the same picture.
    encodeFrame(sample, frame->timeStamp());
    if (view) {
      view->setRotation(frame->renderRotation());
      view->renderFrame(sample);
    }
  } else if (!view) {
    // Without a view there is no draw to count, so the statistics are notified here with a null
    // frame.
    if (auto stats = renderStats()) stats->notifyRender(nullptr);
  }
}

void ZVCCaptureAndEnc::onTextureDestoryed() {
  if (auto custom = customPreprocessDelegate()) custom->onTextureDestoryed();
}

bool ZVCCaptureAndEnc::onCustomProcessFrame(const std::shared_ptr<ZVSVFrame>& frame,
                                            const std::shared_ptr<ZVSVFrame>& processedFrame, int64_t format) {
  auto custom = customPreprocessDelegate();
  // False tells the preprocessor that no custom receiver ran: either none is set or one of the two
  // frames is missing.
  if (!custom || !frame || !processedFrame) return false;
  custom->onCustomPreprocessFrame(frame.get(), processedFrame.get(), static_cast<int32_t>(format));
  return true;
}

void ZVCCaptureAndEnc::onDetectFacePoints(const std::shared_ptr<void>& points) {
  if (auto custom = customPreprocessDelegate()) custom->onDetectFacePoints(points);
}

CVPixelBufferRef ZVCCaptureAndEnc::createPixelBufferForEncodeFromBGRABuffer(const CVPixelBufferRef& bgra) {
  // With custom processing off the caller gets its own buffer back, not a copy; otherwise it gets
  // a new NV12 buffer.
  if (!enableCustomProcess_.load()) return bgra;
  return ZVCPusherUtil::newBGRAToNV12PixelBuffer(bgra);
}

// ---- Preview ----

void ZVCCaptureAndEnc::setRenderView(const std::shared_ptr<ZVView>& hostView) {
  std::shared_ptr<ZVCRenderView> old;
  {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    // Taken out under the lock first, so that frames arriving during the change find no view and
    // are not drawn into the old one. The view calls themselves run unlocked.
    old = std::move(renderView_);
  }
  if (old) {
    if (old->superview()) old->removeFromSuperview();
    old->setNotifyDelegate({});
  }
  // A null host view just removes the preview; the old view is already detached by now.
  if (!hostView) return;
  auto view = ZVCRenderView::initWithFrame(hostView->bounds());
  view->setFocusable(enableTouchFocus_.load());
  // videoFrontDelegates locks delegate_mutex_ itself, so it has to be called before the lock at
  // the end is taken.
  view->setDelegate(videoFrontDelegates());
  view->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(shared_from_this()));
  view->setRenderStats(renderStats());
  view->setRenderMode(renderMode_.load());
  hostView->insertSubview(view, 0);
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Published last, when the view is fully set up and inserted, so a frame thread cannot draw into
  // a half-configured one.
  renderView_ = std::move(view);
}

std::shared_ptr<ZVCRenderView> ZVCCaptureAndEnc::renderView() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return renderView_;
}

// ---- Focus and zoom ----

void ZVCCaptureAndEnc::setFocusPosition(double x, double y) {
  // A chosen focus point replaces face detection, so that is switched off before the point is set.
  if (cameraCapturer_->faceDetect()) cameraCapturer_->setFaceDetect(false);
  if (auto view = renderView()) {
    // The view is touched on the main queue. The lambda holds it strongly, so it outlives a
    // setRenderView that comes in between.
    DispatchQueue::Main().Async([view, x, y] { view->focusAtPoint(CGPoint{x, y}); });
  }
  postToCameraQueue([capturer = cameraCapturer_, x, y] { capturer->setFocusPosition(x, y); });
}

void ZVCCaptureAndEnc::onRenderViewFocusAtPoint(CGPoint point) {
  // The point came from the view's own gesture, so the view is not told again; only the camera is.
  cameraCapturer_->setFocusPosition(point.x, point.y);
}

void ZVCCaptureAndEnc::onRenderViewPinchScale(double scale) {
  if (!enableZoom_.load()) return;
  // The gesture's scale multiplies the current zoom: 2.0 with a scale of 1.5 gives 3.0, while 4.0
  // with 1.5 would give 6.0 and is cut to 5.0.
  cameraCapturer_->setZoomScale(std::min(cameraCapturer_->zoomScale() * scale, kMaxPinchZoom));
}

void ZVCCaptureAndEnc::setZoom(double distance) {
  // An absolute zoom from the host. It does not look at enableZoom_, which governs the pinch
  // gesture.
  postToCameraQueue([capturer = cameraCapturer_, distance] { capturer->setZoomScale(distance); });
}

bool ZVCCaptureAndEnc::isCameraZoomSupported() { return cameraCapturer_->isCameraZoomSupported(); }
double ZVCCaptureAndEnc::cameraMaxZoomScale() { return cameraCapturer_->cameraMaxZoomScale(); }
bool ZVCCaptureAndEnc::isCameraTorchSupported() { return cameraCapturer_->isCameraTorchSupported(); }
bool ZVCCaptureAndEnc::isCameraAutoFocusFaceModeSupported() {
  return cameraCapturer_->isCameraAutoFocusFaceModeSupported();
}
bool ZVCCaptureAndEnc::isCameraFocusPositionInPreviewSupported() {
  return cameraCapturer_->isCameraFocusPositionInPreviewSupported();
}

// ---- Beauty size rule ----

bool ZVCCaptureAndEnc::forbidsSharpnessEnhancement(double width, double height) {
  // True for pictures smaller than 540 x 960 in both orientations. 720 x 1280 and 960 x 540 give
  // false; 540 x 540 gives true, because neither side reaches 960.
  return !((width >= 540 && height >= 960) || (width >= 960 && height >= 540));
}

void ZVCCaptureAndEnc::setBeautyManager(std::shared_ptr<ZVIBeautySizeListener> manager) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Only stored here; startVideoPreprocessor gives the manager the preprocessor when it creates
  // one.
  beautyManager_ = std::move(manager);
}

std::shared_ptr<ZVIBeautySizeListener> ZVCCaptureAndEnc::beautyManager() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return beautyManager_;
}

// ---- Watermark ----

CGRect ZVCCaptureAndEnc::watermarkFrame(CGRect normalization, CGPoint pos, double W, double H, double imageWidth,
                                        double imageHeight) {
  // Only x, y and the width of the normalisation are read: no width means
  // absolute placement at the image's own size.
  if (normalization.size.width <= 0) return CGRect{pos, {imageWidth, imageHeight}};
  // For a 720 x 1280 picture, a normalisation of x 0.1, y 0.05 and width 0.25, and a 200 x 100
  // image: width is 720 * 0.25 = 180, height 180 * 100 / 200 = 90, and the origin is (72, 64).
  const double width = W * normalization.size.width;
  // The height follows the image's own proportions. An image of zero width gives height 0 instead
  // of a division by zero.
  const double height = imageWidth > 0 ? width * imageHeight / imageWidth : 0;
  return CGRectMake(W * normalization.origin.x, H * normalization.origin.y, width, height);
}

void ZVCCaptureAndEnc::setWatermark(std::shared_ptr<const BitmapImage> image) {
  std::weak_ptr<ZVCCaptureAndEnc> self = weak_from_this();
  // Storing and applying run together on the camera queue, so several calls take effect in the
  // order they were posted there. The weak reference lets the controller go away before the task
  // runs.
  postToCameraQueue([self, image = std::move(image)] {
    auto c = self.lock();
    if (!c) return;
    {
      // The lock covers just the store and ends before applyWatermark, which takes the same mutex.
      std::lock_guard<std::mutex> lock(c->delegate_mutex_);
      c->watermark_ = image;
    }
    c->applyWatermark();
  });
}

void ZVCCaptureAndEnc::setWatermarkPos(CGPoint pos) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // Storing the position does not move a watermark already applied. It is used at the next
  // applyWatermark, so position and normalisation should be set before the image.
  watermarkPos_ = pos;
}

void ZVCCaptureAndEnc::setWatermarkNormalization(CGRect rect) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  watermarkNormalization_ = rect;
}

void ZVCCaptureAndEnc::applyWatermark() {
  std::shared_ptr<ZVCVideoPreprocessorEx> preprocessor;
  std::shared_ptr<const BitmapImage> image;
  CGRect frame;
  {
    // Preprocessor, image and placement are read under one lock, so the rectangle is computed from
    // the same image that is handed over.
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    preprocessor = videoPreprocessor_;
    image = watermark_;
    if (image) {
      // The placement uses the video size at this moment; a later size change needs another
      // applyWatermark to be taken into account.
      frame = watermarkFrame(watermarkNormalization_, watermarkPos_, videoWidth_.load(), videoHeight_.load(),
                             image->width, image->height);
    }
  }
  // Called after the lock is released. Without a preprocessor nothing is lost: the image stays
  // stored, and startVideoPreprocessor applies it.
  if (preprocessor) preprocessor->setWaterMarkImage(std::move(image), frame);
}

// ---- Snapshots ----

void ZVCCaptureAndEnc::snapshotFrom(uint64_t source, std::function<void(std::shared_ptr<ZVCImage>)> completion) {
  if (!completion) return;
  if (source == kSnapshotSourceView) {
    auto view = renderView();
    if (!view) {
      // Without a view the completion is called at once, on the caller's thread, with null.
      completion(nullptr);
      return;
    }
    // The view is read on the main queue, and the lambda keeps it alive until then.
    DispatchQueue::Main().Async([view, completion = std::move(completion)] { view->snapshotFromView(completion); });
    return;
  }
  std::weak_ptr<ZVCCaptureAndEnc> self = weak_from_this();
  // The lambda is mutable so that it can move its captured completion into the manager instead of
  // copying it.
  postToCameraQueue([self, completion = std::move(completion)]() mutable {
    auto c = self.lock();
    if (!c) return;
    std::shared_ptr<ZVCSnapshotManager> manager;
    {
      std::lock_guard<std::mutex> lock(c->delegate_mutex_);
      // Created at the first camera snapshot and reused afterwards. The local copy lets the
      // callback be added outside the lock.
      if (!c->snapshotManager_) c->snapshotManager_ = ZVCSnapshotManager::CreateWithThreadSafeMode();
      manager = c->snapshotManager_;
    }
    manager->addSnapshotCallback(std::move(completion), c->cameraCapturer_->cameraProcessingQueue());
  });
}

}  // namespace zvmorvik

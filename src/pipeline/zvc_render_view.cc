// The view's life, its picture slot and drain, layout and the setters and
// getters that hop onto the shared render queue.
#include "pipeline/zvc_render_view.h"

#include <GLES3/gl3.h>

#include <cinttypes>

#include "base/log/zvc_log.h"
#include "pipeline/zvc_open_gl_context.h"
#include "pipeline/zvc_render_stats.h"

namespace zvmorvik {

using kivo::platform::DispatchQueue;
using kivo::platform::EAGLContext;
using kivo::platform::ScopedEAGLContextRestore;

#define RV_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ZVCOpenGLContext& GL() { return ZVCOpenGLContext::sharedInstance(); }

// Runs `f` on the render queue and returns its result.
template <class F>
auto OnRenderQueue(F f) {
  // The result type must be default-constructible and assignable. Capturing by reference works
  // because the call waits for the block to finish.
  decltype(f()) result{};
  GL().runSyncOnRenderQueue([&] { result = f(); });
  return result;
}

}  // namespace

ZVCRenderView::ZVCRenderView(CGRect frame) : ZVView(frame) {}

// setup takes a weak reference to the view, which needs an owning shared_ptr first, so it can't
// run from the constructor. Create views through here or initRemoteViewWithFrame.
std::shared_ptr<ZVCRenderView> ZVCRenderView::initWithFrame(CGRect frame) {
  auto view = std::make_shared<ZVCRenderView>(frame);
  view->setup();
  return view;
}

std::shared_ptr<ZVCRenderView> ZVCRenderView::initRemoteViewWithFrame(CGRect frame) {
  auto view = initWithFrame(frame);
  // Prepares the shared context up front; a view from initWithFrame gets it with its first
  // drawable picture in renderFrameInternal.
  GL().runSyncOnRenderQueue([&] { view->setupSharedOpenGL(); });
  return view;
}

void ZVCRenderView::setup() {
  RV_LOG(kLevelInfo, "ZVCRenderView init:%p", static_cast<void*>(this));
  setAutoresizingMask(18);
  setContentScaleFactor(ZVMainScreenScale());
  // The view owns the recognizers and they own their handlers, so a strong capture would be a
  // cycle that keeps the view alive.
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  tapGestureRecognizer_ = std::make_shared<ZVTapGestureRecognizer>([weak](ZVGestureRecognizer& r) {
    if (auto view = weak.lock()) view->focusTap(r);
  });
  tapGestureRecognizer_->setCancelsTouchesInView(false);
  pinchGestureRecognizer_ = std::make_shared<ZVPinchGestureRecognizer>([weak](ZVGestureRecognizer& r) {
    if (auto view = weak.lock()) view->handlePinch(r);
  });
  addGestureRecognizer(pinchGestureRecognizer_);
  frameRect_ = frame_ = frame();
  module_ = std::make_unique<ZVCModule>();
  setOpaque(true);
  preferredConversion_ = kZVRenderColorConversion601FullRangeDefault;
  preferredOffsetVec3_ = kZVRenderColorOffset601FullRangeDefault;
  renderQueue_ = DispatchQueue::Create("com.zvc.render");
  renderLogger_ = createCoalescingOperationWithIntervals({1, 5, 10, 30});
}

// GL names must be deleted on the render queue with their context current, but the view may be
// gone by the time the queued block runs. The destructor therefore copies names, context and
// texture references into a shared Teardown that the block owns, and does not capture the view.
ZVCRenderView::~ZVCRenderView() {
  ScopedEAGLContextRestore restore;
  struct Teardown {
    std::shared_ptr<EAGLContext> context;
    uint32_t renderBuffer, frameBuffer, program;
    std::array<uint32_t, 3> textures;
    kivo::platform::CVOpenGLESTextureCacheRef cache;
    kivo::platform::CVOpenGLESTextureRef luma, chroma;
  };
  auto t = std::make_shared<Teardown>(Teardown{curContext_, renderBuffer_, frameBuffer_, programHandle_,
                                               ownedTextures_, coreVideoTextureCache_, lumaTexture_, chromaTexture_});
  // Dropping the view's own references leaves the ones in Teardown to be released in the block.
  lumaTexture_.reset();
  chromaTexture_.reset();
  GL().runAsyncOnRenderQueue([t] {
    if (!t->context) return;
    ScopedEAGLContextRestore keep;
    if (EAGLContext::currentContext() != t->context && !EAGLContext::setCurrentContext(t->context)) return;
    glDeleteRenderbuffers(1, &t->renderBuffer);
    glDeleteFramebuffers(1, &t->frameBuffer);
    if (t->program != 0) glDeleteProgram(t->program);
    // Not in the original teardown: the planar textures would otherwise
    // stay in the share group until the shared context goes.
    for (uint32_t name : t->textures) {
      if (name != 0) glDeleteTextures(1, &name);
    }
    // The textures go before the cache flush, so that the flush can recycle them.
    t->luma.reset();
    t->chroma.reset();
    if (t->cache) kivo::platform::CVOpenGLESTextureCacheFlush(t->cache, 0);
    t->cache.reset();
    EAGLContext::setCurrentContext(nullptr);
  });
  removeGestureRecognizer(pinchGestureRecognizer_);
  module_.reset();
  // Balances the reference of a view that used the shared context; the queued block holds its own
  // shared_ptr to it.
  if (sharedContextUsed_) GL().decreaseReference();
  RV_LOG(kLevelInfo, "ZVCRenderView dealloc:%p", static_cast<void*>(this));
}

// ---- pictures ----

void ZVCRenderView::renderFrame(const CMSampleBufferRef& sampleBuffer, Completion completionBlock) {
  // A frame that comes too soon is dropped but still passed to statisticFrame, on the render
  // queue; its completion does not run.
  if (auto stats = renderStats(); stats && stats->isTooFrequentToRender()) {
    std::weak_ptr<ZVCRenderView> weak = weakSelf();
    GL().runAsyncOnRenderQueue([weak] {
      if (auto view = weak.lock()) view->statisticFrame();
    });
    return;
  }
  {
    // One slot, newest picture wins: while a drain is busy, a second waiting picture replaces the
    // first. The log appears for overwrites 1, 6, 11 and so on.
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (sampleBufferToRender_) {
      const uint64_t busy = ++busyCount_;
      if (busy % 5 == 1) RV_LOG(kLevelInfo, "receive new frame while busy, event cnt: %d", static_cast<int>(busy));
    }
    sampleBufferToRender_ = sampleBuffer;
    // The running drain will pick the picture up. Only the call that starts a drain has its
    // completion run, once, after the slot is found empty.
    if (rendering_) return;
    rendering_ = true;
  }
  // The strong reference keeps the view alive until the drain ends.
  auto view = self();
  renderQueue_->Async([view, completionBlock] { view->drainInternal(completionBlock); });
}

void ZVCRenderView::drainInternal(Completion completion) {
  for (;;) {
    CMSampleBufferRef picture;
    {
      std::lock_guard<std::mutex> lock(slotMutex_);
      // Taken under the lock but rendered outside it, so renderFrame can store the next picture
      // without waiting for GL.
      picture = std::move(sampleBufferToRender_);
      sampleBufferToRender_.reset();
    }
    if (picture) renderFrameInternal(picture);
    // The last check and the end of the drain are one step, so a picture
    // stored meanwhile is never left waiting without a drain.
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (!sampleBufferToRender_) {
      rendering_ = false;
      break;
    }
  }
  if (completion) completion();
}

void ZVCRenderView::renderFrameInternal(const CMSampleBufferRef& sampleBuffer) {
  ScopedEAGLContextRestore restore;
  // Waiting here keeps sampleBuffer valid for the block and paces the drain to one picture at a
  // time.
  GL().runSyncOnRenderQueue([&] {
    renderLogger_([&](int64_t ticks) {
      const kivo::platform::CMTime pts = kivo::platform::CMSampleBufferGetPresentationTimeStamp(sampleBuffer);
      const auto ms = static_cast<long long>(kivo::platform::CMTimeGetSeconds(pts) * 1000);
      RV_LOG(kLevelInfo, "[VideoRender] userID: %s, pts: %lld, view frame: (%.1f, %.1f, %.1f, %.1f), ticks: %lld",
             getID().c_str(), ms, frame_.origin.x, frame_.origin.y, frame_.size.width, frame_.size.height,
             static_cast<long long>(ticks));
    });
    if (!renderable_ || !sampleBuffer || !GL().isAvailable()) return;
    setupSharedOpenGL();
    curContext_ = sharedContext();
    if (!curContext_ || !EAGLContext::setCurrentContext(curContext_)) return;
    innerRenderFrame(sampleBuffer);
    EAGLContext::setCurrentContext(nullptr);
  });
}

void ZVCRenderView::renderTexture(uint32_t texture, int width, int height) {
  ScopedEAGLContextRestore restore;
  // The caller's context: its share group holds the texture.
  const auto callerContext = EAGLContext::currentContext();
  GL().runSyncOnRenderQueue([&] {
    renderLogger_([&](int64_t ticks) {
      RV_LOG(kLevelInfo, "[VideoRender] userID: %s, texture size: %d, %d, view frame: (%.1f, %.1f, %.1f, %.1f), "
             "ticks: %lld", getID().c_str(), width, height, frame_.origin.x, frame_.origin.y, frame_.size.width,
             frame_.size.height, static_cast<long long>(ticks));
    });
    if (!renderable_ || texture == 0 || !GL().isAvailable()) return;
    // First use only: makes a context in the caller's share group so the texture name is valid in
    // it. Later calls reuse curContext_ and do not look at the caller's context, so textures must
    // keep coming from that share group.
    if (!isInitOpenglParam_) {
      if (!callerContext) {
        RV_LOG(kLevelError, "ZVCRenderView renderTexture without a current context");
        return;
      }
      curContext_ = EAGLContext::Create(callerContext->API(), callerContext);
      if (!curContext_ || !EAGLContext::setCurrentContext(curContext_)) return;
      isInitOpenglParam_ = true;
      resetStatsInternal();
      setupBufferOnComplete(nullptr);
      setupTexture();
      compileShaders();
    }
    if (EAGLContext::currentContext() != curContext_ && !EAGLContext::setCurrentContext(curContext_)) return;
    innerRenderTexture(texture, width, height);
    glFlush();
    EAGLContext::setCurrentContext(nullptr);
  });
}

// Only pushes out commands already issued; renderable_ stays as it is, so later pictures can still
// draw.
void ZVCRenderView::pauseRenderLocalView() {
  ScopedEAGLContextRestore restore;
  GL().runSyncOnRenderQueue([&] {
    if (curContext_ && EAGLContext::setCurrentContext(curContext_)) {
      glFlush();
      EAGLContext::setCurrentContext(nullptr);
    }
  });
}

void ZVCRenderView::setRenderable(bool renderable) {
  ScopedEAGLContextRestore restore;
  GL().runSyncOnRenderQueue([&] {
    const bool current = curContext_ && EAGLContext::setCurrentContext(curContext_);
    // Waits for earlier draws to complete before the flag changes. As the hop is synchronous,
    // after setRenderable(false) returns, later render blocks see the flag and draw nothing.
    // Without a context the flag is still set.
    if (current) glFinish();
    renderable_ = renderable;
    RV_LOG(kLevelInfo, "ZVCRenderView change renderable: %d", renderable ? 1 : 0);
    if (current) EAGLContext::setCurrentContext(nullptr);
  });
}

void ZVCRenderView::resetStats() {
  GL().runSyncOnRenderQueue([&] { resetStatsInternal(); });
}

// ---- layout ----

void ZVCRenderView::layoutSubviews() {
  ZVView::layoutSubviews();
  const CGRect rect = frame();
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  GL().runAsyncOnRenderQueue([weak, rect] {
    auto view = weak.lock();
    if (!view) return;
    const void* p = view.get();
    // frame_ started as the initial frame in setup, so a first layout with the same rect ends
    // here.
    if (rect == view->frame_) {
      RV_LOG(kLevelDebug, "ZVCRenderView %p layoutSubviews. size not changed! x:%.2f, y:%.2f, w:%.2f, h:%.2f", p,
             rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
      return;
    }
    // Only logged: the empty rect is still stored and the work below still runs.
    if (kivo::platform::CGRectIsEmpty(rect)) {
      RV_LOG(kLevelWarn, "ZVCRenderView %p layoutSubviews error. frame is Empty! x:%.2f, y:%.2f, w:%.2f, h:%.2f", p,
             rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    }
    view->frame_ = rect;
    if (GL().isAvailable()) {
      ScopedEAGLContextRestore restore;
      if (view->curContext_ && (EAGLContext::currentContext() == view->curContext_ ||
                                EAGLContext::setCurrentContext(view->curContext_))) {
        glFinish();
        if (view->isInitOpenglParam_) view->convertYUVToRGBOutput(false);
        EAGLContext::setCurrentContext(nullptr);
      }
    } else {
      RV_LOG(kLevelWarn,
             "ZVCRenderView %p layoutSubviews background change view size!! x:%.2f, y:%.2f, w:%.2f, h:%.2f", p,
             rect.origin.x, rect.origin.y, rect.size.width, rect.size.height);
    }
  });
  // Runs at once, without waiting for the block above, so frame_ may still hold the old size.
  if (layoutSubviewCallBack_) layoutSubviewCallBack_();
}

void ZVCRenderView::setLayoutSubviewCallBack(std::function<void()> callback) {
  layoutSubviewCallBack_ = std::move(callback);
}

// ---- setters and getters ----

void ZVCRenderView::setMirror(bool mirror) {
  // Queued because the view's drawing state belongs to that queue; the weak reference lets a
  // pending change lapse if the view goes first. setRotation and setRenderMode work the same way.
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  GL().runAsyncOnRenderQueue([weak, mirror] {
    if (auto view = weak.lock()) view->mirror_ = mirror;
  });
}

void ZVCRenderView::setRotation(int64_t rotation) {
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  GL().runAsyncOnRenderQueue([weak, rotation] {
    if (auto view = weak.lock()) view->rotation_ = rotation;
  });
}

void ZVCRenderView::setRenderMode(int64_t renderMode) {
  std::weak_ptr<ZVCRenderView> weak = weakSelf();
  GL().runAsyncOnRenderQueue([weak, renderMode] {
    if (auto view = weak.lock()) view->renderMode_ = renderMode;
  });
}

void ZVCRenderView::setDelegate(std::weak_ptr<ZVIRenderViewDelegate> delegate) {
  // ownerMutex_ guards the delegates and renderStats_, which are set directly rather than through
  // the render queue. Held weakly, a delegate is not kept alive by the view.
  std::lock_guard<std::mutex> lock(ownerMutex_);
  delegate_ = std::move(delegate);
}

void ZVCRenderView::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  notifyDelegate_ = std::move(delegate);
}

void ZVCRenderView::setRenderStats(std::shared_ptr<ZVCRenderStats> stats) {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  renderStats_ = std::move(stats);
}

std::shared_ptr<ZVCRenderStats> ZVCRenderView::renderStats() const {
  std::lock_guard<std::mutex> lock(ownerMutex_);
  // Returns a shared copy, so a caller can go on using the stats after setRenderStats replaces
  // them.
  return renderStats_;
}

void ZVCRenderView::setStreamType(int32_t streamType) { streamType_ = streamType; }
int32_t ZVCRenderView::streamType() const { return streamType_.load(); }

bool ZVCRenderView::isRendering() {
  std::lock_guard<std::mutex> lock(slotMutex_);
  // True from the moment a picture starts a drain until that drain finds the slot empty, gaps
  // between pictures included.
  return rendering_;
}

bool ZVCRenderView::hasWaitingPicture() {
  std::lock_guard<std::mutex> lock(slotMutex_);
  return sampleBufferToRender_ != nullptr;
}

CGSize ZVCRenderView::bufSize() {
  // Waits for the render queue, so the call can block behind a draw in progress; the other
  // OnRenderQueue getters do the same.
  return OnRenderQueue([&] { return bufSize_; });
}
CGRect ZVCRenderView::videoRect() {
  // Has its own mutex, so reading it does not wait for the render queue.
  std::lock_guard<std::mutex> lock(geometryMutex_);
  return videoRect_;
}
std::array<float, 8> ZVCRenderView::imageVertices() {
  return OnRenderQueue([&] { return imageVertices_; });
}
int64_t ZVCRenderView::format() {
  return OnRenderQueue([&] { return format_; });
}
uint32_t ZVCRenderView::mRawDataFrameType() {
  return OnRenderQueue([&] { return mRawDataFrameType_; });
}
int64_t ZVCRenderView::renderMode() {
  return OnRenderQueue([&] { return renderMode_; });
}
int64_t ZVCRenderView::rotation() {
  return OnRenderQueue([&] { return rotation_; });
}
bool ZVCRenderView::mirror() {
  return OnRenderQueue([&] { return mirror_; });
}
bool ZVCRenderView::renderable() {
  return OnRenderQueue([&] { return renderable_; });
}
bool ZVCRenderView::isInitOpenglParam() {
  return OnRenderQueue([&] { return isInitOpenglParam_; });
}
uint64_t ZVCRenderView::renderFrameCount() {
  return OnRenderQueue([&] { return renderFrameCount_; });
}
bool ZVCRenderView::usesVideoRangeMatrix() {
  // A non-zero first offset is taken as the video-range matrix; setup starts with the full-range
  // one.
  return OnRenderQueue([&] { return preferredOffsetVec3_ != nullptr && preferredOffsetVec3_[0] != 0.0f; });
}
std::shared_ptr<EAGLContext> ZVCRenderView::curContext() {
  return OnRenderQueue([&] { return curContext_; });
}

}  // namespace zvmorvik

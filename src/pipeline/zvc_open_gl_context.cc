/*
 * Shares one GL context between its users by counting references: the first increaseReference
 * makes it and the matching last decreaseReference lets it go. Handles are given out as shared
 * pointers read under refCntMutex_, so a caller's copy outlives the drop. GL work goes through the
 * two run methods, which recognise the render queue by a value the constructor attaches to it. App
 * state notices lead to stopGlContext, which drains GL commands but leaves the count and the
 * context in place.
 */
#include "pipeline/zvc_open_gl_context.h"

#include <GLES3/gl3.h>

#include "base/log/zvc_log.h"
#include "platform/app_activation.h"

namespace zvmorvik {

using kivo::platform::DispatchQueue;
using kivo::platform::EAGLContext;
using kivo::platform::EAGLRenderingAPI;

namespace {
// The render queue's specific key: its own address is the key.
const char ZVCRenderQueueKey = 0;
}  // namespace

ZVCOpenGLContext& ZVCOpenGLContext::sharedInstance() {
  static ZVCOpenGLContext* instance = new ZVCOpenGLContext();
  return *instance;
}

ZVCOpenGLContext::ZVCOpenGLContext() : renderQueue_(DispatchQueue::Create("com.Morvik.renderQueue")) {
  // isOnRenderQueue tests this value for non-null, so it must be set before a block runs on the
  // queue.
  renderQueue_->SetSpecific(&ZVCRenderQueueKey, this);
  ZVCAppActivationMonitor::start();
  auto& center = kivo::platform::NotificationCenter::Default();
  // Both handlers capture a bare this, which holds because the instance is never deleted.
  center.AddObserver(ZVCAppDidEnterBackground,
                     [this](const kivo::platform::Notification&) { applicationDidEnterBackground(); });
  center.AddObserver(ZVCAppWillResignActive,
                     [this](const kivo::platform::Notification&) { applicationWillResignActive(); });
}

void ZVCOpenGLContext::setupGLContext() {
  auto context = EAGLContext::Create(EAGLRenderingAPI::kOpenGLES3);
  if (!context) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "Switch to OpenGLES 2.0 context");
    context = EAGLContext::Create(EAGLRenderingAPI::kOpenGLES2);
    if (!context) zvf_log(kLevelError, __FILE__, __LINE__, __func__, "Failed to initialize OpenGLES 2.0 context");
  }
  glContext_ = std::move(context);
}

void ZVCOpenGLContext::increaseReference() {
  std::lock_guard<std::mutex> lock(refCntMutex_);
  // If both context versions fail, the count still rises and glContext_ stays null; no new try is
  // made until the count has been back at 0.
  if (refCnt_++ == 0) setupGLContext();
}

void ZVCOpenGLContext::decreaseReference() {
  // Declared outside the locked scope so the handles are released after the mutex is free. Locals
  // die in reverse order, so the cache goes before its context.
  std::shared_ptr<EAGLContext> dropped;
  std::shared_ptr<kivo::platform::CVOpenGLESTextureCache> droppedCache;
  {
    std::lock_guard<std::mutex> lock(refCntMutex_);
    if (refCnt_ <= 0) return;
    if (--refCnt_ == 0) {
      dropped = std::move(glContext_);
      droppedCache = std::move(coreVideoTextureCache_);
    }
  }
  // Views still finishing their teardown hold their own handle; the last
  // one releases the context.
}

int32_t ZVCOpenGLContext::referenceCount() const {
  std::lock_guard<std::mutex> lock(refCntMutex_);
  return refCnt_;
}

std::shared_ptr<EAGLContext> ZVCOpenGLContext::openGLContext() const {
  std::lock_guard<std::mutex> lock(refCntMutex_);
  return glContext_;
}

std::shared_ptr<kivo::platform::CVOpenGLESTextureCache> ZVCOpenGLContext::coreVideoTextureCache() {
  std::lock_guard<std::mutex> lock(refCntMutex_);
  if (!coreVideoTextureCache_ && glContext_) {
    kivo::platform::CVOpenGLESTextureCacheCreate(static_cast<EGLContext>(glContext_->nativeHandle()),
                                                 &coreVideoTextureCache_);
  }
  return coreVideoTextureCache_;
}

bool ZVCOpenGLContext::isOnRenderQueue() { return DispatchQueue::CurrentSpecific(&ZVCRenderQueueKey) != nullptr; }

void ZVCOpenGLContext::runSyncOnRenderQueue(const std::function<void()>& block) {
  if (!block) return;
  // A serial queue waiting for a block queued on itself would hang, hence the direct call.
  if (isOnRenderQueue()) {
    block();
    return;
  }
  renderQueue_->SyncRun(block);
}

void ZVCOpenGLContext::runAsyncOnRenderQueue(std::function<void()> block) {
  if (!block) return;
  if (isOnRenderQueue()) {
    block();
    return;
  }
  renderQueue_->Async(std::move(block));
}

bool ZVCOpenGLContext::isAvailable() const {
  return canRenderOnInactiveState ? ZVCAppActivationMonitor::isAppInForeground()
                                  : ZVCAppActivationMonitor::isAppActive();
}

void ZVCOpenGLContext::stopGlContext() {
  kivo::platform::ScopedEAGLContextRestore restore;
  runSyncOnRenderQueue([this] {
    // This local handle keeps the context alive through glFinish even if the last reference is
    // given back meanwhile.
    auto context = openGLContext();
    if (!context) return;
    if (EAGLContext::setCurrentContext(context)) {
      glFinish();
      EAGLContext::setCurrentContext(nullptr);
    }
  });
}

void ZVCOpenGLContext::applicationWillResignActive() {
  if (!canRenderOnInactiveState) stopGlContext();
}

void ZVCOpenGLContext::applicationDidEnterBackground() { stopGlContext(); }

}  // namespace zvmorvik

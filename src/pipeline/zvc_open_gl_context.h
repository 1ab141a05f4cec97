// ZVCOpenGLContext: the process-wide owner of the GL context every video
// view draws sample buffers with, and of the one serial queue
// "com.Morvik.renderQueue" on which all GL work of all views runs. The
// context is made when the first view takes a reference and dropped when the
// last one gives it back; it is made anew for the next view. Leaving the
// active state finishes the queued GL work; views draw only while the app
// is active (isAvailable).
//
// Threading: every method may be called from any thread. The reference
// count and the making and dropping of the context are guarded by one
// mutex; the context itself is used only on the render queue. The instance
// and its queue live for the whole process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch_queue.h"
#include "platform/eagl_context.h"
#include "platform/gl/texture_cache.h"
#include "platform/notification_center.h"

namespace zvmorvik {

class ZVCOpenGLContext {
 public:
  static ZVCOpenGLContext& sharedInstance();

  // refCnt += 1; the first reference makes the context (ES3, else ES2).
  void increaseReference();
  // refCnt -= 1 when above 0; at 0 the context and its texture cache are
  // dropped. At 0 it does nothing.
  void decreaseReference();
  int32_t referenceCount() const;

  std::shared_ptr<kivo::platform::EAGLContext> openGLContext() const;
  // The texture cache of the context, made on the first call (null when the
  // context is missing or the cache cannot be made).
  std::shared_ptr<kivo::platform::CVOpenGLESTextureCache> coreVideoTextureCache();

  // Runs `block` on the render queue and returns after it; inline when the
  // caller already runs on the render queue.
  void runSyncOnRenderQueue(const std::function<void()>& block);
  // Queues `block`; inline when the caller already runs on the render queue.
  void runAsyncOnRenderQueue(std::function<void()> block);
  // True on the render queue (or inside a synchronous run on it).
  static bool isOnRenderQueue();
  const std::shared_ptr<kivo::platform::DispatchQueue>& renderQueue() const { return renderQueue_; }

  // Views may draw now: the app is active (drawing while inactive is not
  // allowed here).
  bool isAvailable() const;
  static bool supportsFastTextureUpload() { return true; }
  static constexpr bool canRenderOnInactiveState = false;

  // Finishes all GL work on the context (on the render queue, synchronously);
  // the caller's current context is kept.
  void stopGlContext();

  ZVCOpenGLContext(const ZVCOpenGLContext&) = delete;
  ZVCOpenGLContext& operator=(const ZVCOpenGLContext&) = delete;

 private:
  ZVCOpenGLContext();
  ~ZVCOpenGLContext() = delete;  // lives for the process
  void setupGLContext();         // under refCntMutex
  void applicationWillResignActive();
  void applicationDidEnterBackground();

  mutable std::mutex refCntMutex_;
  int32_t refCnt_ = 0;                                     // guarded by refCntMutex_
  std::shared_ptr<kivo::platform::EAGLContext> glContext_;  // guarded by refCntMutex_
  std::shared_ptr<kivo::platform::CVOpenGLESTextureCache> coreVideoTextureCache_;  // guarded by refCntMutex_
  const std::shared_ptr<kivo::platform::DispatchQueue> renderQueue_;
};

}  // namespace zvmorvik

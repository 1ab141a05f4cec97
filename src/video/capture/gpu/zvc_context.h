// ZVCContext: the process-wide owner of the GL queue and of everything bound
// to the filter graph's GL context (the EGL context, the texture cache, the
// program cache, the current program, the framebuffer cache), and the free
// functions that run tasks on the GL queue.
//
// Threading: every GPU operation of the filter graph runs on one serial
// queue, "com.ZVC.openGLESContextQueue", whose thread has the GL context
// current. The queue is marked with the context key; a task run (sync or
// async) from any queue so marked runs in line, so graph code may call graph
// code freely. The lazily made members (GL context, texture cache, device
// limits, extensions) are always made on the GL queue, whichever thread asks
// first, so no context is ever left current on a caller's thread.
//
// Deadlock rule: a synchronous run from another thread blocks until the GL
// queue has run the task. Never call one while holding a lock that a GL
// queue task may take. Debug builds assert when the GL queue would wait on
// itself.
#pragma once

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/gl/texture_cache.h"

namespace zvmorvik {

class ZVCProgram;
class ZVCFramebufferCache;

// A size or point in pixels (two doubles, as the platform's geometry).
struct ZVCSize {
  double width = 0;
  double height = 0;
  bool isZero() const { return width == 0 && height == 0; }
  friend bool operator==(const ZVCSize&, const ZVCSize&) = default;
};
struct ZVCPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ZVCPoint&, const ZVCPoint&) = default;
};

using ZVCTask = std::function<void()>;

class ZVCContext : public std::enable_shared_from_this<ZVCContext> {
 public:
  static constexpr char kQueueName[] = "com.ZVC.openGLESContextQueue";

  // Makes the queue and the empty program cache; api 2. Use
  // sharedImageProcessingContext() rather than making contexts directly.
  ZVCContext();
  ~ZVCContext();
  ZVCContext(const ZVCContext&) = delete;
  ZVCContext& operator=(const ZVCContext&) = delete;

  // --- class operations ---------------------------------------------------
  static const void* contextKey();
  // The shared instance, made once (thread-safe) and kept until
  // destroySharedImageProcessingContext().
  static std::shared_ptr<ZVCContext> sharedImageProcessingContext();
  // The shared instance if one exists; never makes one.
  static std::shared_ptr<ZVCContext> existingSharedContext();
  // Releases the shared instance's GL objects and EGL context on its queue,
  // stops the queue and forgets the instance; the next request makes a new
  // one. Call with no graph work in flight (tests, teardown of the host).
  static void destroySharedImageProcessingContext();
  static std::shared_ptr<kivo::platform::DispatchQueue> sharedContextQueue();
  static std::shared_ptr<ZVCFramebufferCache> sharedFramebufferCache();
  // Makes the shared GL context current on the calling thread (GL queue).
  static void useImageProcessingContext();
  // Releases whatever context is current on the calling thread.
  static void resetImageProcessingContext();
  static void setActiveShaderProgram(const std::shared_ptr<ZVCProgram>& program);

  // Read once per process, on the GL queue.
  static GLint maximumTextureSizeForThisDevice();
  static GLint maximumTextureUnitsForThisDevice();
  static GLint maximumVaryingVectorsForThisDevice();
  static bool deviceSupportsOpenGLESExtension(const std::string& name);
  static bool deviceSupportsRedTextures();
  static bool deviceSupportsFramebufferReads();

  // Fits `size` within the device's maximum texture size, keeping its
  // aspect ratio; the second form takes the maximum instead of asking GL.
  static ZVCSize sizeThatFitsWithinATextureForSize(ZVCSize size);
  static ZVCSize sizeThatFitsWithinATextureForSize(ZVCSize size, GLint maximum);

  // Whether framebuffers are backed by pixel buffers through the texture
  // cache (the emulated fast path). A setting here: on by default, off for
  // the plain texture-and-read-back path. Change it only while no
  // framebuffer exists.
  static bool supportsFastTextureUpload();
  static void setSupportsFastTextureUpload(bool on);

  // --- instance operations (GL queue) -------------------------------------
  void useAsCurrentContext();
  void setContextShaderProgram(const std::shared_ptr<ZVCProgram>& program);
  // The cached program for the pair, made unlinked on a miss.
  std::shared_ptr<ZVCProgram> programForVertexShaderString(const std::string& vertex,
                                                           const std::string& fragment);
  // Takes effect only for a GL context made afterwards. `sharegroup` is an
  // EGL context whose share group the new one joins (EGL_NO_CONTEXT: new).
  void useSharegroup(EGLContext sharegroup, uint64_t api);
  void releaseCoreVideoTextureCache();
  EGLContext createContext();

  // Lazily made members; made on the GL queue whichever thread asks.
  EGLContext context();
  kivo::platform::CVOpenGLESTextureCacheRef coreVideoTextureCache();
  std::shared_ptr<ZVCFramebufferCache> framebufferCache();

  std::shared_ptr<ZVCProgram> currentShaderProgram() const { return currentShaderProgram_; }
  void setCurrentShaderProgram(std::shared_ptr<ZVCProgram> p) { currentShaderProgram_ = std::move(p); }
  const std::shared_ptr<kivo::platform::DispatchQueue>& contextQueue() const { return contextQueue_; }
  uint64_t api() const { return api_; }

  // Program-cache lookups answered from the cache, and programs made.
  uint64_t programCacheHits() const { return programCacheHits_; }
  uint64_t programCacheMisses() const { return programCacheMisses_; }
  // True once the context's GL objects were released; objects made with it
  // then skip their GL work (their names went with the EGL context).
  bool isTornDown() const;

 private:
  void teardownOnQueue();

  std::map<std::string, std::shared_ptr<ZVCProgram>> shaderProgramCache_;
  EGLContext sharegroup_ = EGL_NO_CONTEXT;
  uint64_t api_ = 2;
  EGLContext context_ = EGL_NO_CONTEXT;
  std::shared_ptr<ZVCProgram> currentShaderProgram_;
  std::shared_ptr<kivo::platform::DispatchQueue> contextQueue_;
  kivo::platform::CVOpenGLESTextureCacheRef coreVideoTextureCache_;
  std::shared_ptr<ZVCFramebufferCache> framebufferCache_;
  uint64_t programCacheHits_ = 0;
  uint64_t programCacheMisses_ = 0;
  std::atomic<bool> tornDown_{false};
};

// Runs `task` in line on the main thread, else waits for it on the main queue.
void runZVCOnMainQueueWithoutDeadlocking(const ZVCTask& task);
// The shared context's GL queue: in line when the caller already runs on a
// context queue, else waits for (sync) or posts (async) the task.
void runZVCSynchronouslyOnVideoProcessingQueue(const ZVCTask& task);
void runZVCAsynchronouslyOnVideoProcessingQueue(ZVCTask task);
// The same with the given context's queue; nothing when it has stopped.
void runZVCSynchronouslyOnContextQueue(const std::shared_ptr<ZVCContext>& context, const ZVCTask& task);
void runZVCAsynchronouslyOnContextQueue(const std::shared_ptr<ZVCContext>& context, ZVCTask task);
// Logs the process's resident memory size under `tag` ("Default" when empty).
void reportAvailableMemoryForZVC(const std::string& tag = std::string());

}  // namespace zvmorvik

/*
 * Owns a GL context, the dispatch queue it is used on, and the program, framebuffer and texture
 * caches that depend on it. The GL context and the latter two caches are made on first access, on
 * that queue whichever thread asks, and not again after teardown. The free functions bring work to
 * the queue, or run it in line when the caller is already on a marked one. A shared instance is
 * made on demand and lives until destroySharedImageProcessingContext() takes it out of its slot.
 */
#include "video/capture/gpu/zvc_context.h"

#include <atomic>
#include <cassert>
#include <cinttypes>
#include <sstream>

#include "base/log/zvc_log.h"
#include "platform/device_info.h"
#include "platform/gl/gl_display.h"
#include "video/capture/gpu/zvc_framebuffer.h"
#include "video/capture/gpu/zvc_program.h"

#define ZVC_CONTEXT_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

using kivo::platform::DispatchQueue;
using kivo::platform::gl::GLDisplay;

namespace {

// The queue-specific key: a static whose value is its own address.
const void* const kContextKey = &kContextKey;

// The shared context's slot and lock, and the device limits below, are
// never destroyed: camera and GL threads may still reach them while the
// process exits, after static destructors have run.
std::mutex& SharedMutex() {
  // Initialisation of a local static is thread-safe, so threads racing on the first call get the
  // same mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<ZVCContext>& SharedSlot() {  // guarded by SharedMutex()
  static auto* slot = new std::shared_ptr<ZVCContext>;
  return *slot;
}

std::atomic<bool> g_fast_texture_upload{true};

struct DeviceLimits {
  GLint maxTextureSize = 0;
  GLint maxTextureUnits = 0;
  GLint maxVaryingVectors = 0;
  std::vector<std::string> extensions;
  bool redTextures = false;
  bool framebufferReads = false;
};

// Read once per process on the GL queue (the shared context current there),
// whichever thread asks first. The flag is only set on the GL queue, which
// also serialises the first reads; no lock is held while waiting for it.
std::atomic<bool> g_limits_ready{false};
DeviceLimits& LimitsStore() {
  static auto* limits = new DeviceLimits;
  return *limits;
}

const DeviceLimits& Limits() {
  // The acquire load pairs with the release store at the end of the read: a thread that sees true
  // also sees the limits filled in, and can skip the queue.
  if (g_limits_ready.load(std::memory_order_acquire)) return LimitsStore();
  runZVCSynchronouslyOnVideoProcessingQueue([] {
    // Several threads may have queued this task before the first one finished. Without the second
    // check a later run would append the extensions again while others read the list.
    if (g_limits_ready.load(std::memory_order_acquire)) return;
    ZVCContext::useImageProcessingContext();
    DeviceLimits& limits = LimitsStore();
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limits.maxTextureSize);
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &limits.maxTextureUnits);
    glGetIntegerv(GL_MAX_VARYING_VECTORS, &limits.maxVaryingVectors);
    const char* text = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    // The extensions come as one string separated by spaces. glGetString returns null on failure,
    // and a std::string must not be built from null.
    std::istringstream list(text ? text : "");
    std::string item;
    while (std::getline(list, item, ' ')) {
      if (!item.empty()) limits.extensions.push_back(item);
    }
    for (const auto& e : limits.extensions) {
      if (e == "GL_EXT_texture_rg") limits.redTextures = true;
      if (e == "GL_EXT_shader_framebuffer_fetch") limits.framebufferReads = true;
    }
    g_limits_ready.store(true, std::memory_order_release);
  });
  return LimitsStore();
}

// True on any queue marked with the context key.
bool OnContextQueue() { return DispatchQueue::CurrentSpecific(kContextKey) != nullptr; }

void RunSync(const std::shared_ptr<DispatchQueue>& queue, const ZVCTask& task) {
  if (!queue || !task) return;
  // Waiting for the queue from one of its own tasks would deadlock, so nested calls run in line.
  // The test is for the mark, not for this particular queue: on another context's queue the task
  // runs there.
  if (OnContextQueue()) {
    task();
    return;
  }
  // A GL queue waiting on itself would never wake (only reachable through an
  // unmarked queue, which is a wiring fault).
  assert(!queue->IsCurrent());
  // Capturing the task by reference works because this function waits for it to run before
  // returning.
  auto done = queue->Sync([&task] { task(); });
  if (done.valid()) done.wait();
}

void RunAsync(const std::shared_ptr<DispatchQueue>& queue, ZVCTask task) {
  if (!queue || !task) return;
  // The task may therefore have finished before this call returns, so the caller must not hold a
  // lock the task takes.
  if (OnContextQueue()) {
    task();
    return;
  }
  queue->Async(std::move(task));
}

}  // namespace

// --- construction ----------------------------------------------------------

ZVCContext::ZVCContext() : contextQueue_(DispatchQueue::Create(kQueueName)) {
  // Marks the queue so that OnContextQueue() recognises it; the helpers here only test that the
  // value is not null.
  contextQueue_->SetSpecific(kContextKey, this);
}

ZVCContext::~ZVCContext() {
  // Normally torn down already by destroySharedImageProcessingContext();
  // a context dropped otherwise releases its GL objects here.
  if (!contextQueue_->IsStopped()) {
    // The last reference may be dropped by a task on the queue itself, where a synchronous wait
    // would never end.
    if (contextQueue_->IsCurrent()) {
      teardownOnQueue();
    } else {
      auto done = contextQueue_->Sync([this] { teardownOnQueue(); });
      if (done.valid()) done.wait();
    }
    contextQueue_->Stop();
  }
}

void ZVCContext::teardownOnQueue() {
  // Deleting GL objects needs their context current, so it is bound first, the caches are emptied
  // next, and the context is destroyed last.
  if (context_ != EGL_NO_CONTEXT) GLDisplay::Shared().MakeCurrent(context_);
  currentShaderProgram_.reset();
  shaderProgramCache_.clear();  // programs no filter holds delete their GL names here
  framebufferCache_.reset();
  kivo::platform::CVOpenGLESTextureCacheFlush(coreVideoTextureCache_, 0);
  coreVideoTextureCache_.reset();
  // From here on context(), framebufferCache() and coreVideoTextureCache() return empty values
  // instead of building new objects.
  tornDown_ = true;
  if (context_ != EGL_NO_CONTEXT) {
    GLDisplay::Shared().DestroyContext(context_);  // releases it from this thread first
    context_ = EGL_NO_CONTEXT;
  }
}

// --- class operations ------------------------------------------------------

const void* ZVCContext::contextKey() { return kContextKey; }

std::shared_ptr<ZVCContext> ZVCContext::sharedImageProcessingContext() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  std::shared_ptr<ZVCContext>& shared = SharedSlot();
  // Made under the lock so that racing callers share one instance. The constructor only sets up
  // the queue; the GL context follows at its first use.
  if (!shared) shared = std::make_shared<ZVCContext>();
  return shared;
}

std::shared_ptr<ZVCContext> ZVCContext::existingSharedContext() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  // Unlike sharedImageProcessingContext(), this creates nothing and returns null when there is no
  // shared context.
  return SharedSlot();
}

void ZVCContext::destroySharedImageProcessingContext() {
  std::shared_ptr<ZVCContext> shared;
  {
    std::lock_guard<std::mutex> lock(SharedMutex());
    // Only the swap happens under the lock. Tasks still on the queue may ask for the shared
    // context and need the same mutex, so waiting for the queue with it held could deadlock.
    shared.swap(SharedSlot());
  }
  if (!shared) return;
  auto queue = shared->contextQueue_;
  // Call this from outside the context's queue, since it waits for a task there. The captured
  // pointer keeps the context alive until the teardown has run.
  auto done = queue->Sync([shared] { shared->teardownOnQueue(); });
  if (done.valid()) done.wait();
  queue->Stop();
}

std::shared_ptr<DispatchQueue> ZVCContext::sharedContextQueue() {
  return sharedImageProcessingContext()->contextQueue();
}

std::shared_ptr<ZVCFramebufferCache> ZVCContext::sharedFramebufferCache() {
  return sharedImageProcessingContext()->framebufferCache();
}

void ZVCContext::useImageProcessingContext() { sharedImageProcessingContext()->useAsCurrentContext(); }

void ZVCContext::resetImageProcessingContext() { GLDisplay::Shared().ReleaseCurrent(); }

void ZVCContext::setActiveShaderProgram(const std::shared_ptr<ZVCProgram>& program) {
  sharedImageProcessingContext()->setContextShaderProgram(program);
}

GLint ZVCContext::maximumTextureSizeForThisDevice() { return Limits().maxTextureSize; }
GLint ZVCContext::maximumTextureUnitsForThisDevice() { return Limits().maxTextureUnits; }
GLint ZVCContext::maximumVaryingVectorsForThisDevice() { return Limits().maxVaryingVectors; }

bool ZVCContext::deviceSupportsOpenGLESExtension(const std::string& name) {
  for (const auto& e : Limits().extensions) {
    if (e == name) return true;
  }
  return false;
}

bool ZVCContext::deviceSupportsRedTextures() { return Limits().redTextures; }
bool ZVCContext::deviceSupportsFramebufferReads() { return Limits().framebufferReads; }

ZVCSize ZVCContext::sizeThatFitsWithinATextureForSize(ZVCSize size) {
  return sizeThatFitsWithinATextureForSize(size, maximumTextureSizeForThisDevice());
}

ZVCSize ZVCContext::sizeThatFitsWithinATextureForSize(ZVCSize size, GLint maximum) {
  const double m = static_cast<double>(maximum);
  // A size with both sides below the maximum is kept; otherwise the longer side becomes the
  // maximum and the other keeps the ratio. With a maximum of 4096, 8000 x 4000 becomes 4096 x
  // 2048. A square takes the last return.
  if (size.width < m && size.height < m) return size;
  if (size.width > size.height) return {m, size.height * m / size.width};
  return {size.width * m / size.height, m};
}

bool ZVCContext::supportsFastTextureUpload() { return g_fast_texture_upload.load(); }
void ZVCContext::setSupportsFastTextureUpload(bool on) { g_fast_texture_upload.store(on); }

// --- instance operations ---------------------------------------------------

void ZVCContext::useAsCurrentContext() {
  // context() may create the context on the queue, but MakeCurrent binds it to the calling thread,
  // so this belongs on the context's queue. Comparing first skips a needless rebind.
  EGLContext c = context();
  if (c != EGL_NO_CONTEXT && GLDisplay::CurrentContext() != c) GLDisplay::Shared().MakeCurrent(c);
}

void ZVCContext::setContextShaderProgram(const std::shared_ptr<ZVCProgram>& program) {
  useAsCurrentContext();
  // Skips the rebind when the program is already recorded as current. The record holds only while
  // programs are bound through this method, so a direct bind elsewhere would leave it stale.
  if (currentShaderProgram_ != program) {
    currentShaderProgram_ = program;
    // Null only clears the record; the program last bound in GL stays bound.
    if (program) program->use();
  }
}

std::shared_ptr<ZVCProgram> ZVCContext::programForVertexShaderString(const std::string& vertex,
                                                                     const std::string& fragment) {
  // The key holds both full sources, so only an identical pair shares a program. The map is used
  // without a lock or a hop to the queue, so callers must already be on it.
  const std::string key = "V: " + vertex + " - F: " + fragment;
  auto it = shaderProgramCache_.find(key);
  if (it != shaderProgramCache_.end()) {
    ++programCacheHits_;
    return it->second;
  }
  ++programCacheMisses_;
  auto program = std::make_shared<ZVCProgram>(vertex, fragment);
  // The owner is passed as a weak pointer, as the cache already holds the program strongly and the
  // two would otherwise keep each other alive.
  program->setOwner(weak_from_this());
  shaderProgramCache_.emplace(key, program);
  return program;
}

void ZVCContext::useSharegroup(EGLContext sharegroup, uint64_t api) {
  // Only recorded here and read by createContext(), so it has to be called before the context is
  // first used.
  sharegroup_ = sharegroup;
  api_ = api;
}

void ZVCContext::releaseCoreVideoTextureCache() {
  RunSync(contextQueue_, [this] {
    if (!coreVideoTextureCache_) return;
    // Releasing the cache can delete GL textures, which needs this context current. The next
    // coreVideoTextureCache() call makes a new cache.
    useAsCurrentContext();
    coreVideoTextureCache_.reset();
  });
}

EGLContext ZVCContext::createContext() {
  return GLDisplay::Shared().CreateContext(static_cast<int>(api_), sharegroup_);
}

EGLContext ZVCContext::context() {
  // Made on the GL queue, whichever thread asks: an EGL context is current
  // on one thread only, and that thread is the GL queue's. Members are read
  // there too (in line when already on it).
  EGLContext out = EGL_NO_CONTEXT;
  RunSync(contextQueue_, [this, &out] {
    out = context_;
    // Covers both an existing context, already copied to `out`, and a torn down one, where `out`
    // stays empty.
    if (context_ != EGL_NO_CONTEXT || tornDown_) return;
    kivo::platform::gl::UseSoftwareRendererEnvironment();
    context_ = createContext();
    if (context_ == EGL_NO_CONTEXT) {
      ZVC_CONTEXT_LOG(kLevelError, "GL context could not be made");
      // context_ is still empty at this point, so the next call tries again.
      return;
    }
    GLDisplay::Shared().MakeCurrent(context_);
    glDisable(GL_DEPTH_TEST);
    out = context_;
  });
  return out;
}

kivo::platform::CVOpenGLESTextureCacheRef ZVCContext::coreVideoTextureCache() {
  kivo::platform::CVOpenGLESTextureCacheRef out;
  RunSync(contextQueue_, [this, &out] {
    if (!coreVideoTextureCache_ && !tornDown_) {
      // Has to come before the creation below, which reads context_ directly: this call makes the
      // context if there is none yet. Its nested RunSync runs in line.
      useAsCurrentContext();
      // A failed creation leaves the cache empty; the next access tries again.
      kivo::platform::CVOpenGLESTextureCacheCreate(context_, &coreVideoTextureCache_);
    }
    out = coreVideoTextureCache_;
  });
  return out;
}

std::shared_ptr<ZVCFramebufferCache> ZVCContext::framebufferCache() {
  std::shared_ptr<ZVCFramebufferCache> out;
  RunSync(contextQueue_, [this, &out] {
    if (!framebufferCache_ && !tornDown_) framebufferCache_ = std::make_shared<ZVCFramebufferCache>();
    out = framebufferCache_;
  });
  return out;
}

bool ZVCContext::isTornDown() const { return tornDown_; }

// --- free functions ----------------------------------------------------------

void runZVCOnMainQueueWithoutDeadlocking(const ZVCTask& task) {
  if (!task) return;
  // The main thread cannot wait for its own queue, so there the task runs directly.
  if (kivo::platform::IsMainThread()) {
    task();
    return;
  }
  auto done = DispatchQueue::Main().Sync([&task] { task(); });
  if (done.valid()) done.wait();
}

void runZVCSynchronouslyOnVideoProcessingQueue(const ZVCTask& task) {
  // Creates the shared context as a side effect when there is none.
  RunSync(ZVCContext::sharedContextQueue(), task);
}

void runZVCAsynchronouslyOnVideoProcessingQueue(ZVCTask task) {
  RunAsync(ZVCContext::sharedContextQueue(), std::move(task));
}

void runZVCSynchronouslyOnContextQueue(const std::shared_ptr<ZVCContext>& context, const ZVCTask& task) {
  // Without a context the task is dropped and the caller is not told.
  if (!context) return;
  RunSync(context->contextQueue(), task);
}

void runZVCAsynchronouslyOnContextQueue(const std::shared_ptr<ZVCContext>& context, ZVCTask task) {
  if (!context) return;
  RunAsync(context->contextQueue(), std::move(task));
}

void reportAvailableMemoryForZVC(const std::string& tag) {
  const std::string name = tag.empty() ? "Default" : tag;
  const auto resident = kivo::platform::ReadResidentSizeBytes();
  if (resident) {
    ZVC_CONTEXT_LOG(kLevelInfo, "%s - Memory used: %" PRIu64, name.c_str(), *resident);
  } else {
    ZVC_CONTEXT_LOG(kLevelError, "%s - Error: %s", name.c_str(), "/proc/self/status unreadable");
  }
}

}  // namespace zvmorvik

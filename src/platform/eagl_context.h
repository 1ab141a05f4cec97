// EAGLContext: an OpenGL ES rendering context, the stand-in for the
// platform's EAGL contexts, made on the process-wide headless EGL display of
// platform/gl (Mesa's software renderer). Contexts made "in the share group" of another
// see its textures, buffers and programs. A context has no window: drawing
// goes to framebuffer objects, read back with glReadPixels.
//
// Threading: a context is current on at most one thread at a time (EGL's
// rule); setCurrentContext/currentContext act on the calling thread. A
// context may be made on one thread and used on another once released. The
// last holder may drop it on any thread (it is released from the calling
// thread first when current there).
#pragma once

#include <memory>

namespace kivo::platform {

enum class EAGLRenderingAPI : int { kOpenGLES2 = 2, kOpenGLES3 = 3 };

class EAGLContext {
 public:
  // A new context of `api`, sharing objects with `sharegroupOf` when given.
  // Null when the display or that API version is not available.
  static std::shared_ptr<EAGLContext> Create(EAGLRenderingAPI api,
                                             const std::shared_ptr<EAGLContext>& sharegroupOf = nullptr);
  ~EAGLContext();
  EAGLContext(const EAGLContext&) = delete;
  EAGLContext& operator=(const EAGLContext&) = delete;

  EAGLRenderingAPI API() const { return api_; }
  // The EGLContext handle (for code that talks to EGL directly).
  void* nativeHandle() const { return context_; }

  // Makes `context` current on this thread; null releases the current one.
  // False when EGL refuses (for example: current on another thread).
  static bool setCurrentContext(const std::shared_ptr<EAGLContext>& context);
  // The context current on this thread, or null. A context made current by
  // other GL code (through GLDisplay) comes back as a handle that does not
  // own it.
  static std::shared_ptr<EAGLContext> currentContext();

  // Tests: while set, contexts of that API version cannot be made.
  static void setApiDisabledForTesting(EAGLRenderingAPI api, bool disabled);

 private:
  EAGLContext(EAGLRenderingAPI api, void* context, bool owned) : api_(api), context_(context), owned_(owned) {}

  const EAGLRenderingAPI api_;
  void* const context_;  // EGLContext of GLDisplay::Shared()
  const bool owned_;     // destroyed with this object
};

// Remembers the calling thread's current context and makes it current again
// when it goes out of scope (the GL entry points of the views leave their
// callers' contexts as they found them).
class ScopedEAGLContextRestore {
 public:
  ScopedEAGLContextRestore() : saved_(EAGLContext::currentContext()) {}
  ~ScopedEAGLContextRestore() {
    auto now = EAGLContext::currentContext();
    if ((now ? now->nativeHandle() : nullptr) != (saved_ ? saved_->nativeHandle() : nullptr)) {
      EAGLContext::setCurrentContext(saved_);
    }
  }
  ScopedEAGLContextRestore(const ScopedEAGLContextRestore&) = delete;
  ScopedEAGLContextRestore& operator=(const ScopedEAGLContextRestore&) = delete;

 private:
  std::shared_ptr<EAGLContext> saved_;
};

}  // namespace kivo::platform

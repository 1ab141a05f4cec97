/*
 * Wraps EGL contexts of the shared display in objects that destroy their context only when they
 * own it. Switching goes through the display, which tracks the raw current handle per thread; a
 * weak per-thread reference beside it remembers the owning object, so that a query can hand back
 * that same object.
 */
#include "platform/eagl_context.h"

#include <EGL/egl.h>

#include <atomic>

#include "platform/gl/gl_display.h"

namespace kivo::platform {
namespace {

using gl::GLDisplay;

std::atomic<bool> g_es2_disabled{false};
std::atomic<bool> g_es3_disabled{false};

// The owner of the context this class made current on this thread.
thread_local std::weak_ptr<EAGLContext> t_current;

}  // namespace

void EAGLContext::setApiDisabledForTesting(EAGLRenderingAPI api, bool disabled) {
  (api == EAGLRenderingAPI::kOpenGLES3 ? g_es3_disabled : g_es2_disabled).store(disabled);
}

std::shared_ptr<EAGLContext> EAGLContext::Create(EAGLRenderingAPI api, const std::shared_ptr<EAGLContext>& sharegroupOf) {
  if ((api == EAGLRenderingAPI::kOpenGLES3 ? g_es3_disabled : g_es2_disabled).load()) return nullptr;
  GLDisplay& display = GLDisplay::Shared();
  if (!display.valid()) return nullptr;
  EGLContext share = sharegroupOf ? static_cast<EGLContext>(sharegroupOf->context_) : EGL_NO_CONTEXT;
  EGLContext context = display.CreateContext(static_cast<int>(api), share);
  if (context == EGL_NO_CONTEXT) return nullptr;
  return std::shared_ptr<EAGLContext>(new EAGLContext(api, context, true));
}

EAGLContext::~EAGLContext() {
  if (owned_) GLDisplay::Shared().DestroyContext(static_cast<EGLContext>(context_));
}

bool EAGLContext::setCurrentContext(const std::shared_ptr<EAGLContext>& context) {
  GLDisplay& display = GLDisplay::Shared();
  if (!context) {
    display.ReleaseCurrent();
    t_current.reset();
    return true;
  }
  if (!display.MakeCurrent(static_cast<EGLContext>(context->context_))) return false;
  // Recorded only after the switch succeeded, so a refused one leaves the earlier owner in place.
  // The reference is weak, so being current does not keep a context alive.
  t_current = context;
  return true;
}

std::shared_ptr<EAGLContext> EAGLContext::currentContext() {
  EGLContext current = GLDisplay::CurrentContext();
  if (current == EGL_NO_CONTEXT) return nullptr;
  // The handles are compared because a switch made directly through GLDisplay leaves t_current
  // naming the earlier owner; such a context gets a new non-owning wrapper on each call.
  if (auto mine = t_current.lock(); mine && mine->context_ == current) return mine;
  const int version = GLDisplay::Shared().ClientVersion(current);
  return std::shared_ptr<EAGLContext>(
      new EAGLContext(version >= 3 ? EAGLRenderingAPI::kOpenGLES3 : EAGLRenderingAPI::kOpenGLES2, current, false));
}

}  // namespace kivo::platform

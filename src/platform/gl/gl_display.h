// The one process-wide EGL display of the library and the contexts made on
// it. Everything that draws with GL (the filter framework, the off-screen
// render views) takes its contexts from here, so that all of them can join
// one share group and see each other's textures.
//
// The display is chosen once, on first use, headless in every case:
//   1. the EGL device whose extensions list EGL_MESA_device_software,
//      through eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, ...);
//   2. else the surfaceless Mesa platform;
//   3. else eglGetDisplay(EGL_DEFAULT_DISPLAY), where each context gets a
//      1x1 pbuffer of its own to be current with.
// Contexts are made current without a surface in the first two cases.
//
// Threading: every method may be called from any thread. An EGL context can
// be current on one thread only; callers keep each context on one thread
// (the GL queue) and release it there before destroying it. The current
// context is tracked per thread by MakeCurrent/ReleaseCurrent.
//
// Process exit: the library's GL threads are never joined, so they may still
// make, switch and destroy contexts while the process exits, when the EGL
// dispatch library frees its tables in its own exit destructor. An exit
// handler, registered when the display comes up (so it runs before any
// library's destructors), closes the display: every EGL call made here holds
// the display's gate shared, the handler takes it exclusively once, and from
// then on nothing here calls EGL again (no new contexts, no switching,
// destroying only forgets; the process's end frees the rest). For the same
// teardown a thread keeps EGL's per-thread record only while one of these
// contexts is current on it (see gl_display.cc).
#pragma once

#include <EGL/egl.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace kivo::platform::gl {

enum class GLDisplayKind {
  kNone,             // no display could be initialised
  kDeviceSoftware,   // EGL device with EGL_MESA_device_software
  kSurfacelessMesa,  // EGL_PLATFORM_SURFACELESS_MESA
  kDefaultPbuffer,   // default display, 1x1 pbuffer per context
};

const char* GLDisplayKindName(GLDisplayKind kind);

// Sets LIBGL_ALWAYS_SOFTWARE=1 and GALLIUM_DRIVER=llvmpipe where each is
// unset, so that a process without a GPU (CI, the command-line host) gets
// Mesa's software renderer with its own defaults: one drawing thread per
// core and the shader cache on. Call before the first GLDisplay::Shared().
void UseSoftwareRendererEnvironment();
// The same for tests: also MESA_SHADER_CACHE_DISABLE=true and
// LP_NUM_THREADS=2 where unset, so runs neither read a cache left by
// others nor take every core.
void UseSoftwareRendererTestEnvironment();

class GLDisplay {
 public:
  // The process-wide display, initialised on the first call (eglInitialize,
  // eglBindAPI(EGL_OPENGL_ES_API)). Never destroyed: contexts of other
  // threads may outlive any owner.
  static GLDisplay& Shared();

  GLDisplay(const GLDisplay&) = delete;
  GLDisplay& operator=(const GLDisplay&) = delete;

  bool valid() const { return display_ != EGL_NO_DISPLAY; }
  EGLDisplay display() const { return display_; }
  GLDisplayKind kind() const { return kind_; }
  // EGL_VERSION and EGL_VENDOR of the initialised display ("" when none).
  const char* version() const;
  const char* vendor() const;

  // An RGBA8888 config renderable by ES2 (api 2) or ES3 (api 3); the pbuffer
  // bit only on the default-display fallback. Null when none matches.
  EGLConfig ConfigFor(int api);

  // A new context with EGL_CONTEXT_CLIENT_VERSION = api whose share group is
  // that of `share` (EGL_NO_CONTEXT starts a new group). EGL_NO_CONTEXT on
  // failure (logged with the EGL error).
  EGLContext CreateContext(int api, EGLContext share);
  // Releases `context` if it is current on the calling thread, then destroys
  // it and its pbuffer. A context current on another thread is freed by EGL
  // when that thread releases it.
  void DestroyContext(EGLContext context);

  // Makes `context` current on the calling thread with EGL_NO_SURFACE (or
  // its pbuffer on the fallback). Does nothing when it already is.
  // EGL_NO_CONTEXT releases. False on an EGL error (logged) and once the
  // process exits.
  bool MakeCurrent(EGLContext context);
  // Releases whatever context this layer made current on the calling thread.
  void ReleaseCurrent();
  // The context this layer made current on the calling thread.
  static EGLContext CurrentContext();
  // EGL_CONTEXT_CLIENT_VERSION of `context` (2 when it cannot be asked).
  int ClientVersion(EGLContext context);

  // Number of contexts made here and not yet destroyed (leak checks).
  int LiveContextCount() const;

 private:
  GLDisplay();
  void Initialize();
  // Caller holds gate_ shared, display open.
  EGLConfig ConfigForOpen(int api);
  EGLContext CreateContextOpen(int api, EGLContext share);
  // Closes the display for good at process exit (see the class comment).
  void CloseAtExit();

  EGLDisplay display_ = EGL_NO_DISPLAY;
  GLDisplayKind kind_ = GLDisplayKind::kNone;
  // Shared around every EGL call; exclusive once, at exit, to set closed_.
  mutable std::shared_mutex gate_;
  bool closed_ = false;  // guarded by gate_
  mutable std::mutex mutex_;
  // Context -> its 1x1 pbuffer (EGL_NO_SURFACE except on the fallback).
  std::unordered_map<EGLContext, EGLSurface> contexts_;
};

}  // namespace kivo::platform::gl

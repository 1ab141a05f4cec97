#include "platform/gl/gl_display.h"

#include <EGL/eglext.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log/zvc_log.h"

#define GL_DISPLAY_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace kivo::platform::gl {
namespace {

#ifndef EGL_OPENGL_ES3_BIT_KHR
#define EGL_OPENGL_ES3_BIT_KHR 0x00000040
#endif

thread_local EGLContext tls_current = EGL_NO_CONTEXT;

// The EGL dispatch library keeps a record for every thread that called EGL
// and frees it when the thread ends; its exit destructor frees all of them
// too, so a library thread that ends while the process exits frees its
// record twice (heap corruption, abort). A thread therefore keeps a record
// only while one of our contexts is current on it: every EGL call on a
// thread without one is followed by this. Called with the gate held, open.
void DropThreadRecordIfIdle() {
  if (tls_current == EGL_NO_CONTEXT) eglReleaseThread();
}

bool HasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
    const bool starts = p == list || p[-1] == ' ';
    const bool ends = p[n] == '\0' || p[n] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

EGLDisplay DeviceSoftwareDisplay() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(client, "EGL_EXT_device_enumeration") &&
      !HasExtension(client, "EGL_EXT_device_base")) {
    return EGL_NO_DISPLAY;
  }
  if (!HasExtension(client, "EGL_EXT_platform_device")) return EGL_NO_DISPLAY;
  auto query_devices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
      eglGetProcAddress("eglQueryDeviceStringEXT"));
  auto platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!query_devices || !query_string || !platform_display) return EGL_NO_DISPLAY;
  EGLint count = 0;
  if (!query_devices(0, nullptr, &count) || count <= 0) return EGL_NO_DISPLAY;
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return EGL_NO_DISPLAY;
  for (EGLint i = 0; i < count; ++i) {
    const char* ext = query_string(devices[static_cast<size_t>(i)], EGL_EXTENSIONS);
    if (HasExtension(ext, "EGL_MESA_device_software")) {
      return platform_display(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<size_t>(i)], nullptr);
    }
  }
  return EGL_NO_DISPLAY;
}

EGLDisplay SurfacelessDisplay() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(client, "EGL_MESA_platform_surfaceless")) return EGL_NO_DISPLAY;
  auto platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!platform_display) return EGL_NO_DISPLAY;
  return platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

bool InitializeDisplay(EGLDisplay display) {
  if (display == EGL_NO_DISPLAY) return false;
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) return false;
  return true;
}

}  // namespace

const char* GLDisplayKindName(GLDisplayKind kind) {
  switch (kind) {
    case GLDisplayKind::kDeviceSoftware: return "device-software";
    case GLDisplayKind::kSurfacelessMesa: return "surfaceless-mesa";
    case GLDisplayKind::kDefaultPbuffer: return "default-pbuffer";
    case GLDisplayKind::kNone: break;
  }
  return "none";
}

void UseSoftwareRendererEnvironment() {
  // The renderer's thread count (LP_NUM_THREADS) and its shader cache are
  // left to Mesa unless the host set them: llvmpipe then draws with one
  // thread per core, and compiled shaders are kept between runs (the first
  // picture of a cold start otherwise waits seconds for them).
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  setenv("GALLIUM_DRIVER", "llvmpipe", 0);
}

void UseSoftwareRendererTestEnvironment() {
  // Tests share the machine and must not depend on a cache other runs
  // left behind.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  setenv("LP_NUM_THREADS", "2", 0);
  UseSoftwareRendererEnvironment();
}

GLDisplay& GLDisplay::Shared() {
  static GLDisplay* shared = new GLDisplay();
  return *shared;
}

GLDisplay::GLDisplay() { Initialize(); }

void GLDisplay::Initialize() {
  struct Candidate {
    GLDisplayKind kind;
    EGLDisplay (*make)();
  };
  const Candidate candidates[] = {
      {GLDisplayKind::kDeviceSoftware, &DeviceSoftwareDisplay},
      {GLDisplayKind::kSurfacelessMesa, &SurfacelessDisplay},
      {GLDisplayKind::kDefaultPbuffer, [] { return eglGetDisplay(EGL_DEFAULT_DISPLAY); }},
  };
  for (const Candidate& c : candidates) {
    EGLDisplay display = c.make();
    if (!InitializeDisplay(display)) continue;
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
      GL_DISPLAY_LOG(kLevelError, "eglBindAPI(EGL_OPENGL_ES_API) failed: 0x%x", eglGetError());
      eglTerminate(display);
      continue;
    }
    display_ = display;
    kind_ = c.kind;
    // eglBindAPI's choice is the thread's own and ES is every thread's
    // default, so dropping this thread's record loses nothing.
    // Registered after the EGL libraries were loaded and initialised, so it
    // runs before their exit destructors free what our threads still use.
    std::atexit([] { GLDisplay::Shared().CloseAtExit(); });
    GL_DISPLAY_LOG(kLevelInfo, "EGL display %s, EGL %s (%s)", GLDisplayKindName(kind_), version(),
                   vendor());
    DropThreadRecordIfIdle();
    return;
  }
  GL_DISPLAY_LOG(kLevelError, "no EGL display could be initialised: 0x%x", eglGetError());
  DropThreadRecordIfIdle();
}

void GLDisplay::CloseAtExit() {
  std::unique_lock<std::shared_mutex> gate(gate_);
  closed_ = true;
}

const char* GLDisplay::version() const {
  std::shared_lock<std::shared_mutex> gate(gate_);
  const char* v = valid() && !closed_ ? eglQueryString(display_, EGL_VERSION) : nullptr;
  if (!closed_) DropThreadRecordIfIdle();
  return v ? v : "";
}

const char* GLDisplay::vendor() const {
  std::shared_lock<std::shared_mutex> gate(gate_);
  const char* v = valid() && !closed_ ? eglQueryString(display_, EGL_VENDOR) : nullptr;
  if (!closed_) DropThreadRecordIfIdle();
  return v ? v : "";
}

EGLConfig GLDisplay::ConfigFor(int api) {
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (closed_) return nullptr;
  EGLConfig config = ConfigForOpen(api);
  DropThreadRecordIfIdle();
  return config;
}

EGLConfig GLDisplay::ConfigForOpen(int api) {
  if (!valid()) return nullptr;
  const EGLint renderable = api >= 3 ? EGL_OPENGL_ES3_BIT_KHR : EGL_OPENGL_ES2_BIT;
  // EGL_SURFACE_TYPE 0 matches every config; only the fallback draws into a
  // pbuffer.
  const EGLint surface = kind_ == GLDisplayKind::kDefaultPbuffer ? EGL_PBUFFER_BIT : 0;
  const EGLint attribs[] = {EGL_RED_SIZE,        8,          EGL_GREEN_SIZE,   8,
                            EGL_BLUE_SIZE,       8,          EGL_ALPHA_SIZE,   8,
                            EGL_RENDERABLE_TYPE, renderable, EGL_SURFACE_TYPE, surface,
                            EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display_, attribs, &config, 1, &count) || count < 1) {
    GL_DISPLAY_LOG(kLevelError, "no RGBA8888 ES%d config: 0x%x", api, eglGetError());
    return nullptr;
  }
  return config;
}

EGLContext GLDisplay::CreateContext(int api, EGLContext share) {
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (closed_) return EGL_NO_CONTEXT;
  EGLContext context = CreateContextOpen(api, share);
  DropThreadRecordIfIdle();
  return context;
}

EGLContext GLDisplay::CreateContextOpen(int api, EGLContext share) {
  EGLConfig config = ConfigForOpen(api);
  if (config == nullptr) return EGL_NO_CONTEXT;
  const EGLint attribs[] = {EGL_CONTEXT_CLIENT_VERSION, api >= 3 ? 3 : 2, EGL_NONE};
  EGLContext context = eglCreateContext(display_, config, share, attribs);
  if (context == EGL_NO_CONTEXT) {
    GL_DISPLAY_LOG(kLevelError, "eglCreateContext(ES%d) failed: 0x%x", api, eglGetError());
    return EGL_NO_CONTEXT;
  }
  EGLSurface surface = EGL_NO_SURFACE;
  if (kind_ == GLDisplayKind::kDefaultPbuffer) {
    const EGLint pbuffer[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display_, config, pbuffer);
    if (surface == EGL_NO_SURFACE) {
      GL_DISPLAY_LOG(kLevelError, "1x1 pbuffer failed: 0x%x", eglGetError());
      eglDestroyContext(display_, context);
      return EGL_NO_CONTEXT;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  contexts_[context] = surface;
  return context;
}

void GLDisplay::DestroyContext(EGLContext context) {
  if (context == EGL_NO_CONTEXT || !valid()) return;
  if (tls_current == context) ReleaseCurrent();
  EGLSurface surface = EGL_NO_SURFACE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(context);
    if (it == contexts_.end()) return;
    surface = it->second;
    contexts_.erase(it);
  }
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (closed_) return;  // the process is ending and takes the context with it
  eglDestroyContext(display_, context);
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display_, surface);
  DropThreadRecordIfIdle();
}

bool GLDisplay::MakeCurrent(EGLContext context) {
  if (!valid()) return false;
  if (context == EGL_NO_CONTEXT) {
    ReleaseCurrent();
    return true;
  }
  if (tls_current == context) return true;
  EGLSurface surface = EGL_NO_SURFACE;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = contexts_.find(context);
    if (it != contexts_.end()) surface = it->second;
  }
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (closed_) return false;
  if (!eglMakeCurrent(display_, surface, surface, context)) {
    GL_DISPLAY_LOG(kLevelError, "eglMakeCurrent failed: 0x%x", eglGetError());
    DropThreadRecordIfIdle();
    return false;
  }
  tls_current = context;
  return true;
}

void GLDisplay::ReleaseCurrent() {
  if (!valid() || tls_current == EGL_NO_CONTEXT) return;
  {
    std::shared_lock<std::shared_mutex> gate(gate_);
    // Releases the context and this thread's record in one call.
    if (!closed_) eglReleaseThread();
  }
  tls_current = EGL_NO_CONTEXT;
}

EGLContext GLDisplay::CurrentContext() { return tls_current; }

int GLDisplay::ClientVersion(EGLContext context) {
  EGLint version = 2;
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (valid() && !closed_) {
    eglQueryContext(display_, context, EGL_CONTEXT_CLIENT_VERSION, &version);
    DropThreadRecordIfIdle();
  }
  return version;
}

int GLDisplay::LiveContextCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(contexts_.size());
}

}  // namespace kivo::platform::gl

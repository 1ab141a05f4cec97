// The headless EGL display: it comes up without a window system, contexts of
// one share group see each other's textures, and contexts are current on one
// thread at a time and tracked per thread.
#include "platform/gl/gl_display.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::platform::gl {
namespace {

GLDisplay& Display() {
  UseSoftwareRendererTestEnvironment();
  return GLDisplay::Shared();
}

TEST(GLDisplay, InitialisesHeadlessAndRendersOnBothApis) {
  GLDisplay& d = Display();
  ASSERT_TRUE(d.valid());
  EXPECT_NE(d.kind(), GLDisplayKind::kNone);
  EXPECT_EQ(&d, &GLDisplay::Shared());
  for (int api : {2, 3}) {
    SCOPED_TRACE(api);
    EGLContext ctx = d.CreateContext(api, EGL_NO_CONTEXT);
    ASSERT_NE(ctx, EGL_NO_CONTEXT);
    ASSERT_TRUE(d.MakeCurrent(ctx));
    EXPECT_EQ(eglGetCurrentContext(), ctx);
    EXPECT_EQ(GLDisplay::CurrentContext(), ctx);
    // Draw into a texture-backed framebuffer: proof that the context works
    // without any surface.
    GLuint tex = 0;
    GLuint fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char px[4] = {};
    glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[3], 255);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    d.DestroyContext(ctx);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(GLDisplay::CurrentContext(), EGL_NO_CONTEXT);
  }
}

TEST(GLDisplay, ShareGroupSeesTexturesAcrossThreads) {
  GLDisplay& d = Display();
  ASSERT_TRUE(d.valid());
  const int before = d.LiveContextCount();
  EGLContext a = d.CreateContext(2, EGL_NO_CONTEXT);
  EGLContext b = d.CreateContext(2, a);
  ASSERT_NE(a, EGL_NO_CONTEXT);
  ASSERT_NE(b, EGL_NO_CONTEXT);
  EXPECT_EQ(d.LiveContextCount(), before + 2);

  ASSERT_TRUE(d.MakeCurrent(a));
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  const unsigned char green[4] = {0, 200, 0, 255};
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, green);
  glFinish();

  unsigned char seen[4] = {};
  bool other_thread_had_nothing = false;
  std::thread reader([&] {
    other_thread_had_nothing = GLDisplay::CurrentContext() == EGL_NO_CONTEXT;
    ASSERT_TRUE(d.MakeCurrent(b));
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, seen);
    glDeleteFramebuffers(1, &fbo);
    d.ReleaseCurrent();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  });
  reader.join();
  EXPECT_TRUE(other_thread_had_nothing);
  EXPECT_EQ(seen[1], 200);
  EXPECT_EQ(GLDisplay::CurrentContext(), a);  // the reader did not touch ours

  glDeleteTextures(1, &tex);
  d.DestroyContext(b);
  d.DestroyContext(a);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  EXPECT_EQ(d.LiveContextCount(), before);
  // Destroying twice or destroying nothing is harmless.
  d.DestroyContext(a);
  d.DestroyContext(EGL_NO_CONTEXT);
  EXPECT_EQ(d.LiveContextCount(), before);
}

// The library's GL threads are never joined, so they may still create,
// switch and destroy contexts, or end, while the process exits and the EGL
// dispatch library tears its tables and its per-thread records down in its
// exit destructor (the thread sanitizer reported eglDestroyContext racing
// it; a thread ending then freed its record a second time: heap corruption,
// abort, in about half of such exits). Once exit has begun the display calls
// EGL no more: an exit handler that runs after the display's own (it was
// registered before the display came up) finds contexts refused, and then
// lets eight threads that drew earlier end while the EGL libraries' exit
// destructors run, beside two that keep cycling contexts. The process ends
// with code 0 every time.
void ExitWhileGLThreadsRunAndEnd() {
  static std::atomic<bool> release_idle{false};
  static EGLContext kept = EGL_NO_CONTEXT;
  std::atexit([] {
    GLDisplay& d = GLDisplay::Shared();
    if (d.CreateContext(2, EGL_NO_CONTEXT) != EGL_NO_CONTEXT) std::_Exit(4);
    if (d.MakeCurrent(kept)) std::_Exit(5);
    release_idle = true;
  });
  GLDisplay& d = Display();
  if (!d.valid()) std::_Exit(3);
  kept = d.CreateContext(2, EGL_NO_CONTEXT);
  auto draw = [&d](EGLContext ctx) {
    if (ctx != EGL_NO_CONTEXT && d.MakeCurrent(ctx)) {
      glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      d.ReleaseCurrent();
    }
  };
  static std::atomic<int> idle{0};
  for (int i = 0; i < 8; ++i) {
    std::thread([&d, draw] {
      EGLContext ctx = d.CreateContext(2, EGL_NO_CONTEXT);
      draw(ctx);
      d.DestroyContext(ctx);
      idle.fetch_add(1);
      while (!release_idle.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }).detach();
  }
  static std::atomic<int> rounds{0};
  for (int i = 0; i < 2; ++i) {
    std::thread([&d, draw] {
      for (;;) {
        EGLContext ctx = d.CreateContext(2, EGL_NO_CONTEXT);
        draw(ctx);
        d.DestroyContext(ctx);
        rounds.fetch_add(1);
      }
    }).detach();
  }
  while (rounds.load() < 20 || idle.load() < 8) std::this_thread::yield();
  std::exit(0);
}

TEST(GLDisplayDeathTest, ThreadsStillUsingContextsWhileTheProcessExitsDoNotTouchEgl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EXIT(ExitWhileGLThreadsRunAndEnd(), ::testing::ExitedWithCode(0), "");
  }
}

// Outside tests the renderer keeps Mesa's own thread count (one per core)
// and shader cache unless the host chose otherwise; a host's choice stands.
TEST(GLDisplay, ProductionEnvironmentLeavesThreadsAndCacheToMesaOrTheHost) {
  const char* names[] = {"LP_NUM_THREADS", "MESA_SHADER_CACHE_DISABLE", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = getenv(n);
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(n);
  }
  UseSoftwareRendererEnvironment();
  EXPECT_EQ(getenv("LP_NUM_THREADS"), nullptr);
  EXPECT_EQ(getenv("MESA_SHADER_CACHE_DISABLE"), nullptr);
  EXPECT_STREQ(getenv("GALLIUM_DRIVER"), "llvmpipe");
  setenv("LP_NUM_THREADS", "3", 1);
  UseSoftwareRendererTestEnvironment();
  EXPECT_STREQ(getenv("LP_NUM_THREADS"), "3");
  EXPECT_STREQ(getenv("MESA_SHADER_CACHE_DISABLE"), "true");
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace
}  // namespace kivo::platform::gl

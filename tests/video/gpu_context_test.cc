// The GL queue and shared context, the program cache, programs and the
// built-in shaders, on Mesa's software renderer.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "gpu_test_util.h"
#include "platform/gl/gl_display.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "video/capture/gpu/zvc_context.h"
#include "video/capture/gpu/zvc_program.h"
#include "video/capture/gpu/zvc_shader_manager.h"

namespace zvmorvik {
namespace {

using kivo::test::LogLines;

// The log hook and the shared context are process-wide, so both are set up and dropped around each
// test. Tests that count log lines or program cache hits rely on starting from nothing.
class GpuContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    LogLines::Clear();
    // Hooked after the clear, so that counts cover only lines logged during this test.
    zvf_log_set_hooker(&LogLines::Hook);
  }
  void TearDown() override {
    // Unhooked first, so lines logged while the context is destroyed are not captured.
    zvf_log_set_hooker(nullptr);
    ZVCContext::destroySharedImageProcessingContext();
  }
};

TEST_F(GpuContextTest, RunsInLineOnTheGlQueueAndAsyncFinishesBeforeReturn) {
  auto queue = ZVCContext::sharedContextQueue();
  std::atomic<bool> inner_ran{false};
  bool async_done_at_return = false;
  bool on_queue_inside = false;
  // The plain bools written inside can be read afterwards because this call returns only when its
  // block has finished.
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // A synchronous run from a GL-queue task would deadlock if it waited.
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      inner_ran = true;
      on_queue_inside = queue->IsCurrent();
    });
    bool flag = false;
    // The task captures a local of the enclosing block by reference, so it has to run before that
    // block ends. Copying the flag right after the call records whether it ran in line.
    runZVCAsynchronouslyOnVideoProcessingQueue([&] { flag = true; });
    async_done_at_return = flag;
  });
  EXPECT_TRUE(inner_ran);
  EXPECT_TRUE(on_queue_inside);
  EXPECT_TRUE(async_done_at_return);

  // From another thread, an async run is posted and a sync run waits.
  std::atomic<bool> posted{false};
  runZVCAsynchronouslyOnVideoProcessingQueue([&] { posted = true; });
  // The empty run acts as a barrier: the queue takes tasks in order, so by the time this returns
  // the task posted before it has run.
  runZVCSynchronouslyOnVideoProcessingQueue([] {});
  EXPECT_TRUE(posted);
}

TEST_F(GpuContextTest, FirstAccessFromAnotherThreadRunsOnTheGlQueue) {
  // The first access comes from this (non-GL) thread: it must leave nothing
  // current here and give the same answer as a read on the GL queue.
  const GLint from_caller = ZVCContext::maximumTextureSizeForThisDevice();
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
  EXPECT_EQ(kivo::platform::gl::GLDisplay::CurrentContext(), EGL_NO_CONTEXT);
  GLint on_queue = 0;
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // glGetIntegerv needs a context current on the calling thread; without one on_queue would stay
    // 0 and the comparison below would fail.
    ZVCContext::useImageProcessingContext();
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &on_queue);
  });
  EXPECT_GT(from_caller, 0);
  EXPECT_EQ(from_caller, on_queue);
  EXPECT_GT(ZVCContext::maximumTextureUnitsForThisDevice(), 2);
  EXPECT_GT(ZVCContext::maximumVaryingVectorsForThisDevice(), 0);
  EXPECT_TRUE(ZVCContext::deviceSupportsOpenGLESExtension("GL_EXT_texture_format_BGRA8888"));
  EXPECT_FALSE(ZVCContext::deviceSupportsOpenGLESExtension("GL_EXT_texture_format"));  // whole names only
  // Compared with the extension list rather than a fixed answer, since support depends on the
  // renderer.
  EXPECT_EQ(ZVCContext::deviceSupportsRedTextures(),
            ZVCContext::deviceSupportsOpenGLESExtension("GL_EXT_texture_rg"));
  // The context itself was also made on the GL queue.
  EXPECT_NE(ZVCContext::sharedImageProcessingContext()->context(), EGL_NO_CONTEXT);
  EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

// No fixture is needed: the limit is passed in as 4096, so the result does not depend on the
// device.
TEST(GpuContextSizes, SizeThatFitsWithinATexture) {
  struct Case {
    ZVCSize in;
    ZVCSize out;
  };
  // The longer side is brought down to 4096 and the other follows by the same ratio: 5000x2500
  // gives 2500 * 4096 / 5000 = 2048. Sizes with both sides at or below the limit, 4096 itself
  // included, come back unchanged.
  const Case cases[] = {
      {{4000, 3000}, {4000, 3000}},
      {{5000, 2500}, {4096, 2048}},
      {{2000, 6000}, {2000.0 * 4096 / 6000, 4096}},
      {{4096, 4096}, {4096, 4096}},
      {{4096, 100}, {4096, 100}},
  };
  for (const Case& c : cases) {
    const ZVCSize got = ZVCContext::sizeThatFitsWithinATextureForSize(c.in, 4096);
    EXPECT_DOUBLE_EQ(got.width, c.out.width) << c.in.width << "x" << c.in.height;
    EXPECT_DOUBLE_EQ(got.height, c.out.height) << c.in.width << "x" << c.in.height;
  }
  // 2000 * 4096 / 6000 is not whole, which shows that the fitted size is not rounded to pixels.
  EXPECT_NEAR(ZVCContext::sizeThatFitsWithinATextureForSize({2000, 6000}, 4096).width, 1365.333, 0.001);
}

TEST_F(GpuContextTest, MemoryReportLogsResidentSizeUnderDefault) {
  reportAvailableMemoryForZVC();
  reportAvailableMemoryForZVC("FilterChain");
  // Exactly one line each: a report given a name does not also log under the default one.
  EXPECT_EQ(LogLines::Count("Default - Memory used: "), 1u);
  EXPECT_EQ(LogLines::Count("FilterChain - Memory used: "), 1u);
}

TEST_F(GpuContextTest, ProgramCacheSharesOneProgramPerShaderPair) {
  auto a = std::make_shared<ZVCFilter>(gputest::kInvertFragment);
  auto b = std::make_shared<ZVCFilter>(gputest::kInvertFragment);
  auto c = std::make_shared<ZVCFilter>();
  ASSERT_TRUE(a->filterProgram());
  EXPECT_EQ(a->filterProgram(), b->filterProgram());
  EXPECT_NE(a->filterProgram(), c->filterProgram());
  auto context = ZVCContext::sharedImageProcessingContext();
  // Filter a misses, b has the same shader pair and hits, and c with its default shaders misses,
  // giving two misses and one hit. The exact figures hold because the counters belong to a context
  // made for this test.
  EXPECT_EQ(context->programCacheMisses(), 2u);
  EXPECT_EQ(context->programCacheHits(), 1u);
  // Linked once: its shaders are gone, attributes are bound once.
  EXPECT_TRUE(a->filterProgram()->initialized());
  EXPECT_EQ(a->filterProgram()->vertShader(), 0u);
  EXPECT_EQ(a->filterProgram()->fragShader(), 0u);
  EXPECT_EQ(a->filterProgram()->attributes().size(), 2u);
}

TEST_F(GpuContextTest, ProgramBindsAnAttributeOnceAndLinksShaderKeys) {
  // The program lives and dies inside the block, so its GL objects are made and released on the GL
  // queue.
  runZVCSynchronouslyOnVideoProcessingQueue([] {
    ZVCContext::useImageProcessingContext();
    // The second argument is a shader manager key, not GLSL text; the constructor accepts either.
    ZVCProgram program(kZVCVertexShaderString, "zvc_mask_f");
    program.addAttribute("position");
    program.addAttribute("inputTextureCoordinate");
    program.addAttribute("position");
    EXPECT_EQ(program.attributes().size(), 2u);
    // An attribute's index is its place in the order of adding: position is 0, this one 1, and the
    // repeated position changes neither.
    EXPECT_EQ(program.attributeIndex("inputTextureCoordinate"), 1u);
    EXPECT_NE(program.vertShader(), 0u);
    EXPECT_NE(program.fragShader(), 0u);
    ASSERT_TRUE(program.link());
    EXPECT_EQ(program.vertShader(), 0u);
    EXPECT_EQ(program.fragShader(), 0u);
    GLint bound = -1;
    bound = glGetAttribLocation(program.program(), "inputTextureCoordinate");
    // GL applies attribute bindings only at link time, so addAttribute has to come before link for
    // the location to equal the list index.
    EXPECT_EQ(bound, 1);
    EXPECT_GE(program.uniformIndex("inputImageTexture"), 0);
    EXPECT_EQ(program.uniformIndex("noSuchUniform"), -1);
  });
}

TEST_F(GpuContextTest, UnknownKeysAndBadSourceAreReported) {
  runZVCSynchronouslyOnVideoProcessingQueue([] {
    ZVCContext::useImageProcessingContext();
    {
      // A key that is not found never reaches the compiler, so there is neither a shader object
      // nor a compile log.
      ZVCProgram program(kZVCVertexShaderString, "zvc_no_such_shader_f");
      EXPECT_EQ(program.fragShader(), 0u);  // nothing was made for the key
      EXPECT_TRUE(program.fragmentShaderLog().empty());
      EXPECT_FALSE(program.link());
    }
    {
      // This text is taken as source and does reach the compiler, so the shader object exists and
      // carries a log although compiling failed.
      ZVCProgram program(kZVCVertexShaderString, "void main() { this is not glsl; }");
      EXPECT_NE(program.fragShader(), 0u);
      EXPECT_FALSE(program.fragmentShaderLog().empty());
    }
  });
  // One line from the unknown key and one from the bad source; both are reported with the same
  // message.
  EXPECT_EQ(LogLines::Count("Failed to compile fragment shader"), 2u);
  EXPECT_EQ(LogLines::Count("Failed to compile vertex shader"), 0u);

  // Keys match exactly.
  EXPECT_NE(ZVCShaderManager::getStringByKey("zvc_mask_f"), nullptr);
  EXPECT_EQ(ZVCShaderManager::getStringByKey("ZVC_MASK_F"), nullptr);
  EXPECT_EQ(ZVCShaderManager::getStringByKey("zvc_mask_f "), nullptr);
  // An arbitrary marker value: a failed lookup must leave the caller's variable untouched.
  GLuint shader = 12345;
  EXPECT_FALSE(ZVCShaderManager::compileShader(&shader, GL_FRAGMENT_SHADER, "ZVC_MASK_F"));
  EXPECT_EQ(shader, 12345u);
}

TEST_F(GpuContextTest, ShaderResourcesComeFromTheConfiguredFolderOnly) {
  kivo::test::TempDir dir;
  {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything loads it.
    std::ofstream(dir.path() + "/invert.fsh") << gputest::kInvertFragment;
    std::ofstream(dir.path() + "/plain.vsh") << kZVCVertexShaderString;
  }
  ZVCProgram::setResourceFolder(dir.path());
  // Names are given without an extension: "invert" reads invert.fsh, and "plain" below reads
  // plain.vsh.
  auto filter = ZVCFilter::filterWithFragmentShaderFromFile("invert");
  EXPECT_TRUE(filter->filterProgram());
  runZVCSynchronouslyOnVideoProcessingQueue([] {
    ZVCContext::useImageProcessingContext();
    auto program = ZVCProgram::withShaderFiles("plain", "invert");
    program->addAttribute("position");
    program->addAttribute("inputTextureCoordinate");
    EXPECT_TRUE(program->link());
  });
  // A name cannot leave the folder.
  EXPECT_EQ(ZVCProgram::loadResource("../invert", "fsh"), "");
  EXPECT_EQ(ZVCProgram::loadResource("missing", "fsh"), "");
  // A refused name and a missing file both return an empty string, so only the log tells them
  // apart: one refusal, for the name with "../".
  EXPECT_EQ(LogLines::Count("Shader resource name refused"), 1u);
  ZVCProgram::setResourceFolder(".");
}

TEST_F(GpuContextTest, AFilterWhoseProgramFailsToLinkDrawsNothing) {
  auto broken = std::make_shared<ZVCFilter>("void main() { broken }");
  EXPECT_FALSE(broken->filterProgram());
  // A failed link logs all three texts once, the vertex shader's included, although only the
  // fragment source is broken.
  EXPECT_EQ(LogLines::Count("Program link log: "), 1u);
  EXPECT_EQ(LogLines::Count("Fragment shader compile log: "), 1u);
  EXPECT_EQ(LogLines::Count("Vertex shader compile log: "), 1u);
  gputest::BytesInput input;
  auto target = std::make_shared<gputest::RecordingTarget>();
  input.addTarget(broken);
  broken->addTarget(target);
  input.processPicture(gputest::CodedPicture(4, 4), kivo::platform::CMTimeMake(1, 30));
  EXPECT_FALSE(broken->framebufferForOutput());  // nothing drawn, nothing fetched
  EXPECT_EQ(LogLines::Count("no linked program"), 1u);
  input.removeAllTargets();
  broken->removeAllTargets();
}

// Every built-in key compiles and links with the framework's vertex shader
// (or its own), in ES2 and in ES3 contexts.
TEST_F(GpuContextTest, AllElevenKeysCompileAndLinkOnEs2AndEs3) {
  const auto keys = ZVCShaderManager::allKeys();
  ASSERT_EQ(keys.size(), 11u);
  auto& display = kivo::platform::gl::GLDisplay::Shared();
  for (int api : {2, 3}) {
    SCOPED_TRACE(api);
    // A context is current per thread, so each API version gets its own thread and the test thread
    // never holds one. An ASSERT in here ends only this lambda, not the test.
    std::thread worker([&] {
      EGLContext context = display.CreateContext(api, EGL_NO_CONTEXT);
      ASSERT_NE(context, EGL_NO_CONTEXT);
      ASSERT_TRUE(display.MakeCurrent(context));
      for (const std::string& key : keys) {
        const bool vertex_key = key.back() == 'v';
        // Vertex keys are not linked by themselves; they are covered as partners of the fragment
        // keys below.
        if (vertex_key) continue;
        std::string vertex = kZVCVertexShaderString;
        if (key == "zvc_smooth_horizontal_f") vertex = "zvc_smooth_horizontal_v";
        if (key == "zvc_smooth_vertical_f") vertex = "zvc_smooth_vertical_v";
        if (key == "zvc_smooth_mix_f") vertex = "zvc_smooth_vertical_v";  // two-input coordinates
        {
          // Destroyed at the end of each round, while the context that owns its GL objects is
          // still current.
          ZVCProgram program(vertex, key);
          program.addAttribute("position");
          program.addAttribute("inputTextureCoordinate");
          // Bound for single-input shaders too: GL allows binding a name that the shader does not
          // use.
          program.addAttribute("inputTextureCoordinate2");
          EXPECT_TRUE(program.link()) << key << " with " << vertex;
        }
      }
      display.DestroyContext(context);
    });
    worker.join();
  }
  EXPECT_EQ(LogLines::Count("Failed to compile"), 0u);
}

}  // namespace
}  // namespace zvmorvik

// Real rendering on Mesa's software renderer, on both upload paths: what
// comes back from the GPU is compared with a CPU reference pixel by pixel.
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "gpu_test_util.h"
#include "platform/device_info.h"
#include "platform/gl/gl_display.h"

namespace zvmorvik {
namespace {

using gputest::BytesInput;
using gputest::Picture;
using kivo::platform::CMTimeMake;

class GpuRenderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gputest::UseSoftwareRenderer();
    ZVCContext::setSupportsFastTextureUpload(GetParam());
  }
  void TearDown() override {
    ZVCContext::destroySharedImageProcessingContext();
    ZVCContext::setSupportsFastTextureUpload(true);
  }
};

// A colour matrix that mixes every channel into every other, with sums
// above 1 so clamping is exercised.
const ZVSMatrix3x3 kMix{{0.393f, 0.349f, 0.272f}, {0.769f, 0.686f, 0.534f}, {0.189f, 0.168f, 0.131f}};

std::shared_ptr<ZVCFilter> MatrixFilter(const ZVSMatrix3x3& m) {
  auto f = std::make_shared<ZVCFilter>(gputest::kColourMatrixFragment);
  f->setMatrix3f(m, f->filterProgram()->uniformIndex("colorMatrix"), f->filterProgram());
  return f;
}

TEST_P(GpuRenderTest, PassThroughIsExactAt1280x720) {
  BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  input.addTarget(copy);
  const Picture picture = gputest::ColourBarsAndGradient(1280, 720);
  input.processPicture(picture, CMTimeMake(1, 30));
  const Picture out = gputest::ReadBack(copy->framebufferForOutput());
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 720);
  EXPECT_EQ(gputest::MaxDifference(out, picture), 0);
  input.removeAllTargets();
}

TEST_P(GpuRenderTest, ColourMatrixMatchesTheCpuWithinOneStep) {
  BytesInput input;
  auto matrix = MatrixFilter(kMix);
  input.addTarget(matrix);
  const Picture picture = gputest::ColourBarsAndGradient(320, 180, 5);
  input.processPicture(picture, CMTimeMake(1, 30));
  const Picture want = gputest::ApplyColourMatrix(picture, kMix);
  ASSERT_NE(gputest::MaxDifference(want, picture), 0);  // the matrix changes the picture
  EXPECT_LE(gputest::MaxDifference(gputest::ReadBack(matrix->framebufferForOutput()), want), 1);
  input.removeAllTargets();
}

TEST_P(GpuRenderTest, EveryRotationModeMatchesTheCpuTurn) {
  const Picture picture = gputest::CodedPicture(7, 5);
  for (uint64_t mode = 0; mode < 8; ++mode) {
    SCOPED_TRACE(mode);
    BytesInput input;
    auto copy = std::make_shared<ZVCFilter>();
    input.addTarget(copy);
    input.setRotationForTargets(mode);
    input.processPicture(picture, CMTimeMake(1, 30));
    const Picture want = gputest::Rotate(picture, mode);
    const Picture got = gputest::ReadBack(copy->framebufferForOutput());
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(gputest::MaxDifference(got, want), 0);
    input.removeAllTargets();
  }
  // The reference itself turns as the table says: a quarter turn
  // counter-clockwise puts the first row's last pixel at the top left.
  const Picture left = gputest::Rotate(picture, kZVCRotateLeft);
  EXPECT_EQ(0, std::memcmp(left.at(0, 0), picture.at(6, 0), 4));
  EXPECT_EQ(0, std::memcmp(left.at(4, 0), picture.at(6, 4), 4));
}

// bytes -> pass-through -> 3x3 matrix -> group (invert -> pass-through) ->
// read-back, 100 frames at 1280x720, every frame checked, no framebuffer
// made after the first frame.
TEST_P(GpuRenderTest, ChainOfFiltersAndAGroupFor100Frames) {
  BytesInput input;
  auto copy = std::make_shared<ZVCFilter>();
  auto matrix = MatrixFilter(kMix);
  auto group = std::make_shared<ZVCFilterGroup>();
  auto invert = std::make_shared<ZVCFilter>(gputest::kInvertFragment);
  auto last = std::make_shared<ZVCFilter>();
  group->addFilter(invert);
  group->addFilter(last);
  invert->addTarget(last);
  group->setInitialFilters({invert});
  group->setTerminalFilter(last);
  input.addTarget(copy);
  copy->addTarget(matrix);
  matrix->addTarget(group);

  auto cache = ZVCContext::sharedFramebufferCache();
  auto context = ZVCContext::sharedImageProcessingContext();
  uint64_t fetches_after_first = 0;
  const uint64_t programs = context->programCacheMisses();
  int frames_checked = 0;
  for (int frame = 0; frame < 100; ++frame) {
    const Picture picture = gputest::ColourBarsAndGradient(1280, 720, frame);
    input.processPicture(picture, CMTimeMake(frame, 30));
    const Picture out = gputest::ReadBack(group->terminalFilter()->framebufferForOutput());
    const int diff = gputest::MaxDifference(out, gputest::Invert(gputest::ApplyColourMatrix(picture, kMix)));
    ASSERT_GE(diff, 0) << "frame " << frame;
    ASSERT_LE(diff, 1) << "frame " << frame;
    ++frames_checked;
    if (frame == 0) fetches_after_first = cache->fetchCount();
  }
  EXPECT_EQ(frames_checked, 100);
  EXPECT_EQ(cache->fetchCount(), fetches_after_first);
  EXPECT_EQ(context->programCacheMisses(), programs);  // nothing compiled per frame
  input.removeAllTargets();
  copy->removeAllTargets();
  matrix->removeAllTargets();
  invert->removeAllTargets();
}

// Making and tearing down the shared context repeatedly leaves no EGL
// context behind and does not grow the process.
TEST_P(GpuRenderTest, StartingAndStoppingTheSharedContextLeaksNothing) {
  auto& display = kivo::platform::gl::GLDisplay::Shared();
  const int contexts_before = display.LiveContextCount();
  uint64_t resident_after_first = 0;
  for (int round = 0; round < 10; ++round) {
    {
      BytesInput input;
      auto copy = std::make_shared<ZVCFilter>();
      input.addTarget(copy);
      const Picture picture = gputest::ColourBarsAndGradient(640, 360, round);
      input.processPicture(picture, CMTimeMake(round, 30));
      ASSERT_EQ(gputest::MaxDifference(gputest::ReadBack(copy->framebufferForOutput()), picture), 0);
      EXPECT_EQ(display.LiveContextCount(), contexts_before + 1);
      input.removeAllTargets();
    }
    ZVCContext::destroySharedImageProcessingContext();
    EXPECT_EQ(display.LiveContextCount(), contexts_before);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    reportAvailableMemoryForZVC("context round");
    const auto resident = kivo::platform::ReadResidentSizeBytes();
    ASSERT_TRUE(resident);
    if (round == 0) resident_after_first = *resident;
  }
  // Ten rounds of 640x360 frames: a leak of the GL objects of each round
  // (several MiB) would show; allocator slack stays well below this.
  EXPECT_LT(*kivo::platform::ReadResidentSizeBytes(), resident_after_first + 48ull * 1024 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Paths, GpuRenderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FastUpload" : "Plain"; });

}  // namespace
}  // namespace zvmorvik

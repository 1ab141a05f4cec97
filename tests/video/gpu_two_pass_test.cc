// Two-pass filters: texel offsets per pass, kept framebuffers, per-program
// uniform replay, what each pass clears to, and a separable 9-tap box blur
// against a CPU blur.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_two_pass_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;
using gputest::kBoxBlurFragment;

// The second stage's text differs by its last line, so the two passes are
// two programs.
const std::string kBoxBlurSecondFragment = std::string(kBoxBlurFragment) + "// second stage\n";

// Copies its input scaled by "gain"; the two stages differ by a comment.
const char kGainFragment[] =
    "precision highp float;\n"
    "varying highp vec2 textureCoordinate;\n"
    "uniform sampler2D inputImageTexture;\n"
    "uniform float gain;\n"
    "void main() { vec4 c = texture2D(inputImageTexture, textureCoordinate); gl_FragColor = vec4(c.rgb * gain, 1.0); }\n";
const std::string kGainSecondFragment = std::string(kGainFragment) + "// second stage\n";

// The upload path is not set here. A test that switches it has to put it back itself, as the blur
// test does.
class GpuTwoPassTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }
};

class Sampling : public ZVCTwoPassTextureSamplingFilter {
 public:
  Sampling()
      : ZVCTwoPassTextureSamplingFilter(kZVCVertexShaderString, kBoxBlurFragment, kZVCVertexShaderString,
                                        kBoxBlurSecondFragment) {}
  // The inherited outputFramebuffer_ holds the result of the first pass, while
  // framebufferForOutput gives that of the second; the blur test checks that the two differ.
  ZVCFramebufferRef firstStage() const { return outputFramebuffer_; }
};

TEST_F(GpuTwoPassTest, TexelOffsetsFollowTheWorkingSizeAndRotation) {
  struct Case {
    uint64_t rotation;
    double verticalSpacing;
    // Expected offsets for a 1280x720 input. Upright, the vertical pass steps 1/720 in height and
    // the horizontal pass 1/1280 in width. Rotations 1 and 6 swap the sides: the first pass still
    // samples the unturned input, so a vertical step runs along its 1280 side, while the second
    // samples a first stage that is already turned and 720 wide.
    float vw, vh, hw;
  } cases[] = {{0, 1.0, 0, 1.0f / 720, 1.0f / 1280},
               {1, 1.0, 1.0f / 1280, 0, 1.0f / 720},
               {6, 1.0, 1.0f / 1280, 0, 1.0f / 720},
               {0, 2.0, 0, 2.0f / 720, 1.0f / 1280}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rotation " + std::to_string(c.rotation));
    auto filter = std::make_shared<Sampling>();
    EXPECT_EQ(filter->verticalTexelSpacing(), 1.0);
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      filter->setInputRotation(c.rotation, 0);
      filter->setInputSize({1280, 720}, 0);
    });
    // Set after the size, so the setter itself has to bring the offsets up to date: spacing 2
    // doubles the vertical step to 2/720 and leaves the horizontal one at 1/1280.
    filter->setVerticalTexelSpacing(c.verticalSpacing);
    EXPECT_FLOAT_EQ(filter->verticalPassTexelWidthOffset(), c.vw);
    EXPECT_FLOAT_EQ(filter->verticalPassTexelHeightOffset(), c.vh);
    EXPECT_FLOAT_EQ(filter->horizontalPassTexelWidthOffset(), c.hw);
    EXPECT_FLOAT_EQ(filter->horizontalPassTexelHeightOffset(), 0.0f);
  }
}

// Runs the vertical pass first, like the filter, and rounds to bytes between the passes because
// the GPU's first stage is stored as bytes too.
Picture CpuBoxBlur(const Picture& in) {
  auto pass = [](const Picture& src, int dx, int dy) {
    Picture out = src;
    for (int y = 0; y < src.height; ++y) {
      for (int x = 0; x < src.width; ++x) {
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (int i = -4; i <= 4; ++i) {
            // Clamping repeats the edge pixel, as edge-clamped texture sampling does. At x = 0 the
            // taps -4 to 0 all read column 0, which then counts five times out of nine.
            sum += src.at(std::clamp(x + i * dx, 0, src.width - 1), std::clamp(y + i * dy, 0, src.height - 1))[c];
          }
          out.at(x, y)[c] = static_cast<uint8_t>(std::lround(sum / 9.0));
        }
      }
    }
    return out;
  };
  return pass(pass(in, 0, 1), 1, 0);
}

TEST_F(GpuTwoPassTest, BoxBlurMatchesTheCpuBlurAndKeepsItsFramebuffers) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "plain");
    // Chosen before the round draws anything. The shared context is destroyed at the end of the
    // round, so the second path starts with a new one.
    ZVCContext::setSupportsFastTextureUpload(fast);
    BytesInput source;
    auto blur = std::make_shared<Sampling>();
    source.addTarget(blur);
    const Picture picture = gputest::ColourBarsAndGradient(64, 48, 1);
    source.processPicture(picture, cv::CMTimeMake(1, 30));
    const ZVCFramebufferRef output = blur->framebufferForOutput();
    const ZVCFramebufferRef firstStage = blur->firstStage();
    ASSERT_TRUE(output);
    EXPECT_NE(output, firstStage);
    EXPECT_FALSE(blur->firstInputFramebuffer());  // the source's framebuffer is let go
    EXPECT_LE(gputest::MaxDifference(gputest::ReadBack(output), CpuBoxBlur(picture)), 1);

    const uint64_t fetches = ZVCContext::sharedFramebufferCache()->fetchCount();
    // Another picture of the same size: both stages must be drawn into the framebuffers they
    // already have, without a further fetch from the cache.
    source.processPicture(gputest::ColourBarsAndGradient(64, 48, 2), cv::CMTimeMake(2, 30));
    EXPECT_EQ(blur->framebufferForOutput(), output);
    EXPECT_EQ(blur->firstStage(), firstStage);
    EXPECT_EQ(ZVCContext::sharedFramebufferCache()->fetchCount(), fetches);
    source.removeAllTargets();
    ZVCContext::destroySharedImageProcessingContext();
  }
  // TearDown in this fixture does not restore the path, and later tests in the process would
  // inherit the plain one.
  ZVCContext::setSupportsFastTextureUpload(true);
}

class Gain : public ZVCTwoPassFilter {
 public:
  Gain() : ZVCTwoPassFilter(kGainFragment, kGainSecondFragment) {}
  ZVCFramebufferRef firstStage() const { return outputFramebuffer_; }
};

TEST_F(GpuTwoPassTest, SecondProgramUniformsAreReplayedBeforeTheSecondPassOnly) {
  // Two filters share both programs; each replays its own values.
  BytesInput source;
  auto half = std::make_shared<Gain>();
  auto quarter = std::make_shared<Gain>();
  for (const auto& [filter, second] : {std::make_pair(half, 0.5f), std::make_pair(quarter, 0.25f)}) {
    filter->setFloat(1.0f, filter->filterProgram()->uniformIndex("gain"), filter->filterProgram());
    // The index is looked up in the program the value is meant for. Both programs call the uniform
    // "gain", but an index belongs to one program.
    filter->setFloat(second, filter->secondFilterProgram()->uniformIndex("gain"), filter->secondFilterProgram());
    source.addTarget(filter);
  }
  const Picture white{16, 8, std::vector<uint8_t>(16 * 8 * 4, 255)};
  source.processPicture(white, cv::CMTimeMake(1, 30));
  EXPECT_EQ(half->uniformCallbackCount(), 1u);
  EXPECT_EQ(half->secondProgramUniformCallbackCount(), 1u);
  const Picture halfOut = gputest::ReadBack(half->framebufferForOutput());
  const Picture quarterOut = gputest::ReadBack(quarter->framebufferForOutput());
  // 255 x 0.5 is 127.5 and 255 x 0.25 is 63.75, hence 128 and 64 with one step of slack. As the
  // two filters share their programs, a value left standing from one would show in the other's
  // output.
  EXPECT_NEAR(halfOut.at(3, 3)[1], 128, 1);
  EXPECT_NEAR(quarterOut.at(3, 3)[1], 64, 1);
  // The first stage ran with gain 1.
  EXPECT_EQ(gputest::ReadBack(half->firstStage()).at(3, 3)[1], 255);
  source.removeAllTargets();
}

TEST_F(GpuTwoPassTest, BackgroundColourOnlyOnTheFirstPassAndTheSecondClearsToOpaqueBlack) {
  BytesInput source;
  auto filter = std::make_shared<Gain>();
  filter->setFloat(1.0f, filter->filterProgram()->uniformIndex("gain"), filter->filterProgram());
  filter->setFloat(1.0f, filter->secondFilterProgram()->uniformIndex("gain"), filter->secondFilterProgram());
  filter->setBackgroundColor(0.0f, 0.0f, 1.0f, 1.0f);
  source.addTarget(filter);
  // A quad over the left half only: what each pass leaves uncovered shows
  // what it cleared to.
  static const float kLeftHalf[8] = {-1, -1, 0, -1, -1, 1, 0, 1};
  runZVCSynchronouslyOnVideoProcessingQueue([&] {
    // This ordinary frame gives the filter its size and framebuffers. The input is then set again
    // by hand because a filter lets go of it after drawing, as the blur test checks.
    source.processPicture(Picture{8, 8, std::vector<uint8_t>(8 * 8 * 4, 255)}, cv::CMTimeMake(2, 30));
    filter->setInputFramebuffer(source.framebufferForOutput(), 0);
    filter->renderToTextureWithVertices(kLeftHalf, ZVCTextureCoordinatesForRotation(0));
  });
  const Picture first = gputest::ReadBack(filter->firstStage());
  const Picture second = gputest::ReadBack(filter->framebufferForOutput());
  const uint8_t blue[4] = {255, 0, 0, 255};  // BGRA
  const uint8_t black[4] = {0, 0, 0, 255};
  // Column 6 lies outside the quad in both passes, so it shows the clear colour alone: the blue
  // background in the first stage, opaque black in the second.
  EXPECT_TRUE(std::equal(blue, blue + 4, first.at(6, 4)));
  EXPECT_TRUE(std::equal(black, black + 4, second.at(6, 4)));
  // The second pass squeezes the whole first stage into the left half.
  EXPECT_TRUE(std::equal(blue, blue + 4, second.at(3, 4)));
  // Column 0 samples the first stage at 0.5 / 4 x 8 = 1.0, inside its white half; column 3 above
  // lands at 7.0, inside the blue. Green tells the two apart, being 0 in the background.
  EXPECT_EQ(second.at(0, 4)[1], 255);
  source.removeAllTargets();
}

}  // namespace
}  // namespace zvmorvik

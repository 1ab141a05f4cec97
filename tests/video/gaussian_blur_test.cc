// The Gaussian blur filter: radius rounding and when shaders are remade,
// the sample radius and where each tap pair is read, the fractional radius,
// and the blurred picture against a CPU Gaussian with the same weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "effect_test_util.h"
#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_gaussian_blur_filter.h"
#include "video/capture/gpu/zvc_program.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;
using Blur = ZVCGaussianBlurFilter;

class GaussianBlurTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }

  // The cached program of the optimised pair for (radius, sigma).
  static std::shared_ptr<ZVCProgram> OptimizedProgram(uint32_t radius, float sigma) {
    std::shared_ptr<ZVCProgram> program;
    runZVCSynchronouslyOnVideoProcessingQueue([&] {
      program = ZVCContext::sharedImageProcessingContext()->programForVertexShaderString(
          Blur::vertexShaderForOptimizedBlurOfRadius(radius, sigma),
          Blur::fragmentShaderForOptimizedBlurOfRadius(radius, sigma));
    });
    return program;
  }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using gputest::CpuGaussian;

// Bars with hard edges and a noisy lower half: every tap weight shows.
Picture TestPicture(int width, int height) {
  Picture p = gputest::ColourBarsAndGradient(width, height, 3);
  uint32_t state = 12345;
  for (int y = height / 2; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        state = state * 1664525u + 1013904223u;
        p.at(x, y)[c] = static_cast<uint8_t>(p.at(x, y)[c] / 2 + (state >> 25));
      }
    }
  }
  return p;
}

TEST_F(GaussianBlurTest, RadiusIsRoundedAndOnlyANewSigmaRemakesTheShaders) {
  auto blur = std::make_shared<Blur>();
  EXPECT_EQ(blur->blurRadiusInPixels(), 2.0);
  EXPECT_EQ(blur->texelSpacingMultiplier(), 1.0);
  EXPECT_FALSE(blur->shouldResizeBlurRadiusWithImageSize());
  // Made for sample radius 4 and sigma 2, both stages one program.
  const auto initial = blur->filterProgram();
  EXPECT_EQ(initial, OptimizedProgram(4, 2.0f));
  EXPECT_EQ(blur->secondFilterProgram(), initial);

  blur->setBlurRadiusInPixels(2.4);
  EXPECT_EQ(blur->blurRadiusInPixels(), 2.0);
  EXPECT_EQ(blur->filterProgram(), initial);  // nothing regenerated

  blur->setBlurRadiusInPixels(2.6);
  EXPECT_EQ(blur->blurRadiusInPixels(), 3.0);
  EXPECT_NE(blur->filterProgram(), initial);
  EXPECT_EQ(blur->filterProgram(), OptimizedProgram(Blur::sampleRadiusForSigma(3), 3.0f));
  EXPECT_TRUE(blur->filterProgram()->initialized());

  const auto three = blur->filterProgram();
  blur->setBlurRadiusInPixels(std::nan(""));
  blur->setBlurRadiusInPixels(INFINITY);
  EXPECT_EQ(blur->blurRadiusInPixels(), 3.0);
  EXPECT_EQ(blur->filterProgram(), three);
}

TEST_F(GaussianBlurTest, SampleRadiusAndWhereEachPairIsRead) {
  struct Case {
    double radius;
    uint32_t sampleRadius;
    size_t vertexPairs;
    size_t fragmentPairs;
  } cases[] = {{5, 12, 6, 0}, {2, 6, 3, 0}, {10, 22, 7, 4}, {1, 4, 2, 0}, {7.4, 16, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("radius " + std::to_string(c.radius));
    const double sigma = std::round(c.radius);
    EXPECT_EQ(Blur::sampleRadiusForSigma(sigma), c.sampleRadius);
    auto blur = std::make_shared<Blur>();
    blur->setBlurRadiusInPixels(c.radius);
    ASSERT_TRUE(blur->filterProgram());
    // Sigma 2 is what a new filter holds: its shaders (sample radius 4) stay.
    EXPECT_EQ(blur->filterProgram(),
              sigma == 2 ? OptimizedProgram(4, 2.0f) : OptimizedProgram(c.sampleRadius, static_cast<float>(sigma)));
    const std::string vertex = Blur::vertexShaderForOptimizedBlurOfRadius(c.sampleRadius, static_cast<float>(sigma));
    const std::string fragment =
        Blur::fragmentShaderForOptimizedBlurOfRadius(c.sampleRadius, static_cast<float>(sigma));
    EXPECT_NE(vertex.find("blurCoordinates[" + std::to_string(2 * c.vertexPairs + 1) + "]"), std::string::npos);
    // Each pair read in the fragment shader samples twice off the centre.
    EXPECT_EQ(Count(fragment, "blurCoordinates[0] + singleStepOffset"), c.fragmentPairs);
    EXPECT_EQ(Count(fragment, "texture2D"), 1 + 2 * (c.vertexPairs + c.fragmentPairs));
  }
}

TEST_F(GaussianBlurTest, WeightsAreNormalisedAndPairsSitBetweenTheirTaps) {
  for (const auto& [radius, sigma] : {std::pair<uint32_t, float>{12, 5.0f}, {22, 10.0f}, {6, 2.0f}}) {
    SCOPED_TRACE(radius);
    const std::vector<float> w = Blur::gaussianWeights(radius, sigma, radius + 1);
    const double total = w[0] + 2 * std::accumulate(w.begin() + 1, w.end(), 0.0);
    EXPECT_NEAR(total, 1.0, 1e-6);
    EXPECT_TRUE(std::is_sorted(w.rbegin(), w.rend()));
    // The taps end around where the curve falls to 1/256.
    EXPECT_LT(w[radius], 1.3 / 256);
    EXPECT_GT(w[radius - 2], 1.0 / 256);
  }
  // The standard pair reads every tap.
  EXPECT_EQ(Count(Blur::fragmentShaderForStandardBlurOfRadius(6, 2.0f), "texture2D"), 13u);
  EXPECT_EQ(Count(Blur::vertexShaderForStandardBlurOfRadius(6, 2.0f), "blurCoordinates["), 14u);
  // Radius 0: the framework's pass-through texts.
  for (auto* generator : {&Blur::vertexShaderForOptimizedBlurOfRadius, &Blur::vertexShaderForStandardBlurOfRadius}) {
    EXPECT_EQ(generator(0, 0.0f), kZVCVertexShaderString);
  }
  for (auto* generator :
       {&Blur::fragmentShaderForOptimizedBlurOfRadius, &Blur::fragmentShaderForStandardBlurOfRadius}) {
    EXPECT_EQ(generator(0, 0.0f), kZVCPassthroughFragmentShaderString);
  }
  // An odd radius reads its last pair with a zero weight beyond it.
  const std::vector<float> odd = Blur::gaussianWeights(5, 2.0f, 7);
  EXPECT_EQ(odd[6], 0.0f);
  EXPECT_GT(odd[5], 0.0f);
  // No 1/256 cut-off exists for a very wide curve: no taps rather than a
  // square root of a negative number.
  EXPECT_EQ(Blur::sampleRadiusForSigma(200), 0u);
  EXPECT_EQ(Blur::sampleRadiusForSigma(0.6), 0u);
}

TEST_F(GaussianBlurTest, BlurredPictureMatchesACpuGaussianWithTheSameWeights) {
  const Picture picture = TestPicture(96, 64);
  struct Case {
    double radius;
    uint64_t passes;
    int rounds;
    uint64_t rotation;
  } cases[] = {{5, 0, 1, kZVCNoRotation}, {10, 1, 1, kZVCNoRotation}, {3, 3, 3, kZVCNoRotation},
               {3, 2, 2, kZVCRotateLeft}, {5, 1, 1, kZVCRotateRightFlipVertical}};
  for (const Case& c : cases) {
    SCOPED_TRACE("radius " + std::to_string(c.radius) + " passes " + std::to_string(c.passes) + " rotation " +
                 std::to_string(c.rotation));
    BytesInput source;
    auto blur = std::make_shared<Blur>();
    blur->setBlurRadiusInPixels(c.radius);
    blur->setBlurPasses(c.passes);
    EXPECT_EQ(blur->blurPasses(), c.passes);
    source.addTarget(blur);
    source.setRotationForTargets(c.rotation);
    source.processPicture(picture, cv::CMTimeMake(1, 30));
    const Picture out = gputest::ReadBack(blur->framebufferForOutput());
    // Later rounds blur the upright picture along both axes too.
    const Picture upright = gputest::Rotate(picture, c.rotation);
    EXPECT_LE(gputest::MaxDifference(out, CpuGaussian(upright, c.radius, c.rounds)), 2);
    if (c.rounds > 1) {
      // A single round is plainly different: the passes really repeat.
      EXPECT_GT(gputest::MaxDifference(out, CpuGaussian(upright, c.radius, 1)), 8);
    }
    source.removeAllTargets();
  }
}

TEST_F(GaussianBlurTest, BelowHalfAPixelThePictureGoesThroughUnchanged) {
  const Picture picture = TestPicture(40, 24);
  BytesInput source;
  auto blur = std::make_shared<Blur>();
  blur->setBlurRadiusInPixels(0.4);
  EXPECT_EQ(blur->blurRadiusInPixels(), 0.0);
  source.addTarget(blur);
  source.processPicture(picture, cv::CMTimeMake(1, 30));
  EXPECT_EQ(gputest::MaxDifference(gputest::ReadBack(blur->framebufferForOutput()), picture), 0);
  source.removeAllTargets();
}

TEST_F(GaussianBlurTest, WidthFractionAppliesAtTheNextSizeSetUpOnly) {
  auto blur = std::make_shared<Blur>();
  blur->setBlurRadiusAsFractionOfImageWidth(0.01);
  EXPECT_TRUE(blur->shouldResizeBlurRadiusWithImageSize());
  runZVCSynchronouslyOnVideoProcessingQueue([&] { blur->setInputSize({1280, 720}, 0); });
  EXPECT_EQ(blur->blurRadiusInPixels(), 13.0);  // 12.8 rounded
  EXPECT_FALSE(blur->shouldResizeBlurRadiusWithImageSize());
  EXPECT_EQ(blur->filterProgram(), OptimizedProgram(Blur::sampleRadiusForSigma(13), 13.0f));
  // The texel steps follow the size.
  EXPECT_FLOAT_EQ(blur->verticalPassTexelHeightOffset(), 1.0f / 720);
  EXPECT_FLOAT_EQ(blur->horizontalPassTexelWidthOffset(), 1.0f / 1280);

  runZVCSynchronouslyOnVideoProcessingQueue([&] { blur->setInputSize({640, 360}, 0); });
  EXPECT_EQ(blur->blurRadiusInPixels(), 13.0);

  // The same fraction again raises nothing; a height fraction clears the
  // width's; a negative one is ignored.
  blur->setBlurRadiusAsFractionOfImageWidth(0.01);
  EXPECT_FALSE(blur->shouldResizeBlurRadiusWithImageSize());
  blur->setBlurRadiusAsFractionOfImageHeight(0.02);
  EXPECT_TRUE(blur->shouldResizeBlurRadiusWithImageSize());
  EXPECT_EQ(blur->blurRadiusAsFractionOfImageWidth(), 0.0);
  blur->setBlurRadiusAsFractionOfImageHeight(-1);
  EXPECT_EQ(blur->blurRadiusAsFractionOfImageHeight(), 0.02);
  runZVCSynchronouslyOnVideoProcessingQueue([&] { blur->setInputSize({640, 360}, 0); });
  EXPECT_EQ(blur->blurRadiusInPixels(), 7.0);  // 7.2

  // A radius set directly drops a pending fraction.
  blur->setBlurRadiusAsFractionOfImageWidth(0.05);
  blur->setBlurRadiusInPixels(4);
  runZVCSynchronouslyOnVideoProcessingQueue([&] { blur->setInputSize({1280, 720}, 0); });
  EXPECT_EQ(blur->blurRadiusInPixels(), 4.0);
}

TEST_F(GaussianBlurTest, TexelSpacingScalesBothPassesSteps) {
  auto blur = std::make_shared<Blur>();
  runZVCSynchronouslyOnVideoProcessingQueue([&] { blur->setInputSize({640, 480}, 0); });
  blur->setTexelSpacingMultiplier(2.0);
  EXPECT_EQ(blur->texelSpacingMultiplier(), 2.0);
  EXPECT_EQ(blur->verticalTexelSpacing(), 2.0);
  EXPECT_FLOAT_EQ(blur->verticalPassTexelHeightOffset(), 2.0f / 480);
  EXPECT_FLOAT_EQ(blur->horizontalPassTexelWidthOffset(), 2.0f / 640);
}

}  // namespace
}  // namespace zvmorvik

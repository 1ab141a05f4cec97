// The soft beauty style drawn on the software renderer and read back: the
// smoothing pass and the optional sharpen pass against CPU references of
// the same formulas, the identity at level 0, what it does to a noisy skin
// patch and a sharp edge, and the group's shape and step sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "beauty_test_util.h"
#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_soft_beautify_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using beautytest::FloatPicture;
using gputest::BytesInput;
using gputest::Picture;

double HardLight(double x) { return x <= 0.5 ? 2 * x * x : 1 - 2 * (1 - x) * (1 - x); }

std::array<double, 3> Redden(const std::array<double, 3>& w, double weight) {
  const double r = 1.1102 * w[0] - 0.0598 * w[1] - 0.061 * w[2];
  const double g = -0.0774 * w[0] + 1.0826 * w[1] - 0.1186 * w[2];
  const double b = -0.0228 * w[0] - 0.0228 * w[1] + 1.1772 * w[2];
  const double m[3] = {r, g, b};
  std::array<double, 3> out{};
  for (int i = 0; i < 3; ++i) out[i] = w[i] + (m[i] - w[i]) * weight;
  return out;
}

// The smoothing pass in double precision: taps two texels apart, clamped at
// the borders, as the GPU samples them.
Picture CpuSoftSmooth(const Picture& in, double beauty, double bright, double tone) {
  const FloatPicture f = beautytest::ToFloat(in);
  FloatPicture out = f;
  struct Tap {
    int x, y, weight;
  };
  static const Tap kTaps[] = {
      {0, -10, 1}, {0, 10, 1}, {-10, 0, 1}, {10, 0, 1}, {5, -8, 1},  {5, 8, 1},   {-5, 8, 1},  {-5, -8, 1},
      {8, -5, 1},  {8, 5, 1},  {-8, 5, 1},  {-8, -5, 1}, {0, -6, 2}, {0, 6, 2},   {-6, 0, 2},  {6, 0, 2},
      {-4, -4, 2}, {-4, 4, 2}, {4, -4, 2},  {4, 4, 2},   {-2, -2, 3}, {-2, 2, 3}, {2, -2, 3}, {2, 2, 3},
  };
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const auto& c = f.at(x, y);
      double sum = 22.0 * c[1];
      for (const Tap& t : kTaps) sum += t.weight * f.clamped(x + 2 * t.x, y + 2 * t.y)[1];
      double h = c[1] - sum / 62.0 + 0.5;
      for (int i = 0; i < 5; ++i) h = HardLight(h);
      const double lum = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
      std::array<double, 3> w{};
      for (int i = 0; i < 3; ++i) {
        double s = c[i] + (c[i] - h) * lum * 0.1;
        s = c[i] + (s - c[i]) * beauty;
        const double screen = 1 - (1 - s) * (1 - s);
        const double blended = s + (screen - s) * lum;
        w[i] = s + (blended - s) * bright;
      }
      const std::array<double, 3> result = Redden(w, tone * 0.7);
      out.at(x, y) = {static_cast<float>(result[0]), static_cast<float>(result[1]), static_cast<float>(result[2]),
                      1.0f};
    }
  }
  return beautytest::ToBytes(out);
}

// The sharpen pass on an opaque input: one texel to each side.
Picture CpuSharpen(const Picture& in, double s) {
  const FloatPicture f = beautytest::ToFloat(in);
  FloatPicture out = f;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const auto& c = f.at(x, y);
      for (int i = 0; i < 3; ++i) {
        const double around =
            f.clamped(x - 1, y)[i] + f.clamped(x + 1, y)[i] + f.clamped(x, y - 1)[i] + f.clamped(x, y + 1)[i];
        const double sharp = c[i] * (1 + 4 * s) - s * around;
        out.at(x, y)[i] = static_cast<float>(c[i] + (sharp - c[i]) * c[3]);
      }
      out.at(x, y)[3] = 1.0f;
    }
  }
  return beautytest::ToBytes(out);
}

// Skin with noise on the left, colour bars and gradients below.
Picture TestPicture(int width, int height) {
  Picture p = beautytest::SkinPatchWithEdge(width, height, width / 2, {60, 40, 30}, 6.0, 7);
  const Picture bars = gputest::ColourBarsAndGradient(width, height, 2);
  for (int y = height * 3 / 4; y < height; ++y) {
    for (int x = 0; x < width; ++x) std::copy_n(bars.at(x, y), 4, p.at(x, y));
  }
  return p;
}

using SoftBeautifyTest = beautytest::BeautyStageTest;

TEST_F(SoftBeautifyTest, GroupShapeFollowsSharpnessAndStepsAreTwoTexels) {
  auto plain = std::make_shared<ZVCSoftBeautifyFilter>();
  EXPECT_EQ(plain->filterCount(), 1u);
  EXPECT_EQ(plain->sharpenFilter(), nullptr);
  EXPECT_EQ(plain->terminalFilter(), plain->smoothFilter());
  EXPECT_DOUBLE_EQ(plain->sharpFactor(), 0.4);
  EXPECT_EQ(plain->smoothDegree(), 0.0);

  auto sharp = std::make_shared<ZVCSoftBeautifyFilter>(true);
  EXPECT_EQ(sharp->filterCount(), 2u);
  ASSERT_NE(sharp->sharpenFilter(), nullptr);
  EXPECT_EQ(sharp->terminalFilter(), sharp->sharpenFilter());
  EXPECT_EQ(sharp->initialFilters(), std::vector<ZVCFilterRef>{sharp->smoothFilter()});

  for (const auto& size : {ZVCSize{1280, 720}, ZVCSize{720, 1280}, ZVCSize{320, 240}}) {
    runZVCSynchronouslyOnVideoProcessingQueue([&] { plain->setInputSize(size, 0); });
    EXPECT_DOUBLE_EQ(plain->smoothFilter()->singleStepOffset().x, 2.0 / size.width);
    EXPECT_DOUBLE_EQ(plain->smoothFilter()->singleStepOffset().y, 2.0 / size.height);
  }
  // A detached input (zero size) keeps the last steps.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { plain->setInputSize({0, 0}, 0); });
  EXPECT_DOUBLE_EQ(plain->smoothFilter()->singleStepOffset().x, 2.0 / 320);
}

TEST_F(SoftBeautifyTest, LevelsReachThePassesWithTheNextPicture) {
  auto filter = std::make_shared<ZVCSoftBeautifyFilter>(true);
  filter->setBeautyLevel(0.6f);
  filter->setWhitenessLevel(0.3f);
  filter->setRuddinessLevel(0.2f);
  EXPECT_EQ(filter->smoothFilter()->beautyLevel(), 0.0);  // stored only
  Run(filter, gputest::ColourBarsAndGradient(32, 24));
  EXPECT_FLOAT_EQ(filter->smoothFilter()->beautyLevel(), 0.6f);
  EXPECT_FLOAT_EQ(filter->smoothFilter()->brightLevel(), 0.3f);
  EXPECT_FLOAT_EQ(filter->smoothFilter()->toneLevel(), 0.2f);
  EXPECT_NEAR(filter->sharpenFilter()->sharpness(), 0.6 * 0.4, 1e-6);
}

TEST_F(SoftBeautifyTest, AllLevelsZeroReturnTheInputWithAlphaOne) {
  Picture picture = gputest::ColourBarsAndGradient(96, 64, 4);
  for (size_t i = 3; i < picture.bgra.size(); i += 4) picture.bgra[i] = static_cast<uint8_t>(i % 200);
  Picture expected = picture;
  for (size_t i = 3; i < expected.bgra.size(); i += 4) expected.bgra[i] = 255;
  for (bool sharpen : {false, true}) {
    SCOPED_TRACE(sharpen ? "with sharpening" : "without sharpening");
    auto filter = std::make_shared<ZVCSoftBeautifyFilter>(sharpen);
    EXPECT_LE(gputest::MaxDifference(Run(filter, picture), expected), 1);
  }
}

TEST_F(SoftBeautifyTest, SmoothingAndSharpenMatchTheCpuReference) {
  const Picture picture = TestPicture(120, 96);
  const struct {
    float beauty, white, ruddy;
  } cases[] = {{0.6f, 0.0f, 0.0f}, {0.5f, 0.4f, 0.3f}, {1.0f, 1.0f, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE("levels " + std::to_string(c.beauty) + " " + std::to_string(c.white) + " " +
                 std::to_string(c.ruddy));
    auto filter = std::make_shared<ZVCSoftBeautifyFilter>(true);
    filter->setBeautyLevel(c.beauty);
    filter->setWhitenessLevel(c.white);
    filter->setRuddinessLevel(c.ruddy);
    const Picture out = Run(filter, picture);
    const Picture smoothed = gputest::ReadBack(filter->smoothFilter()->framebufferForOutput());
    const Picture expected = CpuSoftSmooth(picture, c.beauty, c.white, c.ruddy);
    EXPECT_LE(gputest::MaxDifference(smoothed, expected), 1);
    EXPECT_LE(gputest::MaxDifference(out, CpuSharpen(smoothed, c.beauty * 0.4)), 1);
    EXPECT_GT(gputest::MaxDifference(out, picture), 4);  // it did change the picture
  }
}

TEST_F(SoftBeautifyTest, TurnedInputIsSmoothedAsTheUprightPicture) {
  // The taps are symmetric under a quarter turn, so smoothing a turned
  // input equals smoothing the turned picture when the steps follow the
  // input's own axes.
  const Picture picture = TestPicture(120, 80);
  auto filter = std::make_shared<ZVCSoftBeautifyFilter>();
  filter->setBeautyLevel(0.8f);
  filter->setWhitenessLevel(0.2f);
  BytesInput source;
  source.addTarget(filter);
  source.setRotationForTargets(kZVCRotateRight);
  source.processPicture(picture, cv::CMTimeMake(1, 30));
  const Picture out = gputest::ReadBack(filter->framebufferForOutput());
  source.removeAllTargets();
  const Picture turned = gputest::Rotate(picture, kZVCRotateRight);
  ASSERT_EQ(out.width, 80);
  EXPECT_LE(gputest::MaxDifference(out, CpuSoftSmooth(turned, 0.8, 0.2, 0.0)), 1);
}

TEST_F(SoftBeautifyTest, SmoothsSkinNoiseAndKeepsTheEdge) {
  // Noisy skin left of column 80, a dark region right of it.
  const int kEdge = 80;
  const Picture picture = beautytest::SkinPatchWithEdge(160, 120, kEdge, {60, 40, 30}, 6.0, 11);
  auto filter = std::make_shared<ZVCSoftBeautifyFilter>();
  filter->setBeautyLevel(0.5f);
  const Picture out = Run(filter, picture);
  // The high-pass works on green: its noise, inside the skin patch away
  // from the edge and the borders (the taps reach 20 texels out), drops by
  // more than half (red and blue take the green correction as it is).
  const double before = beautytest::RegionVariance(picture, 1, 22, kEdge - 22, 22, 98);
  const double after = beautytest::RegionVariance(out, 1, 22, kEdge - 22, 22, 98);
  EXPECT_LT(after, 0.6 * before) << before << " -> " << after;
  // The edge keeps its contrast in every channel.
  for (int c = 0; c < 3; ++c) {
    const double in = beautytest::EdgeContrast(picture, c, kEdge, 1, 4);
    EXPECT_GE(beautytest::EdgeContrast(out, c, kEdge, 1, 4), 0.8 * in) << "channel " << c;
  }
}

}  // namespace
}  // namespace zvmorvik

// The smooth beauty style: working sizes and factors per picture size, and
// what the picture shows — noise smoothed on a skin patch while an edge
// keeps its contrast, level 0 passing the picture through, whitening (at
// most 0.8) and reddening against a CPU reference of the formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_smooth_beautify_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using gputest::BytesInput;
using gputest::Picture;

// Each test builds its own filters as locals, so they are gone before TearDown destroys the shared
// context they drew with, and the next test starts from a fresh one.
class SmoothBeautifyTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }

  // Runs `frames` copies of the picture through the filter; the last output.
  static Picture Run(const std::shared_ptr<ZVCSmoothBeautifyFilter>& filter, const Picture& picture,
                     int frames = 1) {
    // The source lives only for this call, so the filter is detached again before returning; the
    // caller keeps the filter and can still read its sizes and factors.
    BytesInput source;
    source.addTarget(filter);
    // Times rise by a thirtieth of a second from 1/30, so no two frames of a run share a
    // timestamp.
    for (int i = 0; i < frames; ++i) source.processPicture(picture, cv::CMTimeMake(i + 1, 30));
    // The sharpening pass is the last of the chain, so its framebuffer holds the finished picture.
    // It is read once, after the last frame.
    Picture out = gputest::ReadBack(filter->sharpenFilter()->framebufferForOutput());
    source.removeAllTargets();
    return out;
  }
};

Picture Flat(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  // Widening the width first makes the whole product size_t; 1280x720 takes 3,686,400 bytes.
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = p.at(x, y);
      // Pixels are stored blue, green, red, alpha. That is why code looping over red, green, blue
      // indexes with 2 - c, while green is at 1 in both orders.
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
  return p;
}

// Skin tone on the left half, dark brown on the right, both with the same
// luma noise (sigma 6 levels).
Picture NoisySkinWithEdge(int width, int height, int edgeX) {
  // The flat black picture supplies the allocation and the alpha of 255; the loop below overwrites
  // the three colour bytes only.
  Picture p = Flat(width, height, 0, 0, 0);
  // The fixed seed gives the same noise on each run, so the measured variances and limits can be
  // repeated.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<int, 3> base = x < edgeX ? std::array<int, 3>{222, 170, 140} : std::array<int, 3>{70, 45, 35};
      // One draw per pixel is added to all three channels. Drawing inside the channel loop would
      // make colour noise instead of brightness noise.
      const double n = noise(rng);
      uint8_t* px = p.at(x, y);
      for (int c = 0; c < 3; ++c) {
        // With a draw of -3.4 the skin's red 222 becomes 218.6, is rounded to 219 and lands in
        // px[2]. The clamp stops a rare large draw from wrapping round in the byte.
        px[2 - c] = static_cast<uint8_t>(std::clamp(std::lround(base[static_cast<size_t>(c)] + n), 0L, 255L));
      }
    }
  }
  return p;
}

// Mean of the squares less the square of the mean, over half-open ranges. Greens of 10 and 14 give
// 148 - 144 = 4. An empty range would divide by zero.
double GreenVariance(const Picture& p, int x0, int x1, int y0, int y1) {
  double sum = 0, sumSq = 0;
  const double n = static_cast<double>(x1 - x0) * (y1 - y0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double g = p.at(x, y)[1];
      sum += g;
      sumSq += g * g;
    }
  }
  const double mean = sum / n;
  return sumSq / n - mean * mean;
}

// Averaging down the column removes most of the noise: over 620 rows a sigma of 6 leaves about
// 0.24 levels in the mean.
double ColumnGreenMean(const Picture& p, int x, int y0, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) sum += p.at(x, y)[1];
  return sum / (y1 - y0);
}

// What the mix pass makes of a flat colour (0..1 per channel): on a flat
// picture the smoothed colour is the colour itself and sharpening changes
// nothing, so this is the whole filter's output.
std::array<double, 3> WhitenAndRedden(std::array<double, 3> s, double white, double ruddy, double maxBlend) {
  std::array<double, 3> w{};
  // Contrast is first stretched around mid grey. For s = 0.4 and white = 1 this gives -0.1 * 1.125
  // + 0.5 = 0.3875.
  for (size_t c = 0; c < 3; ++c) w[c] = (s[c] - 0.5) * (1 + white * 0.125) + 0.5;
  // The small constant keeps k off zero when white is 0; otherwise the logarithms below would
  // divide zero by zero. Continuing the example, k is about 1.55.
  const double k = 4 * std::max({w[0], w[1], w[2]}) * white + 0.00001;
  for (size_t c = 0; c < 3; ++c) {
    w[c] = std::log(1 + k * w[c]) / std::log(k + 1);
    // The curve lifts 0.3875 to about 0.5025. Blending from the original 0.4 with the weight
    // capped at 0.8 gives 0.482, or 122.9 of 255. At white = 0 the weight is 0 and the colour is
    // unchanged.
    w[c] = s[c] + (w[c] - s[c]) * std::min(white, maxBlend);
  }
  // Each row needs all three whitened channels, so the result goes to a separate array rather than
  // back into w.
  const std::array<double, 3> red = {1.1102 * w[0] - 0.0598 * w[1] - 0.061 * w[2],
                                     -0.0774 * w[0] + 1.0826 * w[1] - 0.1186 * w[2],
                                     -0.0228 * w[0] - 0.0228 * w[1] + 1.1772 * w[2]};
  std::array<double, 3> out{};
  // Full ruddiness moves the colour only 70 percent of the way to the matrix result. Nothing is
  // clamped here; the caller does that before comparing with bytes.
  for (size_t c = 0; c < 3; ++c) out[c] = w[c] + (red[c] - w[c]) * ruddy * 0.7;
  return out;
}

TEST_F(SmoothBeautifyTest, WorkingSizesAndFactorsFollowThePictureSize) {
  struct Case {
    int width, height;
    double factor;
    // The expected value scales 0.6 by the long-to-short side ratio over a reference ratio:
    // 640x480 gives 1.333 / 1.778 * 0.6 = 0.45, and 720x1280 gives 1.778 / 0.5625 * 0.6, about
    // 1.9.
    double sharpFactor;
  } cases[] = {{1280, 720, 2, 0.6},
               {720, 1280, 2, (1280.0 / 720) / 0.5625 * 0.6},
               {1920, 1080, 4, 0.6},
               {958, 540, 1, (958.0 / 540) / 1.7777777777777777 * 0.6},
               {960, 540, 2, 0.6},
               {640, 480, 1, (640.0 / 480) / 1.7777777777777777 * 0.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto filter = std::make_shared<ZVCSmoothBeautifyFilter>();
    // Both factors start at 1 and take their real values once a picture has passed, so each case
    // needs a new filter.
    EXPECT_EQ(filter->downSampleFactor(), 1.0);
    EXPECT_EQ(filter->sharpFactor(), 1.0);
    filter->setBeautyLevel(0.5f);
    const Picture out = Run(filter, gputest::ColourBarsAndGradient(c.width, c.height));
    EXPECT_EQ(out.width, c.width);
    EXPECT_EQ(out.height, c.height);
    EXPECT_EQ(filter->imageSize(), (ZVCSize{static_cast<double>(c.width), static_cast<double>(c.height)}));
    EXPECT_EQ(filter->downSampleFactor(), c.factor);
    EXPECT_NEAR(filter->sharpFactor(), c.sharpFactor, 1e-12);
    // At 1920x1080 the factor 4 gives 480x270 for the mask and both smoothing passes, while the
    // mix below returns to full size.
    const ZVCSize reduced{c.width / c.factor, c.height / c.factor};
    EXPECT_EQ(filter->maskFilter()->sizeOfFBO(), reduced);
    EXPECT_EQ(filter->smoothHorizontalFilter()->sizeOfFBO(), reduced);
    EXPECT_EQ(filter->smoothVerticalFilter()->sizeOfFBO(), reduced);
    EXPECT_EQ(filter->smoothHorizontalFilter()->downSampleFactor(), c.factor);
    EXPECT_EQ(filter->smoothVerticalFilter()->downSampleFactor(), c.factor);
    EXPECT_EQ(filter->smoothMixFilter()->sizeOfFBO(), filter->imageSize());
    EXPECT_NEAR(filter->sharpenFilter()->sharpness(), 0.5 * c.sharpFactor, 1e-6);
  }
}

TEST_F(SmoothBeautifyTest, SmoothsNoiseOnSkinAndKeepsAnEdge) {
  constexpr int kWidth = 1280, kHeight = 720, kEdge = 800;
  const Picture in = NoisySkinWithEdge(kWidth, kHeight, kEdge);
  auto filter = std::make_shared<ZVCSmoothBeautifyFilter>();
  filter->setBeautyLevel(0.5f);
  const Picture out = Run(filter, in, 2);

  // The square stays 200 columns clear of the edge at 800, so it measures noise alone. Input
  // variance is near 36 (sigma 6), which puts the limit near 25.
  const double before = GreenVariance(in, 100, 600, 100, 600);
  const double after = GreenVariance(out, 100, 600, 100, 600);
  EXPECT_LT(after, 0.7 * before) << "variance " << before << " -> " << after;
  RecordProperty("green_variance_before_after", std::to_string(before) + " -> " + std::to_string(after));

  // The last skin column is 799 and the first dark one 800, so columns 798 and 801 each lie one
  // pixel away from the edge itself. Their contrast starts near 170 - 45 = 125 and must stay above
  // about 100.
  const double contrastBefore = ColumnGreenMean(in, kEdge - 2, 50, 670) - ColumnGreenMean(in, kEdge + 1, 50, 670);
  const double contrastAfter = ColumnGreenMean(out, kEdge - 2, 50, 670) - ColumnGreenMean(out, kEdge + 1, 50, 670);
  EXPECT_GT(contrastAfter, 0.8 * contrastBefore) << contrastBefore << " -> " << contrastAfter;
  // The skin keeps its colour on average.
  EXPECT_NEAR(ColumnGreenMean(out, 300, 50, 670), ColumnGreenMean(in, 300, 50, 670), 3.0);
  EXPECT_EQ(out.at(300, 300)[3], 255);
}

TEST_F(SmoothBeautifyTest, LevelZeroPassesThePictureThrough) {
  // Flatness is judged on green: a textured picture whose green varies
  // wherever the colour does (as in camera pictures) goes through; only
  // perfectly flat green would still blend slightly.
  for (const auto& [width, height] : {std::pair{640, 360}, std::pair{1280, 720}}) {
    SCOPED_TRACE(width);
    const Picture in = NoisySkinWithEdge(width, height, width / 3);
    auto filter = std::make_shared<ZVCSmoothBeautifyFilter>();
    // No level is set, so this relies on a new filter starting at level zero.
    const Picture out = Run(filter, in);
    double total = 0;
    int worst = 0;
    int64_t offByMoreThanTwo = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int d = std::abs(out.at(x, y)[c] - in.at(x, y)[c]);
          total += d;
          worst = std::max(worst, d);
          offByMoreThanTwo += d > 2 ? 1 : 0;
        }
        ASSERT_EQ(out.at(x, y)[3], 255);
      }
    }
    // For 640x360 this is 691,200 samples, so at most 1,382 of them may differ by more than two
    // levels.
    const double channels = 3.0 * width * height;
    EXPECT_LT(total / channels, 0.5);
    // Where the noise happens to be locally flat, a little smoothing is left.
    EXPECT_LT(static_cast<double>(offByMoreThanTwo) / channels, 0.002) << offByMoreThanTwo;
    EXPECT_LE(worst, 8);
  }
}

TEST_F(SmoothBeautifyTest, WhiteningBlendsAtMostPointEightAndReddeningFollowsItsMatrix) {
  struct Case {
    std::array<uint8_t, 3> rgb;
    float white, ruddy;
  } cases[] = {{{102, 102, 102}, 1.0f, 0.0f},
               {{102, 102, 102}, 0.8f, 0.0f},
               {{200, 150, 120}, 0.5f, 0.0f},
               {{200, 150, 120}, 0.0f, 1.0f},
               {{120, 100, 90}, 0.6f, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE("white " + std::to_string(c.white) + " ruddy " + std::to_string(c.ruddy));
    auto filter = std::make_shared<ZVCSmoothBeautifyFilter>();
    filter->setBeautyLevel(0.3f);
    filter->setWhitenessLevel(c.white);
    filter->setRuddinessLevel(c.ruddy);
    const Picture out = Run(filter, Flat(160, 90, c.rgb[0], c.rgb[1], c.rgb[2]));
    const std::array<double, 3> in = {c.rgb[0] / 255.0, c.rgb[1] / 255.0, c.rgb[2] / 255.0};
    const std::array<double, 3> expected = WhitenAndRedden(in, c.white, c.ruddy, 0.8);
    for (int c2 = 0; c2 < 3; ++c2) {
      // The reference can leave 0..1, which a byte cannot hold, so it is clamped as the stored
      // picture is.
      const double want = std::clamp(expected[static_cast<size_t>(c2)], 0.0, 1.0) * 255;
      EXPECT_NEAR(out.at(80, 45)[2 - c2], want, 2.0) << "channel " << c2;
      // The corner has neighbours outside the picture, so it also shows that sampling past the
      // border adds no tint.
      EXPECT_NEAR(out.at(0, 0)[2 - c2], want, 2.0) << "corner, channel " << c2;
    }
    // Only the first case enters. For grey 102 a full blend gives about 128.1 against 122.9 with
    // the cap, a gap wide enough to tell the two apart despite rounding.
    if (c.white > 0.8f) {
      // Blending the whitened colour fully would be visibly brighter.
      const double full = WhitenAndRedden(in, c.white, c.ruddy, 1.0)[1] * 255;
      EXPECT_GT(full - out.at(80, 45)[1], 3.0);
    }
  }
}

}  // namespace
}  // namespace zvmorvik

namespace zvmorvik {
namespace {

TEST_F(SmoothBeautifyTest, SharpenStepsOverTheNeighboursWhereAlphaAllows) {
  // Vertical stripes of two levels; alpha 255 on the left half, 0 on the
  // right (the right half must come out unchanged).
  constexpr int kWidth = 48, kHeight = 32;
  Picture in = Flat(kWidth, kHeight, 0, 0, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Levels alternate in tiles 3 wide and 5 high, so both horizontal and vertical neighbours
      // differ somewhere.
      const uint8_t level = ((x / 3) + (y / 5)) % 2 ? 170 : 90;
      uint8_t* px = in.at(x, y);
      px[0] = px[1] = px[2] = level;
      px[3] = x < kWidth / 2 ? 255 : 0;
    }
  }
  constexpr double kSharpness = 0.3;
  BytesInput source;
  auto sharpen = std::make_shared<ZVCSharpFilter>();
  sharpen->setSharpness(kSharpness);
  EXPECT_EQ(sharpen->sharpness(), kSharpness);
  source.addTarget(sharpen);
  source.processPicture(in, cv::CMTimeMake(1, 30));
  const Picture out = gputest::ReadBack(sharpen->framebufferForOutput());
  ASSERT_EQ(out.width, kWidth);
  int worst = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto g = [&](int px, int py) {
        // Coordinates beyond the border repeat the edge pixel, which is what the filter's output
        // is expected to match there.
        return static_cast<double>(in.at(std::clamp(px, 0, kWidth - 1), std::clamp(py, 0, kHeight - 1))[1]);
      };
      const double centre = g(x, y);
      // A 170 pixel with one 90 neighbour gives 170 * 2.2 - 0.3 * (90 + 3 * 170) = 194, while
      // equal neighbours leave the centre as it was.
      const double sharp =
          centre * (1 + 4 * kSharpness) - kSharpness * (g(x - 1, y) + g(x + 1, y) + g(x, y - 1) + g(x, y + 1));
      const double a = in.at(x, y)[3] / 255.0;
      const double want = std::clamp(centre + (sharp - centre) * a, 0.0, 255.0);
      worst = std::max(worst, static_cast<int>(std::lround(std::abs(out.at(x, y)[1] - want))));
      // The input alpha only weights the sharpening; the output is opaque even on the right half,
      // where it was 0.
      ASSERT_EQ(out.at(x, y)[3], 255);
    }
  }
  EXPECT_LE(worst, 1);
  source.removeAllTargets();
}

TEST_F(SmoothBeautifyTest, InputRotationReachesTheMaskAndTheMixPassesUnfilteredInput) {
  auto filter = std::make_shared<ZVCSmoothBeautifyFilter>(true);
  EXPECT_TRUE(filter->enableSharpnessEnhancement());
  EXPECT_EQ(filter->filterCount(), 2u);
  EXPECT_EQ(filter->terminalFilter(), filter->sharpenFilter());
  // The call returns after the rotation is set on the video queue, so the checks below read the
  // new values.
  runZVCSynchronouslyOnVideoProcessingQueue([&] { filter->setInputRotation(kZVCRotateLeft, 0); });
  EXPECT_EQ(filter->maskFilter()->inputRotation(), kZVCRotateLeft);
  EXPECT_EQ(filter->smoothMixFilter()->inputRotation2(), kZVCRotateLeft);
  EXPECT_EQ(filter->smoothMixFilter()->inputRotation(), kZVCNoRotation);  // the smoothed picture is upright
}

}  // namespace
}  // namespace zvmorvik

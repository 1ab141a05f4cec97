// The vision-lab beauty style drawn on the software renderer and read back:
// reduced pass sizes, each pass against a CPU reference of its formula (fed
// with the GPU's own inputs, so rounding does not pile up), the identity at
// level 0, and what it does to noisy skin, to non-skin and to a sharp edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "beauty_test_util.h"
#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_marlo_filter.h"

namespace zvmorvik {
namespace {

namespace cv = kivo::platform;
using beautytest::FloatPicture;
using gputest::BytesInput;
using gputest::Picture;

// One stage of the 9-tap box mean, 1.5 texels apart along (dx, dy), drawn at
// `size` from `in` (bilinear), rounded to bytes as the stage's framebuffer.
FloatPicture CpuBlurStage(const FloatPicture& in, int width, int height, int dx, int dy) {
  FloatPicture out{width, height, std::vector<std::array<float, 4>>(static_cast<size_t>(width) * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width;
      const double v = (y + 0.5) / height;
      std::array<double, 3> sum{};
      for (int k = -4; k <= 4; ++k) {
        const auto s = in.sample(u + k * 1.5 * dx / width, v + k * 1.5 * dy / height);
        for (int c = 0; c < 3; ++c) sum[c] += s[c];
      }
      auto& o = out.at(x, y);
      for (int c = 0; c < 3; ++c) o[c] = beautytest::ToUnorm(static_cast<float>(sum[c] * 0.1111)) / 255.0f;
      o[3] = 1.0f;
    }
  }
  return out;
}

Picture CpuBlur(const Picture& in, int width, int height) {
  const FloatPicture first = CpuBlurStage(beautytest::ToFloat(in), width, height, 0, 1);
  return beautytest::ToBytes(CpuBlurStage(first, width, height, 1, 0));
}

Picture CpuBorder(const Picture& picture, const Picture& mean) {
  const FloatPicture i = beautytest::ToFloat(picture);
  const FloatPicture m = beautytest::ToFloat(mean);
  FloatPicture out = m;
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      const auto s = i.sample((x + 0.5) / m.width, (y + 0.5) / m.height);
      for (int c = 0; c < 3; ++c) {
        const double d = (s[c] - m.at(x, y)[c]) * 7.07;
        out.at(x, y)[c] = static_cast<float>(std::min(d * d, 1.0));
      }
      out.at(x, y)[3] = 1.0f;
    }
  }
  return beautytest::ToBytes(out);
}

struct Levels {
  double blur, white, red;
};

// The combining pass with neighbour steps of 1/360 across and 1/640 down.
Picture CpuCombine(const Picture& picture, const Picture& mean, const Picture& variance, const Levels& l) {
  const FloatPicture I = beautytest::ToFloat(picture);
  const FloatPicture M = beautytest::ToFloat(mean);
  const FloatPicture V = beautytest::ToFloat(variance);
  FloatPicture out = I;
  const double sharpen = 0.3 * l.blur * l.blur;
  const double sx = 1.0 / 360;
  const double sy = 1.0 / 640;
  for (int y = 0; y < I.height; ++y) {
    for (int x = 0; x < I.width; ++x) {
      const double u = (x + 0.5) / I.width;
      const double v = (y + 0.5) / I.height;
      const auto& i = I.at(x, y);
      const auto m = M.sample(u, v);
      const auto var = V.sample(u, v);
      const double p = std::clamp((std::min<double>(i[0], m[0] - 0.1) - 0.2) * 4.0, 0.0, 1.0);
      const double mv = (var[0] + var[1] + var[2]) / 3.0;
      const double k = (1 - mv / (mv + 0.1)) * p;
      std::array<double, 3> sum{};
      const double weights[3] = {0.0625, 0.125, 0.0625};
      for (int oy = -1; oy <= 1; ++oy) {
        for (int ox = -1; ox <= 1; ++ox) {
          const double w = (ox == 0 && oy == 0) ? 0.25 : (ox == 0 || oy == 0) ? 0.125 : weights[0];
          const auto n = (ox == 0 && oy == 0) ? i : I.sample(u + ox * sx, v + oy * sy);
          for (int c = 0; c < 3; ++c) sum[c] += w * n[c];
        }
      }
      std::array<double, 3> s{}, hp{}, cc{}, w{};
      for (int c = 0; c < 3; ++c) {
        s[c] = i[c] + (m[c] - i[c]) * k * l.blur;
        hp[c] = i[c] - sum[c];
      }
      for (int c = 0; c < 3; ++c) {
        const double sharp = std::clamp(s[c] + hp[1] + hp[c] * std::max(0.0, mv - 0.05) / (mv + 0.1), 0.0, 1.0);
        cc[c] = std::clamp(s[c] + (sharp - s[c]) * sharpen, 0.0, 1.0);
        w[c] = (cc[c] - 0.5) * (1 + l.white * 0.125) + 0.5;
      }
      const double top = std::max({w[0], w[1], w[2]});
      const double k2 = 4 * top * l.white + 0.00001;
      for (int c = 0; c < 3; ++c) {
        const double curved = std::log(1 + k2 * w[c]) / std::log(k2 + 1);
        w[c] = cc[c] + (curved - cc[c]) * std::min(k2, 0.8);
      }
      const double red[3] = {1.1102 * w[0] - 0.0598 * w[1] - 0.061 * w[2],
                             -0.0774 * w[0] + 1.0826 * w[1] - 0.1186 * w[2],
                             -0.0228 * w[0] - 0.0228 * w[1] + 1.1772 * w[2]};
      for (int c = 0; c < 3; ++c) out.at(x, y)[c] = static_cast<float>(w[c] + (red[c] - w[c]) * l.red * 0.7);
      // alpha: the picture's
    }
  }
  return beautytest::ToBytes(out);
}

// Pixels whose largest channel difference exceeds `tolerance`.
int CountBeyond(const Picture& a, const Picture& b, int tolerance) {
  int count = 0;
  for (size_t p = 0; p < a.bgra.size() && p < b.bgra.size(); p += 4) {
    for (int c = 0; c < 4; ++c) {
      if (std::abs(int(a.bgra[p + c]) - int(b.bgra[p + c])) > tolerance) {
        ++count;
        break;
      }
    }
  }
  return count;
}

using MarloFilterTest = beautytest::BeautyStageTest;

TEST_F(MarloFilterTest, ReducedPassesKeepTheShortSideAtMost360) {
  const struct {
    ZVCSize in, reduced;
  } cases[] = {{{1280, 720}, {640, 360}}, {{720, 1280}, {360, 640}}, {{320, 240}, {320, 240}},
               {{1920, 1080}, {640, 360}}, {{641, 361}, {639, 360}}, {{360, 360}, {360, 360}}};
  for (const auto& c : cases) {
    EXPECT_EQ(MarloReducedSize(c.in), c.reduced) << c.in.width << "x" << c.in.height;
  }
  // The passes draw at those sizes and tell their targets so; the combining
  // pass draws at the input's.
  auto filter = std::make_shared<ZVCMarloFilter>(true);
  auto sizes = std::make_shared<gputest::RecordingTarget>();
  filter->borderFilter()->addTarget(sizes, 1);
  BytesInput source;
  source.addTarget(filter);
  source.processPicture(gputest::ColourBarsAndGradient(1280, 720, 1), cv::CMTimeMake(1, 30));
  for (const ZVCFilterRef& pass :
       {ZVCFilterRef(filter->smoothBlurFilter()), ZVCFilterRef(filter->borderFilter()),
        ZVCFilterRef(filter->borderBlurFilter())}) {
    ASSERT_TRUE(pass->framebufferForOutput());
    EXPECT_EQ(pass->framebufferForOutput()->size(), (ZVCSize{640, 360}));
    EXPECT_EQ(pass->outputFrameSize(), (ZVCSize{640, 360}));
  }
  EXPECT_EQ(sizes->lastSize, (ZVCSize{640, 360}));
  EXPECT_EQ(filter->framebufferForOutput()->size(), (ZVCSize{1280, 720}));
  source.removeAllTargets();
  EXPECT_EQ(filter->smoothSharpenSize(), (ZVCSize{360, 640}));
  EXPECT_EQ(filter->smoothFilter()->sharpenSize(), (ZVCSize{360, 640}));
}

TEST_F(MarloFilterTest, LevelZeroKeepsThePictureAndItsAlpha) {
  Picture picture = gputest::ColourBarsAndGradient(1280, 720, 3);
  for (size_t i = 3; i < picture.bgra.size(); i += 4) picture.bgra[i] = static_cast<uint8_t>(100 + i % 150);
  auto filter = std::make_shared<ZVCMarloFilter>(false);
  EXPECT_LE(gputest::MaxDifference(Run(filter, picture), picture), 1);
}

TEST_F(MarloFilterTest, EachPassMatchesItsCpuReference) {
  // 320 x 240 is not reduced, so every pass samples on texel centres or
  // halfway between them.
  const Picture picture = beautytest::SkinPatchWithEdge(320, 240, 200, {40, 90, 60}, 8.0, 3);
  const Levels cases[] = {{0.5, 0.0, 0.0}, {0.8, 0.5, 0.4}, {1.0, 0.1, 1.0}};
  for (const Levels& l : cases) {
    SCOPED_TRACE("levels " + std::to_string(l.blur) + " " + std::to_string(l.white) + " " + std::to_string(l.red));
    auto filter = std::make_shared<ZVCMarloFilter>();
    filter->setBeautyLevel(static_cast<float>(l.blur));
    filter->setWhitenessLevel(static_cast<float>(l.white));
    filter->setRuddinessLevel(static_cast<float>(l.red));
    const Picture out = Run(filter, picture);
    const Picture mean = gputest::ReadBack(filter->smoothBlurFilter()->framebufferForOutput());
    const Picture border = gputest::ReadBack(filter->borderFilter()->framebufferForOutput());
    const Picture variance = gputest::ReadBack(filter->borderBlurFilter()->framebufferForOutput());
    EXPECT_LE(gputest::MaxDifference(mean, CpuBlur(picture, 320, 240)), 1);
    // The squared deviation magnifies a rounding step of the mean 50 times
    // where the deviation is large: judge it by how many pixels differ.
    const Picture expectedBorder = CpuBorder(picture, mean);
    EXPECT_LE(CountBeyond(border, expectedBorder, 1), 320 * 240 / 100);
    EXPECT_LE(gputest::MaxDifference(variance, CpuBlur(border, 320, 240)), 1);
    const Picture expected = CpuCombine(picture, mean, variance, l);
    EXPECT_LE(gputest::MaxDifference(out, expected), 2);
    EXPECT_LE(CountBeyond(out, expected, 1), 320 * 240 / 100);
  }
}

TEST_F(MarloFilterTest, SmoothsSkinNoiseButNeverNonSkinAndKeepsTheEdge) {
  // Noisy skin left of column 160; right of it a dark region whose red stays
  // below 0.2, so it is never blended towards its mean.
  const int kEdge = 160;
  const Picture picture = beautytest::SkinPatchWithEdge(320, 240, kEdge, {30, 90, 60}, 6.0, 5);
  auto filter = std::make_shared<ZVCMarloFilter>();
  filter->setBeautyLevel(0.5f);
  const Picture out = Run(filter, picture);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const double skinBefore = beautytest::RegionVariance(picture, c, 10, kEdge - 20, 10, 230);
    const double skinAfter = beautytest::RegionVariance(out, c, 10, kEdge - 20, 10, 230);
    EXPECT_LT(skinAfter, 0.7 * skinBefore) << skinBefore << " -> " << skinAfter;
    const double darkBefore = beautytest::RegionVariance(picture, c, kEdge + 20, 310, 10, 230);
    const double darkAfter = beautytest::RegionVariance(out, c, kEdge + 20, 310, 10, 230);
    EXPECT_GE(darkAfter, 0.95 * darkBefore) << darkBefore << " -> " << darkAfter;
    const double in = beautytest::EdgeContrast(picture, c, kEdge, 1, 4);
    EXPECT_GE(beautytest::EdgeContrast(out, c, kEdge, 1, 4), 0.8 * in);
  }
}

}  // namespace
}  // namespace zvmorvik

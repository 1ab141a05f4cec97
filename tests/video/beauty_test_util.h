// Fixtures of the beauty-style tests: a noisy skin patch beside a dark
// region (a sharp edge), CPU pictures in floating point with the GPU's
// clamp-to-edge bilinear sampling, and the measures the tests judge by
// (noise variance in a region, contrast across the edge).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gpu_test_util.h"
#include "video/capture/gpu/zvc_beautify_filter.h"
#include "video/capture/gpu/zvc_context.h"

namespace zvmorvik::beautytest {

using gputest::Picture;

// A picture in 0..1 floats, RGBA per pixel, rows from the first stored row.
struct FloatPicture {
  int width = 0;
  int height = 0;
  std::vector<std::array<float, 4>> px;
  std::array<float, 4>& at(int x, int y) { return px[static_cast<size_t>(y) * width + x]; }
  const std::array<float, 4>& at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
  // The texel at (x, y) with the indices clamped to the picture.
  const std::array<float, 4>& clamped(int x, int y) const;
  // Bilinear sampling at texture coordinates (u, v), clamp to edge.
  std::array<float, 4> sample(double u, double v) const;
};

FloatPicture ToFloat(const Picture& picture);
// Rounded to 8 bits as the GPU stores a colour.
Picture ToBytes(const FloatPicture& picture);
uint8_t ToUnorm(float v);

// Left of column `edgeX`: a skin tone (R 224, G 172, B 140) with Gaussian
// noise of `sigma` per channel; right of it: `right` (RGB) with the same
// noise. Seeded, so runs repeat.
Picture SkinPatchWithEdge(int width, int height, int edgeX, std::array<int, 3> right, double sigma, uint32_t seed);

// Variance of channel `c` (0 B, 1 G, 2 R) over the rectangle [x0, x1) x
// [y0, y1).
double RegionVariance(const Picture& p, int c, int x0, int x1, int y0, int y1);
// Mean of channel `c` over the rectangle.
double RegionMean(const Picture& p, int c, int x0, int x1, int y0, int y1);
// |mean right of the edge - mean left of it| of channel `c`, over bands of
// `band` columns at distance `gap` from column `edgeX`.
double EdgeContrast(const Picture& p, int c, int edgeX, int gap, int band);

// The beauty-stage tests' base: the software renderer, and one picture at a
// time through a stage, read back from its output.
class BeautyStageTest : public ::testing::Test {
 protected:
  void SetUp() override { gputest::UseSoftwareRenderer(); }
  void TearDown() override { ZVCContext::destroySharedImageProcessingContext(); }

  Picture Run(const std::shared_ptr<ZVCBeautifyFilter>& filter, const Picture& picture) {
    gputest::BytesInput source;
    source.addTarget(filter);
    source.processPicture(picture, kivo::platform::CMTimeMake(frame_++, 30));
    Picture out = gputest::ReadBack(filter->framebufferForOutput());
    source.removeAllTargets();
    return out;
  }

  int64_t frame_ = 1;
};

}  // namespace zvmorvik::beautytest

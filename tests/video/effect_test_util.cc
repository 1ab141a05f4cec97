/*
 * Computes on the CPU what the colour lookup and blur stages should draw, for comparison with
 * their output. The lookup table and its reference take the same colour map, but the reference
 * applies it directly, without the table's 64-level steps. The blur reference borrows radius and
 * weights from the filter class, so it checks how they are applied, not the weights themselves.
 */
#include "effect_test_util.h"

#include <algorithm>
#include <cmath>

#include "video/capture/gpu/zvc_gaussian_blur_filter.h"

namespace zvmorvik::gputest {

std::shared_ptr<const kivo::platform::BitmapImage> LookupImage(const ColourMap& map) {
  auto image = kivo::platform::BitmapImage::create(512, 512);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // Pixel (130, 70) lies in tile 1 * 8 + 2 = 10 and stands for red 2/63, green 6/63, blue
      // 10/63.
      const int k = (y / 64) * 8 + x / 64;
      const Rgb out = map(Rgb{(x % 64) / 63.0, (y % 64) / 63.0, k / 63.0});
      uint8_t* px = image->at(x, y);
      // Bytes are stored blue, green, red, alpha. The map must stay within 0..1, or the narrowing
      // cast would wrap.
      px[0] = static_cast<uint8_t>(std::lround(out.b * 255));
      px[1] = static_cast<uint8_t>(std::lround(out.g * 255));
      px[2] = static_cast<uint8_t>(std::lround(out.r * 255));
      px[3] = 255;
    }
  }
  return image;
}

Picture LookupReference(const Picture& in, const ColourMap& map, double mix) {
  // Starting from a copy keeps the input's alpha, which the loop never writes.
  Picture out = in;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      const uint8_t* s = in.at(x, y);
      const Rgb m = map(Rgb{s[2] / 255.0, s[1] / 255.0, s[0] / 255.0});
      uint8_t* d = out.at(x, y);
      d[0] = static_cast<uint8_t>(std::lround((s[0] / 255.0 * (1 - mix) + m.b * mix) * 255));
      d[1] = static_cast<uint8_t>(std::lround((s[1] / 255.0 * (1 - mix) + m.g * mix) * 255));
      d[2] = static_cast<uint8_t>(std::lround((s[2] / 255.0 * (1 - mix) + m.r * mix) * 255));
    }
  }
  return out;
}

namespace {

// One pass along (dx, dy) with every tap of the sample radius.
Picture CpuGaussianPass(const Picture& src, const std::vector<float>& w, int dx, int dy) {
  // The weights hold the centre and one side; abs(i) mirrors them.
  const int r = static_cast<int>(w.size()) - 1;
  Picture out = src;
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int i = -r; i <= r; ++i) {
          const int sx = std::clamp(x + i * dx, 0, src.width - 1);
          const int sy = std::clamp(y + i * dy, 0, src.height - 1);
          sum += src.at(sx, sy)[c] * static_cast<double>(w[static_cast<size_t>(std::abs(i))]);
        }
        out.at(x, y)[c] = static_cast<uint8_t>(std::clamp(std::lround(sum), 0L, 255L));
      }
    }
  }
  return out;
}

}  // namespace

Picture CpuGaussian(const Picture& in, double radius, int rounds) {
  const double sigma = std::round(radius);
  const uint32_t r = ZVCGaussianBlurFilter::sampleRadiusForSigma(sigma);
  const std::vector<float> w = ZVCGaussianBlurFilter::gaussianWeights(r, static_cast<float>(sigma), r + 1);
  Picture out = in;
  // The inner call runs first, so the vertical pass precedes the horizontal one. Zero rounds
  // return the input.
  for (int i = 0; i < rounds; ++i) out = CpuGaussianPass(CpuGaussianPass(out, w, 0, 1), w, 1, 0);
  return out;
}

}  // namespace zvmorvik::gputest

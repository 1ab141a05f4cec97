/*
 * Converts byte pictures to floating point and back, samples the float form between texels, and
 * builds and measures the patches that the tests compare. Byte pictures hold four bytes a pixel
 * with blue first, float pictures hold red first, so both conversions swap those two channels. The
 * edge measure takes its two means from the region mean, and the variance starts from that same
 * mean.
 */
#include "beauty_test_util.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zvmorvik::beautytest {

// The picture needs at least one column and one row, because std::clamp is undefined when its
// upper bound lies below its lower one.
const std::array<float, 4>& FloatPicture::clamped(int x, int y) const {
  return at(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1));
}

std::array<float, 4> FloatPicture::sample(double u, double v) const {
  // Texel centres sit at half steps, hence the 0.5. With width 4, u = 0.5 gives fx = 1.5, an even
  // blend of texels 1 and 2.
  const double fx = u * width - 0.5;
  const double fy = v * height - 0.5;
  // A plain cast would round towards zero. At u = 0, fx is -0.5 and floor gives -1, so ax stays
  // within 0..1.
  const int x0 = static_cast<int>(std::floor(fx));
  const int y0 = static_cast<int>(std::floor(fy));
  const double ax = fx - x0;
  const double ay = fy - y0;
  std::array<float, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const double top = clamped(x0, y0)[c] * (1 - ax) + clamped(x0 + 1, y0)[c] * ax;
    const double bottom = clamped(x0, y0 + 1)[c] * (1 - ax) + clamped(x0 + 1, y0 + 1)[c] * ax;
    out[c] = static_cast<float>(top * (1 - ay) + bottom * ay);
  }
  return out;
}

FloatPicture ToFloat(const Picture& picture) {
  FloatPicture out{picture.width, picture.height, {}};
  out.px.resize(static_cast<size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const uint8_t* p = picture.at(x, y);
      out.at(x, y) = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f, p[3] / 255.0f};
    }
  }
  return out;
}

uint8_t ToUnorm(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  // Adding 0.5 before the truncating cast rounds to nearest: 0.5 becomes 127.5, then 128.
  return static_cast<uint8_t>(static_cast<int>(v * 255.0f + 0.5f));
}

Picture ToBytes(const FloatPicture& picture) {
  Picture out{picture.width, picture.height, std::vector<uint8_t>(picture.px.size() * 4)};
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const auto& f = picture.at(x, y);
      uint8_t* p = out.at(x, y);
      p[0] = ToUnorm(f[2]);
      p[1] = ToUnorm(f[1]);
      p[2] = ToUnorm(f[0]);
      p[3] = ToUnorm(f[3]);
    }
  }
  return out;
}

Picture SkinPatchWithEdge(int width, int height, int edgeX, std::array<int, 3> right, double sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  const std::array<int, 3> skin = {224, 172, 140};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<int, 3>& base = x < edgeX ? skin : right;
      uint8_t* px = p.at(x, y);
      for (int c = 0; c < 3; ++c) {
        const double v = base[c] + noise(rng);
        // The colours are listed red first, so 2 - c puts them in blue-first order. Clamping comes
        // before the narrowing cast, which would otherwise wrap a noisy 260 to 4.
        px[2 - c] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
      }
      px[3] = 255;
    }
  }
  return p;
}

double RegionMean(const Picture& p, int c, int x0, int x1, int y0, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += p.at(x, y)[c];
  }
  // An empty rectangle gives 0 / 0, which is NaN. The bounds are not clamped, so callers keep them
  // inside the picture.
  return sum / (static_cast<double>(x1 - x0) * (y1 - y0));
}

double RegionVariance(const Picture& p, int c, int x0, int x1, int y0, int y1) {
  const double mean = RegionMean(p, c, x0, x1, y0, y1);
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += (p.at(x, y)[c] - mean) * (p.at(x, y)[c] - mean);
  }
  // Divides by the full pixel count, not by one less.
  return sum / (static_cast<double>(x1 - x0) * (y1 - y0));
}

double EdgeContrast(const Picture& p, int c, int edgeX, int gap, int band) {
  // With edgeX 32, gap 4 and band 8, the left band is columns 20 to 27 and the right one 36 to 43.
  const double left = RegionMean(p, c, edgeX - gap - band, edgeX - gap, 0, p.height);
  const double right = RegionMean(p, c, edgeX + gap, edgeX + gap + band, 0, p.height);
  return std::abs(right - left);
}

}  // namespace zvmorvik::beautytest

// Test helpers for the FFT: a double-precision direct DFT as the reference and
// seeded test signals.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace kivo::test {

using CplxD = std::complex<double>;

// X[k] = sum_j x[j] e^(sign * 2 pi i j k / n), computed in double precision.
inline std::vector<CplxD> DirectDft(const std::vector<CplxD>& x, int sign) {
  const size_t n = x.size();
  std::vector<CplxD> roots(n);
  for (size_t m = 0; m < n; ++m) {
    const double phase = sign * 2.0 * M_PI * static_cast<double>(m) / static_cast<double>(n);
    roots[m] = CplxD(std::cos(phase), std::sin(phase));
  }
  std::vector<CplxD> out(n);
  for (size_t k = 0; k < n; ++k) {
    CplxD sum = 0.0;
    for (size_t j = 0; j < n; ++j) sum += x[j] * roots[(j * k) % n];
    out[k] = sum;
  }
  return out;
}

// Uniform values in [-1, 1) from a fixed seed.
inline std::vector<float> RandomFloats(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& f : v) f = dist(rng);
  return v;
}

// Largest magnitude of a vector of complex values.
inline double MaxAbs(const std::vector<CplxD>& v) {
  double m = 0.0;
  for (const CplxD& c : v) m = std::max(m, std::abs(c));
  return m;
}

}  // namespace kivo::test

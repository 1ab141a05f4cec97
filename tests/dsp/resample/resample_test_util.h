// Signal helpers shared by the resampler tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace kivo::test {

inline std::vector<int16_t> Sine(double freq, double rate, int32_t n, double amplitude = 16000.0) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * freq * i / rate)));
  }
  return v;
}

// SNR (dB) of x[skip ..] against the best-fitting sine of `freq` (amplitude
// and phase free), so the converter's delay does not matter.
inline double SineSnrDb(const std::vector<int16_t>& x, double freq, double rate, size_t skip) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double s = std::sin(2.0 * M_PI * freq * i / rate);
    const double c = std::cos(2.0 * M_PI * freq * i / rate);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += x[i] * s;
    xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det;
  const double b = (xc * ss - xs * sc) / det;
  double signal = 0, noise = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double fit = a * std::sin(2.0 * M_PI * freq * i / rate) + b * std::cos(2.0 * M_PI * freq * i / rate);
    signal += fit * fit;
    noise += (x[i] - fit) * (x[i] - fit);
  }
  return 10.0 * std::log10(signal / (noise + 1e-9));
}

// Amplitude of x[skip ..] at `freq` (single-bin correlation).
inline double ToneAmplitude(const std::vector<int16_t>& x, double freq, double rate, size_t skip) {
  double xs = 0, xc = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    xs += x[i] * std::sin(2.0 * M_PI * freq * i / rate);
    xc += x[i] * std::cos(2.0 * M_PI * freq * i / rate);
  }
  return 2.0 * std::sqrt(xs * xs + xc * xc) / static_cast<double>(x.size() - skip);
}

}  // namespace kivo::test

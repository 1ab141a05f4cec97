#include "support/voiced_signal.h"

#include <algorithm>
#include <cmath>

namespace kivo::test {

std::vector<int16_t> MakeHarmonicBursts(int rate, double f0, double seconds, int on_ms, int off_ms,
                                        double peak_dbfs) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(n, 0);
  const size_t on = static_cast<size_t>(on_ms) * rate / 1000;
  const size_t period = on + static_cast<size_t>(off_ms) * rate / 1000;
  const size_t edge = static_cast<size_t>(rate / 100);
  double norm = 0.0;
  for (int k = 1; k <= 10; ++k) norm += 1.0 / k;
  const double amp = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / norm * 1.6;
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = i % period;
    if (pos >= on) continue;
    double env = 1.0;
    if (pos < edge) env = 0.5 - 0.5 * std::cos(M_PI * pos / edge);
    if (on - pos < edge) env = 0.5 - 0.5 * std::cos(M_PI * (on - pos) / edge);
    const double t = static_cast<double>(i) / rate;
    double s = 0.0;
    for (int k = 1; k <= 10 && k * f0 < rate / 2.0; ++k) s += std::sin(2.0 * M_PI * k * f0 * t + 0.3 * k) / k;
    out[i] = static_cast<int16_t>(std::clamp(amp * env * s, -32768.0, 32767.0));
  }
  return out;
}

double EstimateF0(const int16_t* x, size_t n, int rate) {
  const int min_lag = rate / 600;
  const int max_lag = rate / 60;
  if (n < static_cast<size_t>(2 * max_lag)) return 0.0;
  const size_t w = n - max_lag;
  auto r = [&](int lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = 0; i < w; ++i) {
      const double a = x[i];
      const double b = x[i + lag];
      xy += a * b;
      xx += a * a;
      yy += b * b;
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  std::vector<double> c(max_lag + 2, 0.0);
  double best = 0.0;
  for (int lag = min_lag; lag <= max_lag + 1; ++lag) {
    c[lag] = r(lag);
    if (lag <= max_lag) best = std::max(best, c[lag]);
  }
  if (best < 0.5) return 0.0;
  // The first peak within 0.9 of the best (avoids octave errors at multiples).
  for (int lag = min_lag + 1; lag <= max_lag; ++lag) {
    if (c[lag] >= 0.9 * best && c[lag] >= c[lag - 1] && c[lag] >= c[lag + 1]) {
      const double den = c[lag - 1] - 2.0 * c[lag] + c[lag + 1];
      const double shift = den != 0.0 ? 0.5 * (c[lag - 1] - c[lag + 1]) / den : 0.0;
      return rate / (lag + std::clamp(shift, -0.5, 0.5));
    }
  }
  return 0.0;
}

double MedianVoicedF0(const std::vector<int16_t>& x, int rate, size_t skip) {
  const size_t win = static_cast<size_t>(rate) * 40 / 1000;
  const size_t hop = static_cast<size_t>(rate) * 20 / 1000;
  if (x.size() < skip + win) return 0.0;
  std::vector<double> level;
  for (size_t s = skip; s + win <= x.size(); s += hop) {
    double e = 0.0;
    for (size_t i = 0; i < win; ++i) e += static_cast<double>(x[s + i]) * x[s + i];
    level.push_back(10.0 * std::log10(e / win + 1e-9));
  }
  const double top = *std::max_element(level.begin(), level.end());
  std::vector<double> f0s;
  size_t k = 0;
  for (size_t s = skip; s + win <= x.size(); s += hop, ++k) {
    if (level[k] < top - 10.0) continue;
    const double f = EstimateF0(x.data() + s, win, rate);
    if (f > 0.0) f0s.push_back(f);
  }
  if (f0s.empty()) return 0.0;
  std::nth_element(f0s.begin(), f0s.begin() + f0s.size() / 2, f0s.end());
  return f0s[f0s.size() / 2];
}

}  // namespace kivo::test

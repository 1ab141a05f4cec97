/*
 * Makes pitched test signals and measures the pitch of recorded ones. MedianVoicedF0 optionally
 * filters the signal, picks its loud windows and takes the median of their EstimateF0Cepstrum
 * results. That estimate finds a rough period in the cepstrum, using Fft twice, and then refines
 * it on the samples themselves. The functions share no state, and 0 stands for "no pitch found".
 */
#include "support/voiced_signal.h"

#include <algorithm>
#include <cmath>

namespace kivo::test {

std::vector<int16_t> MakeHarmonicBursts(int rate, double f0, double seconds, int on_ms, int off_ms,
                                        double peak_dbfs) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> out(n, 0);
  // At 48000 Hz, 300 ms on and 100 ms off give 14400 sounding samples in a period of 19200, with
  // edges of 480 samples.
  const size_t on = static_cast<size_t>(on_ms) * rate / 1000;
  const size_t period = on + static_cast<size_t>(off_ms) * rate / 1000;
  const size_t edge = static_cast<size_t>(rate / 100);
  double norm = 0.0;
  for (int k = 1; k <= 10; ++k) norm += 1.0 / k;
  // `norm` is the sum the harmonics would reach if they all peaked together, about 2.93. Their
  // phases differ, so the real peak is lower and 1.6 makes up for it. At -8 dBFS this gives about
  // 7126; the clamp below catches any overshoot.
  const double amp = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / norm * 1.6;
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = i % period;
    if (pos >= on) continue;
    double env = 1.0;
    if (pos < edge) env = 0.5 - 0.5 * std::cos(M_PI * pos / edge);
    if (on - pos < edge) env = 0.5 - 0.5 * std::cos(M_PI * (on - pos) / edge);
    // Time runs on through the gaps, so each burst continues the phase of the one before.
    const double t = static_cast<double>(i) / rate;
    double s = 0.0;
    // Harmonics at or above half the sample rate are left out, as they would fold back to false
    // frequencies.
    for (int k = 1; k <= 10 && k * f0 < rate / 2.0; ++k) s += std::sin(2.0 * M_PI * k * f0 * t + 0.3 * k) / k;
    out[i] = static_cast<int16_t>(std::clamp(amp * env * s, -32768.0, 32767.0));
  }
  return out;
}

namespace {

// In-place radix-2 complex FFT (n a power of two).
void Fft(std::vector<double>& re, std::vector<double>& im) {
  const size_t n = re.size();
  // Puts the values in bit-reversed order, which the in-place passes below need. `j` is `i` with
  // its bits mirrored (for n = 8, 1 pairs with 4), and `i < j` swaps each pair just once.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  // Each pass joins pairs of transforms of half the length `len` into one, until a single
  // transform covers all the data.
  for (size_t len = 2; len <= n; len <<= 1) {
    const double a = -2.0 * M_PI / static_cast<double>(len);
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        const double wr = std::cos(a * k), wi = std::sin(a * k);
        const double xr = re[i + k + len / 2] * wr - im[i + k + len / 2] * wi;
        const double xi = re[i + k + len / 2] * wi + im[i + k + len / 2] * wr;
        re[i + k + len / 2] = re[i + k] - xr;
        im[i + k + len / 2] = im[i + k] - xi;
        re[i + k] += xr;
        im[i + k] += xi;
      }
    }
  }
}

}  // namespace

double EstimateF0Cepstrum(const int16_t* x, size_t n, int rate) {
  // Padding to at least twice the window gives a finer spectrum: 4800 samples use a transform of
  // 16384.
  size_t fft = 1;
  while (fft < 2 * n) fft <<= 1;
  std::vector<double> re(fft, 0.0), im(fft, 0.0);
  double energy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // A Hann window, which limits the leakage that would fill the valleys between harmonics.
    const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / n);
    re[i] = x[i] * w;
    energy += static_cast<double>(x[i]) * x[i];
  }
  // A mean square below 1 is less than one 16-bit step, which counts as silence.
  if (energy / n < 1.0) return 0.0;
  Fft(re, im);
  double peak_power = 0.0;
  for (size_t k = 0; k < fft; ++k) peak_power = std::max(peak_power, re[k] * re[k] + im[k] * im[k]);
  // Log spectrum floored 100 dB below its peak, then back to quefrency.
  for (size_t k = 0; k < fft; ++k) {
    re[k] = std::log(std::max(re[k] * re[k] + im[k] * im[k], peak_power * 1e-10));
    im[k] = 0.0;
  }
  // A second forward transform serves as the inverse: the log spectrum is real and even, so the
  // two differ only in scale, and peaks are only compared with each other.
  Fft(re, im);
  // The lag range for 600 down to 60 Hz: 80 to 800 samples at 48000 Hz.
  const int min_q = std::max(2, rate / 600);
  const int max_q = rate / 60;
  int best = 0;
  for (int q = min_q; q <= max_q; ++q) {
    // Only local peaks count, so the slope of the spectral envelope at the short end of the range
    // cannot win.
    if (re[q] >= re[q - 1] && re[q] >= re[q + 1] && (best == 0 || re[q] > re[best])) best = q;
  }
  if (best == 0 || re[best] <= 0.0) return 0.0;
  // Prefer the shortest sub-multiple that stands nearly as high (rahmonics).
  for (int div = 3; div >= 2; --div) {
    // With `best` at 480 this looks around 160 and then 240, two lags to either side.
    const int centre = static_cast<int>(std::lround(static_cast<double>(best) / div));
    for (int q = std::max(min_q, centre - 2); q <= std::min(max_q, centre + 2); ++q) {
      if (re[q] >= 0.8 * re[best] && re[q] >= re[q - 1] && re[q] >= re[q + 1]) {
        best = q;
        // Zero marks the search as done, so the check after the inner loop leaves before `div` is
        // decremented.
        div = 0;
        break;
      }
    }
    if (div == 0) break;
  }
  // Fits a parabola through the peak and its neighbours to place the top between two lags, at most
  // half a lag away.
  const double qden = re[best - 1] - 2.0 * re[best] + re[best + 1];
  const double qshift = qden != 0.0 ? 0.5 * (re[best - 1] - re[best + 1]) / qden : 0.0;
  const double cepstral_lag = best + std::clamp(qshift, -0.5, 0.5);
  // Refine on the waveform: the autocorrelation peak within 8 % of the
  // cepstral period, interpolated between lags. A strong inharmonic partial
  // (a ringing resonance) can pull that peak aside: then the cepstral period
  // stands.
  const int lo = std::max(2, static_cast<int>(best * 0.92));
  const int hi = static_cast<int>(best * 1.08) + 1;
  // Too short a window for a useful comparison at these lags keeps the cepstral result.
  if (static_cast<size_t>(hi + 2) * 2 > n) return rate / cepstral_lag;
  // The same number of samples is compared at each lag, and `w` leaves room to read one lag beyond
  // `hi`.
  const size_t w = n - hi - 2;
  auto r = [&](int lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = 0; i < w; ++i) {
      const double a = x[i];
      const double b = x[i + lag];
      xy += a * b;
      xx += a * a;
      yy += b * b;
    }
    // Dividing by both energies keeps a change in loudness within the window from favouring a lag.
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  int peak = lo;
  double peak_r = r(lo);
  for (int lag = lo + 1; lag <= hi; ++lag) {
    const double v = r(lag);
    if (v > peak_r) {
      peak_r = v;
      peak = lag;
    }
  }
  const double a = r(peak - 1), b = peak_r, c = r(peak + 1);
  const double den = a - 2.0 * b + c;
  const double shift = den != 0.0 ? 0.5 * (a - c) / den : 0.0;
  const double lag = peak + std::clamp(shift, -0.5, 0.5);
  // The refined lag is used only within 3 samples of the cepstral one.
  return rate / (std::fabs(lag - cepstral_lag) <= 3.0 ? lag : cepstral_lag);
}

std::vector<int16_t> LowPass(const std::vector<int16_t>& x, int rate, double cutoff_hz) {
  // Two passes of a Butterworth biquad (4th order).
  const double w0 = 2.0 * M_PI * cutoff_hz / rate;
  // This is the Butterworth Q of 0.707. Each pass is 3 dB down at the cutoff, so the two together
  // are 6 dB down.
  const double alpha = std::sin(w0) / (2.0 * M_SQRT1_2);
  const double a0 = 1.0 + alpha;
  const double b0 = (1.0 - std::cos(w0)) / 2.0 / a0, b1 = (1.0 - std::cos(w0)) / a0, b2 = b0;
  const double a1 = -2.0 * std::cos(w0) / a0, a2 = (1.0 - alpha) / a0;
  std::vector<double> y(x.begin(), x.end());
  for (int pass = 0; pass < 2; ++pass) {
    // The filter starts each pass from rest, and values stay unrounded between passes.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : y) {
      const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  std::vector<int16_t> out(y.size());
  for (size_t i = 0; i < y.size(); ++i) out[i] = static_cast<int16_t>(std::clamp(y[i], -32768.0, 32767.0));
  return out;
}

double MedianVoicedF0(const std::vector<int16_t>& input, int rate, size_t skip, double lowpass_hz) {
  const std::vector<int16_t> filtered = lowpass_hz > 0.0 ? LowPass(input, rate, lowpass_hz) : std::vector<int16_t>();
  const std::vector<int16_t>& x = lowpass_hz > 0.0 ? filtered : input;
  const size_t win = static_cast<size_t>(rate) * 100 / 1000;
  const size_t hop = static_cast<size_t>(rate) * 50 / 1000;
  if (x.size() < skip + win) return 0.0;
  std::vector<double> level;
  for (size_t s = skip; s + win <= x.size(); s += hop) {
    double e = 0.0;
    for (size_t i = 0; i < win; ++i) e += static_cast<double>(x[s + i]) * x[s + i];
    // The small offset keeps the logarithm finite for a window of zeros.
    level.push_back(10.0 * std::log10(e / win + 1e-9));
  }
  const double top = *std::max_element(level.begin(), level.end());
  std::vector<double> f0s;
  size_t k = 0;
  // Steps exactly as the loop above does, so `k` finds the level of the same window.
  for (size_t s = skip; s + win <= x.size(); s += hop, ++k) {
    if (level[k] < top - 10.0) continue;
    const double f = EstimateF0Cepstrum(x.data() + s, win, rate);
    if (f > 0.0) f0s.push_back(f);
  }
  if (f0s.empty()) return 0.0;
  // Only the middle element has to be in place; with an even count it is the upper of the two
  // middle values.
  std::nth_element(f0s.begin(), f0s.begin() + f0s.size() / 2, f0s.end());
  return f0s[f0s.size() / 2];
}

}  // namespace kivo::test

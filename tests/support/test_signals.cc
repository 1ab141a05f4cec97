/*
 * Generates test PCM, converts its rate, moves it to and from WAV files and measures it. The
 * generators share one level scale and one rounding step. DominantFrequency and the correlation
 * code share a local FFT; FindDelay and CorrelationAtBestLag search the same normalised
 * correlation, and SnrAfterAlignmentDb starts from the lag FindDelay returns. The functions keep
 * no state between calls, and many of them answer empty or too short input with a fixed value
 * instead of an error.
 */
#include "support/test_signals.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/audio/riff_wav.h"

#ifndef KIVO_TEST_DATA_DIR
#error "KIVO_TEST_DATA_DIR must name tests/support/data"
#endif

namespace kivo::test {
namespace {

constexpr double kPi = 3.14159265358979323846;

int16_t Clip(double v) {
  // Clamping before the cast makes 40000 come out as 32767 instead of wrapping.
  const double r = std::lround(v);
  return static_cast<int16_t>(std::clamp(r, -32768.0, 32767.0));
}

// Full scale is the largest positive sample here, so -6 dBFS gives about 16422.
double Amplitude(double dbfs) { return 32767.0 * std::pow(10.0, dbfs / 20.0); }

// Plain iterative radix-2 FFT; the kit keeps its own so that it measures
// the project's signal code with something independent of it.
void Fft(std::vector<std::complex<double>>& a, bool inverse) {
  // n must be a power of two, for the bit reversal and the doubling stages alike. CrossCorrelate
  // gets such a size from NextPow2, DominantFrequency by doubling.
  const size_t n = a.size();
  // Puts the input in bit-reversed order. j counts with its bits mirrored: for n = 8 it runs 4, 2,
  // 6, 1, 5, 3, 7. Swapping only when i < j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = 2 * kPi / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
  // The scaling sits in the inverse alone, so a forward and an inverse pass restore the input.
  if (inverse) {
    for (auto& x : a) x /= static_cast<double>(n);
  }
}

size_t NextPow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Cross-correlation c[lag] = sum_i ref[i] * sig[i + lag] for lag 0..max_lag,
// and the energy of sig over each window, for normalisation.
struct Xcorr {
  // c and sig_energy hold one entry per lag; both stay empty when there was nothing to compare.
  std::vector<double> c;
  std::vector<double> sig_energy;
  double ref_energy = 0;
  size_t overlap = 0;
};

Xcorr CrossCorrelate(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag) {
  Xcorr r;
  if (max_lag < 0 || nref == 0 || nsig == 0) return r;
  const size_t lags = static_cast<size_t>(max_lag) + 1;
  // Compare a fixed stretch of ref: as long as ref but never past the end
  // of sig at the largest lag.
  size_t len = nref;
  // Each lag then compares the same number of samples. With nref = 1000, nsig = 1200 and max_lag =
  // 400, len is 800, and lag 400 ends exactly at the end of sig.
  if (nsig > static_cast<size_t>(max_lag)) {
    len = std::min(len, nsig - static_cast<size_t>(max_lag));
  } else {
    len = 0;
  }
  if (len == 0) return r;
  r.overlap = len;
  // The FFT correlates circularly. Zero padding to at least len + nsig keeps negative lags, which
  // land at the top of the array, off the lags read below.
  const size_t n = NextPow2(len + nsig);
  std::vector<std::complex<double>> a(n), b(n);
  for (size_t i = 0; i < len; ++i) a[i] = ref[i];
  for (size_t i = 0; i < nsig; ++i) b[i] = sig[i];
  Fft(a, false);
  Fft(b, false);
  // The conjugate on ref turns the product into a correlation rather than a convolution, with sig
  // shifted later for positive lags.
  for (size_t i = 0; i < n; ++i) a[i] = std::conj(a[i]) * b[i];
  Fft(a, true);
  r.c.resize(lags);
  for (size_t l = 0; l < lags; ++l) r.c[l] = a[l].real();
  // prefix[i] is the energy of the first i samples, so each window costs one subtraction. For sig
  // = 3, 4, 5 it is 0, 9, 25, 50, and windows of 2 give 25 and 41.
  std::vector<double> prefix(nsig + 1, 0.0);
  for (size_t i = 0; i < nsig; ++i) prefix[i + 1] = prefix[i] + double(sig[i]) * sig[i];
  r.sig_energy.resize(lags);
  for (size_t l = 0; l < lags; ++l) r.sig_energy[l] = prefix[l + len] - prefix[l];
  for (size_t i = 0; i < len; ++i) r.ref_energy += double(ref[i]) * ref[i];
  return r;
}

}  // namespace

Pcm MakeTone(int rate, double hz, double seconds, double amp_dbfs, int channels) {
  const size_t frames = static_cast<size_t>(std::lround(seconds * rate));
  const double a = Amplitude(amp_dbfs);
  Pcm out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const int16_t v = Clip(a * std::sin(2 * kPi * hz * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

Pcm MakeSweep(int rate, double f0, double f1, double seconds, double amp_dbfs) {
  const size_t frames = static_cast<size_t>(std::lround(seconds * rate));
  const double a = Amplitude(amp_dbfs);
  const double k = std::log(f1 / f0);
  Pcm out(frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The integral of a frequency that grows as f0 * exp(k * t / seconds), which reaches f1 at the
    // end. From 100 to 1600 Hz it passes 400 Hz halfway. f0 and f1 must be positive and differ,
    // since k is a divisor.
    const double phase = 2 * kPi * f0 * seconds / k * (std::exp(t / seconds * k) - 1.0);
    out[i] = Clip(a * std::sin(phase));
  }
  return out;
}

Pcm MakeNoise(int rate, double seconds, double rms_dbfs, uint32_t seed) {
  const size_t frames = static_cast<size_t>(std::lround(seconds * rate));
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, Amplitude(rms_dbfs));
  Pcm out(frames);
  // Peaks beyond full scale are clipped, so a high requested RMS comes out somewhat lower.
  for (auto& s : out) s = Clip(dist(gen));
  return out;
}

std::string TestDataPath(const std::string& name) { return std::string(KIVO_TEST_DATA_DIR) + "/" + name; }

Pcm LoadSpeech(int rate) {
  Pcm pcm;
  int file_rate = 0;
  int channels = 0;
  // An unreadable or non-mono file gives an empty signal, not an error.
  if (!ReadWav(TestDataPath("speech_16k.wav"), &pcm, &file_rate, &channels) || channels != 1) return {};
  return file_rate == rate ? pcm : Resample(pcm, file_rate, rate, 1);
}

Pcm Resample(const Pcm& in, int from_rate, int to_rate, int channels) {
  if (from_rate == to_rate || in.empty()) return in;
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(channels, from_rate, to_rate, 10, &err);
  if (st == nullptr) return {};
  // Drops the filter's leading delay, so output frame 0 lines up with input frame 0.
  speex_resampler_skip_zeros(st);
  const size_t in_frames = in.size() / channels;
  const size_t want = static_cast<size_t>(std::llround(double(in_frames) * to_rate / from_rate));
  const size_t latency = static_cast<size_t>(speex_resampler_get_input_latency(st));
  Pcm padded(in);
  // The filter holds back its last input frames; trailing silence of that length, plus a margin,
  // pushes the real tail out.
  padded.resize((in_frames + latency + 16) * channels, 0);
  Pcm out((want + 64) * channels);
  spx_uint32_t in_len = static_cast<spx_uint32_t>(padded.size() / channels);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size() / channels);
  speex_resampler_process_interleaved_int(st, padded.data(), &in_len, out.data(), &out_len);
  speex_resampler_destroy(st);
  // Cuts any surplus, then pads with silence if the resampler gave less, so the length is exactly
  // `want` frames.
  out.resize(std::min<size_t>(out_len, want) * channels);
  out.resize(want * channels, 0);
  return out;
}

Pcm TakeChannel(const Pcm& in, int channels, int channel) {
  Pcm out(in.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = in[i * channels + channel];
  return out;
}

bool ReadWav(const std::string& path, Pcm* pcm, int* rate, int* channels) {
  // The sound card's reader: the audio is read to the file's real end,
  // whatever the data chunk states (a recording cut short or never patched).
  kivo::platform::WavPcm16 wav;
  // On failure the three outputs keep their old values.
  if (kivo::platform::ReadWavFileS16(path, &wav) != kivo::platform::kWavOk) return false;
  *pcm = std::move(wav.samples);
  *rate = wav.sample_rate;
  *channels = wav.channels;
  return true;
}

bool WriteWav(const std::string& path, const Pcm& pcm, int rate, int channels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  uint8_t h[44];
  kivo::platform::WavPcmHeader(rate, channels, 16, static_cast<uint32_t>(pcm.size() * 2), h);
  bool ok = std::fwrite(h, 1, 44, f) == 44;
  // Writes the low byte first whatever the host's byte order: -2 is 0xFFFE and goes out as FE FF.
  for (int16_t s : pcm) {
    const uint8_t b[2] = {uint8_t(uint16_t(s)), uint8_t(uint16_t(s) >> 8)};
    ok = ok && std::fwrite(b, 1, 2, f) == 2;
  }
  // fclose comes first so the file is closed even after a failed write, and an error while
  // flushing also counts as failure.
  return std::fclose(f) == 0 && ok;
}

double RmsDbfs(const int16_t* x, size_t n) {
  if (n == 0) return -200.0;
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  const double rms = std::sqrt(e / static_cast<double>(n));
  // A constant -32768 reads 0 dBFS.
  return rms <= 0 ? -200.0 : 20.0 * std::log10(rms / 32768.0);
}

int PeakAbs(const int16_t* x, size_t n) {
  int peak = 0;
  // Widening to int first lets -32768 count as 32768.
  for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(x[i])));
  return peak;
}

double ThdNDb(const int16_t* x, size_t n, int rate, double hz) {
  if (n < 4) return 0.0;
  // Least squares for x ~ a sin + b cos + c.
  double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
  const double w = 2 * kPi * hz / rate;
  for (size_t i = 0; i < n; ++i) {
    const double s = std::sin(w * double(i)), c = std::cos(w * double(i)), v = x[i];
    ss += s * s; cc += c * c; sc += s * c; s1 += s; c1 += c;
    xs += v * s; xc += v * c; x1 += v;
  }
  const double N = double(n);
  // Solve the 3x3 normal equations by Cramer's rule.
  const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, N}};
  const double r[3] = {xs, xc, x1};
  auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  // The fit has no single solution, for example at hz = 0, where the sine column is all zeros.
  if (d == 0) return 0.0;
  double sol[3];
  for (int k = 0; k < 3; ++k) {
    double t[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[i][j] = (j == k) ? r[i] : m[i][j];
    // Column k is replaced by the right-hand side; the solutions are the sine, cosine and DC
    // parts, in that order.
    sol[k] = det3(t) / d;
  }
  double sig = 0, res = 0;
  for (size_t i = 0; i < n; ++i) {
    const double fit = sol[0] * std::sin(w * double(i)) + sol[1] * std::cos(w * double(i));
    // DC is taken out of the error and is not part of `fit`, so an offset affects neither energy.
    const double e = x[i] - fit - sol[2];
    sig += fit * fit;
    res += e * e;
  }
  if (sig <= 0) return 0.0;
  if (res <= 0) return -200.0;
  // These are energies, so a residual at 1% of the tone's amplitude gives -40 dB.
  return 10.0 * std::log10(res / sig);
}

ToneWindows CountToneWindows(const int16_t* x, size_t n, int rate, double hz, double tolerance_hz,
                             double thd_limit_db) {
  ToneWindows out;
  const size_t window = static_cast<size_t>(rate) / 10;
  if (window == 0) return out;
  // Windows do not overlap, and a tail shorter than 100 ms is ignored.
  for (size_t at = 0; at + window <= n; at += window) {
    const int16_t* w = x + at;
    if (RmsDbfs(w, window) < -40.0) continue;
    ++out.audible;
    // At 48 kHz a window has 4800 samples and DominantFrequency uses 4096 of them. Its bins are
    // about 11.7 Hz apart, so a small tolerance relies on its interpolation.
    if (std::abs(DominantFrequency(w, window, rate) - hz) < tolerance_hz && ThdNDb(w, window, rate, hz) < thd_limit_db) {
      ++out.clean;
    }
  }
  return out;
}

double ToneAmplitude(const int16_t* x, size_t n, int rate, double hz) {
  if (n == 0 || rate <= 0) return 0;
  const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The squared magnitude of the block's spectrum at hz, from the last two filter states. Rounding
  // can push it just below zero, hence the max before the square root.
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A sums to about A * n / 2, hence the factor 2 / n.
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n) / 32768.0;
}

double DominantFrequency(const int16_t* x, size_t n, int rate) {
  // The largest power of two within n; the samples after it are not read. 1000 samples use the
  // first 512.
  size_t len = 1;
  while (len * 2 <= n) len *= 2;
  if (len < 8) return 0.0;
  std::vector<std::complex<double>> a(len);
  for (size_t i = 0; i < len; ++i) {
    // The Hann window reduces leakage, so the bins beside the peak give a usable shape for the
    // refinement below.
    const double hann = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(len - 1));
    a[i] = double(x[i]) * hann;
  }
  Fft(a, false);
  // Starts at bin 1 so a DC offset is not taken for the strongest tone.
  size_t best = 1;
  for (size_t k = 1; k < len / 2; ++k) {
    if (std::abs(a[k]) > std::abs(a[best])) best = k;
  }
  double delta = 0;
  // Fits a parabola through the log magnitudes around the peak. Logs of 1, 3 and 2 give a shift of
  // 1/6 bin towards the stronger right neighbour. The 1e-12 keeps the logs finite for empty bins.
  if (best > 1 && best + 1 < len / 2) {
    const double l = std::log(std::abs(a[best - 1]) + 1e-12), c = std::log(std::abs(a[best]) + 1e-12),
                 r = std::log(std::abs(a[best + 1]) + 1e-12);
    const double den = l - 2 * c + r;
    if (den != 0) delta = 0.5 * (l - r) / den;
  }
  return (double(best) + delta) * rate / double(len);
}

int FindDelay(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag) {
  const Xcorr x = CrossCorrelate(ref, nref, sig, nsig, max_lag);
  int best = 0;
  // Below any normalised value, so lag 0 is accepted first. The strict comparison then keeps the
  // smallest lag on a tie, and an empty correlation returns 0.
  double best_v = -2;
  for (size_t l = 0; l < x.c.size(); ++l) {
    const double den = std::sqrt(x.ref_energy * x.sig_energy[l]);
    const double v = den > 0 ? x.c[l] / den : 0;
    if (v > best_v) {
      best_v = v;
      best = static_cast<int>(l);
    }
  }
  return best;
}

double CorrelationAtBestLag(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag) {
  const Xcorr x = CrossCorrelate(ref, nref, sig, nsig, max_lag);
  double best_v = 0;
  bool any = false;
  for (size_t l = 0; l < x.c.size(); ++l) {
    const double den = std::sqrt(x.ref_energy * x.sig_energy[l]);
    const double v = den > 0 ? x.c[l] / den : 0;
    // The first lag is taken even when negative, so a signal that matches only in opposite phase
    // can give a negative result.
    if (!any || v > best_v) best_v = v;
    any = true;
  }
  return best_v;
}

double SnrAfterAlignmentDb(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, int max_lag) {
  const int lag = FindDelay(ref, nref, sig, nsig, max_lag);
  // An empty sig ends here, as FindDelay returns 0 for it.
  if (static_cast<size_t>(lag) >= nsig) return -200.0;
  // Uses the whole overlap at this lag, which can be longer than the stretch the search compared.
  const size_t n = std::min(nref, nsig - static_cast<size_t>(lag));
  double rs = 0, ss = 0, rr = 0;
  for (size_t i = 0; i < n; ++i) {
    rs += double(ref[i]) * sig[i + lag];
    ss += double(sig[i + lag]) * sig[i + lag];
    rr += double(ref[i]) * ref[i];
  }
  if (rr <= 0) return -200.0;
  // Least-squares gain g mapping sig onto ref: ref ~ g * sig.
  const double g = ss > 0 ? rs / ss : 0.0;
  double err = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = double(ref[i]) - g * sig[i + lag];
    err += e * e;
  }
  if (err <= 0) return 200.0;
  return 10.0 * std::log10(rr / err);
}

double EnvelopeCorrelation(const int16_t* ref, size_t nref, const int16_t* sig, size_t nsig, size_t frame_len) {
  const size_t frames = frame_len == 0 ? 0 : std::min(nref, nsig) / frame_len;
  // One frame has no contour to compare; a frame_len of 0 ends here too.
  if (frames < 2) return 0.0;
  std::vector<double> a(frames), b(frames);
  for (size_t f = 0; f < frames; ++f) {
    double ea = 0, eb = 0;
    for (size_t i = f * frame_len; i < (f + 1) * frame_len; ++i) {
      ea += double(ref[i]) * ref[i];
      eb += double(sig[i]) * sig[i];
    }
    a[f] = ea;
    b[f] = eb;
  }
  double ma = 0, mb = 0;
  for (size_t f = 0; f < frames; ++f) { ma += a[f]; mb += b[f]; }
  ma /= double(frames);
  mb /= double(frames);
  double sab = 0, saa = 0, sbb = 0;
  for (size_t f = 0; f < frames; ++f) {
    sab += (a[f] - ma) * (b[f] - mb);
    saa += (a[f] - ma) * (a[f] - ma);
    sbb += (b[f] - mb) * (b[f] - mb);
  }
  // A signal whose frame energies are all equal has no variance, which would mean dividing by
  // zero, so it gives 0.
  return (saa > 0 && sbb > 0) ? sab / std::sqrt(saa * sbb) : 0.0;
}

int MaxStep(const int16_t* x, size_t n) {
  int step = 0;
  // In int the largest step, 65535, fits without wrapping.
  for (size_t i = 1; i < n; ++i) step = std::max(step, std::abs(int(x[i]) - int(x[i - 1])));
  return step;
}

double PeriodicStepRatio(const Pcm& y, size_t from, size_t period, size_t channels) {
  std::vector<double> sum(period, 0.0);
  std::vector<size_t> count(period, 0);
  const size_t frames = y.size() / channels;
  // Each t needs a neighbour on both sides, and t - 1 stays at or after `from`. The phase is t %
  // period, counted from frame 0 and not from `from`.
  for (size_t t = from + 1; t + 1 < frames; ++t) {
    for (size_t c = 0; c < channels; ++c) {
      // Cancels a straight slope and keeps a kink: 10, 20, 30 gives 0, while 10, 50, 30 gives -60.
      const double d2 = double(y[(t + 1) * channels + c]) - 2.0 * y[t * channels + c] + y[(t - 1) * channels + c];
      sum[t % period] += std::fabs(d2);
      ++count[t % period];
    }
  }
  std::vector<double> mean(period);
  // A phase that got no samples has the mean 0 instead of dividing by zero.
  for (size_t i = 0; i < period; ++i) mean[i] = sum[i] / double(std::max<size_t>(count[i], 1));
  std::vector<double> sorted = mean;
  // Works on a copy, as nth_element reorders it. For an even period this is the upper of the two
  // middle values. Means of 2, 2, 2 and 20 give a median of 2 and a ratio of 10. `period` must be
  // at least 1.
  std::nth_element(sorted.begin(), sorted.begin() + period / 2, sorted.end());
  const double median = sorted[period / 2];
  return median > 0.0 ? *std::max_element(mean.begin(), mean.end()) / median : 0.0;
}

}  // namespace kivo::test

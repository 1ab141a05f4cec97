// The resampler measuring kit shared by the resampler benchmarks: a
// converter is a function that runs one block and returns the samples it
// wrote; quality is read from sines fitted to the output.
#pragma once

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/resample/ulma_resample.h"

namespace kivo_bench::resample {

// A converter under test: runs one block, returns the samples written.
// Converts n input samples into out, which holds `capacity` samples; a
// converter never writes more than that.
using Convert = std::function<int32_t(const int16_t* in, int32_t n, int16_t* out, int32_t capacity)>;
using Factory = std::function<Convert(int32_t in_rate, int32_t out_rate)>;

inline std::vector<int16_t> Tone(double freq, int32_t rate, int32_t n, double amplitude) {
  std::vector<int16_t> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * freq * i / rate)));
  return v;
}

// Runs one second through a fresh converter in 20 ms blocks.
inline std::vector<int16_t> RunSecond(const Factory& make, int32_t in_rate, int32_t out_rate, const std::vector<int16_t>& in) {
  Convert conv = make(in_rate, out_rate);
  const int32_t block = in_rate / 50;
  std::vector<int16_t> out;
  std::vector<int16_t> buf(block * (out_rate / in_rate + 2) + 16);
  for (size_t pos = 0; pos + block <= in.size(); pos += block) {
    const int32_t n = conv(in.data() + pos, block, buf.data(), static_cast<int32_t>(buf.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

inline double FitSnrDb(const std::vector<int16_t>& x, double freq, int32_t rate, size_t skip) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double s = std::sin(2 * M_PI * freq * i / rate), c = std::cos(2 * M_PI * freq * i / rate);
    ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double sig = 0, noise = 0;
  for (size_t i = skip; i < x.size(); ++i) {
    const double fit = a * std::sin(2 * M_PI * freq * i / rate) + b * std::cos(2 * M_PI * freq * i / rate);
    sig += fit * fit;
    noise += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(sig / (noise + 1e-9));
}

inline double RmsDb(const std::vector<int16_t>& x, size_t skip) {
  double e = 0;
  for (size_t i = skip; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
  return 10 * std::log10(e / static_cast<double>(x.size() - skip) + 1e-9);
}

// The lowest SNR over a sweep of sines from 100 Hz to 0.4 × the lower rate,
// each a second through a fresh converter (the first fifth skipped).
inline double WorstSnrDb(const Factory& make, int32_t in_rate, int32_t out_rate) {
  const int32_t low = std::min(in_rate, out_rate);
  double worst = 1e9;
  for (double f = 100; f <= 0.4 * low; f += 0.4 * low / 12) {
    const auto out = RunSecond(make, in_rate, out_rate, Tone(f, in_rate, in_rate, 10000));
    worst = std::min(worst, FitSnrDb(out, f, out_rate, out.size() / 5));
  }
  return worst;
}

// The tone AliasDb measures when downsampling: 0.6 × the output rate
// (folding to 0.4 × it), or midway between the two Nyquist frequencies when
// the rates are too close for that to lie below the input's.
inline double AliasToneHz(int32_t in_rate, int32_t out_rate) {
  return std::min(0.6 * out_rate, (out_rate + in_rate) / 4.0);
}

// The row note naming the alias tone: a converter's rejection depends on
// where its filter's stop band starts, so the figure means little without it.
inline std::string AliasNote(int32_t in_rate, int32_t out_rate) {
  const double f = AliasToneHz(in_rate, out_rate);
  return "alias tone " + std::to_string(std::lround(f)) + " Hz, folds to " +
         std::to_string(std::lround(out_rate - f)) + " Hz";
}

// Downsampling: the level of the alias tone (AliasToneHz) in the output
// relative to its input level, in dB.
inline double AliasDb(const Factory& make, int32_t in_rate, int32_t out_rate) {
  const double f = AliasToneHz(in_rate, out_rate);
  const auto in = Tone(f, in_rate, in_rate, 10000);
  const auto out = RunSecond(make, in_rate, out_rate, in);
  return RmsDb(out, out.size() / 5) - RmsDb(in, 0);
}

// The voice pipeline's converter (fixed-point core, speexdsp off the grid).
inline Convert MakeUlma(int32_t in_rate, int32_t out_rate) {
  std::shared_ptr<MORVIK_ulma_resample> r(MORVIK_ulma_resample_open(in_rate, out_rate), MORVIK_ulma_resample_close);
  return [r](const int16_t* in, int32_t n, int16_t* out, int32_t) {
    return MORVIK_ulma_resample_run(r.get(), in, n, out);
  };
}

inline Factory SpeexAtQuality(int quality) {
  return [quality](int32_t in_rate, int32_t out_rate) -> Convert {
    int err = 0;
    std::shared_ptr<SpeexResamplerState> s(speex_resampler_init(1, in_rate, out_rate, quality, &err),
                                           speex_resampler_destroy);
    return [s](const int16_t* in, int32_t n, int16_t* out, int32_t capacity) {
      spx_uint32_t in_len = n, out_len = static_cast<spx_uint32_t>(capacity);
      speex_resampler_process_int(s.get(), 0, in, &in_len, out, &out_len);
      return static_cast<int32_t>(out_len);
    };
  };
}

}  // namespace kivo_bench::resample

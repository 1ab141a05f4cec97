// The FFT beside FFTW 3 (single precision, FFTW_MEASURE plans made before the
// timed loop) at the lengths the audio blocks use. One iteration is a forward
// and a backward transform with the 1/N scale (FFTW leaves the scale to its
// caller, so its row applies it). Quality: the round trip's error below the
// input, in dB.
#include <fftw3.h>

#include <random>
#include <vector>

#include "dsp/fft/dsp_fft.h"
#include "dsp/fft/ne10_fft.h"
#include "support/peer.h"

namespace {

using kivo_bench::ErrorDb;
using kivo_bench::Quality;
using kivo_bench::Row;

// The fixed seed makes every run produce the same samples in [-1, 1), so the rows compared at one
// length transform identical input: seed 1 for the real pair, seed 2 for the complex pair.
std::vector<float> RandomFloats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

void SetTransforms(benchmark::State& state) {
  // The flag multiplies the 2 by the iteration count and divides by the elapsed time, so the
  // counter reads as transforms per second: 1,000 iterations in one second show 2,000.
  state.counters["transforms"] = benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate);
}

void OwnReal(benchmark::State& state, int n) {
  ne10_fft_r2c_plan_float32_t* plan = MORVIK_dsp_fft_open(n);
  if (plan == nullptr) return state.SkipWithError("no plan");
  const auto x = RandomFloats(static_cast<size_t>(n), 1);
  // A real input of n samples has n/2 + 1 complex bins, stored as n + 2 floats: 480 samples give
  // 241 bins, or 482 floats.
  std::vector<float> spectrum(static_cast<size_t>(n) + 2), out(static_cast<size_t>(n));
  for (auto _ : state) {
    MORVIK_dsp_fft_forward(plan, x.data(), spectrum.data());
    MORVIK_dsp_fft_backward(plan, spectrum.data(), out.data());
    benchmark::ClobberMemory();
  }
  SetTransforms(state);
  // The buffers still hold the last iteration's result, so the error is measured outside the timed
  // loop. Nothing is scaled here, unlike in FftwReal.
  Quality(state, "roundtrip_db", ErrorDb(x.data(), out.data(), x.size()));
  MORVIK_dsp_fft_close(plan);
}

void FftwReal(benchmark::State& state, int n) {
  const auto x = RandomFloats(static_cast<size_t>(n), 1);
  float* in = fftwf_alloc_real(static_cast<size_t>(n));
  float* out = fftwf_alloc_real(static_cast<size_t>(n));
  fftwf_complex* spectrum = fftwf_alloc_complex(static_cast<size_t>(n) / 2 + 1);
  // A plan is bound to the arrays it is made with, so these must stay allocated and in place until
  // the last execute.
  fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, in, spectrum, FFTW_MEASURE);
  fftwf_plan backward = fftwf_plan_dft_c2r_1d(n, spectrum, out, FFTW_MEASURE);
  std::copy(x.begin(), x.end(), in);  // planning may overwrite the arrays
  const float scale = 1.0f / static_cast<float>(n);
  for (auto _ : state) {
    fftwf_execute(forward);
    // The complex-to-real transform may destroy its input, which is harmless because the forward
    // transform refills the spectrum in each iteration. The out-of-place forward transform leaves
    // its own input intact, so one copy before the loop is enough.
    fftwf_execute(backward);
    // Without this step a round trip returns the input multiplied by n, for example 64 times too
    // large at n = 64. It sits inside the loop so that its cost is timed.
    for (int i = 0; i < n; ++i) out[i] *= scale;
    benchmark::ClobberMemory();
  }
  SetTransforms(state);
  Quality(state, "roundtrip_db", ErrorDb(x.data(), out, x.size()));
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(backward);
  fftwf_free(in);
  fftwf_free(out);
  fftwf_free(spectrum);
}

void OwnComplex(benchmark::State& state, int n) {
  ne10_fft_c2c_plan_float32_t* plan = MORVIK_ne10_fft_alloc_c2c_float32_simd(n);
  if (plan == nullptr) return state.SkipWithError("no plan");
  // Each complex sample takes two neighbouring floats, real part first, hence 2n values.
  const auto raw = RandomFloats(2 * static_cast<size_t>(n), 2);
  std::vector<ne10_fft_cpx_float32_t> in(static_cast<size_t>(n)), spectrum(in.size()), out(in.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = {raw[2 * i], raw[2 * i + 1]};
  for (auto _ : state) {
    // One plan serves both directions; the last argument selects forward with 0 and backward with
    // 1.
    MORVIK_ne10_fft_c2c_1d_float32_simd(spectrum.data(), in.data(), plan, 0);
    MORVIK_ne10_fft_c2c_1d_float32_simd(out.data(), spectrum.data(), plan, 1);
    benchmark::ClobberMemory();
  }
  SetTransforms(state);
  // Viewing the output as plain floats relies on the struct being exactly a real and an imaginary
  // float, the order in which raw was unpacked.
  Quality(state, "roundtrip_db", ErrorDb(raw.data(), reinterpret_cast<const float*>(out.data()), raw.size()));
  MORVIK_ne10_fft_destroy_c2c_float32(plan);
}

void FftwComplex(benchmark::State& state, int n) {
  const auto raw = RandomFloats(2 * static_cast<size_t>(n), 2);
  fftwf_complex* in = fftwf_alloc_complex(static_cast<size_t>(n));
  fftwf_complex* spectrum = fftwf_alloc_complex(static_cast<size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n));
  fftwf_plan forward = fftwf_plan_dft_1d(n, in, spectrum, FFTW_FORWARD, FFTW_MEASURE);
  fftwf_plan backward = fftwf_plan_dft_1d(n, spectrum, out, FFTW_BACKWARD, FFTW_MEASURE);
  std::copy(raw.begin(), raw.end(), reinterpret_cast<float*>(in));
  const float scale = 1.0f / static_cast<float>(n);
  for (auto _ : state) {
    fftwf_execute(forward);
    fftwf_execute(backward);
    float* o = reinterpret_cast<float*>(out);
    // Real and imaginary parts both need the scale, so the loop covers 2n floats.
    for (int i = 0; i < 2 * n; ++i) o[i] *= scale;
    benchmark::ClobberMemory();
  }
  SetTransforms(state);
  Quality(state, "roundtrip_db", ErrorDb(raw.data(), reinterpret_cast<const float*>(out), raw.size()));
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(backward);
  fftwf_free(in);
  fftwf_free(spectrum);
  fftwf_free(out);
}

// Initialising this constant runs the lambda during static initialisation, which registers the
// rows without a call from elsewhere.
[[maybe_unused]] const bool registered = [] {
  // The last three lengths are not powers of two: 480 is 32 × 15, so they also exercise factors 3
  // and 5.
  for (int n : {64, 128, 256, 512, 1024, 480, 960, 1920}) {
    const std::string real = "real round trip/" + std::to_string(n);
    Row(real, kivo_bench::kOwn, [n](benchmark::State& s) { OwnReal(s, n); });
    Row(real, "fftw", [n](benchmark::State& s) { FftwReal(s, n); });
    const std::string complex = "complex round trip/" + std::to_string(n);
    Row(complex, kivo_bench::kOwn, [n](benchmark::State& s) { OwnComplex(s, n); });
    Row(complex, "fftw", [n](benchmark::State& s) { FftwComplex(s, n); });
  }
  return true;
}();

}  // namespace

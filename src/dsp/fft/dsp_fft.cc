// FFT front: kernel choice by the CPU flags and the spectrum helpers.

#include "dsp/fft/dsp_fft.h"

#include <atomic>
#include <cstdlib>

#include "dsp/base/adsp_cpu.h"
#include "dsp/fft/ne10_fft_r2c.h"

namespace {

// CPU flags word cached for the front. Zero means "not known yet": a zero
// answer is asked again on the next call. Racing first users store the same
// value.
std::atomic<uint64_t> g_cpu_flags{0};

bool UseSimd() {
  // Relaxed order is enough: the word stands alone and publishes no other data.
  uint64_t flags = g_cpu_flags.load(std::memory_order_relaxed);
  if (flags == 0) {
    flags = MORVIK_ulma_check_cpu();
    g_cpu_flags.store(flags, std::memory_order_relaxed);
  }
  return (flags & MORVIK_CPU_FLAG_NEON) != 0;
}

}  // namespace

extern "C" {

ne10_fft_r2c_plan_float32_t* MORVIK_dsp_fft_open_c(int32_t n) {
  return MORVIK_ne10_fft_alloc_r2c_float32(n);
}

// Same allocator and argument as the portable variant, so how a plan is built does not depend on
// the CPU flags.
ne10_fft_r2c_plan_float32_t* MORVIK_dsp_fft_open_simd(int32_t n) {
  return MORVIK_ne10_fft_alloc_r2c_float32(n);
}

int32_t MORVIK_dsp_fft_forward_c(ne10_fft_r2c_plan_float32_t* plan, const float* in, float* out) {
  if (plan == nullptr) return -1;
  // The kernels take the output first, the reverse of this front. The cast views the N + 2 floats
  // as N/2 + 1 pairs, so out[2k] and out[2k + 1] are r and i of bin k.
  MORVIK_ne10_fft_r2c_1d_float32_c(reinterpret_cast<ne10_fft_cpx_float32_t*>(out), in, plan);
  return 0;
}

int32_t MORVIK_dsp_fft_forward_simd(ne10_fft_r2c_plan_float32_t* plan, const float* in,
                                    float* out) {
  if (plan == nullptr) return -1;
  MORVIK_ne10_fft_r2c_1d_float32_simd(reinterpret_cast<ne10_fft_cpx_float32_t*>(out), in, plan);
  return 0;
}

int32_t MORVIK_dsp_fft_backward_c(ne10_fft_r2c_plan_float32_t* plan, float* in, float* out) {
  if (plan == nullptr) return -1;
  MORVIK_ne10_fft_c2r_1d_float32_c(out, reinterpret_cast<ne10_fft_cpx_float32_t*>(in), plan);
  return 0;
}

int32_t MORVIK_dsp_fft_backward_simd(ne10_fft_r2c_plan_float32_t* plan, float* in, float* out) {
  if (plan == nullptr) return -1;
  MORVIK_ne10_fft_c2r_1d_float32_simd(out, reinterpret_cast<ne10_fft_cpx_float32_t*>(in), plan);
  return 0;
}

int32_t MORVIK_dsp_fft_close_c(ne10_fft_r2c_plan_float32_t* plan) {
  // The release function accepts null itself; this check is what lets the caller see -1.
  if (plan == nullptr) return -1;
  MORVIK_ne10_fft_destroy_r2c_float32(plan);
  return 0;
}

int32_t MORVIK_dsp_fft_close_simd(ne10_fft_r2c_plan_float32_t* plan) {
  if (plan == nullptr) return -1;
  MORVIK_ne10_fft_destroy_r2c_float32(plan);
  return 0;
}

// A null from the allocator is passed on unchanged, and the transforms and close then answer -1
// for it.
ne10_fft_r2c_plan_float32_t* MORVIK_dsp_fft_open(int32_t n) {
  return UseSimd() ? MORVIK_dsp_fft_open_simd(n) : MORVIK_dsp_fft_open_c(n);
}

int32_t MORVIK_dsp_fft_forward(ne10_fft_r2c_plan_float32_t* plan, const float* in, float* out) {
  // Checked before the flags are asked for. With null ruled out here, the variants below can only
  // return 0, so their results are dropped.
  if (plan == nullptr) return -1;
  if (UseSimd()) {
    MORVIK_dsp_fft_forward_simd(plan, in, out);
  } else {
    MORVIK_dsp_fft_forward_c(plan, in, out);
  }
  return 0;
}

int32_t MORVIK_dsp_fft_backward(ne10_fft_r2c_plan_float32_t* plan, float* in, float* out) {
  if (plan == nullptr) return -1;
  if (UseSimd()) {
    MORVIK_dsp_fft_backward_simd(plan, in, out);
  } else {
    MORVIK_dsp_fft_backward_c(plan, in, out);
  }
  return 0;
}

int32_t MORVIK_dsp_fft_close(ne10_fft_r2c_plan_float32_t* plan) {
  if (plan == nullptr) return -1;
  if (UseSimd()) {
    MORVIK_dsp_fft_close_simd(plan);
  } else {
    MORVIK_dsp_fft_close_c(plan);
  }
  return 0;
}

void MORVIK_dsp_fft_PowerSpectrum(const float* spectrum, float* power, int32_t n) {
  if (n < -1) return;
  // Division truncates toward zero, so n = -1, 0 and 1 all give bins = 0 and still process bin 0.
  // For n = 8 the loop reads spectrum[0 .. 9] and writes five values.
  const int32_t bins = n / 2;
  for (int32_t k = 0; k <= bins; ++k) {
    const float re = spectrum[2 * k];
    const float im = spectrum[2 * k + 1];
    power[k] = re * re + im * im;
  }
}

// Imaginary parts are copied as they stand, also at bins 0 and N/2, where MORVIK_dsp_FFToutToXkN
// writes zeros instead.
void MORVIK_dsp_FFToutToXk(float* real, float* imag, const float* spectrum, int32_t n) {
  if (n < -1) return;
  const int32_t bins = n / 2;
  for (int32_t k = 0; k <= bins; ++k) {
    real[k] = spectrum[2 * k];
    imag[k] = spectrum[2 * k + 1];
  }
}

void MORVIK_dsp_FFToutToXkN(float* real, float* imag, const float* spectrum, int32_t n) {
  // A negative size would index before the arrays.
  if (n < 0) return;
  const int32_t half = n / 2;
  real[0] = spectrum[0];
  imag[0] = 0.0f;
  // For even n, spectrum[n] is the real part of bin half, since 2 * half = n. With n = 0 both
  // writes land on index 0, so the arrays need one element even then.
  real[half] = spectrum[n];
  imag[half] = 0.0f;
  if (n >= 4) {
    for (int32_t k = 1; k < half; ++k) {
      real[k] = spectrum[2 * k];
      imag[k] = spectrum[2 * k + 1];
    }
  }
  // Must run after the lower bins are filled, because it reads them back from real and imag. For n
  // = 8, bins 5, 6 and 7 mirror bins 3, 2 and 1 with the imaginary sign flipped.
  for (int32_t k = half + 1; k < n; ++k) {
    real[k] = real[n - k];
    imag[k] = -imag[n - k];
  }
}

// Each element is read before its own slot is written, which is why scaling in place works; a
// count of zero or less does nothing.
void MORVIK_fft_scale(const float* src, float* dst, int32_t count, float factor) {
  for (int32_t i = 0; i < count; ++i) dst[i] = src[i] * factor;
}

}  // extern "C"

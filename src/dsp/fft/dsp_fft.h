// The real-FFT service of the signal-processing library. A block opens one
// plan per frame size, runs forward and backward transforms on it from one
// thread at a time (the plan holds scratch) and closes it. Only open
// allocates. Forward is unscaled; backward carries 1/N. Spectra are N/2 + 1
// packed complex bins (N + 2 floats): bin k = (re, im) at floats 2k, 2k + 1.
#pragma once

#include <cstdint>

extern "C" {

typedef struct ne10_fft_r2c_plan_float32_t ne10_fft_r2c_plan_float32_t;

// New plan for real size N, or null when N cannot be planned (sizes below 2,
// odd sizes, even sizes that are neither powers of two nor multiples of 8
// whose half has radices 2, 3, 4, 5 only) or memory runs out.
ne10_fft_r2c_plan_float32_t* MORVIK_dsp_fft_open(int32_t n);

// Packed spectrum of `in` (N floats) into `out` (N + 2 floats; the imaginary
// parts of bins 0 and N/2 are written as 0). 0, or -1 for a null plan.
int32_t MORVIK_dsp_fft_forward(ne10_fft_r2c_plan_float32_t* plan, const float* in, float* out);

// x[n] = (1/N) sum_k X[k] e^(2 pi i k n / N) from `in` (N + 2 floats) into
// `out` (N floats); the imaginary parts of bins 0 and N/2 are ignored. For
// power-of-two sizes `in[1]` is used as scratch and left 0; nothing else of
// `in` changes. 0, or -1 for a null plan.
int32_t MORVIK_dsp_fft_backward(ne10_fft_r2c_plan_float32_t* plan, float* in, float* out);

// Releases the plan; 0, or -1 for null.
int32_t MORVIK_dsp_fft_close(ne10_fft_r2c_plan_float32_t* plan);

// The kernel families behind the front (same arguments and results).
ne10_fft_r2c_plan_float32_t* MORVIK_dsp_fft_open_c(int32_t n);
ne10_fft_r2c_plan_float32_t* MORVIK_dsp_fft_open_simd(int32_t n);
int32_t MORVIK_dsp_fft_forward_c(ne10_fft_r2c_plan_float32_t* plan, const float* in, float* out);
int32_t MORVIK_dsp_fft_forward_simd(ne10_fft_r2c_plan_float32_t* plan, const float* in,
                                    float* out);
int32_t MORVIK_dsp_fft_backward_c(ne10_fft_r2c_plan_float32_t* plan, float* in, float* out);
int32_t MORVIK_dsp_fft_backward_simd(ne10_fft_r2c_plan_float32_t* plan, float* in, float* out);
int32_t MORVIK_dsp_fft_close_c(ne10_fft_r2c_plan_float32_t* plan);
int32_t MORVIK_dsp_fft_close_simd(ne10_fft_r2c_plan_float32_t* plan);

// power[k] = re^2 + im^2 of bin k for k = 0 .. N/2 (N/2 + 1 values). Nothing
// for N < -1.
void MORVIK_dsp_fft_PowerSpectrum(const float* spectrum, float* power, int32_t n);

// real[k], imag[k] copied from bin k for k = 0 .. N/2. Nothing for N < -1.
void MORVIK_dsp_FFToutToXk(float* real, float* imag, const float* spectrum, int32_t n);

// The full N-bin spectrum (N floats each): bins 0 .. N/2 from the packed
// spectrum (zero imaginary parts at 0 and N/2), bins N/2 + 1 .. N - 1 as the
// conjugates of bins N/2 - 1 .. 1. Nothing for N < 0.
void MORVIK_dsp_FFToutToXkN(float* real, float* imag, const float* spectrum, int32_t n);

// dst[i] = src[i] * factor for i < count; src and dst may be the same array.
void MORVIK_fft_scale(const float* src, float* dst, int32_t count, float factor);

}  // extern "C"

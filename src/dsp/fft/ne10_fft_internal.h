// Plan-building helpers shared by the FFT sources (not part of the library's
// interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/fft/ne10_fft.h"

namespace morvik_fft {

// One zeroed block holding a complex plan and its regions for length nfft
// (flags 0 forward, 1 backward; last twiddles null), followed by
// `extra_bytes` zeroed bytes past the scratch buffer. Null on failure.
ne10_fft_c2c_plan_float32_t* AllocC2cPlanBlock(int32_t nfft, size_t extra_bytes = 0);

// Super twiddles of a complex plan: entry k - 1 = e^(-i*pi*(k/n + 0.5)),
// k = 1 .. n/2.
void FillC2cSuperTwiddles(ne10_fft_cpx_float32_t* super_twiddles, int32_t nfft);

// One stage of Q31 twiddles in line layout (the values of
// MORVIK_ne10_fft_generate_twiddles_line_float32 as floor(v * (2^31 - 1) + 0.5)).
void GenerateTwiddlesLineInt32(ne10_fft_cpx_int32_t* twiddles, int32_t mstride, int32_t fstride,
                               int32_t radix, int32_t nfft);

}  // namespace morvik_fft

// Values of the fixed-point resampler's 2x all-pass tables as compile-time
// constants, for the library only: the exported tables (icm_resampler.h) are
// defined from them, and the 2x stages use them directly so the coefficients
// become immediate operands instead of loads from the exported arrays.
#pragma once

#include <cstdint>

namespace morvik_dsp::icm_coefs {

inline constexpr int16_t kDown2_0 = 9872;
inline constexpr int16_t kDown2_1 = -25727;
inline constexpr int16_t kUp2Lq0 = 8102;
inline constexpr int16_t kUp2Lq1 = -28753;
inline constexpr int16_t kUp2Hq0[2] = {4280, -31809};
inline constexpr int16_t kUp2Hq1[2] = {16295, -11521};
inline constexpr int16_t kUp2HqNotch[4] = {7864, -3604, 13107, 28508};

}  // namespace morvik_dsp::icm_coefs

// The zv_SKP_Silk_ name family of the fixed-point 16-bit mono resampler:
// the same converter, record and tables as icm_resampler.h, under the names
// the audio engine's frame resampler calls. The state record is the core's;
// one record per caller thread, tables shared read-only, nothing allocates.
// Stage functions and tables are the core's own (same addresses), named
// here for callers that refer to them by this family's names.
#pragma once

#include <cstdint>

#include "dsp/resample/icm_resampler.h"

extern "C" {

#define ZV_SKP_SILK_RESAMPLER_MAGIC MORVIK_ICM_RESAMPLER_MAGIC

typedef MORVIK_icm_resampler_state zv_SKP_Silk_resampler_state_struct;

// Zeroes the record and configures it for the two rates (Hz). Returns 0, or
// -1 (record left zeroed and unusable) when a rate lies outside 8000..192000.
int32_t zv_SKP_Silk_resampler_init(zv_SKP_Silk_resampler_state_struct* state, int32_t input_rate,
                                   int32_t output_rate);
// Zeroes the filter memories and keeps the configuration. Returns 0.
int32_t zv_SKP_Silk_resampler_clear(zv_SKP_Silk_resampler_state_struct* state);
// Converts in_len samples into out, which must hold ceil(in_len × output
// rate / input rate): whole batches (silk_state.batch_size, a whole number
// of rate cycles) convert exactly, a partial last batch gives the ceiling of
// its share. The phase restarts at every call, so a stream must come in
// whole batches (see icm_stream.h). Returns 0, or -1 (nothing written) when
// the record was not configured.
int32_t zv_SKP_Silk_resampler(zv_SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                              int32_t in_len);
// in_len × output rate / input rate in single precision, truncated (for an
// input rate below 1: 2 × in_len when the output rate is higher, else -1).
// Truncated: callers size buffers with more, as above.
int32_t zv_SKP_Silk_calculateOutBufferSize(const zv_SKP_Silk_resampler_state_struct* state, int32_t in_len);

}  // extern "C"

// Stages and resample functions of the core under this family's names.
inline constexpr auto& zv_SKP_Silk_resampler_up2 = MORVIK_icm_resampler_up2;
inline constexpr auto& zv_SKP_Silk_resampler_private_up2_HQ = MORVIK_icm_resampler_private_up2_HQ;
inline constexpr auto& zv_SKP_Silk_resampler_private_up2_HQ_wrapper = MORVIK_icm_resampler_private_up2_HQ_wrapper;
inline constexpr auto& zv_SKP_Silk_resampler_private_up4 = MORVIK_icm_resampler_private_up4;
inline constexpr auto& zv_SKP_Silk_resampler_down2 = MORVIK_icm_resampler_down2;
inline constexpr auto& zv_SKP_Silk_resampler_private_down4 = MORVIK_icm_resampler_private_down4;
inline constexpr auto& zv_SKP_Silk_resampler_private_AR2 = MORVIK_icm_resampler_private_AR2;
inline constexpr auto& zv_SKP_Silk_resampler_private_ARMA4 = MORVIK_icm_resampler_private_ARMA4;
inline constexpr auto& zv_SKP_Silk_resampler_private_down_FIR = MORVIK_icm_resampler_private_down_FIR;
inline constexpr auto& zv_SKP_Silk_resampler_private_IIR_FIR = MORVIK_icm_resampler_private_IIR_FIR;
inline constexpr auto& zv_SKP_Silk_resampler_private_copy = MORVIK_icm_resampler_private_copy;

// Coefficient tables of the core under this family's names.
inline constexpr auto& zv_SKP_Silk_resampler_down2_0 = MORVIK_icm_resampler_down2_0;
inline constexpr auto& zv_SKP_Silk_resampler_down2_1 = MORVIK_icm_resampler_down2_1;
inline constexpr auto& zv_SKP_Silk_resampler_up2_lq_0 = MORVIK_icm_resampler_up2_lq_0;
inline constexpr auto& zv_SKP_Silk_resampler_up2_lq_1 = MORVIK_icm_resampler_up2_lq_1;
inline constexpr auto& zv_SKP_Silk_resampler_up2_hq_0 = MORVIK_icm_resampler_up2_hq_0;
inline constexpr auto& zv_SKP_Silk_resampler_up2_hq_1 = MORVIK_icm_resampler_up2_hq_1;
inline constexpr auto& zv_SKP_Silk_resampler_up2_hq_notch = MORVIK_icm_resampler_up2_hq_notch;
inline constexpr auto& zv_SKP_Silk_Resampler_3_4_COEFS = MORVIK_Icm_Resampler_3_4_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_2_3_COEFS = MORVIK_Icm_Resampler_2_3_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_1_2_COEFS = MORVIK_Icm_Resampler_1_2_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_3_8_COEFS = MORVIK_Icm_Resampler_3_8_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_1_3_COEFS = MORVIK_Icm_Resampler_1_3_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_80_441_ARMA4_COEFS = MORVIK_Icm_Resampler_80_441_ARMA4_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_120_441_ARMA4_COEFS = MORVIK_Icm_Resampler_120_441_ARMA4_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_160_441_ARMA4_COEFS = MORVIK_Icm_Resampler_160_441_ARMA4_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_240_441_ARMA4_COEFS = MORVIK_Icm_Resampler_240_441_ARMA4_COEFS;
inline constexpr auto& zv_SKP_Silk_Resampler_320_441_ARMA4_COEFS = MORVIK_Icm_Resampler_320_441_ARMA4_COEFS;
inline constexpr auto& zv_SKP_Silk_resampler_frac_FIR_144 = MORVIK_Icm_resampler_frac_FIR_144;

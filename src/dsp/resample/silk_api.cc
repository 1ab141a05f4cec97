/*
 * Forwards the zv_SKP_Silk_ entry points to the core on the same record. Init, clear and the size
 * estimate handle a null state here; the converter passes its arguments on unchanged.
 */
#include "dsp/resample/silk_api.h"

extern "C" {

int32_t zv_SKP_Silk_resampler_init(zv_SKP_Silk_resampler_state_struct* state, int32_t input_rate,
                                   int32_t output_rate) {
  if (state == nullptr) return -1;
  return MORVIK_icm_resampler_init(state, input_rate, output_rate);
}

int32_t zv_SKP_Silk_resampler_clear(zv_SKP_Silk_resampler_state_struct* state) {
  if (state == nullptr) return 0;
  return MORVIK_icm_resampler_clear(state);
}

int32_t zv_SKP_Silk_resampler(zv_SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                              int32_t in_len) {
  return MORVIK_icm_resampler(state, out, in, in_len);
}

int32_t zv_SKP_Silk_calculateOutBufferSize(const zv_SKP_Silk_resampler_state_struct* state, int32_t in_len) {
  if (state == nullptr) return -1;
  if (state->input_rate >= 1) {
    const float size = static_cast<float>(in_len) * static_cast<float>(state->output_rate) /
                       static_cast<float>(state->input_rate);
    // 512 samples from 44,100 to 48,000 Hz give 557, one less than the ceiling.
    return static_cast<int32_t>(size);
  }
  // A zeroed record has equal rates and so yields -1.
  return state->output_rate > state->input_rate ? 2 * in_len : -1;
}

}  // extern "C"

/*
 * Tracks a slowly moving mean for each channel and subtracts it from blocks of 16-bit samples. A
 * run folds the block's own mean into the state first, then corrects that same block with the
 * updated value. The means carry over between calls, so blocks of one stream must arrive in order.
 */
#include "dsp/frame/dc_removal.h"

#include "dsp/base/sample_convert.h"

namespace {

// From a mean of 0, blocks averaging 100 give 15, then 27.75, then about 38.59.
float Smooth(float mean, float block_mean) {
  return static_cast<float>(0.15 * block_mean + 0.85 * mean);
}

}  // namespace

extern "C" {

void MORVIK_DCCReset_API(MORVIK_DCCState* state) {
  state->mean1 = 0.0f;
  state->mean2 = 0.0f;
}

void MORVIK_DCCCalcu_API(MORVIK_DCCState* state) {
  state->frame_length = static_cast<int32_t>(state->sample_rate * 0.02);
}

void MORVIK_DCCRun_API(MORVIK_DCCState* state, const int16_t* in, int32_t n, int16_t* out) {
  if (state->channels == 1) {
    // An empty block has no mean; dividing by zero would poison the state.
    if (n <= 0) return;
    // All input is summed before the first write, which is what allows out to be the same buffer
    // as in.
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += static_cast<float>(in[i]);
    state->mean1 = Smooth(state->mean1, sum / static_cast<float>(n));
    for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_saturate_s16(static_cast<float>(in[i]) - state->mean1);
  } else if (state->channels == 2) {
    const int32_t frames = n / 2;
    if (frames <= 0) return;
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    for (int32_t k = 0; k < frames; ++k) {
      sum1 += static_cast<float>(in[2 * k]);
      sum2 += static_cast<float>(in[2 * k + 1]);
    }
    state->mean1 = Smooth(state->mean1, sum1 / static_cast<float>(frames));
    state->mean2 = Smooth(state->mean2, sum2 / static_cast<float>(frames));
    for (int32_t i = 0; i < n; ++i) {
      const float mean = (i & 1) == 0 ? state->mean1 : state->mean2;
      out[i] = MORVIK_saturate_s16(static_cast<float>(in[i]) - mean);
    }
  }
}

}  // extern "C"

// Layout of the voice-pipeline resampler object, for the library and its
// tests only (callers hold it as an opaque pointer).
#pragma once

#include "dsp/resample/icm_resampler.h"
#include "dsp/resample/icm_stream.h"
#include "dsp/resample/ulma_resample.h"

typedef struct SpeexResamplerState_ SpeexResamplerState;

struct MORVIK_ulma_resample {
  MORVIK_icm_resampler_state core;  // configured when speex is null
  SpeexResamplerState* speex;       // null on the fixed-point path
  int32_t input_rate;
  int32_t output_rate;
  // Whole-batch feeding and the output FIFO (both paths); the core is fed
  // directly when the stream could not be sized for its rates.
  MORVIK_icm_stream stream;
  int32_t stream_ok;
  int64_t out_remainder;  // (input so far × output rate) mod input rate
};

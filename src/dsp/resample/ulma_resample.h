// The voice pipeline's sample-rate converter: an opaque object between two
// fixed rates, made by open and released by close. Rates that are multiples
// of 100 Hz (8 .. 192 kHz) run on the fixed-point core (icm_resampler.h);
// others on the speexdsp resampler at quality 3. Run never allocates. One
// object per processing thread; the owner closes what it opened.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_ulma_resample MORVIK_ulma_resample;

// Null for unsupported rates (outside 8,000 .. 192,000 Hz on the fixed-point
// path, or rates speexdsp refuses) and when memory runs out.
MORVIK_ulma_resample* MORVIK_ulma_resample_open(int32_t input_rate, int32_t output_rate);
// Converts n input samples; out receives n × output rate / input rate samples
// (floor). A null or unconfigured object does nothing.
void MORVIK_ulma_resample_run(MORVIK_ulma_resample* resampler, const int16_t* in, int32_t n, int16_t* out);
// Null allowed.
void MORVIK_ulma_resample_close(MORVIK_ulma_resample* resampler);

}  // extern "C"

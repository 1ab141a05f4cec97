// The voice pipeline's sample-rate converter: an opaque object between two
// fixed rates, made by open and released by close. Rates that are multiples
// of 100 Hz (8 .. 192 kHz) run on the fixed-point core (icm_resampler.h),
// except downward ratios the core has no anti-alias table for (48 → 44.1
// kHz) and rates it cannot convert exactly (a clock a little off its
// nominal rate, 44,101 or 96,001 Hz, whose phase the core would restart at
// every batch); those and all others run on the speexdsp resampler at
// quality 3, which carries its phase from call to call and converts such
// rates as cleanly as the nominal ones. Run never allocates. One object per
// processing thread; the owner closes what it opened.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_ulma_resample MORVIK_ulma_resample;

// Null for unsupported rates (outside 8,000 .. 192,000 Hz on the fixed-point
// path, or rates speexdsp refuses) and when memory runs out.
MORVIK_ulma_resample* MORVIK_ulma_resample_open(int32_t input_rate, int32_t output_rate);
// Converts n input samples into out and returns how many it wrote: the
// stream's running total is floor(input so far × output rate / input rate),
// so a block gets floor(n × out / in) or one more, and blocks of whole 10 ms
// exactly n × out / in. Size out for the ceiling. Blocks of any size keep
// the signal continuous: input short of a whole converter batch waits for
// the next call, and the first block that does not line up delays the
// stream once by one batch (at most 10 ms; a few samples on the speexdsp
// path). A null or unconfigured object writes nothing and returns 0.
int32_t MORVIK_ulma_resample_run(MORVIK_ulma_resample* resampler, const int16_t* in, int32_t n, int16_t* out);
// Null allowed.
void MORVIK_ulma_resample_close(MORVIK_ulma_resample* resampler);

}  // extern "C"

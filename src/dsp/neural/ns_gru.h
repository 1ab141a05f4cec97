// GRU suppressors on the library's own network runtime: the noise suppressor
// (16 and 32 kHz), the microphone-off suppressor (an instance of the same
// engine with a 24-band layout) and the howling suppressor (same features,
// bins under a gain of 0.1 removed). 20 ms frames; output lags input by
// N − F samples. Open allocates everything; runs never allocate. One thread
// per record. A model must take B + 20 inputs and give B outputs, else open
// returns null.
#pragma once

#include <cstdint>

#include "dsp/neural/nn_ns.h"

extern "C" {

// 16000 or 32000 Hz; null otherwise or when the model cannot be used.
MORVIK_ulma_nn_ns* MORVIK_ulma_ns_gru_open(int32_t rate, const char* model_path);
// `count` must be F = rate / 50; `out` may be null (gains, rings and the
// network state still advance).
void MORVIK_ulma_ns_gru_run(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out);
float* MORVIK_ulma_ns_gru_get_gain(MORVIK_ulma_nn_ns* ns);
float* MORVIK_ulma_ns_gru_calc_gain(MORVIK_ulma_nn_ns* ns, const float* ignored);
// 400: last network time (int64 µs); 401: N/2 + 1 (int32).
int32_t MORVIK_ulma_ns_gru_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out);
void MORVIK_ulma_ns_gru_close(MORVIK_ulma_nn_ns* ns);

// Microphone-off suppressor (16 kHz sizes; F = rate / 50).
MORVIK_ulma_nn_ns* MORVIK_ulma_lite_gru_micoff_open(int32_t rate, const char* model_path);
void MORVIK_ulma_lite_gru_micoff_close(MORVIK_ulma_nn_ns* ns);

// Howling suppressor, in place on F samples.
typedef struct MORVIK_ulma_howling_state MORVIK_ulma_howling_state;
MORVIK_ulma_howling_state* MORVIK_ulma_lite_gru_howling_open(int32_t rate, const char* model_path);
void MORVIK_ulma_lite_gru_howling_run(MORVIK_ulma_howling_state* st, int16_t* samples,
                                      int32_t count);
void MORVIK_ulma_lite_gru_howling_close(MORVIK_ulma_howling_state* st);

}  // extern "C"

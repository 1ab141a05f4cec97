// The LSTM noise suppressor on the inference runtime: class models (three
// scores per bin, gain 0..2) and mask models at 8 and 16 kHz, and the 32 kHz
// path on the library's frame features (29 band gains with the pitch filter).
// 20 ms hops; the model's recurrent state is cleared every 250 hops below
// 32 kHz and every 250 calc-gain calls. Open allocates everything; runs never
// allocate. One thread per handle.
#pragma once

#include <cstdint>

#include "dsp/neural/nn_ns.h"

extern "C" {

// 8000, 16000 or 32000 Hz; null on any failure (logged; `error_codes`, three
// int32 or null, take the runtime's initialise, create and dimension results).
MORVIK_ulma_nn_ns* MORVIK_ulma_ns_lstm_open(int32_t rate, const char* model_path,
                                            const char* weight_path, const char* table_path,
                                            int32_t running_mode, int32_t mask,
                                            int32_t* error_codes);
// One 20 ms hop through the gains: the class rule of a class model, the
// output itself of a mask model.
void MORVIK_ulma_ns_lstm_run(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out);
float* MORVIK_ulma_ns_lstm_calc_gain(MORVIK_ulma_nn_ns* ns, const float* power);
float* MORVIK_ulma_ns_lstm_calc_gain1(MORVIK_ulma_nn_ns* ns, const float* power);
void MORVIK_ulma_ns_lstm_calc_gain_32k(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count,
                                       int16_t* out);
// Runs the model on `features` and forms `gains` (raw 1: the output as it is).
void MORVIK_get_lstm_gain(MORVIK_ulma_nn_ns* ns, float* features, float* gains, int32_t raw);
float* MORVIK_ulma_ns_lstm_get_mask(MORVIK_ulma_nn_ns* ns);
int64_t MORVIK_ulma_ns_lstm_get_obra_cost(MORVIK_ulma_nn_ns* ns);
int32_t MORVIK_ulma_ns_lstm_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out);
void MORVIK_ulma_ns_lstm_close(MORVIK_ulma_nn_ns* ns);

// Clap detector: 64 features in, `output_count` scores out.
MORVIK_ulma_nn_ns* MORVIK_ulma_clap_lstm_open(const char* model_path, const char* weight_path,
                                              const char* table_path, int32_t running_mode,
                                              int32_t* error_codes, int32_t output_count);
void MORVIK_ulma_clap_lstm_run(MORVIK_ulma_nn_ns* ns, const float* features, int32_t mode,
                               float* out);
void MORVIK_get_clap_lstm_gain(MORVIK_ulma_nn_ns* ns, const float* features, float* out);
// The clap record has no spectrum size to form its 64 features from: logs and
// returns null.
float* MORVIK_ulma_clap_lstm_calc_gain(MORVIK_ulma_nn_ns* ns, const float* power);
float* MORVIK_ulma_clap_lstm_get_mask(MORVIK_ulma_nn_ns* ns);
int64_t MORVIK_ulma_clap_lstm_get_obra_cost(MORVIK_ulma_nn_ns* ns);
int32_t MORVIK_ulma_clap_lstm_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out);
void MORVIK_ulma_clap_lstm_close(MORVIK_ulma_nn_ns* ns);

}  // extern "C"

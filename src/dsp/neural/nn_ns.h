// The neural suppressor handle: every suppressor record begins with a table
// of six operations, so callers drive a GRU model (library runtime), an LSTM
// model or the clap detector (inference runtime) without knowing which they
// hold. One thread per handle (the caller's audio thread); open and close may
// run on any thread.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_ulma_nn_ns MORVIK_ulma_nn_ns;

typedef struct MORVIK_ulma_nn_ns_ops {
  void (*close)(MORVIK_ulma_nn_ns* ns);
  // One 20 ms hop of 16-bit samples; `out` may be null (gains only).
  void (*run)(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out);
  // Clap scoring on ready-made features (mode 0 segment, 1 continuous).
  void (*clap_run)(MORVIK_ulma_nn_ns* ns, const float* features, int32_t mode, float* out);
  // The gain (or score) array of the last run.
  float* (*get_gain)(MORVIK_ulma_nn_ns* ns);
  // Gains from a power spectrum on a 2^30 scale (N/2 + 1 bins).
  float* (*calc_gain)(MORVIK_ulma_nn_ns* ns, const float* power);
  // 400: last inference time (int64 µs); 401: bin count (int32). 0 or −1.
  int32_t (*ctrl)(MORVIK_ulma_nn_ns* ns, int32_t id, void* out);
} MORVIK_ulma_nn_ns_ops;

struct MORVIK_ulma_nn_ns {
  MORVIK_ulma_nn_ns_ops ops;
};

// Opening arguments of the inference-runtime suppressors. `error_codes`
// (three int32, may be null) receive the results of runtime initialisation,
// engine creation and the output-dimension query.
typedef struct MORVIK_ulma_nn_ns_param {
  const char* model_path;   // model description
  const char* table_path;   // quantisation table, or null
  int32_t running_mode;     // −1 default, −2 default int8, 16 int8 vector
  int32_t mask;             // 1: the model gives a sigmoid mask per bin
  int32_t* error_codes;
} MORVIK_ulma_nn_ns_param;

// Without parameters: the GRU suppressor (rate, model file). With them: the
// LSTM suppressor on the inference runtime (`weight_path` is its weights).
MORVIK_ulma_nn_ns* MORVIK_ulma_nn_ns_open(int32_t rate, const char* weight_path,
                                          const MORVIK_ulma_nn_ns_param* param);
// The clap detector; null without parameters.
MORVIK_ulma_nn_ns* MORVIK_ulma_nn_calp_open(const char* weight_path,
                                            const MORVIK_ulma_nn_ns_param* param,
                                            int32_t output_count);

// Slot calls; a null handle or an empty slot does nothing (null, −1).
void MORVIK_ulma_nn_ns_close(MORVIK_ulma_nn_ns* ns);
void MORVIK_ulma_nn_ns_run(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out);
void MORVIK_ulma_nn_clap_run(MORVIK_ulma_nn_ns* ns, const float* features, int32_t mode,
                             float* out);
float* MORVIK_ulma_nn_ns_get_gain(MORVIK_ulma_nn_ns* ns);
float* MORVIK_ulma_nn_ns_calc_gain(MORVIK_ulma_nn_ns* ns, const float* power);
int32_t MORVIK_ulma_nn_ns_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out);

}  // extern "C"

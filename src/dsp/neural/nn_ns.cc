/*
 * Forwards each call on a suppressor handle to the function in that handle's own operation table,
 * after checking the handle and the slot for null. The open functions choose the engine, and from
 * then on the table alone decides which code runs.
 */
#include "dsp/neural/nn_ns.h"

#include "dsp/neural/ns_gru.h"
#include "dsp/neural/ns_lstm.h"

extern "C" {

MORVIK_ulma_nn_ns* MORVIK_ulma_nn_ns_open(int32_t rate, const char* weight_path,
                                          const MORVIK_ulma_nn_ns_param* param) {
  // The GRU engine takes a single model file, so `weight_path` is the whole model here; the LSTM
  // engine gets its description separately from `param`.
  if (param == nullptr) return MORVIK_ulma_ns_gru_open(rate, weight_path);
  return MORVIK_ulma_ns_lstm_open(rate, param->model_path, weight_path, param->table_path,
                                  param->running_mode, param->mask, param->error_codes);
}

MORVIK_ulma_nn_ns* MORVIK_ulma_nn_calp_open(const char* weight_path,
                                            const MORVIK_ulma_nn_ns_param* param,
                                            int32_t output_count) {
  // There is no engine to fall back on here, unlike in the suppressor's open.
  if (param == nullptr) return nullptr;
  return MORVIK_ulma_clap_lstm_open(param->model_path, weight_path, param->table_path,
                                    param->running_mode, param->error_codes, output_count);
}

void MORVIK_ulma_nn_ns_close(MORVIK_ulma_nn_ns* ns) {
  // The slot releases the record itself, table included, so the handle must not be used
  // afterwards.
  if (ns != nullptr && ns->ops.close != nullptr) ns->ops.close(ns);
}

void MORVIK_ulma_nn_ns_run(MORVIK_ulma_nn_ns* ns, const int16_t* in, int32_t count, int16_t* out) {
  if (ns != nullptr && ns->ops.run != nullptr) ns->ops.run(ns, in, count, out);
}

void MORVIK_ulma_nn_clap_run(MORVIK_ulma_nn_ns* ns, const float* features, int32_t mode,
                             float* out) {
  // GRU records leave this slot null; for them the call returns with `out` unwritten.
  if (ns != nullptr && ns->ops.clap_run != nullptr) ns->ops.clap_run(ns, features, mode, out);
}

float* MORVIK_ulma_nn_ns_get_gain(MORVIK_ulma_nn_ns* ns) {
  return (ns != nullptr && ns->ops.get_gain != nullptr) ? ns->ops.get_gain(ns) : nullptr;
}

float* MORVIK_ulma_nn_ns_calc_gain(MORVIK_ulma_nn_ns* ns, const float* power) {
  return (ns != nullptr && ns->ops.calc_gain != nullptr) ? ns->ops.calc_gain(ns, power) : nullptr;
}

int32_t MORVIK_ulma_nn_ns_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out) {
  // An engine may return -1 itself for an unknown id, so -1 doesn't tell an empty slot from a
  // refused request.
  return (ns != nullptr && ns->ops.ctrl != nullptr) ? ns->ops.ctrl(ns, id, out) : -1;
}

}  // extern "C"

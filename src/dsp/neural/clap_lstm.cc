/*
 * Scores frames of 64 ready-made features with a runtime model and delivers the scores per segment
 * or continuously. The open call loads the model, checks its output size, allocates the buffers
 * and fills the ops table through which the owner reaches the other functions. Each run goes
 * through MORVIK_get_clap_lstm_gain, which copies the features in, infers and leaves the result in
 * the record's scores. The frame counter in the record decides when the engine's cache is cleared,
 * so one record serves one stream and its calls must arrive in order.
 */
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "dsp/base/adsp_log.h"
#include "dsp/neural/ns_lstm.h"
#include "dsp/neural/runtime_model.h"

namespace {

constexpr int32_t kClapFeatures = 64;
constexpr int32_t kSegmentFrames = 75;
constexpr int32_t kContinuousFrames = 100;
constexpr int32_t kMaxOutputs = 4096;

struct ClapRecord {
  // Has to stay the first member: callers hold a pointer to base, and Rec casts it back to the
  // whole record.
  MORVIK_ulma_nn_ns base;
  int32_t fft_size;  // none: the detector takes ready-made features
  morvik_nn::RuntimeModel model;
  float* output;
  float* work1;
  float* work2;
  float* features;  // 64
  float* scores;    // output count
  int32_t classes;
  int32_t output_count;
  int32_t w;
  int32_t frames;
  int64_t cost_us;
};

ClapRecord* Rec(MORVIK_ulma_nn_ns* ns) { return reinterpret_cast<ClapRecord*>(ns); }

// Asks for at least one element, so a null result means that allocation failed and not that the
// size was zero.
float* Floats(int64_t count) {
  return static_cast<float*>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(float)));
}

void Infer(ClapRecord* r) {
  r->cost_us = morvik_nn::RunRuntimeModel(&r->model, r->features, r->output);
  // The blob may hold more values than were asked for; only the first output_count become scores.
  std::memcpy(r->scores, r->output, sizeof(float) * static_cast<size_t>(r->output_count));
}

// Resets the counter together with the engine's cache, so a new segment begins with both fresh.
void ClearState(ClapRecord* r) {
  r->frames = 0;
  MORVIK_obra_engine_table()->clear_calc_cache(r->model.engine);
}

}  // namespace

extern "C" {

MORVIK_ulma_nn_ns* MORVIK_ulma_clap_lstm_open(const char* model_path, const char* weight_path,
                                              const char* table_path, int32_t running_mode,
                                              int32_t* error_codes, int32_t output_count) {
  // Checked before anything is allocated; error_codes is not written on this path.
  if (output_count < 1 || output_count > kMaxOutputs) {
    MORVIK_ADSP_LOG("ulma_clap_lstm_open: output count %d out of range", output_count);
    return nullptr;
  }
  // Zeroed memory leaves every buffer pointer null, which lets each failure path below call close
  // on a partly filled record.
  auto* r = static_cast<ClapRecord*>(std::calloc(1, sizeof(ClapRecord)));
  if (r == nullptr) return nullptr;
  r->base.ops.close = MORVIK_ulma_clap_lstm_close;
  r->base.ops.clap_run = MORVIK_ulma_clap_lstm_run;
  r->base.ops.get_gain = MORVIK_ulma_clap_lstm_get_mask;
  r->base.ops.calc_gain = MORVIK_ulma_clap_lstm_calc_gain;
  r->base.ops.ctrl = MORVIK_ulma_clap_lstm_ctrl;
  morvik_nn::RuntimeModelSpec request{};
  request.model_path = model_path;
  request.weight_path = weight_path;
  request.table_path = table_path;
  request.running_mode = running_mode;
  request.input_blob = "Input_0_0";
  request.input_width = kClapFeatures;
  request.output_blob = "Linear_0_0";
  request.log_dsp_version = false;
  if (!morvik_nn::OpenRuntimeModel(request, error_codes, &r->model)) {
    MORVIK_ulma_clap_lstm_close(&r->base);
    return nullptr;
  }
  r->classes = 1;
  r->output_count = output_count;
  r->w = r->model.dim.c > 0 ? r->model.dim.c : 1;
  const int64_t values = morvik_nn::OutputValues(r->model);
  // Infer copies output_count floats out of a buffer of this size, so a smaller blob would be read
  // past its end.
  if (values < output_count) {
    MORVIK_ADSP_LOG("output blob holds %lld values, %d scores asked",
                    static_cast<long long>(values), output_count);
    MORVIK_ulma_clap_lstm_close(&r->base);
    return nullptr;
  }
  r->output = Floats(values);
  r->work1 = Floats(static_cast<int64_t>(r->w) * output_count);
  r->work2 = Floats(static_cast<int64_t>(r->w) * output_count);
  r->features = Floats(kClapFeatures);
  r->scores = Floats(output_count);
  if (r->output == nullptr || r->work1 == nullptr || r->work2 == nullptr ||
      r->features == nullptr || r->scores == nullptr) {
    MORVIK_ADSP_LOG("ulma_clap_lstm_open fail!");
    MORVIK_ulma_clap_lstm_close(&r->base);
    return nullptr;
  }
  return &r->base;
}

// Runs one inference without touching the frame counter. A null out is allowed: the scores stay in
// the record, which is how the run function uses it.
void MORVIK_get_clap_lstm_gain(MORVIK_ulma_nn_ns* ns, const float* features, float* out) {
  ClapRecord* r = Rec(ns);
  if (r == nullptr || features == nullptr) return;
  std::memcpy(r->features, features, sizeof(float) * kClapFeatures);
  Infer(r);
  if (out != nullptr) std::memcpy(out, r->scores, sizeof(float) * static_cast<size_t>(r->output_count));
}

void MORVIK_ulma_clap_lstm_run(MORVIK_ulma_nn_ns* ns, const float* features, int32_t mode,
                               float* out) {
  ClapRecord* r = Rec(ns);
  if (r == nullptr) return;
  // Counts calls, not inferences: a call without features still moves the segment forward.
  ++r->frames;
  const size_t bytes = sizeof(float) * static_cast<size_t>(r->output_count);
  if (mode == 0) {
    // Segment scoring: the caller hears a verdict once per 1.5 s segment.
    if (features != nullptr) MORVIK_get_clap_lstm_gain(ns, features, nullptr);
    // 75 frames in 1.5 s means 20 ms per frame. The scores are those of the latest inference, not
    // an average, and the other 74 calls leave out untouched.
    if (r->frames >= kSegmentFrames) {
      if (out != nullptr) std::memcpy(out, r->scores, bytes);
      ClearState(r);
    }
  } else if (mode == 1) {
    // The hundredth call clears the state and skips inference, so its features are dropped. It
    // reports a fixed result instead: with three outputs, 0, 1, 1.
    if (r->frames >= kContinuousFrames) {
      ClearState(r);
      if (out != nullptr) {
        out[0] = 0.0f;
        for (int32_t i = 1; i < r->output_count; ++i) out[i] = 1.0f;
      }
      return;
    }
    if (features != nullptr) MORVIK_get_clap_lstm_gain(ns, features, nullptr);
    // Without features this repeats the previous scores.
    if (out != nullptr) std::memcpy(out, r->scores, bytes);
  }
}

// Present to fill the ops slot; it logs and returns null because this detector does not compute
// features from a signal.
float* MORVIK_ulma_clap_lstm_calc_gain(MORVIK_ulma_nn_ns* ns, const float*) {
  if (ns == nullptr) return nullptr;
  MORVIK_ADSP_LOG("clap detector: calc gain needs 64 ready-made features, use the clap run");
  return nullptr;
}

// Hands out the record's own buffer, which the next inference overwrites and close frees. Callers
// that need the scores longer must copy them.
float* MORVIK_ulma_clap_lstm_get_mask(MORVIK_ulma_nn_ns* ns) {
  ClapRecord* r = Rec(ns);
  return r == nullptr ? nullptr : r->scores;
}

int64_t MORVIK_ulma_clap_lstm_get_obra_cost(MORVIK_ulma_nn_ns* ns) {
  ClapRecord* r = Rec(ns);
  return r == nullptr ? 0 : r->cost_us;
}

// The id fixes the type behind out: 400 writes an int64_t and 401 an int32_t, so a smaller
// variable for 400 would be overrun. Unknown ids return -1 and write nothing.
int32_t MORVIK_ulma_clap_lstm_ctrl(MORVIK_ulma_nn_ns* ns, int32_t id, void* out) {
  ClapRecord* r = Rec(ns);
  if (r == nullptr || out == nullptr) return -1;
  switch (id) {
    case 400: *static_cast<int64_t*>(out) = r->cost_us; return 0;
    // fft_size keeps its zero from calloc, so the answer is 0 / 2 + 1 = 1.
    case 401: *static_cast<int32_t*>(out) = r->fft_size / 2 + 1; return 0;
    default: return -1;
  }
}

// Also serves as the cleanup for a failed open, where some buffers are still null and free ignores
// them. The record goes last because the model is stored inside it.
void MORVIK_ulma_clap_lstm_close(MORVIK_ulma_nn_ns* ns) {
  ClapRecord* r = Rec(ns);
  if (r == nullptr) return;
  for (float* p : {r->output, r->work1, r->work2, r->features, r->scores}) std::free(p);
  morvik_nn::CloseRuntimeModel(&r->model);
  std::free(r);
}

}  // extern "C"

// Opening and running one model on the inference runtime, shared by the LSTM
// suppressor and the clap detector: running-mode check with fallback, runtime
// context, engine creation and the output blob's dimension, each step's
// result written to the caller's error codes. Used on the opener's thread.
#pragma once

#include <cstdint>

#include "dsp/obra/obra_engine_table.h"

namespace morvik_nn {

struct RuntimeModel {
  void* context = nullptr;
  void* engine = nullptr;
  OBRABlobDimension_ dim{};
  bool log_bridge = false;
};

struct RuntimeModelSpec {
  const char* model_path;
  const char* weight_path;
  const char* table_path;  // may be null
  int32_t running_mode;
  const char* input_blob;
  int32_t input_width;  // the fourth value of the input dimension (1, 1, 1, width)
  const char* output_blob;
  bool log_dsp_version;
};

// False after logging the failed step; `error_codes` (three, may be null)
// take the initialise, create and dimension results. Whatever was made is
// left in `model` for CloseRuntimeModel.
bool OpenRuntimeModel(const RuntimeModelSpec& request, int32_t* error_codes, RuntimeModel* model);
void CloseRuntimeModel(RuntimeModel* model);
// Values the output blob holds (0 when its dimension is not positive).
int64_t OutputValues(const RuntimeModel& model);
// One inference, timed; a failure is logged and the stale output kept.
// Returns the time in microseconds.
int64_t RunRuntimeModel(RuntimeModel* model, float* input, float* output);

}  // namespace morvik_nn

/*
 * Drives one model through its life on the inference runtime: open sets up logging, running mode,
 * context, engine and output dimension in that order, run does a timed inference, and close undoes
 * what open reached. The model struct carries the state between them, and each handle is stored as
 * soon as it is made. A failed open can therefore return at once and leave the cleanup to close.
 */
#include "dsp/neural/runtime_model.h"

#include "dsp/base/adsp_log.h"
#include "dsp/base/adsp_time.h"

namespace morvik_nn {

bool OpenRuntimeModel(const RuntimeModelSpec& request, int32_t* error_codes, RuntimeModel* model) {
  const MORVIK_OBRAEngineTable* obra = MORVIK_obra_engine_table();
  MORVIK_obra_log_bridge_acquire();
  // Recorded straight after the acquire, so close releases the bridge exactly once even when a
  // later step fails.
  model->log_bridge = true;
  int32_t mode = request.running_mode;
  if (mode != OBRARUNNINGMODE_DEFAULT) {
    int32_t supported = 0;
    const int32_t err = obra->is_support_running_mode(mode, &supported);
    if (err != 0) {
      MORVIK_ADSP_LOG("OBRAIsSupportModelRunningMode err %d", err);
      return false;
    }
    if (supported == 0) {
      MORVIK_ADSP_LOG("OBRA is not support running mode %d, will switch to default mode\n", mode);
      // An unsupported mode is no error: the open goes on in the default mode. A failure of the
      // query itself does end it, before any error code is written.
      mode = OBRARUNNINGMODE_DEFAULT;
    }
  }
  OBRAInitParam_* init = nullptr;
  int32_t ret = obra->get_init_param_4cpu(0, &init);
  if (ret == 0 && init != nullptr) {
    init->parallel_task_count = 0;
    ret = obra->initialize(init, &model->context);
  } else if (ret == 0) {
    // Success without a parameter block is turned into an error, so the check below stops before a
    // context is used.
    ret = OBRAERRORCODE_INVALID_PARAM;
  }
  MORVIK_obra_free_init_param(init);
  if (error_codes != nullptr) error_codes[0] = ret;
  if (ret != 0 || model->context == nullptr) {
    MORVIK_ADSP_LOG("lstm obra init fail,ret:%d", ret);
    return false;
  }
  const char* inputs[1] = {request.input_blob};
  const char* outputs[1] = {request.output_blob};
  // One row of input_width values, for example 1 x 1 x 1 x 257 for a 16 kHz suppressor.
  const OBRABlobDimension_ input_dim = {1, 1, 1, request.input_width};
  OBRAModelEngineParam_ param{};
  param.model_path = request.model_path;
  param.weight_path = request.weight_path;
  // An empty table path is no table (single precision), as a null one.
  const bool quantised = request.table_path != nullptr && request.table_path[0] != '\0';
  if (quantised) {
    param.quant_table_path = request.table_path;
    // The table path and the weight flag are set together, so without a table both stay at their
    // zero defaults.
    param.int8_weights = true;
  }
  MORVIK_ADSP_LOG("obra quant: %d", quantised ? 1 : 0);
  param.input_blob_names = inputs;
  param.input_blob_count = 1;
  param.input_dims = &input_dim;
  param.output_blob_names = outputs;
  param.output_blob_count = 1;
  param.running_mode = mode;
  if (request.log_dsp_version) {
    MORVIK_ADSP_LOG("dsp version: %s commit: %s branch: %s", "3.0.0.0.@AudioDSP@local", "local",
                    "local");
  }
  MORVIK_ADSP_LOG("init obra version %s\n", obra->get_version());
  ret = obra->engine_create(model->context, &param, &model->engine);
  if (error_codes != nullptr) error_codes[1] = ret;
  if (ret != 0 || model->engine == nullptr) {
    MORVIK_ADSP_LOG("OBRAModelEngineCreate fail!");
    return false;
  }
  ret = obra->get_blob_dimension(model->engine, request.output_blob, &model->dim);
  if (error_codes != nullptr) error_codes[2] = ret;
  if (ret != 0) {
    MORVIK_ADSP_LOG("OBRAModelEngineGetBlobDimension fail!");
    return false;
  }
  return true;
}

void CloseRuntimeModel(RuntimeModel* model) {
  const MORVIK_OBRAEngineTable* obra = MORVIK_obra_engine_table();
  // The engine was created on the context, so it goes first. Nulling both and dropping the flag
  // makes a second close do nothing.
  if (model->engine != nullptr) obra->destroy(model->engine);
  if (model->context != nullptr) obra->uninitialize(model->context);
  model->engine = nullptr;
  model->context = nullptr;
  if (model->log_bridge) MORVIK_obra_log_bridge_release();
  model->log_bridge = false;
}

int64_t OutputValues(const RuntimeModel& model) {
  const OBRABlobDimension_& d = model.dim;
  if (d.n <= 0 || d.c <= 0 || d.h <= 0 || d.w <= 0) return 0;
  const int64_t values = static_cast<int64_t>(d.n) * d.c * d.h * d.w;
  // Blobs above 2^24 = 16777216 values count as unusable and report 0, which bounds the buffers
  // callers allocate from this number. The product is formed in 64 bits.
  return values > (int64_t{1} << 24) ? 0 : values;
}

int64_t RunRuntimeModel(RuntimeModel* model, float* input, float* output) {
  float* inputs[1] = {input};
  float* outputs[1] = {output};
  const uint64_t t0 = MORVIK_dsp_get_timestamp();
  const int32_t err = MORVIK_obra_engine_table()->do_process(model->engine, inputs, outputs);
  // The time is returned for failed runs as well, so it does not tell whether the output is fresh.
  const int64_t spent = static_cast<int64_t>(MORVIK_dsp_get_timestamp() - t0);
  if (err != 0) MORVIK_ADSP_LOG("OBRAModelEngineDoProcess failed err:%d", err);
  return spent;
}

}  // namespace morvik_nn

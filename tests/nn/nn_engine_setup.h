// Set-up the engine tests share: a CPU context, the description of a
// one-input, one-output float engine and the golden noise-suppression model
// (LSTM → fully connected → sigmoid over 257 bins). Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/obra/obra_api.h"
#include "nn/nn_test_files.h"
#include "support/nn_model_writer.h"

namespace kivo::test {

// A context on the CPU with `parallel` task threads (0: inference on the
// calling thread); null when it cannot be made.
inline void* NewCpuContext(int parallel) {
  OBRAInitParam_* init = nullptr;
  if (MORVIK_OBRAGetInitParam4CPU(0, &init) != 0 || init == nullptr) return nullptr;
  init->parallel_task_count = parallel;
  void* context = nullptr;
  return MORVIK_OBRAInitialize(init, &context) == 0 ? context : nullptr;
}

// An engine over `model` and `weights` with one float input and one float
// output blob, computed in place. The strings and arrays must outlive the
// description.
inline OBRAModelEngineParam_ OneBlobEngineParam(const std::string& model, const std::string& weights,
                                                const char** inputs, const char** outputs,
                                                const OBRABlobDimension_* dims, int32_t mode) {
  OBRAModelEngineParam_ p{};
  p.model_path = model.c_str();
  p.weight_path = weights.c_str();
  p.input_blob_names = inputs;
  p.input_blob_count = 1;
  p.output_blob_names = outputs;
  p.output_blob_count = 1;
  p.inplace = 1;
  p.input_dims = dims;
  p.running_mode = mode;
  p.input_data_type = 1;
  p.output_data_type = 1;
  p.model_name = "";
  return p;
}

// Writes the golden noise-suppression model (blob names as the noise
// suppressor uses them: "Input_1" in, "Linear_4" out) to `param` and its
// checked-in weights to `bin`.
inline bool WriteGoldenNsModel(const std::string& param, const std::string& bin) {
  const std::string data = std::string(KIVO_TESTS_SOURCE_DIR) + "/nn/data/";
  return WriteNnFile(param,
                     "4 4\n"
                     "Input input 0 1 Input_1\n"
                     "LSTM lstm 1 1 Input_1 hidden 32 257 1\n"
                     "Linear fc 1 1 hidden fc 32 257\n"
                     "Sigmoid mask 1 1 fc Linear_4\n") &&
         WriteNnFile(bin, ReadBytes(data + "lstm_linear_sigmoid.bin"));
}

}  // namespace kivo::test

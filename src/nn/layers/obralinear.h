// Single-precision reference fully connected layer: every (n, c) plane's
// first row (w values) becomes num_output values, bias[j] + dot(row, weight
// row j). No state between calls.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the weights, so workers may run one object at once on their own
// tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRALinear : public OBRALayer {
 public:
  OBRALinear() = default;
  ~OBRALinear() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly two values after the common fields: num_input, num_output.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // num_output rows of num_input floats (padded with zeros to a multiple of
  // 8, plus 8), then num_output biases. 9 on a short file.
  int LoadBin(std::istream& in) override;
  // 2 for an input whose width is not num_input (wider would leave the
  // weight rows, narrower is another model's input); 6 when no weights were
  // loaded.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;

  // Everything Forward does before the arithmetic, logging under `tag`: the
  // input made single-precision, the output shaped (n, num_output, 1, c)
  // with its data, then, outside a shape-only pass (which ends here with 0
  // and no buffers), the width and weight checks and the read and write
  // buffers. A vectorised subclass reuses it.
  int PrepareForward(const char* tag, const std::shared_ptr<OBRARTResource>& resource,
                     bool shape_only, const OBRATensorList& inputs, const OBRATensorList& outputs,
                     std::shared_ptr<OBRABuff>& read, std::shared_ptr<OBRABuff>& write);

  int32_t num_input_ = 0;
  int32_t num_output_ = 0;
  std::vector<float> weights_;
  std::vector<float> bias_;
};

std::shared_ptr<OBRALayer> create_OBRALinear();

}  // namespace obra

// Rectifier with learnt negative slopes: one shared slope (num_slope 1) or
// one per channel (num_slope >= channels).
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace only read the parameters, so several workers may run
// one object at once on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAPReLU : public OBRALayer {
 public:
  OBRAPReLU() = default;
  ~OBRAPReLU() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // Reads num_slope floats. 9 on a short file.
  int LoadBin(std::istream& in) override;

  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }

  int32_t num_slope_ = 0;
  std::shared_ptr<float[]> slopes_;
};

std::shared_ptr<OBRALayer> create_OBRAPReLU();

}  // namespace obra

// Eltwise: combines its inputs element by element into one blob: product
// (op_type 0), weighted sum with one fused multiply-add per input (1) or
// maximum ignoring NaN (2). With two inputs, an input whose c, h or w is 1
// is broadcast along that axis; three or more inputs must share c, h, w.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the parameters, so several workers may run one object at once
// on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAEltwise : public OBRALayer {
 public:
  OBRAEltwise() = default;
  ~OBRAEltwise() override = default;

  // "op_type" and "num_coeffs" (required, else 8); with num_coeffs != 0 the
  // array "num_coeffs_param" of exactly num_coeffs numbers (else 8, a wrong
  // count logged "the param cnt is error, ..."). A weighted sum (op_type 1)
  // with fewer coefficients than input blobs is refused here too (8, logged).
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // op_type, num_coeffs, then exactly num_coeffs coefficients; 8 otherwise.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // n of input 0; c, h, w each the largest among the inputs. 8 without
  // inputs.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  // 3 for three or more inputs of different c, h, w; 2 (logged) for inputs
  // whose n differ, two sizes that differ with neither being 1, or a
  // weighted sum whose coefficient count is not its input count. An op_type other than 0..2 shapes
  // output 0 and writes nothing.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

  int32_t op_type_ = 1;
  std::shared_ptr<float[]> coefficients_;
  int32_t num_coeffs_ = 0;

 protected:
  // A weighted sum takes exactly one coefficient per input: fewer would read
  // past the array, more belong to another model.
  bool CoefficientsFit(size_t inputs) const {
    return op_type_ != 1 || num_coeffs_ == 0 || static_cast<size_t>(num_coeffs_) == inputs;
  }

 private:
  int CheckInputs(const OBRATensorList& inputs) const;
  int CheckCoefficientCount() const;
};

std::shared_ptr<OBRALayer> create_OBRAEltwise();

}  // namespace obra

// Vectorised fully connected layer (running mode 1): each output is one
// four-lane fused dot product of the plane's first row with the output's
// weight row, reduced as ((l0 + l1) + bias) + (l2 + l3). Lanes at the
// input's width and beyond count as 0. An input wider than num_input is
// refused with 2, as the reference layer refuses it. On processors with
// AVX2 and FMA the loader also keeps the weights packed for the wide kernel
// (obra_wide_kernels.h), which gives the same bits at about twice the rate.
//
// Threading: as OBRALinear (Forward only reads the weights and their packed
// copy; several workers may run one object on their own tensors).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "nn/layers/obralinear.h"

namespace obra {

class OBRALinearNEON : public OBRALinear {
 public:
  OBRALinearNEON() = default;
  ~OBRALinearNEON() override = default;

  int LoadBin(std::istream& in) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

 private:
  // The weights packed for the wide kernel, and which weights they were
  // packed from (a copy that no longer matches is not used).
  std::vector<float> packed_;
  const float* packed_from_ = nullptr;
  size_t packed_count_ = 0;
};

std::shared_ptr<OBRALayer> create_OBRALinearNEON();

}  // namespace obra

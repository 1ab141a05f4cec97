// Softmax across channels: for every batch index and position (h, w) the C
// values of the column become a distribution. The column maximum m is
// subtracted before exponentiating, so large inputs cannot overflow and a
// column of very negative inputs still sums to 1; a non-finite input makes
// its whole column NaN.
//
// Threading: loaders run on the thread that initialises the network; Forward
// and ForwardInplace hold no state, so several workers may run one object at
// once on their own tensors. No lock.
#pragma once

#include <memory>

#include "nn/runtime/obrabuff.h"
#include "nn/runtime/obralayer.h"

namespace obra {

class OBRASoftmax : public OBRALayer {
 public:
  OBRASoftmax() = default;
  ~OBRASoftmax() override = default;

  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly three (unused) values after the common fields, else 8.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }
};

// The column kernel both softmax layers run: `out` (which may be `in`)
// receives softmax, or log-softmax with `log`, of `in` along c, in single
// precision.
void SoftmaxColumns(const OBRABuff& in, OBRABuff& out, bool log);

// The .param check both layers share: exactly three values remain.
int LoadSoftmaxParam(OBRALayer& layer, OBRATokenList& tokens, bool inner_layer);

std::shared_ptr<OBRALayer> create_OBRASoftmax();

}  // namespace obra

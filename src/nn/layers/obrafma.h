// Single-precision element-wise affine layer ("Fma"): y = fma(x,
// multipliers[e], addends[e]) with one pair per element, e counting the
// elements in n, c, h, w order. Runs in place as well.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the loaded vectors. No lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAFma : public OBRALayer {
 public:
  OBRAFma() = default;
  ~OBRAFma() override = default;

  // "total"; 8 when it is missing or negative.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // total multipliers, then total addends; 9 on a short file.
  int LoadBin(std::istream& in) override;
  // 2 when the tensor's N·C·H·W is not total; 6 without loaded values.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;
  int ForwardInplace(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                     const OBRATensorList& tensors) override;
  bool support_inplace() override { return true; }

  int32_t total_ = 0;
  std::vector<float> multipliers_;
  std::vector<float> addends_;

 protected:
  // 6 without loaded values, 2 (logged) when tensor 0 does not match them.
  int CheckTensor(const OBRATensorList& tensors) const;

 private:
  void Apply(const OBRABuff& in, OBRABuff& out) const;
  // CheckTensor on `tensors`, then Apply when it passes; its code.
  int CheckAndApply(const OBRATensorList& tensors, const OBRABuff& in, OBRABuff& out) const;
};

std::shared_ptr<OBRALayer> create_OBRAFma();

}  // namespace obra

// Fetch: copies fetch_cnt channels from channel start (-1: to the last).
// Ranges outside the input's channels are refused.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the parameters, so several workers may run one object at once
// on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAFetch : public OBRALayer {
 public:
  OBRAFetch() = default;
  ~OBRAFetch() override = default;

  // "start", "fetch_cnt" (both required), else 8.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly two values start, fetch_cnt; another count logs
  // "param_tokens.size() is %d" and gives 8.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // 2 (logged) when the range leaves the input's channels.
  int GetOutputblobDimension(int32_t index, OBRABlobDimension_& dim,
                             const OBRATensorList& inputs) override;
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

  int32_t start_ = 0;
  int32_t fetch_cnt_ = 0;
};

std::shared_ptr<OBRALayer> create_OBRAFetch();

}  // namespace obra

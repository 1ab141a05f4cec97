// Shuffle: interleaves channel groups; output channel c' takes input channel
// c'/group + (C/group)·(c' mod group). A group below 1 is refused at load, a
// channel count the group does not divide when run.
//
// Threading: loaders run on the thread that initialises the network; Forward
// only reads the parameters, so several workers may run one object at once
// on their own tensors. No lock.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/runtime/obralayer.h"

namespace obra {

class OBRAShuffle : public OBRALayer {
 public:
  OBRAShuffle() = default;
  ~OBRAShuffle() override = default;

  // "group" (required); 8 when missing or below 1.
  int LoadParamJson(const Json::Value& layer, bool inner_layer) override;
  // Exactly one value; another count logs "the param_tokens.size() is %d"
  // and gives 8; a group below 1 gives 8.
  int LoadParam(OBRATokenList& tokens, bool inner_layer) override;
  // 2 (logged) when the group is below 1 or does not divide C.
  int Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
              const OBRATensorList& inputs, const OBRATensorList& outputs) override;

  int32_t group_ = 0;
};

std::shared_ptr<OBRALayer> create_OBRAShuffle();

}  // namespace obra

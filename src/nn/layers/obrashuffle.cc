/*
 * Reorders channels so that those of different groups alternate, copying whole channels from a
 * read buffer to a write buffer. Both loaders store the group and validate it; Forward validates
 * it again against the actual channel count before computing any source index.
 */
#include "nn/layers/obrashuffle.h"

#include <json/json.h>

#include <cstdlib>

#include "nn/layers/obra_copy_frame.h"
#include "nn/layers/obra_layer_util.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {
namespace {

constexpr const char* kTag = "obra.OBRAShuffle";

// A group below 1 would divide by zero (or interleave nothing): refused.
int CheckGroup(const OBRAShuffle& layer) {
  if (layer.group_ < 1) {
    OBRA_LOGE(kTag, "layer:%s group:%d below 1", layer.name_.c_str(), layer.group_);
    return 8;
  }
  return 0;
}

}  // namespace

int OBRAShuffle::LoadParamJson(const Json::Value& layer, bool inner_layer) {
  const int ret = OBRALayer::LoadParamJson(layer, inner_layer);
  if (ret != 0) return ret;
  // The value is stored before it is checked, so a refused group remains in group_.
  if (!ReadParamInt(layer, "group", group_)) return 8;
  return CheckGroup(*this);
}

int OBRAShuffle::LoadParam(OBRATokenList& tokens, bool inner_layer) {
  const int ret = OBRALayer::LoadParam(tokens, inner_layer);
  if (ret != 0) return ret;
  if (tokens.size() != 1) {
    OBRA_LOGE(kTag, "the param_tokens.size() is %d", static_cast<int>(tokens.size()));
    return 8;
  }
  // Text that does not start with a number becomes 0 here, which CheckGroup then refuses.
  group_ = std::atoi(tokens[0].c_str());
  return CheckGroup(*this);
}

int OBRAShuffle::Forward(const std::shared_ptr<OBRARTResource>& resource, bool shape_only,
                         const OBRATensorList& inputs, const OBRATensorList& outputs) {
  // The test for a group below 1 must come first, since it keeps the remainder from dividing by
  // zero. It also catches a layer never loaded, whose group_ is still 0.
  if (!inputs.empty() && inputs[0] && (group_ < 1 || inputs[0]->c() % group_ != 0)) {
    // Otherwise the map would read past the last channel.
    OBRA_LOGE(kTag, "layer:%s group:%d does not divide %d channels", name_.c_str(), group_,
              inputs[0]->c());
    return 2;
  }
  std::shared_ptr<OBRABuff> read;
  std::shared_ptr<OBRABuff> write;
  const int ret =
      PrepareCopyFrame(*this, kTag, resource, shape_only, inputs, outputs, read, write);
  if (ret != 0 || shape_only) return ret;
  const int32_t per_group = write->c() / group_;
  for (int32_t n = 0; n < write->n(); ++n) {
    for (int32_t c = 0; c < write->c(); ++c) {
      // With 6 channels and group 2, per_group is 3 and outputs 0 to 5 take inputs 0, 3, 1, 4, 2,
      // 5.
      CopyChannel(*read, n, c / group_ + per_group * (c % group_), *write, c);
    }
  }
  return 0;
}

std::shared_ptr<OBRALayer> create_OBRAShuffle() { return std::make_shared<OBRAShuffle>(); }

}  // namespace obra

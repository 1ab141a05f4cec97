/*
 * Runs the load, weight and sync steps of layers nested in a composite layer, logging one message
 * for a failing step and passing its code on unchanged. It also keeps the composite's intermediate
 * tensors apart per runtime resource: Sync creates the sets, and Get looks one up and refills it.
 */
#include "nn/layers/obra_inner_layer.h"

#include "nn/layers/obraconvolution.h"
#include "nn/runtime/obralog.h"
#include "nn/runtime/obratensor.h"

namespace obra {

int LoadInner(const char* tag, const OBRALayer& owner, OBRALayer& inner, const char* suffix,
              const char* message, const std::function<int(OBRALayer&)>& load) {
  const int ret = load(inner);
  if (ret != 0) {
    OBRA_LOGE(tag, "%s", message);
    return ret;
  }
  // Named after the load, so this replaces any name the load itself gave; a failed load never gets
  // here.
  inner.name_ = owner.name_ + suffix;
  return 0;
}

int LoadInnerBin(const char* tag, const OBRALayer& owner, OBRALayer& inner, std::istream& in,
                 const char* message) {
  inner.net_ = owner.net_;
  return LogInnerFailure(tag, message, inner.LoadBin(in));
}

int SyncInner(const char* tag, const OBRALayer& owner, OBRALayer& inner, const char* message) {
  inner.net_ = owner.net_;
  return LogInnerFailure(tag, message, inner.SyncParamToDev());
}

int LogInnerFailure(const char* tag, const char* message, int ret) {
  if (ret != 0) OBRA_LOGE(tag, "%s", message);
  return ret;
}

void OBRAScratchLists::Sync(const std::weak_ptr<OBRANet>& net) {
  OBRAResourceTensorMap resources;
  AddTensorPerResource(net, resources);
  for (const auto& [resource, tensor] : resources) {
    // Replaces the set of each listed resource; sets of resources no longer listed remain until
    // Clear.
    std::vector<OBRATensorList>& lists = sets_[resource];
    lists.assign(count_, OBRATensorList());
    // Each list gets its own tensor; passing one made tensor to assign would share it between all
    // lists.
    for (OBRATensorList& list : lists) list.push_back(std::make_shared<OBRATensor>());
  }
}

std::vector<OBRATensorList>* OBRAScratchLists::Get(
    const std::shared_ptr<OBRARTResource>& resource, bool shape_only) {
  const auto entry = sets_.find(resource);
  if (entry == sets_.end()) return nullptr;
  for (OBRATensorList& list : entry->second) {
    if (shape_only || list.empty() || !list[0]) list.assign(1, std::make_shared<OBRATensor>());
  }
  // Map nodes do not move, so this pointer survives the adding of other resources, but not Clear.
  return &entry->second;
}

}  // namespace obra

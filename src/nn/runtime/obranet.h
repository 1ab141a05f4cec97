// The part of the network graph that layers reach through their weak
// back-reference: the ordered layer list and the producer lookup. Filled on
// the thread that initialises the network, read afterwards without locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace obra {

class OBRALayer;

class OBRANet {
 public:
  OBRANet() = default;
  OBRANet(const OBRANet&) = delete;
  OBRANet& operator=(const OBRANet&) = delete;

  // The first layer in model order that writes `blob`: 0 with `out` set;
  // 5 when the network has no layers; 7 when no layer writes it.
  int GetProducor(const std::string& blob, std::shared_ptr<OBRALayer>& out) const;

  std::vector<std::shared_ptr<OBRALayer>>& layers() { return layers_; }

 private:
  std::vector<std::shared_ptr<OBRALayer>> layers_;
};

}  // namespace obra

// Idle loaded networks of one runtime-resource manager, keyed by a tag that
// captures what makes two networks interchangeable, so that a re-created
// engine takes a loaded net instead of parsing and reading weights again.
// Lists are first in, first out. No lock: engines of a context are created
// and destroyed from one thread at a time while no task of it runs.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

namespace obra {

class OBRANet;
class OBRAModelEngineImpl;
struct OBRAModelEngineParamInner;

class OBRANetPool {
 public:
  OBRANetPool() = default;
  ~OBRANetPool();
  OBRANetPool(const OBRANetPool&) = delete;
  OBRANetPool& operator=(const OBRANetPool&) = delete;

  // "desc@@weights@@inplace@@mode" + "@@output" per output, then what else
  // changes the net when set (the quant table's path and content digest,
  // 8-bit weights, a training tool other than the default), then the
  // in-memory description's layers (name, type, wiring, parameters) and
  // texts. `reusable` is false when any in-memory layer carries weight
  // bytes. The model files' contents are not read: an idle net serves
  // without them.
  static std::string GetNetTag(const OBRAModelEngineParamInner& param, bool& reusable);
  // An idle net of the engine's tag, or a newly loaded one (kept in `net`
  // even when loading fails; such a net is marked not reusable).
  int GetNet(OBRAModelEngineImpl* engine, std::shared_ptr<OBRANet>& net);
  // Keeps a reusable net idle (carried state cleared), clears any other.
  int FreeNet(const std::shared_ptr<OBRANet>& net);
  int ClearAll();

  // The idle nets under `tag`, oldest first (empty when none).
  std::list<std::shared_ptr<OBRANet>> IdleNets(const std::string& tag) const;

 private:
  std::map<std::string, std::list<std::shared_ptr<OBRANet>>> nets_;
};

}  // namespace obra

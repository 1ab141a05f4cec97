// What the composite layers (fused convolutions, the squeeze-and-excitation
// block) share: loading, weighting and preparing their inner layers with
// one log line per failing step, and intermediate tensor lists kept per
// runtime resource.
//
// Threading: the loaders and OBRAScratchLists::Sync/Clear run on the thread
// that initialises the network while no inference runs; OBRAScratchLists::
// Get runs on the worker that owns `resource` and touches only that
// resource's lists.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <vector>

#include "nn/runtime/obralayer.h"

namespace obra {

// Runs `load` on `inner`; on a non-zero code logs `message` under `tag` and
// returns the code, else names `inner` after `owner` followed by `suffix`.
int LoadInner(const char* tag, const OBRALayer& owner, OBRALayer& inner, const char* suffix,
              const char* message, const std::function<int(OBRALayer&)>& load);
// Gives `inner` the owner's network reference, then loads its weights;
// logs `message` on failure.
int LoadInnerBin(const char* tag, const OBRALayer& owner, OBRALayer& inner, std::istream& in,
                 const char* message);
// Gives `inner` the owner's network reference, then SyncParamToDev; logs
// `message` on failure.
int SyncInner(const char* tag, const OBRALayer& owner, OBRALayer& inner, const char* message);
// `ret`, logging `message` under `tag` when it is not 0.
int LogInnerFailure(const char* tag, const char* message, int ret);

// A composite's intermediate tensor lists: for every runtime resource,
// `count` lists of one tensor each.
class OBRAScratchLists {
 public:
  explicit OBRAScratchLists(size_t count) : count_(count) {}

  // A fresh set for every resource of the context that runs `net`.
  void Sync(const std::weak_ptr<OBRANet>& net);
  void Clear() { sets_.clear(); }
  // The lists of `resource`, null when it has none. A shape-only pass gives
  // every list one new empty tensor; a computing pass gives one to a list
  // that has none, so it needs no shape-only pass before it.
  std::vector<OBRATensorList>* Get(const std::shared_ptr<OBRARTResource>& resource,
                                   bool shape_only);

 private:
  size_t count_;
  std::map<std::weak_ptr<OBRARTResource>, std::vector<OBRATensorList>, std::owner_less<>> sets_;
};

}  // namespace obra

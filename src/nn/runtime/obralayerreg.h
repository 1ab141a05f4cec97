// The layer registry: per running mode, the creators of the layer classes by
// type name, completed on lookup with the creators of more general modes.
//
// Threading: every member of OBRALayerRegistry may be called from any
// thread; one registry mutex serialises registrations and lookups (lookups
// insert merged entries). Returned maps and creators are the caller's copies.
// OBRALayerMapInit serialises its callers on its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "nn/runtime/obralayer.h"

namespace obra {

// Makes one new layer. Calling an empty creator throws std::bad_function_call.
using OBRALayerCreator = std::function<std::shared_ptr<OBRALayer>()>;
using OBRALayerCreatorMap = std::map<std::string, OBRALayerCreator>;

class OBRALayerRegistry {
 public:
  // A private registry (tests); the library uses ShareRegistry().
  OBRALayerRegistry() = default;
  OBRALayerRegistry(const OBRALayerRegistry&) = delete;
  OBRALayerRegistry& operator=(const OBRALayerRegistry&) = delete;

  // The process-wide registry; never null.
  static OBRALayerRegistry* ShareRegistry();

  // Stores `creator` under (mode, name), replacing an earlier one. Returns 0.
  int32_t RegisterLayer(int32_t mode, const std::string& name, OBRALayerCreator creator);
  // The mode's creators completed with those of its more general modes
  // (merged entries stay in the registry). Empty: nothing can run there.
  OBRALayerCreatorMap GetLayerCreatorMap(int32_t mode);
  // The single-precision creator standing in for an 8-bit layer of `name`:
  // for mode 16 with NEON the mode-1 class, else the mode-0 class; empty
  // when mode 0 has no such name.
  OBRALayerCreator GetFp32LayerCreator(int32_t mode, const std::string& name);

 private:
  // Copies into `mode`'s map every entry registered under `source` that it
  // lacks. Only the source's own registrations count, so what a mode falls
  // back to does not depend on which modes were asked for before.
  void MergeLocked(OBRALayerCreatorMap& target, int32_t source);

  std::mutex mutex_;
  std::map<int32_t, OBRALayerCreatorMap> maps_;        // guarded by mutex_
  std::map<int32_t, OBRALayerCreatorMap> registered_;  // guarded by mutex_
};

// Registers one creator under one or more type names of one mode on the
// process-wide registry, in the order given.
class OBRALayerRegistrar {
 public:
  template <typename... Names>
  OBRALayerRegistrar(int32_t mode, const OBRALayerCreator& creator, const char* first,
                     Names... rest) {
    Registrar(mode, creator, first, rest...);
  }

 private:
  template <typename... Names>
  static void Registrar(int32_t mode, const OBRALayerCreator& creator, const char* first,
                        Names... rest) {
    OBRALayerRegistry::ShareRegistry()->RegisterLayer(mode, first, creator);
    if constexpr (sizeof...(rest) > 0) Registrar(mode, creator, rest...);
  }
};

// Runs the registration table once per process (the first library
// initialisation); later calls log "layer map inited" at debug level.
// Always returns 0.
int32_t OBRALayerMapInit();

}  // namespace obra

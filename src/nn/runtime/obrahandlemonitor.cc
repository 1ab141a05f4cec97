/*
 * Keeps a set of live handle addresses for each handle type, so that an address can be checked
 * before it is used. The free functions at the end forward to one shared object: registering
 * inserts the address, unregistering erases it and the legality test looks it up, all under the
 * same mutex. Addresses are only compared and printed, never dereferenced.
 */
#include "nn/runtime/obrahandlemonitor.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "dsp/obra/obra_api.h"
#include "nn/runtime/obralog.h"

namespace obra {

namespace {

constexpr const char* kTag = "obra.OBRAHandleMonitor";

class OBRAHandleMonitor {
 public:
  OBRAHandleMonitor() {
    // operator[] creates the two empty sets. Later lookups use find, so an unknown type cannot add
    // a third.
    handles_[OBRAHANDLETYPE_CONTEXT];
    handles_[OBRAHANDLETYPE_MODEL_ENGINE];
  }

  void Regist(int type, const void* handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(type);
    if (it == handles_.end()) {
      OBRA_LOGE(kTag, "the handle type is not legal, type:%d, handle:%llu", type, Number(handle));
      return;
    }
    OBRA_LOGI(kTag, "regist handle,type:%d handle:%llu", type, Number(handle));
    it->second.insert(handle);
  }

  void UnRegist(int type, const void* handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(type);
    if (it == handles_.end()) {
      OBRA_LOGE(kTag, "the handle type is not legal, type:%d, handle:%llu", type, Number(handle));
      return;
    }
    OBRA_LOGI(kTag, "unregist handle, type:%d handle:%llu", type, Number(handle));
    // Erasing an address that is not recorded does nothing, so a repeated call only logs.
    it->second.erase(handle);
  }

  bool IsLegal(int type, const void* handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = handles_.find(type);
    if (it == handles_.end()) {
      OBRA_LOGE(kTag, "the handle type is not legal, type:%d, handle:%llu", type, Number(handle));
      return false;
    }
    if (it->second.count(handle) == 0) {
      OBRA_LOGE(kTag, "the handle_type:%d, handle:%llu is not legal", type, Number(handle));
      return false;
    }
    return true;
  }

 private:
  static unsigned long long Number(const void* handle) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle));
  }

  std::mutex mutex_;
  std::map<int, std::set<const void*>> handles_;  // guarded by mutex_
};

OBRAHandleMonitor& Monitor() {
  // The static is initialised once even if threads race for the first call, and because it
  // outlives static destructors, handles can still be unregistered during process exit.
  static auto* monitor = new OBRAHandleMonitor;  // never destroyed
  return *monitor;
}

}  // namespace

void RegistHandle(int type, const void* handle) { Monitor().Regist(type, handle); }
void UnRegistHandle(int type, const void* handle) { Monitor().UnRegist(type, handle); }
bool IsLegalHandle(int type, const void* handle) { return Monitor().IsLegal(type, handle); }

}  // namespace obra

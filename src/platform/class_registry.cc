/*
 * Keeps one process-wide map from class names to factories behind a mutex: Register fills or
 * empties an entry, Has checks for it, and Create runs the factory it finds.
 */
#include "platform/class_registry.h"

#include <map>
#include <mutex>

namespace kivo::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, ZVClassRegistry::Factory> factories;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: usable at exit
  return *registry;
}

}  // namespace

void ZVClassRegistry::Register(const std::string& name, Factory factory) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (factory) {
    // A second registration under the same name replaces the first.
    r.factories[name] = std::move(factory);
  } else {
    r.factories.erase(name);
  }
}

bool ZVClassRegistry::Has(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.factories.count(name) != 0;
}

std::shared_ptr<void> ZVClassRegistry::Create(const std::string& name) {
  Factory factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.factories.find(name);
    if (it == r.factories.end()) return nullptr;
    // Copied under the lock, so a concurrent Register that replaces or erases the entry can't
    // destroy the function while it runs.
    factory = it->second;
  }
  return factory();  // outside the lock: a factory may look up other classes
}

}  // namespace kivo::platform

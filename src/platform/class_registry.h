// ZVClassRegistry: optional host classes looked up by name at run time. The
// host registers a factory under a class name; library code asks for an
// instance by that name and works without it when none is registered.
// All functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kivo::platform {

class ZVClassRegistry {
 public:
  using Factory = std::function<std::shared_ptr<void>()>;

  // Registers (or with an empty factory removes) the class `name`.
  static void Register(const std::string& name, Factory factory);
  static bool Has(const std::string& name);
  // A new instance of `name`, or null when no such class is registered.
  static std::shared_ptr<void> Create(const std::string& name);
};

}  // namespace kivo::platform

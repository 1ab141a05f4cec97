// ZVAppGroup: the shared container of an app group, the folder an app and
// its extensions both reach: <data root>/AppGroups/<group>, mode 0700 so no
// other user can place or read files in it. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace kivo::platform {

class ZVAppGroup {
 public:
  // The container's path (created when missing, no trailing '/'); none for
  // a missing or unusable group id (empty, ".", "..", a '/' or a control
  // character: the id must not steer the path out of AppGroups) or when the
  // folder cannot be made.
  static std::optional<std::string> containerPath(const std::optional<std::string>& group);
};

}  // namespace kivo::platform

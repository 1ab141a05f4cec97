/*
 * Maps a group id to its folder under the data root, creating it on demand. The id becomes a
 * single path component, so it is checked before any path is built.
 */
#include "platform/app_group.h"

#include "base/log/zvc_log.h"
#include "platform/data_root.h"

namespace kivo::platform {
namespace {

bool UsableGroupId(const std::string& group) {
  if (group.empty() || group == "." || group == "..") return false;
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 ids are accepted.
  for (unsigned char c : group) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ZVAppGroup::containerPath(const std::optional<std::string>& group) {
  if (!group || !UsableGroupId(*group)) return std::nullopt;
  const std::string root = DataRoot();
  if (root.empty()) return std::nullopt;
  const std::string path = root + "/AppGroups/" + *group;
  if (!MakeDirectories(path, 0700)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "app group folder cannot be made: %s", path.c_str());
    return std::nullopt;
  }
  return path;
}

}  // namespace kivo::platform

#include "platform/app_directories.h"

#include "platform/data_root.h"

namespace kivo::platform {

namespace {

// "" when there is no data root (no home folder and none set).
std::string Folder(const char* relative) {
  const std::string root = DataRoot();
  if (root.empty()) return "";
  const std::string path = root + "/" + relative;
  MakeDirectories(path, 0700);
  return path;
}

}  // namespace

std::string DocumentsDirectory() { return Folder("Documents"); }

std::string CachesDirectory() { return Folder("Library/Caches"); }

std::string LibraryDirectory() { return Folder("Library"); }

}  // namespace kivo::platform

#include "platform/app_directories.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/log/zvc_log.h"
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

std::string& TemporaryFolder() {
  static std::string* folder = new std::string();
  return *folder;
}

void RemoveTemporaryFolder() {
  std::error_code ec;
  std::filesystem::remove_all(TemporaryFolder(), ec);
}

}  // namespace

std::string DocumentsDirectory() { return Folder("Documents"); }

std::string CachesDirectory() { return Folder("Library/Caches"); }

std::string LibraryDirectory() { return Folder("Library"); }

std::string TemporaryDirectory() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && base[0] == '/') ? base : "/tmp";
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/kivo-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes the folder with mode 0700 under a name nobody can
    // predict, so a shared /tmp cannot be used to plant or steal files.
    if (::mkdtemp(name.data()) == nullptr) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "temporary folder cannot be made under %s",
              pattern.c_str());
      return;
    }
    TemporaryFolder() = name.data();
    std::atexit(RemoveTemporaryFolder);
  });
  return TemporaryFolder();
}

}  // namespace kivo::platform

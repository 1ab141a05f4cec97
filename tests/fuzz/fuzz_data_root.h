// A private data root for targets whose code may store settings: made once
// per process under the temporary folder (and removed at exit), so that no
// input touches the user's files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/data_root.h"

namespace kivo::fuzz {

inline const std::string& PrivateDataRoot() {
  struct Folder {
    Folder() {
      char name[] = "/tmp/kivo-fuzz-XXXXXX";
      const char* made = mkdtemp(name);
      path = made != nullptr ? made : "/tmp";
      owned = made != nullptr;
      kivo::platform::SetDataRoot(path);
    }
    ~Folder() {
      std::error_code ignored;
      if (owned) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
    bool owned = false;
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace kivo::fuzz

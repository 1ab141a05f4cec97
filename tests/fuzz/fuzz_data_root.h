// A private data root for targets whose code may store settings: made once
// per process under the temporary folder, so that no input touches the
// user's files.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/data_root.h"

namespace kivo::fuzz {

inline const std::string& PrivateDataRoot() {
  static const std::string root = [] {
    char path[] = "/tmp/kivo-fuzz-XXXXXX";
    const char* made = mkdtemp(path);
    std::string dir = made != nullptr ? made : "/tmp";
    kivo::platform::SetDataRoot(dir);
    return dir;
  }();
  return root;
}

}  // namespace kivo::fuzz

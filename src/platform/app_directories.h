// The app's sandbox folders, as folders under the data root: Documents,
// Library and Library/Caches. Each call creates the folder (mode 0700) when
// it is missing and returns its path (no trailing '/'); "" when there is
// no data root. Thread-safe.
#ifndef KIVO_PLATFORM_APP_DIRECTORIES_H_
#define KIVO_PLATFORM_APP_DIRECTORIES_H_

#include <string>

namespace kivo::platform {

std::string DocumentsDirectory();  // <root>/Documents
std::string CachesDirectory();     // <root>/Library/Caches
std::string LibraryDirectory();    // <root>/Library

// The process's private temporary folder: made on first use with mkdtemp
// under $TMPDIR (or /tmp), mode 0700, so no other user can place or read
// files in it; removed with everything in it when the process exits. No
// trailing '/'; "" when it cannot be made. Thread-safe.
std::string TemporaryDirectory();

}  // namespace kivo::platform

#endif  // KIVO_PLATFORM_APP_DIRECTORIES_H_

// The folder under which the library keeps its data (settings, logs,
// caches). The host, or a test, sets it before the library first uses it;
// by default it is $XDG_DATA_HOME/kivo or ~/.local/share/kivo. Thread-safe.
#ifndef KIVO_PLATFORM_DATA_ROOT_H_
#define KIVO_PLATFORM_DATA_ROOT_H_

#include <string>

namespace kivo::platform {

// The current data root (absolute path, no trailing '/'); empty when no
// home folder can be found and none was set.
std::string DataRoot();

// Sets the data root; an empty path restores the default. Parts of the
// library that already opened files under the old root keep them.
void SetDataRoot(const std::string& path);

// Creates `path` and its missing parents with `mode` (0700 by default);
// true when it exists as a folder afterwards.
bool MakeDirectories(const std::string& path, unsigned mode = 0700);

}  // namespace kivo::platform

#endif  // KIVO_PLATFORM_DATA_ROOT_H_

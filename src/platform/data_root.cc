#include "platform/data_root.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace kivo::platform {
namespace {

// Never destroyed: library loop threads still read the root while the
// process runs its static destructors at exit, and a destroyed string would
// hand them a freed buffer as a folder name.
struct RootSetting {
  std::mutex mutex;
  std::string root;  // empty: the default
};
RootSetting& Setting() {
  static auto* setting = new RootSetting;
  return *setting;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

std::string DefaultRoot() {
  // Relative values of XDG_DATA_HOME are invalid and ignored.
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return StripTrailingSlashes(xdg) + "/kivo";
  const std::string home = HomeFolder();
  if (home.empty()) return "";
  return StripTrailingSlashes(home) + "/.local/share/kivo";
}

}  // namespace

std::string DataRoot() {
  {
    RootSetting& s = Setting();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.root.empty()) return s.root;
  }
  return DefaultRoot();
}

void SetDataRoot(const std::string& path) {
  RootSetting& s = Setting();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.root = path.empty() ? std::string() : StripTrailingSlashes(path);
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash), mode)) {
    return false;
  }
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kivo::platform

/*
 * Turns one stat call into a stamp; stat follows symbolic links, so a link to a regular file
 * yields its target's stamp.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>

namespace kivo::platform {

std::optional<FileStamp> StampOfFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace kivo::platform

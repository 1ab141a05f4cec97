// What a file is on disk at one moment: its size and modification time. A
// length measured from a file, or audio decoded from it, holds for the file
// only while its stamp stays the same; a file rewritten in place, grown or
// cut gets another stamp (as far as the file system's time resolution and
// the size tell).
// Threading: reentrant.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::platform {

struct FileStamp {
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  auto operator<=>(const FileStamp&) const = default;
};

// The stamp of the regular file at `path`; none for anything else (a
// network location, a missing file, a folder).
std::optional<FileStamp> StampOfFile(const std::string& path);

}  // namespace kivo::platform

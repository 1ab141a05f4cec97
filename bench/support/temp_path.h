// Temporary folders and files of the benchmark programs, under $TMPDIR (else
// /tmp). scripts/bench.sh gives every program a TMPDIR of its own and removes
// it after the program however it ended (a time-out or a signal included),
// so nothing a run writes is left behind.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kivo_bench {

inline std::string TempRoot() {
  const char* dir = getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

// A new folder named `prefix` plus six random characters; "" on failure.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

// A new empty file named `prefix` plus six random characters; "" on failure.
inline std::string MakeTempFile(const std::string& prefix) {
  std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0) return std::string();
  close(fd);
  return std::string(buffer.data());
}

}  // namespace kivo_bench

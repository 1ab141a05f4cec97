// LogLines: collects every message the log hook receives, for tests that
// check what was (or was not) logged. Install with
// zvf_log_set_hooker(&kivo::test::LogLines::Hook). Each test runs in its own
// process under ctest, so the shared state starts empty.
//
// Threading: Hook, Count and Clear may be called from any thread. The lines
// are never destroyed: the library's threads are not joined before exit and
// may still log through the hook while static destructors run.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace kivo::test {

struct LogLines {
  static inline std::mutex mu;
  static inline std::vector<std::string>& lines = *new std::vector<std::string>;
  static void Hook(ZVELogLevel, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(message != nullptr ? message : "");
  }
  // The lines that contain `needle`.
  static size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    lines.clear();
  }
};

// Collects log lines from construction to destruction: clears the shared
// lines and installs the hook; the destructor removes it.
class ScopedLogLines {
 public:
  ScopedLogLines() {
    LogLines::Clear();
    zvf_log_set_hooker(&LogLines::Hook);
  }
  ~ScopedLogLines() { zvf_log_set_hooker(nullptr); }
  ScopedLogLines(const ScopedLogLines&) = delete;
  ScopedLogLines& operator=(const ScopedLogLines&) = delete;
  static size_t Count(const std::string& needle) { return LogLines::Count(needle); }
};

}  // namespace kivo::test

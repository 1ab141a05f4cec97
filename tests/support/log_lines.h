// LogLines: collects every message the log hook receives, for tests that
// check what was (or was not) logged. Install with
// zvf_log_set_hooker(&kivo::test::LogLines::Hook). Each test runs in its own
// process under ctest, so the shared state starts empty.
//
// Threading: Hook, Count and Clear may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace kivo::test {

struct LogLines {
  static inline std::mutex mu;
  static inline std::vector<std::string> lines;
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

}  // namespace kivo::test

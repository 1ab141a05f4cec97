// Log lines seen through the process-wide log hook, for the lines the
// room core must write. Tests install LogLines::Hook and clear it per test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace zvmorvik::room_test {

struct LogLines {
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    // Never destroyed: see tests/support/log_lines.h.
    static auto* lines = new std::vector<std::string>;
    return *lines;
  }
  static void Hook(ZVELogLevel, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(message ? message : "");
  }
  static int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    return static_cast<int>(std::count_if(Lines().begin(), Lines().end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  static std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
};

}  // namespace zvmorvik::room_test

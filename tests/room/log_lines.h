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
  static std::vector<ZVELogLevel>& Levels() {
    static auto* levels = new std::vector<ZVELogLevel>;
    return *levels;
  }
  static void Hook(ZVELogLevel level, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(message ? message : "");
    Levels().push_back(level);
  }
  static int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    return static_cast<int>(std::count_if(Lines().begin(), Lines().end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // Lines holding `part` written at `level`.
  static int CountAt(ZVELogLevel level, const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (size_t i = 0; i < Lines().size(); ++i) n += Levels()[i] == level && Lines()[i].find(part) != std::string::npos;
    return n;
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
    Levels().clear();
  }
};

}  // namespace zvmorvik::room_test

// Captures the lines zvf_log writes while a test runs, for the telemetry
// tests. Any thread may log; counting takes the same lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace kivo::test {

class LogCapture {
 public:
  LogCapture() {
    Clear();
    zvf_log_set_hooker(&Hook);
  }
  ~LogCapture() { zvf_log_set_hooker(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  // Lines holding `part`.
  static int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const auto& line : Lines()) n += line.second.find(part) != std::string::npos;
    return n;
  }
  static std::vector<std::pair<int, std::string>> All() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }

 private:
  static void Hook(ZVELogLevel level, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(level, message ? message : "");
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::pair<int, std::string>>& Lines() {
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
  }
};

}  // namespace kivo::test

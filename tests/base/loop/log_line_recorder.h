// Collects every log message of the process while an instance lives (one at
// a time), so tests can look for the lines the loops and sockets write.
// Header-only so that every test executable can use it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace kivo::test {

class LogLineRecorder {
 public:
  LogLineRecorder() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      lines() = new std::vector<std::string>();
    }
    zvf_log_set_hooker(&Hook);
  }
  ~LogLineRecorder() {
    zvf_log_set_hooker(nullptr);
    std::lock_guard<std::mutex> lock(mutex());
    delete lines();
    lines() = nullptr;
  }
  LogLineRecorder(const LogLineRecorder&) = delete;
  LogLineRecorder& operator=(const LogLineRecorder&) = delete;

  // Messages so far that contain `needle`.
  int Count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex());
    int n = 0;
    for (const auto& line : *lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>*& lines() {
    static std::vector<std::string>* l = nullptr;
    return l;
  }
  static void Hook(ZVELogLevel, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(mutex());
    if (lines()) lines()->push_back(message);
  }
};

}  // namespace kivo::test

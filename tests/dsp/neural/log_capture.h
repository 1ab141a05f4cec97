// Collects the signal-processing library's log lines for one test.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/base/adsp_log.h"

// Registers itself while it lives, so it must be created before the call whose log lines are
// wanted. The captured lines are static and shared between instances; a new instance empties them,
// so use one at a time.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    MORVIK_ulma_set_log_callback(&LogCapture::Callback);
  }
  ~LogCapture() { MORVIK_ulma_set_log_callback(nullptr); }
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }

 private:
  // The text is copied into a string, so nothing depends on the message pointer after returning.
  static int32_t Callback(int32_t, const char*, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(message);
    return 0;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
};

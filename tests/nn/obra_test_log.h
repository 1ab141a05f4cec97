// Captures the inference runtime's log lines for one test (installs the log
// callback for its lifetime).
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/obra/obra_api.h"

namespace kivo::test {

// Collects log lines while an object of this class lives. The callback takes no user pointer, so
// Hook finds the object through a static pointer, and the mutex guards the list between logging
// and reading. Only one capture may live at a time: a second one takes over the lines, and its end
// removes the callback for both.
class ObraLogCapture {
 public:
  ObraLogCapture() {
    Instance() = this;
    MORVIK_OBRASetLogFunc(&ObraLogCapture::Hook);
  }
  ~ObraLogCapture() {
    // Removes the callback before clearing the pointer, the reverse of the constructor's order.
    MORVIK_OBRASetLogFunc(nullptr);
    Instance() = nullptr;
  }
  ObraLogCapture(const ObraLogCapture&) = delete;
  ObraLogCapture& operator=(const ObraLogCapture&) = delete;

  struct Line {
    int level;
    std::string tag;
    std::string text;
  };

  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  // Lines whose text contains `fragment`.
  int Count(const std::string& fragment) {
    std::lock_guard<std::mutex> guard(mutex_);
    int count = 0;
    for (const auto& line : lines_) count += line.text.find(fragment) != std::string::npos ? 1 : 0;
    return count;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  static ObraLogCapture*& Instance() {
    static ObraLogCapture* instance = nullptr;
    return instance;
  }
  static void Hook(int level, const char* tag, const char* line, va_list /*args*/) {
    ObraLogCapture* self = Instance();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.push_back({level, tag, line});
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace kivo::test

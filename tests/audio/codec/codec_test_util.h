// Helpers of the codec tests: a log hook that keeps every line, and PCM
// generators.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace kivo::test {

struct LoggedLine {
  int level;
  std::string message;
};

// Installs a process-wide log hook for the life of the object. Lines may
// arrive from any thread, also while the object is being destroyed: one
// process-wide mutex guards the current capture and its lines.
class CodecLogCapture {
 public:
  CodecLogCapture() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Current() = this;
    }
    zvf_log_set_hooker(&CodecLogCapture::Hook);
  }
  ~CodecLogCapture() {
    zvf_log_set_hooker(nullptr);
    std::lock_guard<std::mutex> lock(Mutex());
    Current() = nullptr;
  }
  std::vector<LoggedLine> lines() {
    std::lock_guard<std::mutex> lock(Mutex());
    return lines_;
  }
  // Lines whose text contains `part`.
  std::vector<LoggedLine> Find(const std::string& part) {
    std::vector<LoggedLine> found;
    for (const auto& line : lines()) {
      if (line.message.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    lines_.clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static CodecLogCapture*& Current() {
    static CodecLogCapture* current = nullptr;
    return current;
  }
  static void Hook(ZVELogLevel level, const char* /*file*/, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    CodecLogCapture* self = Current();
    if (self == nullptr) return;
    self->lines_.push_back({level, message != nullptr ? message : ""});
  }
  std::vector<LoggedLine> lines_;
};

// Interleaved 16-bit tone: `frames` of `samples_per_channel`, continuing
// its phase from `offset` samples.
inline std::vector<int16_t> Tone(int rate, int channels, int samples_per_channel,
                                 double hz = 440.0, double amplitude = 8000.0,
                                 int64_t offset = 0) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples_per_channel) * channels);
  for (int i = 0; i < samples_per_channel; ++i) {
    const double t = static_cast<double>(offset + i) / rate;
    const auto v = static_cast<int16_t>(amplitude * std::sin(2.0 * M_PI * hz * t));
    for (int c = 0; c < channels; ++c) pcm[static_cast<size_t>(i) * channels + c] = v;
  }
  return pcm;
}

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

}  // namespace kivo::test

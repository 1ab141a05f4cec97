// Helpers for usage-report tests: a capture of the report library's log
// lines (installed for the capture's lifetime; lines may come from sending
// threads), the decipher of a posted body, and the split of a report text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nn/report/telvo.h"
#include "nn/runtime/obra_decrypt.h"

namespace kivo::test {

class TelvoLogCapture {
 public:
  TelvoLogCapture() {
    Instance() = this;
    MORVIK_TelvoSetLogFunc(&TelvoLogCapture::Hook);
  }
  ~TelvoLogCapture() {
    MORVIK_TelvoSetLogFunc(nullptr);
    std::lock_guard<std::mutex> guard(InstanceMutex());
    Instance() = nullptr;
  }
  TelvoLogCapture(const TelvoLogCapture&) = delete;
  TelvoLogCapture& operator=(const TelvoLogCapture&) = delete;

  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    return lines_;
  }
  // Lines holding `fragment` (at `level`, unless -1).
  int Count(const std::string& fragment, int level = -1) {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    int count = 0;
    for (const Line& line : lines_) {
      if (line.text.find(fragment) != std::string::npos && (level < 0 || line.level == level)) {
        ++count;
      }
    }
    return count;
  }

 private:
  static TelvoLogCapture*& Instance() {
    static TelvoLogCapture* instance = nullptr;
    return instance;
  }
  static std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static void Hook(int level, const char* line) {
    std::lock_guard<std::mutex> guard(InstanceMutex());
    if (Instance() != nullptr) Instance()->lines_.push_back({level, line});
  }

  std::vector<Line> lines_;
};

// The report text a posted body holds, or "<undecipherable>".
inline std::string DecipherReport(const std::string& body, const std::string& key) {
  std::vector<uint8_t> out(body.size() + 1);
  int32_t length = static_cast<int32_t>(out.size());
  if (!obra::DecryptWithKey(reinterpret_cast<const uint8_t*>(body.data()),
                            static_cast<int32_t>(body.size()),
                            reinterpret_cast<const uint8_t*>(key.data()), out.data(), &length)) {
    return "<undecipherable>";
  }
  return std::string(out.begin(), out.begin() + length);
}

// "k=v&k=v" split into its pairs.
inline std::map<std::string, std::string> SplitReport(const std::string& text) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) pairs[pair.substr(0, eq)] = pair.substr(eq + 1);
    start = end + 1;
  }
  return pairs;
}

}  // namespace kivo::test

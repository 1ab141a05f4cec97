// Helpers of the echo canceller front tests: an owning handle with command
// shortcuts, and a log capture. One test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp/aec/aecm_aec.h"
#include "dsp/base/adsp_log.h"

namespace kivo::test {

struct AecFront {
  MORVIK_AecmAecInst* a;
  AecFront(int far, int cap, int out, int wide = 0) : a(MORVIK_ulma_aec_open(far, cap, out, wide, 1, 0)) {}
  explicit AecFront(int rate = 16000) : AecFront(rate, rate, rate) {}
  ~AecFront() { MORVIK_ulma_aec_close(a); }
  // The destructor closes the handle, so a copy would close it twice.
  AecFront(const AecFront&) = delete;
  AecFront& operator=(const AecFront&) = delete;
  int32_t Read(int32_t id) {
    // A marker value: if the command succeeds without writing, the caller sees -12345 and not a
    // plausible reading.
    int32_t v = -12345;
    EXPECT_EQ(MORVIK_ulma_aec_ctrl(a, id, &v), 0) << id;
    return v;
  }
  void Set(int32_t id, int32_t v) { EXPECT_EQ(MORVIK_ulma_aec_ctrl(a, id, &v), 0) << id; }
};

// Collects the library's log lines while it lives.
class AecLogCapture {
 public:
  AecLogCapture() {
    // The callback carries no user pointer, so it finds the list through this static. A second
    // capture alive at the same time would take the lines over.
    Lines() = &lines_;
    MORVIK_ulma_set_log_callback(&AecLogCapture::Collect);
  }
  ~AecLogCapture() {
    // Detached before the pointer is cleared, as the list dies with this object.
    MORVIK_ulma_set_log_callback(nullptr);
    Lines() = nullptr;
  }
  AecLogCapture(const AecLogCapture&) = delete;
  AecLogCapture& operator=(const AecLogCapture&) = delete;
  // Counts lines that contain the text, so two hits in one line count once.
  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static std::vector<std::string>*& Lines() {
    static std::vector<std::string>* lines = nullptr;
    return lines;
  }
  static int32_t Collect(int32_t, const char*, const char* message) {
    if (Lines() != nullptr) Lines()->push_back(message);
    return 0;
  }
  std::vector<std::string> lines_;
};

}  // namespace kivo::test

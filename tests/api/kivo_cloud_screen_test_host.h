// A host that records the screen-share and local-recording callbacks as
// texts besides what the shared test host records.
#pragma once

#include <string>
#include <vector>

#include "api/kivo_cloud_test_fixture.h"

namespace kivo::api {

// Collects callback texts into two ordered lists, one for screen-share events and one for
// local-recording events with their code and path. The overrides append through two private
// helpers that take the lock, and the readers take the same lock, so a test thread can query while
// callbacks arrive on another.
class ScreenHost : public AudioHost {
 public:
  void onScreenCaptureStarted() override { screen("started"); }
  void onScreenCapturePaused(int32_t reason) override { screen("paused:" + std::to_string(reason)); }
  void onScreenCaptureResumed(int32_t reason) override { screen("resumed:" + std::to_string(reason)); }
  void onScreenCaptureStoped(int32_t reason) override { screen("stopped:" + std::to_string(reason)); }
  void onLocalRecordBegin(int32_t code, const std::string& path) override {
    record("recordBegin:" + std::to_string(code) + ":" + path);
  }
  void onLocalRecordComplete(int32_t code, const std::string& path) override {
    record("recordComplete:" + std::to_string(code) + ":" + path);
  }
  std::vector<std::string> Screen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
  }
  // Adds the recording texts to the base class's own count; screen-share texts are not counted.
  // The base call runs before this class takes its lock.
  size_t CountPrefix(const std::string& prefix) {
    size_t n = AudioHost::CountPrefix(prefix);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : records_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // Searches only the recording texts, newest first, and returns an empty string when nothing
  // matches.
  std::string LastWithPrefix(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it;
    }
    return "";
  }

 private:
  void screen(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    screen_.push_back(std::move(e));
  }
  void record(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> screen_;
  std::vector<std::string> records_;
};

}  // namespace kivo::api

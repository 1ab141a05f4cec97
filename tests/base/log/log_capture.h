// Test fixture that captures what the log hook and an appender receive and
// restores the logger's process-wide state afterwards.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log/zvc_log.h"

namespace kivo::test {

// Static callbacks handed to the logger find the running fixture through one static pointer and
// copy each call into vectors guarded by a mutex; tests then read those vectors back as copies.
// SetUp leaves no hook, no appender and the level at none, so a test has to install the callbacks
// it wants before it logs.
struct HookCall {
  ZVELogLevel level;
  std::string file;
  std::string message;
};

struct AppenderCall {
  // False when the appender was given a null record; info is then all zeros and the three strings
  // are empty.
  bool has_info;
  // A shallow copy: its char pointers may dangle once the call returns, so compare the strings
  // below instead.
  ZVSLogInfo_t info;
  std::string tag, filename, func_name;
  std::string message;
};

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    Current() = this;
    zvf_log_set_hooker(nullptr);
    zvf_logger_set_appender(nullptr);
    zvf_logger_set_level(kLevelNone);
  }
  void TearDown() override {
    // Callbacks are detached before the pointer is cleared, and one entered after that sees null
    // and returns.
    zvf_log_set_hooker(nullptr);
    zvf_logger_set_appender(nullptr);
    zvf_logger_set_level(kLevelNone);
    Current() = nullptr;
  }

  void InstallHook() { zvf_log_set_hooker(&LogCapture::Hook); }
  void InstallAppender() { zvf_logger_set_appender(&LogCapture::Appender); }

  std::vector<HookCall> hooks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hooks_;
  }
  std::vector<AppenderCall> appends() {
    std::lock_guard<std::mutex> lock(mutex_);
    return appends_;
  }
  // Hook and appender calls in the order they happened ("hook"/"appender").
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  // The callbacks are plain function pointers with no user argument, so this static is their only
  // way to the fixture.
  static LogCapture*& Current() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void Hook(ZVELogLevel level, const char* file, const char* message) {
    LogCapture* self = Current();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->hooks_.push_back({level, file ? file : "", message ? message : ""});
    self->order_.push_back("hook");
  }
  static void Appender(const ZVSLogInfo_t* info, const char* message) {
    LogCapture* self = Current();
    if (self == nullptr) return;
    AppenderCall call{};
    call.has_info = info != nullptr;
    if (info != nullptr) {
      call.info = *info;
      // "<null>" keeps a null pointer apart from an empty string, which Hook does not do.
      call.tag = info->tag ? info->tag : "<null>";
      call.filename = info->filename ? info->filename : "<null>";
      call.func_name = info->func_name ? info->func_name : "<null>";
    }
    call.message = message ? message : "<null>";
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->appends_.push_back(call);
    self->order_.push_back("appender");
  }

  std::mutex mutex_;
  std::vector<HookCall> hooks_;
  std::vector<AppenderCall> appends_;
  std::vector<std::string> order_;
};

}  // namespace kivo::test

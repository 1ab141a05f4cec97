// Shared by the model-file tests: a recorder of the 20001 warnings.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/engine/audio_event.h"

namespace zvmorvik::audio::test {

// Records every warning event 20001 (text only); thread-safe.
class ModelWarnings : public basic::EventCallback {
 public:
  // The dispatcher is process-wide, so the caller keeps the returned pointer and passes it to
  // RemoveCallback when the test ends.
  static std::shared_ptr<ModelWarnings> Register() {
    auto w = std::make_shared<ModelWarnings>();
    AudioEventDispatcher::GetInstance()->AddCallback(w);
    return w;
  }
  ~ModelWarnings() override = default;
  void OnWarning(const std::string&, int code, const std::string& msg, const std::string&) override {
    if (code != 20001) return;
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(msg);
  }
  void OnEvent(const std::string&, int, const std::string&, const std::string&) override {}
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}
  // Returns a copy, so the caller can read it without the lock while further warnings arrive.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  // Takes the lock through Texts(); calling it with the mutex already held would deadlock, as
  // std::mutex is not recursive.
  size_t Count() { return Texts().size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Ends in a space, and the tests append a reason starting with a comma, so the full text reads
// "failed , md5 checked failed".
inline constexpr char kLoadFailedPrefix[] = "audio|Warning|local|AudioDevice: load obra model failed ";

}  // namespace zvmorvik::audio::test

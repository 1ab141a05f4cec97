// The host side of the room object in the end-to-end tests: a delegate that
// records what reaches it — "enter:0" for any successful enter (its elapsed
// time kept apart), "enter:<code>" for a failed one, "exit:<reason>",
// "switch:<code>" and "error:<code>" — and the parameters of user "alice".
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_records.h"

namespace kivo::api {

class RecordingCloudHost : public KIVOCloudDelegate {
 public:
  void onEnterRoom(int64_t result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result >= 0 && first_elapsed_ < 0) first_elapsed_ = result;
    events_.push_back("enter:" + std::to_string(result >= 0 ? 0 : result));
  }
  void onExitRoom(int64_t reason) override { push("exit:" + std::to_string(reason)); }
  void onSwitchRoom(int32_t code, const std::string&) override { push("switch:" + std::to_string(code)); }
  void onError(int32_t code, const std::string&, const json::Object&) override {
    push("error:" + std::to_string(code));
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& e) {
    auto events = Events();
    return static_cast<size_t>(std::count(events.begin(), events.end(), e));
  }
  size_t CountPrefix(const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  // The elapsed time of the first successful enter; -1 before one.
  int64_t Entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_elapsed_;
  }

 private:
  void push(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  int64_t first_elapsed_ = -1;
};

inline std::shared_ptr<KIVOParams> Alice(uint32_t roomId) {
  auto p = std::make_shared<KIVOParams>();
  p->sdkAppId = 1400000001;
  p->userId = "alice";
  p->userSig = "signature-of-alice";
  p->roomId = roomId;
  return p;
}

}  // namespace kivo::api

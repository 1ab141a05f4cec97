// NotificationCenter: in-process notifications by name. Observers are
// called on the posting thread, in registration order, outside the center's
// lock (an observer may post, add or remove observers). Every method may be
// called from any thread. After RemoveObserver returns the observer is not
// called again, except for a call already running on another thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::platform {

using NotificationUserInfo = std::map<std::string, std::any>;

struct Notification {
  std::string name;
  const void* sender = nullptr;  // identity only; never dereferenced
  NotificationUserInfo user_info;
};

class NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;
  using Token = uint64_t;  // 0 is never a token

  // The process-wide center.
  static NotificationCenter& Default();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Observes `name` (every name when empty); 0 when `observer` is empty.
  Token AddObserver(const std::string& name, Observer observer);
  // As above, held weakly: `owner` is locked for each call and kept alive
  // during it; once it is gone the observer is dropped and never called.
  Token AddObserver(const std::string& name, std::weak_ptr<void> owner, Observer observer);
  void RemoveObserver(Token token);

  // Calls every observer of `name` with the notification.
  void Post(const std::string& name, NotificationUserInfo user_info = {},
            const void* sender = nullptr);

  // Registered observers whose owner (if any) is still alive.
  size_t ObserverCount();

 private:
  struct Entry;
  // Moves removed and orphaned entries into `gone`, which the caller
  // releases after unlocking (captures may call back into the center).
  void PruneLocked(std::vector<std::shared_ptr<Entry>>& gone);

  std::mutex mutex_;
  Token next_token_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace kivo::platform

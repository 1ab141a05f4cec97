/*
 * Keeps a list of named observers and calls the matching ones, in the order they were added, on
 * the thread that posts. Registration, removal and counting change the list under one mutex, while
 * a post copies its targets under that mutex and calls them after letting go of it. Observers may
 * therefore add, remove or post from inside a call. Entries tied to an owner drop out once that
 * owner has expired.
 */
#include "platform/notification_center.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace kivo::platform {

struct NotificationCenter::Entry {
  Token token;
  std::string name;
  bool weak;
  std::weak_ptr<void> owner;
  Observer observer;
  // Atomic because Post reads and sets it without the lock, on entries it shares with the list.
  std::atomic<bool> removed{false};
};

NotificationCenter& NotificationCenter::Default() {
  // Never destroyed: observers may post while the process exits.
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::AddObserver(const std::string& name, Observer observer) {
  if (!observer) return 0;
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->weak = false;
  entry->observer = std::move(observer);
  // Declared before the lock guard so that it is destroyed after it: a captured object's
  // destructor may call back into the center, which would deadlock on the held mutex.
  std::vector<std::shared_ptr<Entry>> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  PruneLocked(gone);
  entry->token = next_token_++;
  entries_.push_back(entry);
  return entry->token;
}

NotificationCenter::Token NotificationCenter::AddObserver(const std::string& name, std::weak_ptr<void> owner,
                                                          Observer observer) {
  if (!observer || owner.expired()) return 0;
  auto entry = std::make_shared<Entry>();
  entry->name = name;
  entry->weak = true;
  entry->owner = std::move(owner);
  entry->observer = std::move(observer);
  std::vector<std::shared_ptr<Entry>> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  PruneLocked(gone);
  entry->token = next_token_++;
  entries_.push_back(entry);
  return entry->token;
}

void NotificationCenter::RemoveObserver(Token token) {
  std::shared_ptr<Entry> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [token](const std::shared_ptr<Entry>& e) { return e->token == token; });
    if (it == entries_.end()) return;
    gone = *it;
    gone->removed = true;
    entries_.erase(it);
  }
  // `gone` (and the observer's captures) is released here, outside the lock.
}

void NotificationCenter::Post(const std::string& name, NotificationUserInfo user_info, const void* sender) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      // An observer registered under an empty name receives every notification.
      if (!e->removed && (e->name.empty() || e->name == name)) targets.push_back(e);
    }
  }
  if (targets.empty()) return;
  const Notification notification{name, sender, std::move(user_info)};
  bool expired = false;
  for (const auto& e : targets) {
    // Checked again here because an earlier observer or another thread may have removed this entry
    // since the copy was made.
    if (e->removed) continue;
    if (e->weak) {
      // Holding the owner keeps it alive until its observer returns.
      std::shared_ptr<void> owner = e->owner.lock();
      if (!owner) {
        e->removed = true;
        expired = true;
        continue;
      }
      e->observer(notification);
    } else {
      e->observer(notification);
    }
  }
  if (expired) {
    std::vector<std::shared_ptr<Entry>> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    PruneLocked(gone);
  }
}

size_t NotificationCenter::ObserverCount() {
  std::vector<std::shared_ptr<Entry>> gone;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  PruneLocked(gone);
  return entries_.size();
}

// Live entries keep their order, and so their calling order: with B expired, A B C becomes A C B,
// B moves to `gone`, and A C remain.
void NotificationCenter::PruneLocked(std::vector<std::shared_ptr<Entry>>& gone) {
  auto dead = std::stable_partition(entries_.begin(), entries_.end(), [](const std::shared_ptr<Entry>& e) {
    return !(e->removed || (e->weak && e->owner.expired()));
  });
  for (auto it = dead; it != entries_.end(); ++it) {
    (*it)->removed = true;
    gone.push_back(std::move(*it));
  }
  entries_.erase(dead, entries_.end());
}

}  // namespace kivo::platform

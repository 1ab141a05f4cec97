// ZVCDarwinNotificationCenter: short, payload-free signals between the host
// app and its broadcast extension, carried by the cross-process notify
// center. Every name is scoped by the containing app's bundle identifier
// (full name "<bundle id>_<short name>"), so short names must not contain
// an underscore. A process-crossing notification is relayed in-process as
// "ZVCDarwinNotificationCenterNotification" {"name": short name}; every live
// center that observes the short name then calls its callback.
//
// Threading: every method may be called from any thread. Callbacks always
// run asynchronously on the main queue. Create with create() (the relay
// observer holds the center weakly).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/notification_center.h"

namespace zvmorvik {

class ZVCDarwinNotificationObserver {
 public:
  using Callback = std::function<void(const std::string& name)>;
  std::string name;
  Callback callback;
};

class ZVCDarwinNotificationCenter : public std::enable_shared_from_this<ZVCDarwinNotificationCenter> {
  struct Passkey {};

 public:
  static constexpr const char* kRelayNotification = "ZVCDarwinNotificationCenterNotification";

  static std::shared_ptr<ZVCDarwinNotificationCenter> create();
  explicit ZVCDarwinNotificationCenter(Passkey);
  ~ZVCDarwinNotificationCenter();
  ZVCDarwinNotificationCenter(const ZVCDarwinNotificationCenter&) = delete;
  ZVCDarwinNotificationCenter& operator=(const ZVCDarwinNotificationCenter&) = delete;

  // Stores the observer of `name` in place of any previous one; only the
  // first observer of a name registers it with the notify center. The
  // time-out has no effect. A missing name does nothing.
  void addObserverWithName(const std::optional<std::string>& name, ZVCDarwinNotificationObserver::Callback callback,
                           double timeout = 0);
  // Drops the observer and unregisters the name (also when none was there).
  void removeObserverWithName(const std::optional<std::string>& name);
  void postNotificationName(const std::string& name);

  void registerForNotificationsWithName(const std::string& name);
  void unregisterForNotificationsWithName(const std::string& name);
  // The in-process relay: calls this center's callback of the short name
  // under "name" (a string) on the main queue.
  void handleNotification(const kivo::platform::Notification& notification);

  const std::string& mainBundleID() const { return mainBundleID_; }
  std::string fullName(const std::string& name) const { return mainBundleID_ + "_" + name; }

  // The process-crossing callback: relays the short name (the text between
  // the first and the second underscore) on the local default center, on
  // the calling thread, with `center` as sender. Fewer than two parts: nothing.
  static void ZVCDarwinNotificationCenterNotificationCallback(const std::string& fullName, const void* center);

 private:
  void init();

  std::string mainBundleID_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ZVCDarwinNotificationObserver>> observerDic_;  // guarded by mutex_
  kivo::platform::NotificationCenter::Token relayToken_ = 0;
};

}  // namespace zvmorvik

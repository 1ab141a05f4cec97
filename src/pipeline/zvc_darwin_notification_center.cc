/*
 * Turns process-crossing notifications into main-queue callbacks in two hops. The notify center
 * calls a static function with the full name, which cuts out the short name and posts it on the
 * in-process default center; the relay observer set up by init() then looks up the callback in
 * observerDic_ and queues it. Posting goes straight to the notify center and does not consult
 * observerDic_. mutex_ covers the map alone and is released before the notify center or a callback
 * is called.
 */
#include "pipeline/zvc_darwin_notification_center.h"

#include <any>
#include <vector>

#include "platform/bundle.h"
#include "platform/darwin_notify.h"
#include "platform/dispatch_queue.h"
#include "platform/system_log.h"

namespace zvmorvik {

using kivo::platform::DispatchQueue;
using kivo::platform::NotificationCenter;
using kivo::platform::ZVDarwinNotifyCenter;

std::shared_ptr<ZVCDarwinNotificationCenter> ZVCDarwinNotificationCenter::create() {
  auto center = std::make_shared<ZVCDarwinNotificationCenter>(Passkey{});
  // Has to follow make_shared: weak_from_this() is still empty inside the constructor.
  center->init();
  return center;
}

ZVCDarwinNotificationCenter::ZVCDarwinNotificationCenter(Passkey)
    // An extension scopes its names by the app that contains it, so both
    // processes agree.
    : mainBundleID_(kivo::platform::MainAppBundleIdentifier()) {}

void ZVCDarwinNotificationCenter::init() {
  std::weak_ptr<ZVCDarwinNotificationCenter> weak = weak_from_this();
  relayToken_ = NotificationCenter::Default().AddObserver(
      kRelayNotification, std::weak_ptr<void>(weak), [weak](const kivo::platform::Notification& n) {
        if (auto self = weak.lock()) self->handleNotification(n);
      });
}

ZVCDarwinNotificationCenter::~ZVCDarwinNotificationCenter() {
  NotificationCenter::Default().RemoveObserver(relayToken_);
  // The notify center was given the raw this pointer, so registrations must not outlive the
  // object.
  ZVDarwinNotifyCenter::Shared().RemoveEveryObserver(this);
}

void ZVCDarwinNotificationCenter::addObserverWithName(const std::optional<std::string>& name,
                                                      ZVCDarwinNotificationObserver::Callback callback,
                                                      double /*timeout*/) {
  if (!name) return;
  auto observer = std::make_shared<ZVCDarwinNotificationObserver>();
  observer->name = *name;
  observer->callback = std::move(callback);
  bool hadObserver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts a null slot for a new name, so a non-null slot means an observer was
    // already there and just its callback changes.
    auto& slot = observerDic_[*name];
    hadObserver = slot != nullptr;
    slot = observer;
  }
  if (!hadObserver) registerForNotificationsWithName(*name);
}

void ZVCDarwinNotificationCenter::removeObserverWithName(const std::optional<std::string>& name) {
  if (!name) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observerDic_.erase(*name);
  }
  unregisterForNotificationsWithName(*name);
}

void ZVCDarwinNotificationCenter::postNotificationName(const std::string& name) {
  const std::string full = fullName(name);
  kivo::platform::SystemLog("ZVCDarwinNotificationCenter postNotificationName :%s bridge: %s", name.c_str(),
                            full.c_str());
  ZVDarwinNotifyCenter::Shared().PostNotification(full);
}

void ZVCDarwinNotificationCenter::registerForNotificationsWithName(const std::string& name) {
  ZVDarwinNotifyCenter::Shared().AddObserver(this, fullName(name), &ZVCDarwinNotificationCenterNotificationCallback);
}

void ZVCDarwinNotificationCenter::unregisterForNotificationsWithName(const std::string& name) {
  ZVDarwinNotifyCenter::Shared().RemoveObserver(this, fullName(name));
}

void ZVCDarwinNotificationCenter::ZVCDarwinNotificationCenterNotificationCallback(const std::string& fullName,
                                                                                  const void* center) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = fullName.find('_', start);
    // "com.example.app_start" splits into "com.example.app" and "start", and parts[1] is relayed.
    // A name without an underscore leaves one part and is dropped.
    parts.push_back(fullName.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  if (parts.size() < 2) return;
  NotificationCenter::Default().Post(kRelayNotification, {{"name", std::any(parts[1])}}, center);
}

void ZVCDarwinNotificationCenter::handleNotification(const kivo::platform::Notification& notification) {
  auto it = notification.user_info.find("name");
  if (it == notification.user_info.end()) return;
  // The pointer form of any_cast yields null for another type instead of throwing.
  const std::string* name = std::any_cast<std::string>(&it->second);
  if (!name) return;
  std::shared_ptr<ZVCDarwinNotificationObserver> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = observerDic_.find(*name);
    if (found != observerDic_.end()) observer = found->second;
  }
  if (!observer || !observer->callback) return;
  // The block shares ownership of the observer, so it still runs with the callback found above if
  // the name is removed or replaced after queuing.
  DispatchQueue::Main().Async([observer, shortName = *name] { observer->callback(shortName); });
}

}  // namespace zvmorvik

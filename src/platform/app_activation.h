// ZVCAppActivationMonitor: tracks whether the app is in the foreground and
// active, posts one process-wide notification per change, and while the app
// is inactive re-checks its state every 2 s (logging it every tenth check).
// Its handlers and its check timer run on the main queue; the class-level
// queries read atomics and may be called from any thread. The singleton
// lives to the end of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/thread/zvc_ticker.h"
#include "platform/notification_center.h"

namespace zvmorvik {

// Posted on NotificationCenter::Default() with no sender and no user info.
extern const char* const ZVCAppDidEnterBackground;
extern const char* const ZVCAppWillEnterForeground;
extern const char* const ZVCAppWillResignActive;
extern const char* const ZVCAppDidBecomeActive;

class ZVCAppActivationMonitor : public std::enable_shared_from_this<ZVCAppActivationMonitor> {
 public:
  // The singleton, created on first use.
  static std::shared_ptr<ZVCAppActivationMonitor> sharedInstance();
  // Creates the singleton (nothing else).
  static void start();

  static bool isAppActive();
  static bool isAppInForeground();
  // There are no scenes here: always false.
  static bool isAnySceneActive() { return false; }
  static bool isAnySceneInForeground() { return false; }
  // True when the application state is active; else isAnySceneActive.
  static bool checkAppActiveState();
  // Logs "AppState: <state number>, sceneActive: <0|1>" at info level.
  static void logAppState();

  // Notification handlers (main queue): each changes its flag only when it
  // differs, logs the new state and posts one notification.
  void onAppEnterBackground(const kivo::platform::Notification& notification);
  void onAppEnterForeground(const kivo::platform::Notification& notification);
  void onAppResignActive(const kivo::platform::Notification& notification);
  void onAppBecomeActive(const kivo::platform::Notification& notification);

  // Main queue: start (fires at once, then every interval; nothing when one
  // runs) or stop the activation check timer.
  void startActivationCheckTimer();
  void stopActivationCheckTimer();
  // Main queue: one firing of the check timer.
  void onActivationCheck();

  bool isInForeground() const { return isInForeground_.load(); }
  bool isActive() const { return isActive_.load(); }
  // Main queue only.
  bool hasActivationCheckTimer() const { return activationCheckTimer_ != nullptr; }

  // Test-only: the check period in ms (2000 by default) for timers started
  // afterwards.
  static void setActivationCheckIntervalForTesting(int64_t ms);

  ZVCAppActivationMonitor();
  ZVCAppActivationMonitor(const ZVCAppActivationMonitor&) = delete;
  ZVCAppActivationMonitor& operator=(const ZVCAppActivationMonitor&) = delete;

  struct CheckTimer;

 private:
  void setUp();

  std::atomic<bool> isInForeground_{false};
  std::atomic<bool> isActive_{false};
  std::shared_ptr<CheckTimer> activationCheckTimer_;  // main queue
  std::shared_ptr<ZVCTicker> backgroundTicker_;       // main queue
};

}  // namespace zvmorvik

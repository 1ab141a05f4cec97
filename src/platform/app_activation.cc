/*
 * Turns the platform's application notifications into two flags and a matching set of
 * notifications of its own. A handler sets its flag, then posts, and a repeated event ends at the
 * flag's guard. While the app is inactive, a timer on the main queue polls the state and calls the
 * same handlers once it finds the app active, which makes up for a missed platform notification.
 * Creating the singleton registers the handlers; isAppActive and isAppInForeground go through it,
 * so they start the monitoring themselves.
 */
#include "platform/app_activation.h"

#include <chrono>
#include <mutex>

#include "base/log/zvc_log.h"
#include "platform/application.h"
#include "platform/dispatch_queue.h"

#define APP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

const char* const ZVCAppDidEnterBackground = "ZVCAppDidEnterBackground";
const char* const ZVCAppWillEnterForeground = "ZVCAppWillEnterForeground";
const char* const ZVCAppWillResignActive = "ZVCAppWillResignActive";
const char* const ZVCAppDidBecomeActive = "ZVCAppDidBecomeActive";

using kivo::platform::DispatchQueue;
using kivo::platform::Notification;
using kivo::platform::NotificationCenter;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kCheckIntervalMs = 2000;
constexpr int64_t kLogEveryChecks = 10;
// Loaded at each rescheduling, so a new value also reaches a running timer after its next firing.
std::atomic<int64_t> g_check_interval_ms{kCheckIntervalMs};

}  // namespace

// One object per run of the timer, shared by the monitor and the pending firing. A firing already
// scheduled is not withdrawn but reads this flag when it runs; a restart makes a new object, so it
// can't revive the old chain.
struct ZVCAppActivationMonitor::CheckTimer {
  std::atomic<bool> cancelled{false};
};

namespace {

// One firing at `due`, then the next one interval after `due` (no drift).
// The timer holds the monitor weakly.
void ScheduleCheck(std::weak_ptr<ZVCAppActivationMonitor> weak,
                   std::shared_ptr<ZVCAppActivationMonitor::CheckTimer> timer, Clock::time_point due) {
  // Counting from `due` takes time already spent out of the wait: when a firing is handled 30 ms
  // late, the next delay is about 1970 ms, not 2000.
  const int64_t delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
  DispatchQueue::Main().After(delay, [weak, timer, due] {
    if (timer->cancelled) return;
    std::shared_ptr<ZVCAppActivationMonitor> self = weak.lock();
    if (!self) return;
    self->onActivationCheck();
    // The check may have just stopped this very timer by finding the app active.
    if (timer->cancelled) return;
    ScheduleCheck(weak, timer, due + std::chrono::milliseconds(g_check_interval_ms.load()));
  });
}

}  // namespace

ZVCAppActivationMonitor::ZVCAppActivationMonitor() = default;

std::shared_ptr<ZVCAppActivationMonitor> ZVCAppActivationMonitor::sharedInstance() {
  static std::once_flag once;
  static std::shared_ptr<ZVCAppActivationMonitor>* instance = nullptr;  // never destroyed
  std::call_once(once, [] {
    // setUp needs weak_from_this, which is empty until a shared_ptr owns the object, so the
    // constructor can't do this work.
    instance = new std::shared_ptr<ZVCAppActivationMonitor>(std::make_shared<ZVCAppActivationMonitor>());
    (*instance)->setUp();
  });
  return *instance;
}

void ZVCAppActivationMonitor::start() { sharedInstance(); }

void ZVCAppActivationMonitor::setUp() {
  std::weak_ptr<ZVCAppActivationMonitor> weak = weak_from_this();
  NotificationCenter& center = NotificationCenter::Default();
  // The center keeps the monitor alive during each call, so `this` is safe.
  center.AddObserver(kivo::platform::kApplicationDidEnterBackgroundNotification, weak,
                     [this](const Notification& n) { onAppEnterBackground(n); });
  center.AddObserver(kivo::platform::kApplicationWillEnterForegroundNotification, weak,
                     [this](const Notification& n) { onAppEnterForeground(n); });
  center.AddObserver(kivo::platform::kApplicationWillResignActiveNotification, weak,
                     [this](const Notification& n) { onAppResignActive(n); });
  center.AddObserver(kivo::platform::kApplicationDidBecomeActiveNotification, weak,
                     [this](const Notification& n) { onAppBecomeActive(n); });
  backgroundTicker_ = ZVCTicker::tickerWithInterval(kLogEveryChecks, [](int64_t) { logAppState(); });
  isInForeground_ = true;
  // Readers on other threads see the present state at once; the main queue
  // confirms it and starts the check when the app is not active.
  isActive_ = checkAppActiveState();
  // The first use may come from any thread, while the timer belongs to the main queue, so starting
  // it is deferred to there. The state found here is stored without posting a notification.
  DispatchQueue::Main().Async([weak] {
    std::shared_ptr<ZVCAppActivationMonitor> self = weak.lock();
    if (!self) return;
    self->isActive_ = checkAppActiveState();
    if (self->isActive_) {
      self->stopActivationCheckTimer();
    } else {
      self->startActivationCheckTimer();
    }
  });
}

bool ZVCAppActivationMonitor::isAppActive() { return sharedInstance()->isActive_.load(); }

bool ZVCAppActivationMonitor::isAppInForeground() { return sharedInstance()->isInForeground_.load(); }

bool ZVCAppActivationMonitor::checkAppActiveState() {
  if (kivo::platform::CurrentApplicationState() == kivo::platform::ApplicationState::kActive) return true;
  return isAnySceneActive();
}

void ZVCAppActivationMonitor::logAppState() {
  APP_LOG(kLevelInfo, "AppState: %d, sceneActive: %d",
          static_cast<int>(kivo::platform::CurrentApplicationState()), isAnySceneActive() ? 1 : 0);
}

void ZVCAppActivationMonitor::onAppEnterBackground(const Notification& /*notification*/) {
  if (!isInForeground_) return;
  isInForeground_ = false;
  APP_LOG(kLevelInfo, "AppState: Background");
  NotificationCenter::Default().Post(ZVCAppDidEnterBackground);
}

void ZVCAppActivationMonitor::onAppEnterForeground(const Notification& /*notification*/) {
  if (isInForeground_) return;
  isInForeground_ = true;
  APP_LOG(kLevelInfo, "AppState: Foreground");
  NotificationCenter::Default().Post(ZVCAppWillEnterForeground);
}

void ZVCAppActivationMonitor::onAppResignActive(const Notification& /*notification*/) {
  if (!isActive_) return;
  isActive_ = false;
  startActivationCheckTimer();
  APP_LOG(kLevelInfo, "AppState: Inactive");
  NotificationCenter::Default().Post(ZVCAppWillResignActive);
}

void ZVCAppActivationMonitor::onAppBecomeActive(const Notification& /*notification*/) {
  if (isActive_) return;
  isActive_ = true;
  stopActivationCheckTimer();
  APP_LOG(kLevelInfo, "AppState: Active");
  NotificationCenter::Default().Post(ZVCAppDidBecomeActive);
}

void ZVCAppActivationMonitor::startActivationCheckTimer() {
  if (activationCheckTimer_) return;
  activationCheckTimer_ = std::make_shared<CheckTimer>();
  ScheduleCheck(weak_from_this(), activationCheckTimer_, Clock::now());
}

void ZVCAppActivationMonitor::stopActivationCheckTimer() {
  if (!activationCheckTimer_) return;
  activationCheckTimer_->cancelled = true;
  activationCheckTimer_.reset();
}

void ZVCAppActivationMonitor::onActivationCheck() {
  if (checkAppActiveState()) {
    // Foreground comes before active, and each handler returns early when its flag is already set.
    // With both flags false this posts ZVCAppWillEnterForeground, then ZVCAppDidBecomeActive;
    // after a mere resign only the second is posted. Becoming active also stops the timer.
    const Notification none;
    onAppEnterForeground(none);
    onAppBecomeActive(none);
  } else if (backgroundTicker_) {
    backgroundTicker_->tick();
  }
}

void ZVCAppActivationMonitor::setActivationCheckIntervalForTesting(int64_t ms) {
  // At 0 the due time would never advance and checks would follow one another without a pause; 0
  // and -5 both become 1.
  g_check_interval_ms = ms < 1 ? 1 : ms;
}

}  // namespace zvmorvik

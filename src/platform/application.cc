/*
 * Keeps the application's state in one atomic integer and turns changes of it into notifications.
 * Reads load the atomic directly on the calling thread, while writes are queued to the main queue,
 * so a read straight after SetApplicationState may still give the old state. Announcing
 * termination leaves the state alone.
 */
#include "platform/application.h"

#include <atomic>

#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

namespace kivo::platform {

const char* const kApplicationDidEnterBackgroundNotification = "ApplicationDidEnterBackgroundNotification";
const char* const kApplicationWillEnterForegroundNotification = "ApplicationWillEnterForegroundNotification";
const char* const kApplicationWillResignActiveNotification = "ApplicationWillResignActiveNotification";
const char* const kApplicationDidBecomeActiveNotification = "ApplicationDidBecomeActiveNotification";
const char* const kApplicationWillTerminateNotification = "ApplicationWillTerminateNotification";

namespace {
std::atomic<int> g_state{static_cast<int>(ApplicationState::kActive)};
}  // namespace

ApplicationState CurrentApplicationState() { return static_cast<ApplicationState>(g_state.load()); }

void SetApplicationState(ApplicationState state, bool notify) {
  DispatchQueue::Main().Async([state, notify] {
    const ApplicationState old = static_cast<ApplicationState>(g_state.exchange(static_cast<int>(state)));
    // The exchange returned the previous state, so setting the current state again posts nothing.
    if (!notify || old == state) return;
    NotificationCenter& center = NotificationCenter::Default();
    // The four tests are independent, so a direct jump posts two: 0 to 2 gives will-resign-active
    // then did-enter-background, 2 to 0 gives will-enter-foreground then did-become-active.
    if (old == ApplicationState::kActive) center.Post(kApplicationWillResignActiveNotification);
    if (state == ApplicationState::kBackground) center.Post(kApplicationDidEnterBackgroundNotification);
    if (old == ApplicationState::kBackground) center.Post(kApplicationWillEnterForegroundNotification);
    if (state == ApplicationState::kActive) center.Post(kApplicationDidBecomeActiveNotification);
  });
}

void PostApplicationWillTerminate() {
  DispatchQueue::Main().Async(
      [] { NotificationCenter::Default().Post(kApplicationWillTerminateNotification); });
}

}  // namespace kivo::platform

// The application-state stand-in: whether the app is active, inactive or in
// the background, and the platform notifications that announce a change.
// The app is active and in the foreground until the host or a test says
// otherwise. A change is applied on the main queue, and its notifications
// are posted there (on NotificationCenter::Default()), in the platform's
// order. Every function may be called from any thread.
#pragma once

namespace kivo::platform {

// The platform's numbering.
enum class ApplicationState : int { kActive = 0, kInactive = 1, kBackground = 2 };

extern const char* const kApplicationDidEnterBackgroundNotification;
extern const char* const kApplicationWillEnterForegroundNotification;
extern const char* const kApplicationWillResignActiveNotification;
extern const char* const kApplicationDidBecomeActiveNotification;
extern const char* const kApplicationWillTerminateNotification;

ApplicationState CurrentApplicationState();

// Moves the app to `state` on the main queue and posts what the platform
// would: leaving active posts will-resign-active, reaching the background
// did-enter-background, leaving the background will-enter-foreground,
// reaching active did-become-active. With `notify` false the state changes
// silently (a missed notification). For the host and for tests.
void SetApplicationState(ApplicationState state, bool notify = true);

// Posts will-terminate on the main queue, as the platform does before the
// process ends. For the host (at its own shut-down) and for tests.
void PostApplicationWillTerminate();

}  // namespace kivo::platform

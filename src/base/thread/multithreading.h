// The one-time switch of the platform frameworks into multi-threaded mode.
// Safe to call from any thread, any number of times.
#pragma once

namespace zvmorvik {

// Linux's threading needs no switching: this does nothing. It stays so that
// callers (the IO looper registry) keep one start-up path on every platform.
void InitCocoaMultiThreading();

}  // namespace zvmorvik

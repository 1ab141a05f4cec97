// The process-wide log delegates. One zvf_log hook forwards every log line,
// synchronously on the logging thread, to each installed delegate with the
// module name of its slot: "KIVOCloud" for the room object's setting,
// "ZVMorvikSDK" for the SDK-wide one. The hook stays installed while either
// slot is set, so clearing one does not silence the other; with no delegate
// the hook is removed and logging pays nothing for it.
//
// Threading: any thread. The hook takes no lock while it calls a delegate
// and skips lines logged from inside a delegate (no recursion).
#pragma once

#include <memory>

namespace kivo::api {

class KIVOLogDelegate;

enum class LogDelegateSlot { kCloud = 0, kSdk = 1 };

// Stores `delegate` weakly in `slot` (null clears it) and installs or
// removes the hook.
void setLogDelegateSlot(LogDelegateSlot slot, const std::shared_ptr<KIVOLogDelegate>& delegate);
std::shared_ptr<KIVOLogDelegate> logDelegateSlot(LogDelegateSlot slot);

}  // namespace kivo::api

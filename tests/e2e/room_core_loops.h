// The loops of the shared room object's core, watched across its teardown:
// after destroySharedIntance the core's destructor runs on whichever thread
// drops it last (often one of its own loops) and joins its loops and the
// ping tool's one by one, so a process that ends before they are gone ends
// between a loop's end and its join. Tests and test programs take the loops
// before destroying the room object and wait for them after.
//
// Threading: any thread; RoomCoreLoops reads the room object's core, which
// is set before the room object is handed out and changes only in its
// teardown, so call it before destroySharedIntance.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "api/kivo_cloud_impl.h"
#include "room/kivo_network.h"
#include "room/kivo_network_impl.h"

namespace kivo::test {

inline std::vector<std::weak_ptr<zvmorvik::ZVCIOLooper>> RoomCoreLoops() {
  auto impl = api::KIVOCloudImpl::existingSharedInstance();
  if (!impl || !impl->_kivoNetWork || !impl->_kivoNetWork->impl()) return {};
  const auto& core = *impl->_kivoNetWork->impl();
  return {core.workLooper(), core.netLooper(), core.upLooper()};
}

// True once every loop is gone (its thread ended and was joined or let go).
inline bool WaitRoomCoreLoopsGone(const std::vector<std::weak_ptr<zvmorvik::ZVCIOLooper>>& loops,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool gone = true;
    for (const auto& loop : loops) gone = gone && loop.expired();
    if (gone) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing to wait on but the objects themselves: poll briefly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kivo::test

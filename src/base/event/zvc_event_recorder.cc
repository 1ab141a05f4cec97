/*
 * Routes each event to the listeners registered under its user id, through a map from user id to a
 * list of weak pointers guarded by one mutex. Adding an event builds the message, copies the
 * matching list under the lock and calls the listeners after releasing it. Registering also sweeps
 * the whole map for users whose listeners have all expired.
 */
#include "base/event/zvc_event_recorder.h"

#include <algorithm>
#include <vector>

namespace zvmorvik {

namespace {
// Same object, compared by ownership so that no listener is locked (and
// perhaps destroyed) while the recorder's lock is held.
bool sameListener(const std::weak_ptr<ZVIEventRecorderDelegate>& a,
                  const std::weak_ptr<ZVIEventRecorderDelegate>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

ZVCEventRecorder* ZVCEventRecorder::getInstance() {
  static ZVCEventRecorder* const instance = new ZVCEventRecorder();
  return instance;
}

void ZVCEventRecorder::addEventMsg(std::string userId, ZVEEventID eventId, unsigned param1,
                                   unsigned param2, std::string json,
                                   KivoStreamType streamType) {
  ZVCEventMsg msg;
  msg.set_str_identifier(userId);
  msg.set_event_id(eventId);
  // A param left out still reads as 0 from the message; only its presence flag tells it from a
  // given 0.
  if (param1 != kNoParam) msg.set_uint32_param1(param1);
  if (param2 != kNoParam) msg.set_uint32_param2(param2);
  msg.set_event_json(json);
  if (streamType != 0) msg.set_video_stream_type(static_cast<uint32_t>(streamType));

  // The listeners run outside the lock: one that reports an event or
  // registers a listener from inside its call must not deadlock.
  std::vector<std::weak_ptr<ZVIEventRecorderDelegate>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = listeners_.find(userId);
    // An event for a user without an entry is dropped, not kept for a later listener.
    if (it == listeners_.end()) return;
    targets.assign(it->second.begin(), it->second.end());
  }
  for (const auto& weak : targets) {
    // The strong pointer keeps the listener alive during its call. One removed after the list was
    // copied may still get this event.
    if (auto listener = weak.lock()) listener->onEventMsg(msg);
  }
}

void ZVCEventRecorder::addEventListener(std::string userId,
                                        std::weak_ptr<ZVIEventRecorderDelegate> listener) {
  // Declared before the lock, so it is released after it: if this turns out to be the last
  // reference, the listener's destructor runs with the mutex free.
  const auto target = listener.lock();
  if (userId.empty() || target == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  bool registered = false;
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    const bool all_expired = std::all_of(it->second.begin(), it->second.end(),
                                         [](const auto& weak) { return weak.expired(); });
    if (all_expired) {
      // erase returns the next entry, so the loop must not advance again.
      it = listeners_.erase(it);
      continue;
    }
    if (it->first == userId) {
      for (const auto& weak : it->second) {
        if (sameListener(weak, listener)) registered = true;
      }
    }
    ++it;
  }
  if (!registered) listeners_[userId].push_back(listener);
}

void ZVCEventRecorder::removeEventListener(std::string userId,
                                           std::weak_ptr<ZVIEventRecorderDelegate> listener) {
  const auto target = listener.lock();
  if (userId.empty() || target == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = listeners_.find(userId);
  if (it == listeners_.end()) return;
  it->second.remove_if([&](const auto& weak) { return sameListener(weak, listener); });
  if (it->second.empty()) listeners_.erase(it);
}

}  // namespace zvmorvik

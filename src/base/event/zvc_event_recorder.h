// ZVCEventRecorder: hands each engine event about a user, at once, to every
// live listener registered for that user id. Listeners are held weakly and
// called on the producer's thread, in registration order, outside the
// recorder's lock (a listener may add events or listeners). Any thread may
// call any method. The instance is never destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/event/kivo_stream_type.h"
#include "base/event/zvc_event_msg.h"

namespace zvmorvik {

class ZVIEventRecorderDelegate {
 public:
  virtual ~ZVIEventRecorderDelegate() = default;
  virtual void onEventMsg(ZVCEventMsg msg) = 0;
};

class ZVCEventRecorder {
 public:
  // A param equal to kNoParam is not given; a stream type of 0 is not given.
  static constexpr unsigned kNoParam = 0xFFFFFFFFu;

  static ZVCEventRecorder* getInstance();

  void addEventMsg(std::string userId, ZVEEventID eventId, unsigned param1, unsigned param2,
                   std::string json, KivoStreamType streamType);
  // Keeps one registration per (user, listener). Also drops the entries of
  // users whose listeners have all gone.
  void addEventListener(std::string userId, std::weak_ptr<ZVIEventRecorderDelegate> listener);
  void removeEventListener(std::string userId, std::weak_ptr<ZVIEventRecorderDelegate> listener);

  ZVCEventRecorder() = default;
  ZVCEventRecorder(const ZVCEventRecorder&) = delete;
  ZVCEventRecorder& operator=(const ZVCEventRecorder&) = delete;

 private:
  using Listeners = std::list<std::weak_ptr<ZVIEventRecorderDelegate>>;

  std::mutex mutex_;
  std::map<std::string, Listeners> listeners_;  // guarded by mutex_
};

}  // namespace zvmorvik

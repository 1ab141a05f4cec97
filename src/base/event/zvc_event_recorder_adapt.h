// ZVCEventRecorderAdapt: an event-recorder listener that turns each event
// into an event report (40003) about one live-stream address. Its two texts
// may be set from any thread while events arrive on any thread.
#pragma once

#include <mutex>
#include <string>

#include "base/event/zvc_event_recorder.h"

namespace zvmorvik {

class ZVCEventRecorderAdapt : public ZVIEventRecorderDelegate {
 public:
  ZVCEventRecorderAdapt() = default;

  void setStreamUrl(const std::string& url);
  void setUserId(const std::string& userId);
  std::string streamUrl() const;
  std::string userId() const;

  // Nothing while the stream address is empty; otherwise one report with
  // the event id as error code, param1 as sub-code, the json as error
  // message and eventText() as extra message.
  void onEventMsg(ZVCEventMsg msg) override;

  // The description of an event (empty for ids and values without one).
  static std::string eventText(const ZVCEventMsg& msg);

 private:
  mutable std::mutex mutex_;
  std::string stream_url_;  // guarded by mutex_
  std::string user_id_;     // guarded by mutex_
};

}  // namespace zvmorvik

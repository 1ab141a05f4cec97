// ZVCEventRecorderProxy: the event recorder's facade for the media-module
// layer. It owns one report listener (ZVCEventRecorderAdapt) for as long as
// it lives. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/event/zvc_event_recorder_adapt.h"

namespace zvmorvik {

class ZVCEventRecorderProxy {
 public:
  ZVCEventRecorderProxy();

  // Nothing for an empty user id; an empty description gives empty json.
  static void addEventMsg(const std::string& userId, int eventId, uint32_t param1,
                          uint32_t param2, const std::string& desc, int streamType);

  // Nothing for an empty key. A key holding "rtmp" or "http" becomes the
  // report's stream address; the listener is registered under the key.
  void addEventListener(const std::string& key, const std::string& userId);

  const std::shared_ptr<ZVCEventRecorderAdapt>& adapt() const { return adapt_; }

 private:
  std::shared_ptr<ZVCEventRecorderAdapt> adapt_;
};

}  // namespace zvmorvik

/*
 * Checks and converts plain-typed calls for the shared event recorder, and registers its one
 * report listener there under the caller's key.
 */
#include "base/event/zvc_event_recorder_proxy.h"

namespace zvmorvik {

ZVCEventRecorderProxy::ZVCEventRecorderProxy()
    : adapt_(std::make_shared<ZVCEventRecorderAdapt>()) {}

void ZVCEventRecorderProxy::addEventMsg(const std::string& userId, int eventId, uint32_t param1,
                                        uint32_t param2, const std::string& desc,
                                        int streamType) {
  if (userId.empty()) return;
  ZVCEventRecorder::getInstance()->addEventMsg(userId, static_cast<ZVEEventID>(eventId), param1,
                                               param2, desc,
                                               static_cast<KivoStreamType>(streamType));
}

void ZVCEventRecorderProxy::addEventListener(const std::string& key, const std::string& userId) {
  if (key.empty()) return;
  // A match anywhere in the key counts, so https qualifies too; other keys leave the earlier
  // address in place.
  if (key.find("rtmp") != std::string::npos || key.find("http") != std::string::npos) {
    adapt_->setStreamUrl(key);
  }
  // Set before registering, so an event arriving right afterwards is reported with this user id.
  adapt_->setUserId(userId);
  ZVCEventRecorder::getInstance()->addEventListener(key, adapt_);
}

}  // namespace zvmorvik

/*
 * Supplies the defaults an encoder inherits, the delegate accessors and the event builder. Each
 * getter turns a weak delegate into a strong reference under delegateMutex_, so the receiver stays
 * alive during a call made after the mutex is released. sendNotifyEvent relies on this: it fetches
 * the delegate, picks message and parameters by event id, stamps the time and delivers before
 * returning.
 */
#include "video/codec/zvi_video_encoder.h"

#include <cstdio>

#include "base/time/zvc_time.h"

namespace zvmorvik {

// The parameter is never read, so null is accepted here.
int32_t ZVIVideoEncoder::startWith(const ZVSVideoEncoderParam* /*param*/) { return kVideoEncodeErrNotImplemented; }
int32_t ZVIVideoEncoder::stop() { return kVideoEncodeErrNotImplemented; }
int32_t ZVIVideoEncoder::pushSampleBuffer(const kivo::platform::CMSampleBufferRef& /*sampleBuffer*/,
                                          uint64_t /*timestampMs*/) {
  return kVideoEncodeErrNotImplemented;
}

void ZVIVideoEncoder::setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate> d) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(d);
}

// Returns null once the receiver is destroyed or if none was set, so callers must test the result.
std::shared_ptr<ZVIVideoEncoderDelegate> ZVIVideoEncoder::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void ZVIVideoEncoder::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> d) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  notifyDelegate_ = std::move(d);
}

std::shared_ptr<ZVINotifyDelegate> ZVIVideoEncoder::notifyDelegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return notifyDelegate_.lock();
}

void ZVIVideoEncoder::sendNotifyEvent(int32_t eventId) { sendNotifyEvent(eventId, nullptr); }

void ZVIVideoEncoder::sendNotifyEvent(int32_t eventId, const std::string* extInfo) {
  std::shared_ptr<ZVINotifyDelegate> delegate = notifyDelegate();
  if (!delegate) return;
  json::Object params;
  std::string message;
  switch (eventId) {
    case kEventHWEncode:
      message = isH265() ? "Enables H265 hardware encoding" : "Enables H264 hardware encoding";
      params["EVT_PARAM1"] = json::Value(1);
      break;
    case kEventSWEncode:
      message = "Enables H264 software encoding";
      params["EVT_PARAM1"] = json::Value(2);
      break;
    case kEventHWStartFailed:
      // The three escaped bytes are the UTF-8 form of the full-width comma U+FF0C. A hex escape
      // runs on through any hex digits, so the text right after it must not begin with 0-9 or A-F;
      // "U" ends it.
      message = "Hardware encoding start failed\xEF\xBC\x8CUse software encoding";
      break;
    case kEventEncoderType:
      message = std::string("Current encoder type is ") + (isH265() ? "H265" : "H264") + " encode";
      // Sent as the number 1 or 0, whereas the decoder's events carry "type" as a boolean.
      params["type"] = json::Value(isH265() ? 1 : 0);
      break;
    case kEventSWStartFailed:
      message = "Failed to enable software encoding";
      break;
    case kEventEncodeFailed:
      message = "Encoding failed";
      break;
    case kEventH265StartFailed:
    // Both codes share one text; the receiver tells them apart by the event id.
    case kEventH265Unsupported:
      message = "Hardware H265 encoding failed\xEF\xBC\x8CUse H264 encoding";
      break;
    default: {
      char text[48];
      // The longest result, 14 characters of text plus 11 for -2147483648 and the terminator,
      // takes 26 of the 48 bytes.
      std::snprintf(text, sizeof(text), "UNKNOWN event %d", eventId);
      message = text;
      break;
    }
  }
  if (extInfo) message = *extInfo;
  params["EVT_MSG"] = json::Value(message);
  const double utc = static_cast<double>(zvf_getutctick());
  params["EVT_TIME"] = json::Value(utc);
  params["EVT_UTC_TIME"] = json::Value(utc);
  delegate->onNotifyEvent(eventId, params);
}

// Any value but 1 and 2, including 0, gives "unknown". The result is a string literal, so callers
// may keep the pointer and must not free it.
const char* RateControlName(int32_t rcMethod) {
  return rcMethod == 1 ? "CBR" : (rcMethod == 2 ? "VBR" : "unknown");
}

const char* ProfileName(int32_t profile) {
  switch (profile) {
    case 1:
      return "Baseline";
    case 2:
      return "Main";
    case 3:
      return "High";
    default:
      return "unknown";
  }
}

}  // namespace zvmorvik

/*
 * Passes decoder output on and supplies fallback behaviour for decoders that don't override it. A
 * result given to onDecodeFrame goes first to the picture delegate; if it carries no error, its
 * pts then goes to the user's jitter buffer, found through the sink registry and remembered
 * weakly. sendNotifyEvent turns an event code into a parameter dictionary for the notify delegate.
 * Both copy the shared members under mutex_ and release it before calling out, so a callback may
 * use the setters without deadlocking on the non-recursive mutex.
 */
#include "video/codec/zvi_video_decoder.h"

#include <cstdio>

#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "video/codec/zvi_video_jitter_buffer_listener.h"

namespace zvmorvik {

#define VDEC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Zeroing the timestamp makes the next onDecodeFrame count as the first frame again.
int32_t ZVIVideoDecoder::start(bool /*isH265*/) {
  decodeFirstFrameTS = 0;
  return kVideoDecodeErrNotAvailable;
}

int32_t ZVIVideoDecoder::stop() {
  decodeFirstFrameTS = 0;
  return kVideoDecodeErrNotAvailable;
}

int32_t ZVIVideoDecoder::pushNal(const ZVSFramePtr& /*frame*/) { return kVideoDecodeErrNotAvailable; }

void ZVIVideoDecoder::setExternalDecoder(const std::shared_ptr<void>& /*decoder*/) {
  VDEC_LOG(kLevelError, "set externalDecoder should be called by sub calss.");
}

void ZVIVideoDecoder::setUsrID(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The cached sink belongs to the old user, so a changed id drops it and the next good frame
  // looks it up again. Setting the same id keeps the cache.
  if (id != usrID_) jitterBufferSink_.reset();
  usrID_ = id;
}

std::string ZVIVideoDecoder::usrID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usrID_;
}

void ZVIVideoDecoder::setDelegate(std::weak_ptr<ZVIVideoDecoderDelegate> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(d);
}

void ZVIVideoDecoder::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> d) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifyDelegate_ = std::move(d);
}

void ZVIVideoDecoder::onDecodeFrame(const kivo::platform::CMSampleBufferRef& sampleBuffer, int64_t frameType,
                                    int64_t streamTypeFlag, uint64_t frameIndex, uint64_t pts, uint64_t dts,
                                    uint8_t rotation, uint64_t errorCode) {
  if (decodeFirstFrameTS.load() == 0) {
    VDEC_LOG(kLevelInfo, "[FirstFramePath][Video][Decoder] ZVIVideoDecoder: decode first frame success.");
    decodeFirstFrameTS = zvf_gettickcount();
  }
  std::shared_ptr<ZVIVideoDecoderDelegate> delegate;
  std::weak_ptr<SinkManager::ISink> cached;
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = delegate_.lock();
    cached = jitterBufferSink_;
    user = usrID_;
  }
  if (delegate) delegate->onDecodeFrame(sampleBuffer, frameType, streamTypeFlag, frameIndex, pts, dts, rotation, errorCode);
  // Errors reach the delegate only; the jitter buffer must not take a failed frame's pts as
  // decoded.
  if (errorCode != 0) return;
  std::shared_ptr<void> object;
  if (auto handle = cached.lock()) object = handle->get();
  // Reached when nothing is cached yet or the cached sink has gone. An empty user id skips the
  // lookup, and a failed lookup is tried again on the next good frame.
  if (!object && !user.empty()) {
    std::weak_ptr<SinkManager::ISink> found;
    long extra = 0;
    if (ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_JITTERBUFFER, user,
                                              static_cast<unsigned long long>(streamType.load()), found, extra)) {
      if (auto handle = found.lock()) object = handle->get();
      std::lock_guard<std::mutex> lock(mutex_);
      // The lookup ran without the mutex, so setUsrID may have switched users meanwhile. Without
      // this check the old user's sink would be cached under the new id.
      if (usrID_ == user) jitterBufferSink_ = found;
    }
  }
  // The cast from void has no type check: whatever is registered under this sink type must be
  // stored as a ZVIVideoJitterBufferSink pointer. The pts keeps its low 32 bits, so 4294967301
  // arrives as 5.
  if (object) static_cast<ZVIVideoJitterBufferSink*>(object.get())->OnNotifyRenderPts(static_cast<uint32_t>(pts));
}

void ZVIVideoDecoder::sendNotifyEvent(int32_t code) { sendNotifyEvent(code, nullptr); }

void ZVIVideoDecoder::sendNotifyEvent(int32_t code, const std::string* extInfo) {
  std::shared_ptr<ZVINotifyDelegate> delegate;
  std::string user;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate = notifyDelegate_.lock();
    user = usrID_;
  }
  // With no live delegate the event ends here, so the event recorder gets no entry either.
  if (!delegate) return;
  // Read once, so that the message and the "type" value agree even if the flag changes during the
  // call.
  const bool h265 = isH265.load();
  json::Object params;
  std::string message;
  switch (code) {
    case kEventCacheOverflow:
      message = "Number of decoder buffered frames>40";
      break;
    case kEventHWDecode:
      message = h265 ? "Enables H265 hardware decoding" : "Enables H264 hardware decoding";
      params["EVT_PARAM1"] = json::Value(1);
      params["type"] = json::Value(h265);
      ZVCEventRecorderProxy::addEventMsg(user, 4005, 1, 0xFFFFFFFFu, "", streamType.load());
      break;
    case kEventSWDecode:
      message = h265 ? "Enables H265 software decoding" : "Enables H264 software decoding";
      params["EVT_PARAM1"] = json::Value(2);
      params["type"] = json::Value(h265);
      ZVCEventRecorderProxy::addEventMsg(user, 4005, 0, 0xFFFFFFFFu, "", streamType.load());
      break;
    case kEventDecodeFailed:
      message = "Decoding failed";
      params["IS_H265"] = json::Value(h265);
      break;
    case kEventHWStartFailed:
      message = h265 ? "Failed to enable H265 hardware decoding" : "Failed to enable H264 hardware decoding";
      break;
    case kEventSWStartFailed:
      message = h265 ? "Failed to enable H265 software decoding" : "Failed to enable H264 software decoding";
      params["IS_H265"] = json::Value(h265);
      break;
    case kEventH265HWStartFailed:
      message = "H265 hardware decoder start failed";
      break;
    default: {
      char text[48];
      std::snprintf(text, sizeof(text), "UNKNOWN event %d", code);
      message = text;
      break;
    }
  }
  // Only the pointer is tested, so an empty string also replaces the text. Parameters set in the
  // switch stay.
  if (extInfo) message = *extInfo;
  params["EVT_MSG"] = json::Value(message);
  const double utc = static_cast<double>(zvf_getutctick());
  params["EVT_TIME"] = json::Value(utc);
  params["EVT_UTC_TIME"] = json::Value(utc);
  delegate->onNotifyEvent(code, params);
}

}  // namespace zvmorvik

// ZVIVideoDecoder: the base class of every concrete video decoder. It keeps
// the settings the decoder front gives it, turns event codes into event
// dictionaries for the notify delegate, and passes every decoded picture
// and every error to the picture delegate, telling the stream's jitter
// buffer (SINK_VIDEO_JITTERBUFFER) which picture was last decoded.
//
// Threading: start, stop and pushNal run on the front's serial decode
// queue; onDecodeFrame runs there or on the decoding service's thread.
// cacheFrameCount is atomic (the front counts up on the jitter buffer's
// thread, decoders count down on the decode queue). Delegates are held
// weakly and locked for each call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/sink/zvc_sink_manager.h"
#include "platform/media/core_media.h"
#include "video/codec/zv_morvik_video_decoder.h"
#include "video/codec/zvi_notify_delegate.h"
#include "video/codec/zvs_frame.h"

namespace zvmorvik {

// Result codes of the decoders.
inline constexpr int32_t kVideoDecodeOK = 0;
inline constexpr int32_t kVideoDecodeErrStartFailed = 10010001;
inline constexpr int32_t kVideoDecodeErrNotAvailable = 10010002;
inline constexpr int32_t kVideoDecodeErrNoData = 10010003;
inline constexpr int32_t kVideoDecodeErrNoDecoder = 10010004;
inline constexpr int32_t kVideoDecodeErrDecodeFailed = 10010005;
inline constexpr int32_t kVideoDecodeErrSessionInvalid = 10010006;
inline constexpr int32_t kVideoDecodeErrMalfunction = 10010007;

// Receiver of decoded pictures. `sampleBuffer` wraps the picture (null on
// error); `streamType` carries the H.265 flag (1 H.265, 0 H.264).
class ZVIVideoDecoderDelegate {
 public:
  virtual ~ZVIVideoDecoderDelegate() = default;
  virtual void onDecodeFrame(const kivo::platform::CMSampleBufferRef& sampleBuffer, int64_t frameType,
                             int64_t streamType, uint64_t frameIndex, uint64_t pts, uint64_t dts, uint8_t rotation,
                             uint64_t errorCode) = 0;
};

class ZVIVideoDecoder {
 public:
  static constexpr int32_t kEventCacheOverflow = 2020;
  static constexpr int32_t kEventHWDecode = 2021;
  static constexpr int32_t kEventSWDecode = 2022;
  static constexpr int32_t kEventDecodeFailed = 2101;
  static constexpr int32_t kEventHWStartFailed = 2106;
  static constexpr int32_t kEventSWStartFailed = 2109;
  static constexpr int32_t kEventH265HWStartFailed = -2304;

  ZVIVideoDecoder() = default;
  virtual ~ZVIVideoDecoder() = default;
  ZVIVideoDecoder(const ZVIVideoDecoder&) = delete;
  ZVIVideoDecoder& operator=(const ZVIVideoDecoder&) = delete;

  // The base forms clear decodeFirstFrameTS (start/stop) and answer 10010002.
  virtual int32_t start(bool isH265);
  virtual int32_t stop();
  virtual int32_t pushNal(const ZVSFramePtr& frame);
  virtual void setExternalDecoder(const std::shared_ptr<void>& decoder);

  // Every picture and every error of the concrete decoder goes through here.
  void onDecodeFrame(const kivo::platform::CMSampleBufferRef& sampleBuffer, int64_t frameType, int64_t streamType,
                     uint64_t frameIndex, uint64_t pts, uint64_t dts, uint8_t rotation, uint64_t errorCode);
  void sendNotifyEvent(int32_t code);
  // A non-empty `extInfo` replaces the event's own message.
  void sendNotifyEvent(int32_t code, const std::string* extInfo);

  void setDelegate(std::weak_ptr<ZVIVideoDecoderDelegate> d);
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> d);

  std::atomic<bool> needSortFrame{true};
  std::atomic<bool> isH265{false};
  std::atomic<int64_t> cacheFrameCount{0};
  std::atomic<int32_t> streamType{0};
  std::atomic<int32_t> outFormat{0};  // 0 I420, 3 NV12
  std::atomic<uint64_t> decodeFirstFrameTS{0};
  std::shared_ptr<ZVMorvikDecoderFactoryInterface> decoderFactory;  // the app's H.265 decoder factory

  void setUsrID(const std::string& id);
  std::string usrID() const;

 private:
  mutable std::mutex mutex_;
  std::string usrID_;                                     // guarded by mutex_
  std::weak_ptr<ZVIVideoDecoderDelegate> delegate_;       // guarded by mutex_
  std::weak_ptr<ZVINotifyDelegate> notifyDelegate_;      // guarded by mutex_
  std::weak_ptr<SinkManager::ISink> jitterBufferSink_;   // guarded by mutex_
};

}  // namespace zvmorvik

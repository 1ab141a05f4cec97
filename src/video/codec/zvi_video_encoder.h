// ZVIVideoEncoder: the base class of every video encoder. It keeps the
// shared counters, the target bitrate and the two delegates, and builds the
// event dictionaries all encoders send to their notify delegate.
//
// Threading: every method may be called from any thread. The delegates are
// held weakly under one mutex and locked for each call; the counters are
// atomics. Events are delivered synchronously on the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/status/zvc_module.h"
#include "platform/media/core_media.h"
#include "video/codec/zvi_notify_delegate.h"
#include "video/codec/zvs_nal_packet.h"
#include "video/codec/zvs_video_encoder_param.h"

namespace zvmorvik {

// Result codes of the encoder entry points.
inline constexpr int32_t kVideoEncodeOK = 0;
inline constexpr int32_t kVideoEncodeErrNotImplemented = 10000002;
inline constexpr int32_t kVideoEncodeErrInvalidParam = 10000003;
inline constexpr int32_t kVideoEncodeErrCreateFailed = 10000004;
inline constexpr int32_t kVideoEncodeErrEncodeFailed = 10000005;
inline constexpr int32_t kVideoEncodeErrRejected = 10000006;
inline constexpr int32_t kVideoEncodeErrNoAttachments = 10000007;
// Event only: the platform session became unusable; the owner restarts.
inline constexpr int32_t kVideoEncodeEventSessionInvalid = 10000009;

class ZVIVideoEncoder;

// Output of an encoder. Only onEncodeNAL is required.
class ZVIVideoEncoderDelegate {
 public:
  virtual ~ZVIVideoEncoderDelegate() = default;
  // A packet (or an empty packet with a non-zero error code).
  virtual void onEncodeNAL(const ZVSNALPacketPtr& packet, int32_t errorCode) = 0;
  virtual void onEncodeFinished(uint32_t /*streamType*/, uint64_t /*gopIndex*/, uint64_t /*rpsFrameIndex*/) {}
  // A multi-pass job has delivered its last packet.
  virtual void encodeFinished(ZVIVideoEncoder* /*encoder*/) {}
};

class ZVIVideoEncoder : public ZVCModule {
 public:
  static constexpr int32_t kEventHWEncode = 1027;
  static constexpr int32_t kEventSWEncode = 1028;
  static constexpr int32_t kEventHWStartFailed = 1103;
  static constexpr int32_t kEventEncoderType = 1104;
  static constexpr int32_t kEventSWStartFailed = 1109;
  static constexpr int32_t kEventEncodeFailed = -1303;
  static constexpr int32_t kEventH265StartFailed = -2310;
  static constexpr int32_t kEventH265Unsupported = -2311;

  ZVIVideoEncoder() = default;
  ~ZVIVideoEncoder() override = default;

  // The base forms answer 10000002.
  virtual int32_t startWith(const ZVSVideoEncoderParam* param);
  virtual int32_t stop();
  virtual int32_t pushSampleBuffer(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint64_t timestampMs);
  // End of the input; only the hardware encoders act on it.
  virtual void finishPushSampleBuffer() {}
  virtual bool hasFinishPushSampleBuffer() const { return false; }
  // The base forms do nothing.
  virtual void restartIDR() {}
  virtual void enableNearestRPS(int64_t /*mode*/) {}
  virtual void setBitrateFromQos(int64_t /*kbps*/, int32_t /*totalKbps*/) {}
  virtual void setEncodeIdrFpsFromQos(int64_t /*idrFps*/) {}
  virtual void setRPSRefBitmap(uint64_t /*frameIndex*/, uint64_t /*bitmap*/, uint64_t /*recvTimestamp*/) {}

  void setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate> d);
  std::shared_ptr<ZVIVideoEncoderDelegate> delegate() const;
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> d);
  std::shared_ptr<ZVINotifyDelegate> notifyDelegate() const;

  virtual int64_t realFPS() { return realFPS_.load(); }
  virtual int64_t encodeFrameCount() { return encodeFrameCount_.load(); }
  virtual int64_t encodeGop() { return encodeGop_.load(); }
  // The stored target (kbps).
  virtual int64_t realBitrate() { return bitrate_.load(); }
  virtual void setBitrate(int64_t kbps) { bitrate_.store(kbps); }
  int64_t frameRef() const { return frameRef_.load(); }
  void setFrameRef(int64_t v) { frameRef_.store(v); }
  int64_t encodeFps() const { return encodeFps_.load(); }
  virtual void setEncodeFps(int64_t fps) { encodeFps_.store(fps); }
  int64_t rPSEncodeMode() const { return rPSEncodeMode_.load(); }
  void setRPSEncodeMode(int64_t v) { rPSEncodeMode_.store(v); }
  bool isH265() const { return isH265_.load(); }
  void setIsH265(bool v) { isH265_.store(v); }

  void sendNotifyEvent(int32_t eventId);
  // A non-null `extInfo` replaces the event's own "EVT_MSG".
  void sendNotifyEvent(int32_t eventId, const std::string* extInfo);

 protected:
  std::atomic<int64_t> realFPS_{0};
  std::atomic<int64_t> encodeFrameCount_{0};
  std::atomic<int64_t> encodeGop_{0};
  std::atomic<int64_t> bitrate_{0};

 private:
  mutable std::mutex delegateMutex_;
  std::weak_ptr<ZVIVideoEncoderDelegate> delegate_;    // guarded by delegateMutex_
  std::weak_ptr<ZVINotifyDelegate> notifyDelegate_;    // guarded by delegateMutex_
  std::atomic<int64_t> frameRef_{0};
  std::atomic<int64_t> encodeFps_{0};
  std::atomic<int64_t> rPSEncodeMode_{0};
  std::atomic<bool> isH265_{false};
};

// "CBR"/"VBR"/"unknown" and "Baseline"/"Main"/"High"/"unknown" for the
// encoders' start lines.
const char* RateControlName(int32_t rcMethod);
const char* ProfileName(int32_t profile);

}  // namespace zvmorvik

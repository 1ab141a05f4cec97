// ZVCVideoEncoder: the encoder front of one encoded stream. It owns exactly
// one concrete encoder of the chosen type (1 hardware, 2 software, 3
// hardware multi-pass), forwards every call to it and lets the owner switch
// the type at run time.
//
// Threading: any method may be called from any thread. The running flag and
// the type switch are guarded by the front's (recursive) lock; forwarding
// takes no lock (the encoders guard their own state); the current encoder is
// an atomic shared pointer. The front keeps a record of its control calls
// (not of pushed pictures) for tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/core_media.h"
#include "video/codec/zvi_video_encoder.h"

namespace zvmorvik {

class ZVCVideoEncoder {
 public:
  // The pass callback of the multi-pass encoder: the time ranges to push
  // again and the completion to call once they are pushed.
  using FirstPassEncodeFinished =
      std::function<void(const std::vector<kivo::platform::CMTimeRange>& ranges, std::function<void()> completion)>;

  static std::shared_ptr<ZVCVideoEncoder> encoder(int32_t type);
  // 1 and 2 yes; 3 the multi-pass probe's answer; anything else no.
  static bool hasEncoder(int32_t type);
  // Worked out once per process: whether the platform session accepts a
  // multi-pass storage.
  static bool supportMultipassEncoding();
  static int supportMultipassProbeCountForTesting();

  explicit ZVCVideoEncoder(int32_t type);
  ~ZVCVideoEncoder();
  ZVCVideoEncoder(const ZVCVideoEncoder&) = delete;
  ZVCVideoEncoder& operator=(const ZVCVideoEncoder&) = delete;

  void createEncoderWithType(int32_t type);
  void setEncoderType(int32_t type);
  int32_t encoderType();
  std::shared_ptr<ZVIVideoEncoder> videoEncoder() const { return videoEncoder_.load(); }

  // Marks the front running whatever the encoder answers; 0 without encoder.
  int32_t startWith(const ZVSVideoEncoderParam* param);
  bool isRunning();
  int32_t stop();
  int32_t pushSampleBuffer(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint64_t timestampMs);
  void finishPushSampleBuffer();
  void setFirstPassEncodeFinished(FirstPassEncodeFinished callback);

  void setDelegate(std::weak_ptr<ZVIVideoEncoderDelegate> delegate);
  void setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate);
  void setID(const std::string& id);
  void setBitrate(int64_t kbps);
  void restartIDR();
  // QoS decisions: frame rate, bitrate with the whole video budget (kbps),
  // key-frame interval and nearest-reference mode.
  void setEncodeFps(int64_t fps);
  void setBitrateFromQos(int64_t kbps, int32_t totalKbps);
  void setEncodeIdrFpsFromQos(int64_t idrFps);
  void enableNearestRPS(int64_t mode);
  void setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp);
  int64_t realBitrate();
  int64_t realFPS();
  int64_t encodeFrameCount();
  int64_t realGop();

  std::vector<std::string> callsForTesting();

 private:
  void Record(std::string call);

  std::recursive_mutex mutex_;
  int32_t type_ = 0;                                     // guarded by mutex_
  bool running_ = false;                                 // guarded by mutex_
  std::atomic<std::shared_ptr<ZVIVideoEncoder>> videoEncoder_;
  std::mutex callsMutex_;
  std::vector<std::string> calls_;  // guarded by callsMutex_
};

}  // namespace zvmorvik

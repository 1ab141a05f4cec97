// ZVCVideoEncoder: the encoder front of one local video stream. This build is
// a stand-in until the video encoders land: it keeps its type, running state
// and settings and records every call, in order, for tests; it encodes
// nothing.
//
// Threading: any method may be called from any thread; one mutex guards the
// state and the call record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zvmorvik {

class ZVCVideoEncoder {
 public:
  // Encoder types: 1 hardware, 2 software, 3 hardware two-pass.
  static std::shared_ptr<ZVCVideoEncoder> encoder(int32_t type);
  // Types 1 and 2 are always available; no other.
  static bool hasEncoder(int32_t type);

  explicit ZVCVideoEncoder(int32_t type);
  ZVCVideoEncoder(const ZVCVideoEncoder&) = delete;
  ZVCVideoEncoder& operator=(const ZVCVideoEncoder&) = delete;

  // Marks the front running; 0.
  int32_t startWith();
  bool isRunning();
  void stop();
  void setEncoderType(int32_t type);
  int32_t encoderType();
  void setID(const std::string& id);
  void setBitrate(int64_t kbps);
  void restartIDR();
  // QoS decisions: frame rate, bitrate with the whole video budget (kbps),
  // key-frame interval and nearest-reference mode.
  void setEncodeFps(int64_t fps);
  void setBitrateFromQos(int64_t kbps, int32_t totalKbps);
  void setEncodeIdrFpsFromQos(int64_t idrFps);
  void enableNearestRPS(int64_t mode);

  std::vector<std::string> callsForTesting();

 private:
  void Record(std::string call);  // mutex_ held

  std::mutex mutex_;
  int32_t type_;                    // guarded by mutex_
  bool running_ = false;            // guarded by mutex_
  std::vector<std::string> calls_;  // guarded by mutex_
};

}  // namespace zvmorvik

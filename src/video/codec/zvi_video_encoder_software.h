// The software codec's interfaces and records: what the software encoder
// front holds (ZVIVideoEncoderSoftware), what the codec reports to
// (ZVIVideoEncoderListener, held weakly), the encoded-frame record handed
// to that listener and the raw-frame record of the codec's queue.
//
// Threading: the listener is called on the codec's "EncoderThread" only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/codec/zvs_video_encoder_param.h"

namespace zvmorvik {

// NAL type of an encoded frame record.
enum ZVENALType : int32_t {
  kZVNALTypeError = -1,
  kZVNALTypeIDR = 0,
  kZVNALTypeP = 1,
  kZVNALTypeI = 7,
};

// 0 or one of the encoder result codes (10000003 .. 10000005 here).
using ZVEVideoEncoderError = int32_t;

// One encoded frame for the listener.
struct tagZVSNALPacket {
  int32_t nalType = kZVNALTypeError;
  std::vector<uint8_t> data;  // the frame's NAL units, Annex B or length-prefixed
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t frameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;
  uint64_t dts = 0;
};

// One queued raw frame: an I420 buffer of width x height x 3 / 2 bytes from
// the C allocator, owned (and freed) by the queue.
struct tagZVSYuvData {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t* data = nullptr;
  uint64_t pts = 0;  // ms
};

class ZVIVideoEncoderListener {
 public:
  virtual ~ZVIVideoEncoderListener() = default;
  // A frame, an error record (type -1, no bytes) with a non-zero code, or
  // null with 0 at the end of a flush.
  virtual void onEncodeNAL(const tagZVSNALPacket* /*packet*/, ZVEVideoEncoderError /*code*/) {}
  virtual void onEncodeFinished(uint32_t /*streamType*/, uint64_t /*gopIndex*/, uint64_t /*gopFrameIndex*/) {}
};

class ZVIVideoEncoderSoftware {
 public:
  virtual ~ZVIVideoEncoderSoftware() = default;

  // 0, 10000003 (zero size, rate or GOP) or 10000004 (open failure).
  virtual int32_t start(const ZVSVideoEncoderParam& param) = 0;
  virtual int32_t stop() = 0;
  virtual void setListener(std::weak_ptr<ZVIVideoEncoderListener> listener) = 0;
  // 0, or -1 for a frame above the current frame number.
  virtual int32_t setRPSRefBitmap(int64_t frame, uint16_t bitmap, int64_t recvTime) = 0;
  virtual void enableNearestRPS(int32_t n) = 0;
  virtual void restartIDR() = 0;
  // Takes over `buffer` (from malloc, width x height x 3 / 2 bytes of I420).
  virtual void pushFrame(uint8_t* buffer, uint32_t width, uint32_t height, uint64_t pts, int32_t flag) = 0;
  // Copies the three planes before it returns.
  virtual void pushFrame(const uint8_t* y, int32_t yStride, const uint8_t* u, int32_t uStride, const uint8_t* v,
                         int32_t vStride, uint32_t width, uint32_t height, uint64_t pts, int32_t flag) = 0;
  // Copies the packed I420 bytes; waits while 20 frames are queued.
  virtual void pushFrameSync(const uint8_t* data, uint32_t width, uint32_t height, uint64_t pts) = 0;
  virtual void setBitrate(uint32_t kbps) = 0;
  virtual void setEncodeFps(uint32_t fps) = 0;
  virtual void setBitrateFromQos(uint32_t kbps, uint32_t totalKbps) = 0;
  virtual void setEncodeIdrFpsFromQos(uint32_t fps) = 0;
  virtual void setEncodeLogLevel(int32_t level) = 0;
  virtual void setstatisticsEnable(bool enable, bool consoleOutput, int32_t writeRate) = 0;
  virtual uint32_t getRealBitrate() = 0;
  virtual uint32_t getRealFPS() = 0;
  virtual uint32_t getEncodeFrameCount() = 0;
  virtual uint32_t getGop() = 0;
  virtual void signalEOSAndFlush() = 0;
  virtual void OnRpsReport(uint32_t gopIndex, uint32_t frameIndex, uint16_t bitmap, uint64_t timeMs) = 0;
  virtual void OnRequestIFrame() = 0;
  virtual void setID(const std::string& id) = 0;
};

}  // namespace zvmorvik

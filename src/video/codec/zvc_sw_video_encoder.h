// ZVCSWVideoEncoder: encoder type 2, the front of the software codec
// (ZVCSoftwareVideoCodec). Start, stop and the hand-over of I420 pictures
// run on its serial queue "SWVideoEncoderQueue"; the codec encodes on its
// own "EncoderThread" and reports back through CSoftwareVideoEncoderListenerAdpt,
// which turns records into ZVSNALPacket objects for the delegate (on the
// codec's thread). Setters and getters go straight to the codec.
//
// Threading: any method from any thread; pushSampleBuffer blocks its caller
// until the planes are copied. Create with create() (the adapter holds the
// front weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch_queue.h"
#include "video/codec/zvi_video_encoder.h"
#include "video/codec/zvi_video_encoder_software.h"

namespace zvmorvik {

class ZVCSoftwareVideoCodec;

class CSoftwareVideoEncoderListenerAdpt : public ZVIVideoEncoderListener,
                                          public std::enable_shared_from_this<CSoftwareVideoEncoderListenerAdpt> {
 public:
  using FrameCallback = std::function<void(const tagZVSNALPacket*, ZVEVideoEncoderError)>;
  using FinishedCallback = std::function<void(uint32_t, uint64_t, uint64_t)>;

  void setFrameCallback(FrameCallback callback);
  void setFinishedCallback(FinishedCallback callback);
  void onEncodeNAL(const tagZVSNALPacket* packet, ZVEVideoEncoderError code) override;
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) override;

 private:
  std::mutex mutex_;
  FrameCallback frame_;        // guarded by mutex_
  FinishedCallback finished_;  // guarded by mutex_
};

class ZVCSWVideoEncoder : public ZVIVideoEncoder, public std::enable_shared_from_this<ZVCSWVideoEncoder> {
 public:
  static std::shared_ptr<ZVCSWVideoEncoder> create();
  ZVCSWVideoEncoder();
  ~ZVCSWVideoEncoder() override;

  // 0 always; the outcome arrives as events 1028 + 1104 or 1109.
  int32_t startWith(const ZVSVideoEncoderParam* param) override;
  int32_t stop() override;
  // 10000005 for a null buffer; otherwise 0 (unsupported formats dropped).
  int32_t pushSampleBuffer(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) override;
  void restartIDR() override;
  void enableNearestRPS(int64_t mode) override;
  void setBitrateFromQos(int64_t kbps, int32_t totalKbps) override;
  void setEncodeIdrFpsFromQos(int64_t idrFps) override;
  void setRPSRefBitmap(uint64_t frameIndex, uint64_t bitmap, uint64_t recvTimestamp) override;
  void setBitrate(int64_t kbps) override;
  void setEncodeFps(int64_t fps) override;
  // An acknowledgement of `frame` with an empty bitmap.
  void setFrameRef(int64_t frame);
  int64_t realBitrate() override;
  int64_t realFPS() override;
  int64_t encodeFrameCount() override;
  int64_t encodeGop() override;
  void setID(const std::string& id);

  std::shared_ptr<ZVCSoftwareVideoCodec> codecForTesting() const { return codec_; }
  void flushQueueForTesting() { queue_->Flush(); }

 private:
  void init();
  void stopInternal();
  void callDelegate(const tagZVSNALPacket* packet, ZVEVideoEncoderError error);
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t rpsFrameIndex);

  std::shared_ptr<ZVCSoftwareVideoCodec> codec_;
  std::shared_ptr<CSoftwareVideoEncoderListenerAdpt> adapter_;
  std::shared_ptr<kivo::platform::DispatchQueue> queue_;
  std::atomic<int32_t> streamType_{0};
};

}  // namespace zvmorvik

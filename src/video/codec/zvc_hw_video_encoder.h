// ZVCHWVideoEncoder: encoder type 1, a real-time H.264 or H.265 encoder over
// the platform compression session. Pictures are pushed with a millisecond
// time stamp, encoded on the serial queue "HWVideoEncoderQueue" (optionally
// paced through a cache of the newest two pictures drained by a timer at
// the frame rate), and every compressed sample becomes one ZVSNALPacket
// (Annex B or 4-byte lengths, parameter sets before key frames) handed to
// the delegate on the session's callback thread.
//
// Threading: public methods may be called from any thread. The object lock
// (recursive) guards the session, queue, timer, cache and configuration
// during start, stop, push, setEncodeFps, finish and each encode. The output
// statistics are atomics written on the callback thread. Delegates run on
// the callback thread and must not call stop/start of this encoder from
// there (stop waits for that thread). Create with std::make_shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/thread/coalescing_operation.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "platform/media/video_toolbox_encode.h"
#include "video/codec/zvi_video_encoder.h"

namespace zvmorvik {

class ZVCHWVideoEncoder : public ZVIVideoEncoder, public std::enable_shared_from_this<ZVCHWVideoEncoder> {
 public:
  ZVCHWVideoEncoder();
  ~ZVCHWVideoEncoder() override;

  static bool isH265EncodeSupported();

  int32_t startWith(const ZVSVideoEncoderParam* param) override;
  int32_t stop() override;
  int32_t pushSampleBuffer(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) override;
  void finishPushSampleBuffer() override;
  bool hasFinishPushSampleBuffer() const override { return true; }

  void setBitrate(int64_t kbps) override;
  void setBitrateFromQos(int64_t kbps, int32_t totalKbps) override;
  void setEncodeFps(int64_t fps) override;

  // Measured output figures.
  int64_t realBitrate() override { return measuredBitrate_.load(std::memory_order_relaxed); }

  // The session's output, on its callback thread; also reachable by tests
  // to feed crafted samples.
  void onCodecFinished(kivo::platform::OSStatus status, uint32_t infoFlags,
                       const kivo::platform::CMSampleBufferRef& sample, uint64_t frameRef);

  static kivo::platform::VTProfileLevel h26xProfileLevelFromEncoderProfile(int32_t profile, bool h265);

  // Figures for tests and benchmarks: the session of the current start
  // (null when stopped) and the pictures waiting in the cache.
  kivo::platform::VTCompressionSessionRef sessionForTesting();
  size_t cachedFramesForTesting();
  // Time stamps of the cached pictures, older first.
  std::deque<uint64_t> cachedTimestampsForTesting();

 private:
  using Cached = std::pair<kivo::platform::CMSampleBufferRef, uint64_t>;

  int32_t initEncoder(const ZVSVideoEncoderParam* param);
  int32_t createEncoder(const ZVSVideoEncoderParam* param, bool isRealTime);
  void releaseEncoder();
  bool encodeSample(const kivo::platform::CMSampleBufferRef& sample, uint64_t timestampMs);
  void pushTask(const kivo::platform::CMSampleBufferRef& sample, uint64_t timestampMs, uint64_t generation);
  void innerPushFrame(uint64_t generation);
  void reportEncodeFailure();
  void callDelegate(std::vector<uint8_t>&& bytes, int32_t type, uint64_t gopIndex, uint64_t gopFrameIndex,
                    uint64_t frameIndex, uint64_t pts, uint64_t dts, int32_t error);
  void onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex);

  std::recursive_mutex lock_;
  std::shared_ptr<kivo::platform::DispatchQueue> queue_;       // guarded by lock_
  std::unique_ptr<kivo::platform::DispatchTimer> timer_;       // guarded by lock_
  kivo::platform::VTCompressionSessionRef session_;            // guarded by lock_
  std::deque<Cached> sampleBuffers_;                           // guarded by lock_
  uint64_t generation_ = 0;                                    // guarded by lock_
  bool cacheOn_ = false;                                       // guarded by lock_
  int64_t configuredFps_ = 15;                                 // guarded by lock_
  int64_t configuredGop_ = 1;                                  // guarded by lock_
  int64_t sessionBitrate_ = 0;                                 // guarded by lock_
  uint64_t frameIndex_ = 0;                                    // guarded by lock_
  bool bVBR_ = false;                                          // guarded by lock_
  bool bEnableBFrame_ = false;                                 // guarded by lock_
  ZVCCoalescingOperation encodeLogger_;                        // guarded by lock_

  // Output side (callback thread; stop resets them).
  std::atomic<uint32_t> streamType_{0};
  std::atomic<bool> isAnnexB_{false};
  std::atomic<int64_t> measuredBitrate_{0};
  std::atomic<uint64_t> gopIndex_{0};
  std::atomic<uint64_t> gopFrameIndex_{0};
  std::atomic<uint64_t> lastDts_{0};
  std::atomic<double> lastKeyTick_{0};
  std::atomic<double> lastFpsTick_{0};
  std::atomic<uint64_t> bytesSinceKey_{0};
  std::atomic<uint32_t> framesSinceSample_{0};
  std::atomic<int64_t> framesInGop_{0};
};

}  // namespace zvmorvik

// ZVCSoftwareVideoCodec: the software H.264 encoder (x264) behind the
// software encoder front. Raw I420 frames wait in a short queue (2 frames;
// 1 or 2 with reference-picture selection) for the named thread
// "EncoderThread", which paces itself to the current frame rate, runs the
// pending setter tasks, encodes and hands each frame either to the listener
// (tagZVSNALPacket, with enableNalCallback) or to the room core through
// sink kind 1 (ZVSVideoFrame). With enableRPS it also registers as sink
// kind 7 and runs the reference-picture-selection state machine on the
// receivers' acknowledgements.
//
// Threading: every public method may be called from any thread. Setters
// only post tasks that run on "EncoderThread" before the next frame; pushes
// copy the picture and return (pushFrameSync waits while 20 frames are
// queued and an encoder thread runs). Getters read relaxed atomics.
// Everything that touches x264 runs under the encoder mutex, on
// "EncoderThread" except during start and stop. Lock order: the frame-queue
// mutex is never held while taking the encoder mutex; the acknowledgement
// set has its own mutex, taken last.
#pragma once

#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/status/zvc_status_module.h"
#include "base/thread/coalescing_operation.h"
#include "base/util/picture_rate_meter.h"
#include "base/util/seq_num_unwrapper.h"
#include "video/codec/x264_rps_extension.h"
#include "video/codec/zv_bitrate_statistics.h"
#include "video/codec/zvc_sync_runnable.h"
#include "video/codec/zvi_video_encoder_software.h"

namespace zvmorvik {

class ZVCThread;

// Encode modes of reference-picture selection.
enum ZVERPSEncodeMode : uint32_t {
  kRPSEncodeModeIDR = 1,
  kRPSEncodeModeI = 2,
  kRPSEncodeModeP = 3,
};
const char* RPSEncodeModeName(uint32_t mode);

// The conversion helpers of the codec's interface (no caller here).
int32_t getRealEncodeBitrate(int32_t a, int32_t b, int32_t c);
int32_t ConvertToEncodeType(int32_t t, int32_t defaultType);
int32_t ConvertToEncodeLogType(int32_t v);
int32_t ConvertToUserType(int32_t v);
int32_t GetRandomInteger(int32_t low, int32_t high);

class ZVCSoftwareVideoCodec : public IVideoRPSCtrl,
                              public ZVIVideoEncoderSoftware,
                              public std::enable_shared_from_this<ZVCSoftwareVideoCodec> {
 public:
  // The monotonic clock and the pacing sleep; tests drive both.
  struct Clock {
    std::function<uint64_t()> now;       // ms
    std::function<void(uint64_t)> sleepMs;
  };
  static constexpr uint32_t kSyncQueueLimit = 20;
  static constexpr uint32_t kMaxAckedFrames = 200;
  static constexpr int64_t kRefDistanceLimit = 120;
  // Reference selection: intra pictures keep this far apart, and an
  // acknowledgement younger than kAckFreshMs shows the receiver is decoding.
  static constexpr uint64_t kMinIntraIntervalMs = 1000;
  static constexpr uint64_t kAckFreshMs = 1000;

  ZVCSoftwareVideoCodec();
  ~ZVCSoftwareVideoCodec() override;
  ZVCSoftwareVideoCodec(const ZVCSoftwareVideoCodec&) = delete;
  ZVCSoftwareVideoCodec& operator=(const ZVCSoftwareVideoCodec&) = delete;

  // ZVIVideoEncoderSoftware
  int32_t start(const ZVSVideoEncoderParam& param) override;
  int32_t stop() override;
  void setListener(std::weak_ptr<ZVIVideoEncoderListener> listener) override;
  int32_t setRPSRefBitmap(int64_t frame, uint16_t bitmap, int64_t recvTime) override;
  void enableNearestRPS(int32_t n) override;
  void restartIDR() override;
  void pushFrame(uint8_t* buffer, uint32_t width, uint32_t height, uint64_t pts, int32_t flag) override;
  void pushFrame(const uint8_t* y, int32_t yStride, const uint8_t* u, int32_t uStride, const uint8_t* v,
                 int32_t vStride, uint32_t width, uint32_t height, uint64_t pts, int32_t flag) override;
  void pushFrameSync(const uint8_t* data, uint32_t width, uint32_t height, uint64_t pts) override;
  void setBitrate(uint32_t kbps) override;
  void setEncodeFps(uint32_t fps) override;
  void setBitrateFromQos(uint32_t kbps, uint32_t totalKbps) override;
  void setEncodeIdrFpsFromQos(uint32_t fps) override;
  void setEncodeLogLevel(int32_t level) override;
  void setstatisticsEnable(bool enable, bool consoleOutput, int32_t writeRate) override;
  uint32_t getRealBitrate() override { return realBitrate_.load(std::memory_order_relaxed); }
  uint32_t getRealFPS() override { return realFps_.load(std::memory_order_relaxed); }
  uint32_t getEncodeFrameCount() override { return framesSinceSample_.load(std::memory_order_relaxed); }
  uint32_t getGop() override { return static_cast<uint32_t>(prevGopFrames_.load(std::memory_order_relaxed)); }
  void signalEOSAndFlush() override;
  // IVideoRPSCtrl and ZVIVideoEncoderSoftware
  void OnRpsReport(uint32_t gopIndex, uint32_t frameIndex, uint16_t bitmap, uint64_t timeMs) override;
  void OnRequestIFrame() override;
  void setID(const std::string& id) override;

  // Posted to the setter queue; takes effect before the next picture.
  void setEncodeMode(uint32_t mode);

  // Test seams: set before start.
  void setClockForTesting(Clock clock);
  void setRpsExtensionForTesting(std::shared_ptr<X264RpsExtension> extension);

  // Observers for tests and the front (relaxed atomics).
  uint32_t encodeModeForTesting() const { return encodeMode_.load(std::memory_order_relaxed); }
  uint32_t currentFpsForTesting() const { return currentFps_.load(std::memory_order_relaxed); }
  size_t queuedFramesForTesting();
  size_t ackedFramesForTesting();
  size_t setterTasksForTesting() { return setterQueue_->size(); }
  // A copy of the x264 parameters of the open encoder (zeroed when closed).
  x264_param_t paramForTesting();
  bool isOpenForTesting();
  uint32_t frameNumberForTesting() const { return frameNumber_.load(std::memory_order_relaxed); }
  // Runs the setter tasks on the calling thread (tests with no thread).
  void runSetterTasksForTesting();

 private:
  // Encoder thread and queues.
  void queueFrame(uint8_t* buffer, uint32_t width, uint32_t height, uint64_t pts, int32_t flag);
  void startEncoderThread();
  void stopEncoderThread();
  static void runEncoderLoop(std::weak_ptr<ZVCSoftwareVideoCodec> weak, uint32_t generation);
  int doAllEncode(uint32_t generation);
  int doEncode(const tagZVSYuvData& frame);
  void delayForFpsControl(uint32_t fps, bool force);
  void stopInterval();
  void freeQueuedFrames();
  void callError(uint64_t frameIndex, ZVEVideoEncoderError code);
  void postSetter(std::function<void()> task);

  // x264.
  int initEncoder(const ZVSVideoEncoderParam& param);
  void initLiveEncoderParam(const ZVSVideoEncoderParam& param);
  void uninitEncoder();
  int doEncodeInternal();
  // Bitrate and VBV of x264 for the target `bitrate`, scaled to the picture
  // rate that really arrives (below).
  void applyVbv(uint32_t bitrate);
  // x264 budgets every picture as 1/(the frame rate it was opened with) of a
  // second and ignores later frame-rate changes, so a source delivering 4 of
  // 30 pictures a second would get an eighth of its bitrate. The codec
  // measures the picture rate from the capture pts of the pictures it
  // encodes, scales x264's rates by opened / measured at once, and without
  // reference selection reopens x264 at the measured rate once it has held
  // for a second (the next picture is then an IDR).
  double measuredFps() const;
  bool updateRateScale();
  int reopenForPictureRate();
  // In average-bitrate mode x264 keeps the average it was opened with: a
  // running encoder takes only the new VBV ceiling, so a lower target shows
  // through the ceiling and a higher one not at all (the codec opens at the
  // size default and gets the host's target only with its first picture).
  // Without reference selection the codec reopens x264 at the next picture
  // that is a key picture anyway: the first one, a requested one or the key
  // interval's; with it x264 is never reopened (below).
  // True when x264 was opened again (or failed to, x264_ null).
  bool reopenForBitrate(bool keyNext);
  // With reference selection a reopen would lose the references the
  // receiver acknowledged, so in average-bitrate mode x264 is opened with
  // an average above every target it will be given (kOpenAverageFactor
  // times the size default) and each picture's VBV maximum is the target
  // itself: the average-bitrate control always asks for more than the VBV
  // lets through, and what is sent follows each target from the next
  // picture. A target above that average is not reached.
  void openAboveEveryTarget(uint32_t sizeDefault);
  static constexpr int kOpenAverageFactor = 8;
  // Hands out the pictures x264 still holds (frame threads, lookahead),
  // then closes it and opens it with the current parameters and rates.
  void reopenX264();
  // Encodes with no picture until x264 holds none, delivering each one.
  void drainDelayedPictures();
  // On the encoder thread while its queue is empty: once no picture has
  // come for kInputGapFlushIntervals picture intervals (at least
  // kInputGapFlushMinMs), hands out the pictures x264 still holds and
  // reopens it, the next picture a key picture. A source that stops (the
  // camera stopped or interrupted, a host that stops sending) otherwise
  // left its last pictures inside x264, sent after it came back, seconds
  // old, before its fresh ones.
  void flushAfterInputGap();
  void accountFrame(bool keyFrame, size_t length, uint64_t now, bool writeStatus);
  void callListener(int32_t nalType, uint64_t pts, uint64_t dts);
  void DoSinkCall(std::weak_ptr<SinkManager::ISink>* cache, uint64_t streamId, int32_t nalType, int64_t distance,
                  uint64_t pts, uint32_t* gopIndexOut, int64_t* gopFrameIndexOut, bool* delivered);
  static void x264LogCallback(void* context, int level, const char* format, va_list args);
  static void x264DiscardLog(void*, int, const char*, va_list) {}

  // Reference-picture selection.
  void resetRPS();
  // A 16-bit frame number of a report in the codec's numbering; -1 when
  // it cannot be unwrapped.
  int64_t unwrapReported(uint32_t raw);
  void excuteSetEncodeMode(uint32_t mode);
  void excuteSetRefFrameId(int64_t frame);
  void onAckTask(int64_t frame);
  void checkRefDistance(int64_t frameNumber, int64_t refFrameNumber);
  int rpsFrameType();
  int nearestFlag();
  bool ackFresh() const;
  // After each picture with reference selection: remembers intra pictures.
  void noteRpsPicture(int32_t nalType);
  static void rpsPreEncode(void* context);
  static void rpsEvent(void* context, int event);

  uint64_t now() const { return clock_.now(); }
  std::string address() const;

  Clock clock_;
  std::weak_ptr<ZVIVideoEncoderListener> listener_;  // guarded by listenerMutex_
  std::mutex listenerMutex_;
  ZVSVideoEncoderParam param_;  // guarded by encoderMutex_
  std::atomic<int32_t> streamType_{0};
  std::mutex idMutex_;
  std::string moduleId_;      // guarded by idMutex_
  ZVCStatusModule status_;    // id set under idMutex_

  // Encoder mutex: x264, pictures, configuration, the thread object.
  std::recursive_mutex encoderMutex_;
  std::condition_variable_any frameCv_;  // encoder loop waits (encoder mutex)
  uint32_t generation_ = 0;
  std::unique_ptr<ZVCThread> thread_;
  std::atomic<bool> threadRunning_{false};

  // Frame queue.
  std::mutex frameMutex_;
  std::condition_variable spaceCv_;  // pushFrameSync waits (frame mutex)
  std::list<tagZVSYuvData> frames_;  // oldest first
  uint32_t queueLimit_ = 2;
  uint64_t lastSyncWaitLog_ = 0;

  std::unique_ptr<CZVCSyncRunnable> setterQueue_;
  CZVCSyncRunnable ackQueue_;

  std::atomic<uint64_t> framesOffered_{0};
  uint64_t framesOfferedAtSample_ = 0;
  std::vector<uint32_t> encodeDurations_;  // guarded by encoderMutex_

  // Pacing (encoder thread).
  bool pacingStarted_ = false;
  uint64_t pacingCount_ = 0;
  uint64_t pacingOrigin_ = 0;
  uint32_t pacingFps_ = 0;
  float pacingInterval_ = 0;

  ZVCCoalescingOperation encodeLog_;
  ZVCCoalescingOperation sendLog_;
  std::unique_ptr<ZVBitrateStatistics> statistics_;

  // x264 state (encoder mutex).
  x264_param_t x264Param_{};
  x264_t* x264_ = nullptr;
  x264_picture_t picIn_{};
  x264_picture_t picOut_{};
  bool picAllocated_ = false;
  std::vector<uint8_t> frameBytes_;
  std::atomic<int> x264LogLevel_{X264_LOG_ERROR};
  // Picture-rate measurement (encoder mutex).
  uint32_t openFps_ = 0;   // the frame rate x264 was opened with
  double scaleFps_ = 0;    // the measured rate the scale is set for; 0: none
  bool rateReopenDue_ = false;  // the average changed since x264 was opened
  PictureRateMeter rateMeter_;

  uint64_t gopIndex_ = 0;
  uint32_t gopFrameIndex_ = 0;
  std::atomic<uint32_t> frameNumber_{0};
  uint64_t curGopFrames_ = 0;
  std::atomic<uint64_t> prevGopFrames_{0};
  int64_t refFrameNumber_ = 0;
  std::atomic<uint32_t> currentFps_{15};
  std::atomic<uint32_t> normalFps_{15};
  std::atomic<uint32_t> idrFps_{8};
  uint32_t currentBitrate_ = 0;
  std::atomic<uint32_t> normalBitrate_{0};
  std::atomic<uint32_t> idrBitrate_{0};
  std::atomic<uint32_t> startFps_{15};
  std::atomic<uint32_t> gop_{0};
  std::atomic<uint32_t> realBitrate_{0};
  std::atomic<uint32_t> realFps_{0};
  uint64_t bytesSinceKey_ = 0;
  uint64_t lastKeyTime_ = 0;
  uint64_t lastSampleTime_ = 0;
  std::atomic<uint32_t> framesSinceSample_{0};
  std::atomic<uint64_t> lastIdrTime_{0};
  int32_t profile_ = 0;
  std::atomic<bool> enableRPS_{false};
  bool enableNalCallback_ = false;
  bool keyFrameOnly_ = false;
  int32_t rcMethod_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::atomic<int> frameTypeRequest_{1};
  // When the encoder thread last took a picture (ms of clock_; guarded by
  // encoderMutex_), and whether the gap since then was flushed.
  uint64_t lastInputMs_ = 0;
  bool inputGapFlushed_ = true;
  static constexpr uint64_t kInputGapFlushIntervals = 4;
  static constexpr uint64_t kInputGapFlushMinMs = 250;
  // The registry's handles, not the consumers: a consumer that is replaced
  // or unregistered while it lives on (another room connection taking the
  // stream over) is noticed at the next frame and the registry asked again.
  std::weak_ptr<SinkManager::ISink> sinkStream_;
  std::weak_ptr<SinkManager::ISink> sinkStream8_;

  // Reference-picture selection.
  std::atomic<uint32_t> encodeMode_{kRPSEncodeModeIDR};
  bool longTermRef_ = false;
  uint32_t lastSeenFrame_ = 0;
  std::mutex ackMutex_;
  std::set<uint32_t> ackedFrames_;  // guarded by ackMutex_
  // The last frame number delivered to a sink: 16-bit reports unwrap
  // around it.
  uint32_t lastDeliveredFrame_ = 0;  // guarded by ackMutex_
  bool hasDeliveredFrame_ = false;   // guarded by ackMutex_
  uint32_t firstFrameNumber_ = 0;             // of this start
  uint64_t lastAckTime_ = 0;
  bool intraSent_ = false;       // an intra picture since the start
  uint64_t lastIntraTime_ = 0;   // ms
  uint32_t lastAckFrame_ = 0;
  uint32_t ackLagSum_ = 0;
  uint32_t ackCount_ = 0;
  std::atomic<uint32_t> nearestN_{3};
  uint32_t nearestCounter_ = 0;
  int64_t lastRefFrameId_ = -1;
  ZVSX264RpsConfig rpsConfig_;
  std::shared_ptr<X264RpsExtension> rpsExt_;
  bool rpsInstalled_ = false;
};

}  // namespace zvmorvik

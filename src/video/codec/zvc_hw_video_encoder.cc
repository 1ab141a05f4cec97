/*
 * Turns captured pictures into H.264 or H.265 packets through a platform compression session. A
 * pushed sample hops onto a dispatch queue made at start and is encoded there at once or, with the
 * cache on, parked in a short list that a timer on the same queue drains at the frame rate. The
 * session answers through a C callback, which rewrites the output, updates the statistics and
 * hands a packet to the delegate. One recursive lock guards session, queue, timer and cache, while
 * the counters the callback updates are atomics. A generation number, raised by stop and again by
 * start, lets pushes and ticks left from an earlier run notice that they are stale.
 */
#include "video/codec/zvc_hw_video_encoder.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_encoder_output.h"
#include "video/codec/zvc_video_codec_utils.h"

namespace zvmorvik {

using namespace kivo::platform;

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define VENC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char* kStreamTypeNote = "streamType: 2-big, 3-small, 7-sub";

// refCon is the bare encoder pointer given to VTCompressionSessionCreate, so the session must be
// invalidated before the encoder dies. frameRef is no address but the frame number packed into a
// pointer by encodeSample: frame 7 travels as pointer value 7 and is unpacked to 7 here.
void OutputCallback(void* refCon, void* frameRef, OSStatus status, uint32_t flags, const CMSampleBufferRef& sample) {
  static_cast<ZVCHWVideoEncoder*>(refCon)->onCodecFinished(status, flags, sample,
                                                           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(frameRef)));
}

}  // namespace

ZVCHWVideoEncoder::ZVCHWVideoEncoder() : encodeLogger_(createCoalescingOperationWithIntervals({1, 10, 30})) {
  VENC_LOG(kLevelInfo, "ZVCHWVideoEncoder init:%p", static_cast<void*>(this));
}

// Weak pointers held by queued tasks have expired by now, so those tasks do nothing. stop() is
// still needed to flush and invalidate the session, whose callback holds a bare pointer to this
// object.
ZVCHWVideoEncoder::~ZVCHWVideoEncoder() {
  VENC_LOG(kLevelInfo, "ZVCHWVideoEncoder dealloc:%p", static_cast<void*>(this));
  stop();
}

bool ZVCHWVideoEncoder::isH265EncodeSupported() { return ZVCVideoCodecUtils::isSupportEncodeH265(); }

// The profile number counts for H.264 alone. Any value other than 3 or 2, unknown ones included,
// ends up as baseline.
VTProfileLevel ZVCHWVideoEncoder::h26xProfileLevelFromEncoderProfile(int32_t profile, bool h265) {
  if (h265) return VTProfileLevel::kHEVCMainAuto;
  if (profile == 3) return VTProfileLevel::kH264HighAuto;
  if (profile == 2) return VTProfileLevel::kH264MainAuto;
  return VTProfileLevel::kH264BaselineAuto;
}

// A null param returns before stop(), so a running session is left alone; any other call ends the
// previous run first. Asking for H.265 where it isn't supported is no failure: an event is sent
// and H.264 is used. If initEncoder fails, queue_ stays in place, so later pushes are accepted and
// then fail one by one through the delegate until stop().
int32_t ZVCHWVideoEncoder::startWith(const ZVSVideoEncoderParam* param) {
  if (!param) return kVideoEncodeErrInvalidParam;
  stop();
  const bool h265 = isH265EncodeSupported() && param->enableHEVC;
  setIsH265(h265);
  if (param->enableHEVC && !h265) sendNotifyEvent(kEventH265Unsupported);
  char line[512];
  std::snprintf(line, sizeof(line),
                "VideoEncoder[%p]: Start [type:hardware][resolution:%u*%u][fps:%u][bitrate:%ukbps][gop:%u]"
                "[rateControl:%s][profile:%s][rps:%s][streamType:%d][enable HEVC:%s]",
                static_cast<void*>(this), param->width, param->height, param->fps, param->bitrate, param->gop,
                RateControlName(param->rcMethod), ProfileName(param->profile), param->enableRPS ? "true" : "false",
                param->streamType, h265 ? "enable" : "disable");
  morvik::monitor::OnlineLog(2, line, kStreamTypeNote, 0, nullptr);
  streamType_.store(static_cast<uint32_t>(param->streamType));
  int32_t result;
  {
    // Held through the whole setup, so no push can see the new queue together with a half-built
    // session. initEncoder takes the same lock again in releaseEncoder, which works because it is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    cacheOn_ = param->enableEncodeCache;
    queue_ = DispatchQueue::Create("HWVideoEncoderQueue");
    ++generation_;
    result = initEncoder(param);
    if (result != kVideoEncodeOK) {
      sendNotifyEvent(h265 ? kEventH265StartFailed : kEventHWStartFailed);
    } else {
      std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Start successfully, streamType:%u",
                    static_cast<void*>(this), static_cast<unsigned>(param->streamType));
      morvik::monitor::OnlineLog(2, line, kStreamTypeNote, 0, nullptr);
      sendNotifyEvent(kEventHWEncode);
      sendNotifyEvent(kEventEncoderType);
    }
    if (cacheOn_) {
      sampleBuffers_.clear();
      timer_ = std::make_unique<DispatchTimer>(queue_);
      // The handler holds a weak pointer so that the timer, a member of the encoder, doesn't keep
      // its owner alive. The generation is copied by value, which makes a late tick of this timer
      // fail the comparison after a stop or restart.
      std::weak_ptr<ZVCHWVideoEncoder> weak = weak_from_this();
      const uint64_t generation = generation_;
      timer_->SetEventHandler([weak, generation] {
        if (auto self = weak.lock()) self->innerPushFrame(generation);
      });
      // Nanoseconds per frame: 30 fps gives 33333333. The fallback of about 15 fps matters because
      // this line is reached even after initEncoder has refused an fps of 0, and the division
      // would then be by zero.
      const int64_t interval = param->fps ? 1000000000LL / param->fps : 66666666LL;
      timer_->StartNs(0, interval);
    }
  }
  VENC_LOG(kLevelInfo, "Enables %s hardware encoding", h265 ? "H265" : "H264");
  return result;
}

// Checks the parameters, fixes the starting bitrate and records the fps, GOP and bitrate that
// later changes are compared with, then builds the session. Expects lock_ to be held by the
// caller.
int32_t ZVCHWVideoEncoder::initEncoder(const ZVSVideoEncoderParam* param) {
  if (!param || param->width == 0 || param->height == 0 || param->gop == 0 || param->fps == 0) {
    VENC_LOG(kLevelError, "initEncoder param error!");
    return kVideoEncodeErrInvalidParam;
  }
  // bitrate_ outlives stop(), so a value from setBitrate or an earlier run is kept. Only when it
  // is 0 is one derived from the picture's diagonal: 1280x720 has a diagonal of about 1468.6,
  // times 1.2 gives 1762 kbps.
  if (bitrate_.load() == 0) {
    const double w = param->width, h = param->height;
    bitrate_.store(static_cast<int64_t>(std::sqrt(w * w + h * h) * 1.2));
  }
  isAnnexB_.store(param->isAnnexB);
  gopIndex_.store(param->firstGopIndex);
  configuredFps_ = param->fps;
  configuredGop_ = param->gop;
  sessionBitrate_ = bitrate_.load();
  const int32_t result = createEncoder(param, param->realtimeMode);
  // createEncoder can fail after the session exists, while setting properties or preparing, so the
  // half-configured session is dropped here.
  if (result != kVideoEncodeOK) releaseEncoder();
  return result;
}

// Replaces any existing session. Rate control method 2 changes several settings together: no
// real-time mode, no data rate cap and CAVLC instead of CABAC for H.264.
int32_t ZVCHWVideoEncoder::createEncoder(const ZVSVideoEncoderParam* param, bool isRealTime) {
  releaseEncoder();
  const bool h265 = isH265();
  OSStatus status = VTCompressionSessionCreate(static_cast<int32_t>(param->width), static_cast<int32_t>(param->height),
                                               h265 ? kCMVideoCodecType_HEVC : kCMVideoCodecType_H264,
                                               &OutputCallback, this, &session_);
  if (status != noErr) {
    VENC_LOG(kLevelError, "ZVCHWVideoEncoder VTCompressionSessionCreate failed %d", status);
    return kVideoEncodeErrCreateFailed;
  }
  const int64_t target = bitrate_.load();
  // Frame reordering is limited to H.264; a B-frame request is ignored for H.265.
  const bool reordering = param->enableBFrame && !h265;
  VTCompressionProperties p;
  // The GOP is in seconds, the interval in frames: 15 fps with a GOP of 2 gives a key frame at
  // least every 30 frames. The duration limit below covers the case where frames arrive slower
  // than fps. Widening first keeps the product from wrapping at 32 bits.
  const int64_t interval = int64_t{param->fps} * param->gop;
  if (interval != 0) p.maxKeyFrameInterval = static_cast<int32_t>(interval);
  p.maxKeyFrameIntervalDuration = param->gop;
  p.realTime = !(param->rcMethod == 2 || !isRealTime);
  p.allowTemporalCompression = true;
  p.allowFrameReordering = reordering;
  p.profileLevel = h26xProfileLevelFromEncoderProfile(param->profile, h265);
  p.expectedFrameRate = param->fps;
  // kbps to bits per second with a factor of 1024: 1000 becomes 1024000.
  p.averageBitRate = target * 1024;
  if (!reordering && param->rcMethod != 2 && !h265) {
    // A cap in bytes over a window of seconds. For 1000 kbps it is 1000 * 1024 * 2.6 / 8 = 332800
    // bytes in 2 seconds, 1.3 times the 256000 bytes the average rate would use. encodeSample
    // repeats this formula when the bitrate changes, so the two must be kept in step.
    p.dataRateLimits = VTDataRateLimits{static_cast<double>(target) * 1024 * 2.6 / 8, 2.0};
  }
  p.maxFrameDelayCount = 5;
  if (!h265) p.h264EntropyMode = param->rcMethod == 2 ? VTH264EntropyMode::kCAVLC : VTH264EntropyMode::kCABAC;
  // Remembered because encodeSample needs the same conditions later to decide whether the cap
  // applies, and no longer has the parameters.
  bVBR_ = param->rcMethod == 2;
  bEnableBFrame_ = reordering;
  status = VTSessionSetProperties(session_, p);
  if (status != noErr) {
    VENC_LOG(kLevelError, "ZVCHWVideoEncoder VTSessionSetProperties failed %d", status);
    return kVideoEncodeErrCreateFailed;
  }
  status = VTCompressionSessionPrepareToEncodeFrames(session_);
  if (status != noErr) {
    VENC_LOG(kLevelError, "ZVCHWVideoEncoder VTCompressionSessionPrepareToEncodeFrames failed %d", status);
    return kVideoEncodeErrCreateFailed;
  }
  return kVideoEncodeOK;
}

// Does nothing without a session, so it can be called from several failure and stop paths.
// Completing first delivers the pending frames through onCodecFinished; invalidating first would
// lose them. lock_ is held during that wait, so onCodecFinished must not wait for lock_: a
// callback on another thread would deadlock.
void ZVCHWVideoEncoder::releaseEncoder() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!session_) return;
  VTCompressionSessionCompleteFrames(session_, kCMTimeInvalid);
  VTCompressionSessionInvalidate(session_);
  session_.reset();
}

// Works in two stages: under the lock it tears down the session and moves timer and queue into
// locals, then it shuts those two down with the lock released. Calling it when nothing runs is
// allowed, and startWith does so.
int32_t ZVCHWVideoEncoder::stop() {
  std::shared_ptr<DispatchQueue> queue;
  std::unique_ptr<DispatchTimer> timer;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Logged only for a live session, so the stop() inside a first start stays silent.
    if (session_) {
      char line[128];
      std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Stop, streamType:%u", static_cast<void*>(this),
                    streamType_.load());
      morvik::monitor::OnlineLog(2, line, kStreamTypeNote, 0, nullptr);
    }
    if (cacheOn_) {
      timer = std::move(timer_);
      sampleBuffers_.clear();
    }
    // Comes before the counters are cleared, because the frames flushed here still pass through
    // onCodecFinished and change them. Cleared earlier, they would carry leftovers into the next
    // run.
    releaseEncoder();
    setStatusValue(0.0, 4001, static_cast<uint16_t>(streamType_.load()));
    sessionBitrate_ = 0;
    measuredBitrate_.store(0);
    realFPS_.store(0);
    lastDts_.store(0);
    gopIndex_.store(0);
    gopFrameIndex_.store(0);
    frameIndex_ = 0;
    lastKeyTick_.store(0);
    lastFpsTick_.store(0);
    bytesSinceKey_.store(0);
    framesSinceSample_.store(0);
    configuredFps_ = 15;
    configuredGop_ = 1;
    // An empty queue_ is what makes pushSampleBuffer refuse frames from here on.
    queue = std::move(queue_);
    ++generation_;
  }
  // Outside the lock: a task of the queue may be waiting for it.
  if (timer) timer->Cancel();
  // The timer goes before the queue it fires on.
  timer.reset();
  if (queue) queue->Stop();
  return kVideoEncodeOK;
}

// kVideoEncodeOK means queued, not encoded; a later failure is reported through the delegate and
// an event. Queue and generation are read under one lock so that they belong to the same run.
int32_t ZVCHWVideoEncoder::pushSampleBuffer(const CMSampleBufferRef& sampleBuffer, uint64_t timestampMs) {
  if (!sampleBuffer) {
    callDelegate({}, -1, 0, 0, 0, 0, 0, kVideoEncodeErrInvalidParam);
    sendNotifyEvent(kEventEncodeFailed);
    VENC_LOG(kLevelError, "ZVCHWVideoEncoder pushSampleBuffer error, sampleBuffer is NULL");
    return kVideoEncodeErrInvalidParam;
  }
  std::shared_ptr<DispatchQueue> queue;
  uint64_t generation;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!queue_) {
      sendNotifyEvent(kEventEncodeFailed);
      return kVideoEncodeErrRejected;
    }
    queue = queue_;
    generation = generation_;
  }
  std::weak_ptr<ZVCHWVideoEncoder> weak = weak_from_this();
  queue->Async([weak, sampleBuffer, timestampMs, generation] {
    if (auto self = weak.lock()) self->pushTask(sampleBuffer, timestampMs, generation);
  });
  return kVideoEncodeOK;
}

// Runs on the queue. With the cache on it only stores the frame and leaves encoding to the timer;
// otherwise it encodes right away.
void ZVCHWVideoEncoder::pushTask(const CMSampleBufferRef& sample, uint64_t timestampMs, uint64_t generation) {
  bool failed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (generation != generation_) return;  // stopped since the push
    if (cacheOn_) {
      // Keeps the two newest frames, so a slow timer costs old pictures rather than growing delay.
      // Pushes at 0, 33 and 66 ms with no tick between leave 33 and 66.
      if (sampleBuffers_.size() >= 2) sampleBuffers_.pop_front();
      sampleBuffers_.emplace_back(sample, timestampMs);
      return;
    }
    failed = !encodeSample(sample, timestampMs);
  }
  // Reported after the lock is released, so the delegate's code doesn't run while other threads
  // are kept waiting for it.
  if (failed) reportEncodeFailure();
}

// One timer tick encodes at most one frame, the oldest. An empty list just skips the tick.
void ZVCHWVideoEncoder::innerPushFrame(uint64_t generation) {
  bool taken = false, ok = true;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (generation != generation_ || sampleBuffers_.empty()) return;
    // A copy, not a reference: the entry has to stay valid even if the list changes during the
    // encode.
    Cached front = sampleBuffers_.front();
    taken = true;
    ok = encodeSample(front.first, front.second);
    // Checked again because the lock is recursive: code run on this thread inside encodeSample
    // could call stop() and clear the list, and pop_front on an empty deque is undefined.
    if (!sampleBuffers_.empty()) sampleBuffers_.pop_front();
  }
  if (taken && !ok) reportEncodeFailure();
}

void ZVCHWVideoEncoder::reportEncodeFailure() {
  callDelegate({}, -1, 0, 0, 0, 0, 0, kVideoEncodeErrEncodeFailed);
  sendNotifyEvent(kEventEncodeFailed);
}

// Returns false when the caller should report a failed frame. True means the frame was submitted
// or that the loss of the session has already been announced by its own event.
bool ZVCHWVideoEncoder::encodeSample(const CMSampleBufferRef& sample, uint64_t timestampMs) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!sample) {
    VENC_LOG(kLevelError, "sending NULL sampleBuffer to encoder");
    return false;
  }
  if (!session_) {
    VENC_LOG(kLevelError, "sending sampleBuffer to encoder which is not initialized");
    return false;
  }
  CVImageBufferRef pixels = CMSampleBufferGetImageBuffer(sample);
  if (!pixels) {
    VENC_LOG(kLevelError, "sending a sampleBuffer with NULL pixelbuffer");
    return false;
  }
  // Paired with the unlock after the encode call. Any new early return between the two would leave
  // the buffer locked.
  if (CVPixelBufferLockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    VENC_LOG(kLevelError, "encodeSample: can't lock pixelBuffer");
    return false;
  }
  // A timescale of 1000 keeps the milliseconds exact: 40 becomes 40/1000 s.
  const CMTime pts = CMTimeMake(static_cast<int64_t>(timestampMs), 1000);
  if (encodeLogger_) {
    encodeLogger_([timestampMs](int64_t count) {
      VENC_LOG(kLevelInfo, "[VideoCapture] hw encode pts: %llu, ticks: %ld",
               static_cast<unsigned long long>(timestampMs), static_cast<long>(count));
    });
  }
  VTCompressionProperties frameOptions;
  const int64_t target = bitrate_.load();
  // The bitrate setters only store a number; the session learns of it here, before the next frame.
  // Comparing with sessionBitrate_ avoids setting the property again for each frame.
  if (target != sessionBitrate_) {
    sessionBitrate_ = target;
    VTCompressionProperties rate;
    rate.averageBitRate = target * 1024;
    VTSessionSetProperties(session_, rate);
    if (!bEnableBFrame_ && !bVBR_ && !isH265()) {
      // The average rate is set on the session, while the matching cap travels with this frame's
      // options.
      frameOptions.dataRateLimits = VTDataRateLimits{static_cast<double>(target) * 1024 * 2.6 / 8, 2.0};
    }
  }
  const OSStatus status =
      VTCompressionSessionEncodeFrame(session_, pixels, pts, kCMTimeInvalid, &frameOptions,
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(frameIndex_)), nullptr);
  // Advances after a failed encode too, so a number isn't reused within a run and failed frames
  // show up as gaps.
  ++frameIndex_;
  CVPixelBufferUnlockBaseAddress(pixels, kCVPixelBufferLock_ReadOnly);
  if (status == noErr) return true;
  VENC_LOG(kLevelError, "ZVCHWVideoEncoder VTCompressionSessionEncodeFrame error:%d", status);
  // The session itself is lost, which is announced by an event instead of a per-frame failure.
  // session_ isn't rebuilt here; a new start does that.
  if (status == kVTVideoEncoderNotAvailableNowErr || status == kVTVideoEncoderMalfunctionErr ||
      status == kVTInvalidSessionErr) {
    sendNotifyEvent(kVideoEncodeEventSessionInvalid);
    return true;
  }
  return false;
}

// The flush is queued rather than run directly, so pushes already waiting on the queue are handled
// before it. The caller doesn't wait, and failures are only logged.
void ZVCHWVideoEncoder::finishPushSampleBuffer() {
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    queue = queue_;
  }
  if (!queue) {
    VENC_LOG(kLevelError, "ZVCHWVideoEncoder Finish encoding failed, no session");
    return;
  }
  std::weak_ptr<ZVCHWVideoEncoder> weak = weak_from_this();
  queue->Async([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::recursive_mutex> lock(self->lock_);
    if (!self->session_) {
      VENC_LOG(kLevelError, "ZVCHWVideoEncoder Finish encoding failed, no session");
      return;
    }
    if (VTCompressionSessionCompleteFrames(self->session_, kCMTimeInvalid) != noErr) {
      VENC_LOG(kLevelError, "ZVCHWVideoEncoder Finish encoding failed");
    }
  });
}

void ZVCHWVideoEncoder::setBitrate(int64_t kbps) { bitrate_.store(kbps); }

// Same effect as setBitrate; the total is not used.
void ZVCHWVideoEncoder::setBitrateFromQos(int64_t kbps, int32_t /*totalKbps*/) { bitrate_.store(kbps); }

// Applies only with the cache on, where the timer sets the pace. An unchanged fps returns early,
// so repeated calls don't keep restarting the timer.
void ZVCHWVideoEncoder::setEncodeFps(int64_t fps) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!cacheOn_ || !timer_ || fps == 0 || fps == configuredFps_) return;
  configuredFps_ = fps;
  if (session_) {
    VTCompressionProperties p;
    p.expectedFrameRate = static_cast<double>(fps);
    // Rescales the key frame interval so the GOP keeps its length in seconds: with a GOP of 2,
    // going from 15 to 30 fps moves it from 30 to 60 frames.
    if (configuredGop_ * fps >= 1) {
      p.maxKeyFrameInterval = static_cast<int32_t>(configuredGop_ * fps);
      p.maxKeyFrameIntervalDuration = static_cast<double>(configuredGop_);
    }
    VTSessionSetProperties(session_, p);
  }
  timer_->StartNs(0, 1000000000LL / fps);
}

// Relies on callbacks coming one at a time: the counters are loaded, changed and stored in
// separate steps, so two overlapping calls could lose updates or repeat a decode time.
void ZVCHWVideoEncoder::onCodecFinished(OSStatus status, uint32_t infoFlags, const CMSampleBufferRef& sample,
                                        uint64_t frameRef) {
  if (status != noErr) {
    VENC_LOG(kLevelError, "ZVCHWVideoEncoder onCodecFinished error:%d", status);
    callDelegate({}, -1, 0, 0, 0, 0, 0, kVideoEncodeErrRejected);
    return;
  }
  // No error and no sample means there is nothing to deliver. The delegate isn't told, so its
  // frame numbers can have gaps.
  if (!sample) {
    if (infoFlags & kVTEncodeInfo_FrameDropped) {
      VENC_LOG(kLevelWarn, "drop frame %llu by System HWEncoder!!", static_cast<unsigned long long>(frameRef));
    }
    return;
  }
  if (sample->attachments < 0) {
    callDelegate({}, -1, 0, 0, 0, 0, 0, kVideoEncodeErrNoAttachments);
    return;
  }
  // A key frame is recognised by the absence of the not-sync mark. With zero attachments that
  // absence proves nothing, so the frame counts as an ordinary one.
  const bool key = sample->attachments > 0 && !sample->notSync;

  // Times: the decode time handed out never falls below 0 and always grows.
  const int64_t pts = SampleMilliseconds(CMSampleBufferGetPresentationTimeStamp(sample));
  const uint64_t dts =
      EncoderDecodeTime(pts, CMSampleBufferGetDecodeTimeStamp(sample), true, lastDts_.load(std::memory_order_relaxed));
  lastDts_.store(dts, std::memory_order_relaxed);

  // Bytes: one pass writes the packet's bytes (the only copy of the frame).
  const bool annexB = isAnnexB_.load(std::memory_order_relaxed);
  const uint8_t* data = sample->dataBuffer ? sample->dataBuffer->data : nullptr;
  const size_t size = sample->dataBuffer ? sample->dataBuffer->length : 0;
  std::vector<uint8_t> bytes;
  // Parameter sets are put in front of key frames only, so a receiver can begin decoding at any of
  // them.
  const CMVideoFormatDescriptionRef format = key ? sample->formatDescription : nullptr;
  // Reserves room for both parts up front, so the appends below needn't reallocate and copy again.
  bytes.reserve(ParameterSetBytes(format) + size);
  AppendParameterSets(&bytes, format, annexB);
  if (data && size > 0) {
    const size_t begin = bytes.size();
    bytes.insert(bytes.end(), data, data + size);
    // The session delivers NAL units behind 4-byte big-endian lengths. An Annex-B start code is
    // also 4 bytes, so each length is overwritten in place and no payload moves: 00 00 00 05
    // becomes 00 00 00 01 and the next prefix lies 9 bytes further on. Without annexB the lengths
    // stay.
    if (annexB) {
      size_t at = 0;
      while (size - at > 4) {
        uint8_t* p = bytes.data() + begin + at;
        const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        p[0] = p[1] = p[2] = 0;
        p[3] = 1;
        at += 4 + n;
      }
    }
  }

  // Statistics, on the wall clock; a step back or no time passed skips the sample.
  const double now = static_cast<double>(zvf_getutctick());
  const uint16_t key2 = static_cast<uint16_t>(streamType_.load(std::memory_order_relaxed));
  uint64_t gopIndex = gopIndex_.load(std::memory_order_relaxed);
  uint64_t gopFrameIndex = gopFrameIndex_.load(std::memory_order_relaxed);
  if (key) {
    const double lastKey = lastKeyTick_.load(std::memory_order_relaxed);
    // The first key frame has nothing to measure against and only sets the starting tick.
    if (lastKey != 0 && now - lastKey > 0) {
      const int64_t kbps =
          static_cast<int64_t>(bytesSinceKey_.load(std::memory_order_relaxed) * 8000.0 / (now - lastKey) / 1024);
      measuredBitrate_.store(kbps, std::memory_order_relaxed);
      setStatusValue(kbps, 4002, key2);
    }
    // Reset before this frame's bytes are added further down, so a key frame counts towards the
    // GOP it opens, not the one it closes.
    bytesSinceKey_.store(0, std::memory_order_relaxed);
    lastKeyTick_.store(now, std::memory_order_relaxed);
    ++gopIndex;
    // Skips indices whose low byte is 0: after 255 comes 257.
    if ((gopIndex & 0xFF) == 0) ++gopIndex;
    gopFrameIndex = 0;
    // Publishes the length of the GOP just finished; the new count starts at 1 because the key
    // frame belongs to it.
    encodeGop_.store(framesInGop_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    framesInGop_.store(1, std::memory_order_relaxed);
  } else {
    ++gopFrameIndex;
    framesInGop_.fetch_add(1, std::memory_order_relaxed);
  }
  gopIndex_.store(gopIndex, std::memory_order_relaxed);
  gopFrameIndex_.store(gopFrameIndex, std::memory_order_relaxed);
  bytesSinceKey_.fetch_add(bytes.size(), std::memory_order_relaxed);
  const double lastFps = lastFpsTick_.load(std::memory_order_relaxed);
  // Samples the rate at most once per second: 31 frames in 1033 ms are stored as 30. After a start
  // lastFps is 0, so the first frame yields a rate of 0 and serves to set the tick. If the clock
  // steps back, sampling pauses until it passes the old tick again.
  if (now > lastFps + 1000) {
    const double fps = framesSinceSample_.load(std::memory_order_relaxed) * 1000.0 / (now - lastFps);
    realFPS_.store(static_cast<int64_t>(fps), std::memory_order_relaxed);
    setStatusValue(fps, 4001, key2);
    lastFpsTick_.store(now, std::memory_order_relaxed);
    framesSinceSample_.store(0, std::memory_order_relaxed);
  }
  // Counted after the reset, so the frame that triggers a sample belongs to the next window.
  framesSinceSample_.fetch_add(1, std::memory_order_relaxed);
  encodeFrameCount_.fetch_add(1, std::memory_order_relaxed);

  callDelegate(std::move(bytes), key ? 0 : 1, gopIndex, gopFrameIndex, frameRef, static_cast<uint64_t>(pts), dts, 0);
}

void ZVCHWVideoEncoder::onEncodeFinished(uint32_t streamType, uint64_t gopIndex, uint64_t gopFrameIndex) {
  if (auto d = delegate()) d->onEncodeFinished(streamType, gopIndex, gopFrameIndex);
}

// Errors travel the same way as pictures, as a packet with no bytes and type -1 next to the error
// code. On success the delegate gets onEncodeFinished before the packet itself.
void ZVCHWVideoEncoder::callDelegate(std::vector<uint8_t>&& bytes, int32_t type, uint64_t gopIndex,
                                     uint64_t gopFrameIndex, uint64_t frameIndex, uint64_t pts, uint64_t dts,
                                     int32_t error) {
  if (error == 0) onEncodeFinished(streamType_.load(std::memory_order_relaxed), gopIndex, gopFrameIndex);
  auto d = delegate();
  if (!d) return;
  auto packet = std::make_shared<ZVSNALPacket>();
  packet->nalData = std::move(bytes);
  packet->nalType = type;
  packet->gopIndex = gopIndex;
  packet->gopFrameIndex = gopFrameIndex;
  packet->frameIndex = frameIndex;
  // An ordinary frame refers to the one before it in its GOP: frame 3 gives 2. A key frame, at
  // position 0, refers to itself, and the check above 0 keeps the unsigned subtraction from
  // wrapping.
  packet->refFrameIndex = type != 0 && gopFrameIndex > 0 ? gopFrameIndex - 1 : gopFrameIndex;
  packet->pts = pts;
  packet->dts = dts;
  packet->streamType = streamType_.load(std::memory_order_relaxed);
  packet->codecId = isH265() ? 1 : 0;
  d->onEncodeNAL(packet, error);
}

VTCompressionSessionRef ZVCHWVideoEncoder::sessionForTesting() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return session_;
}

size_t ZVCHWVideoEncoder::cachedFramesForTesting() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return sampleBuffers_.size();
}

// Copies the timestamps under the lock, oldest first, so a test can inspect them while the timer
// keeps draining the list.
std::deque<uint64_t> ZVCHWVideoEncoder::cachedTimestampsForTesting() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  std::deque<uint64_t> out;
  for (const Cached& c : sampleBuffers_) out.push_back(c.second);
  return out;
}

}  // namespace zvmorvik

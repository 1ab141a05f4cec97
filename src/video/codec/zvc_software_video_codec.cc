// The codec's lifetime, the raw-frame queue, "EncoderThread", pacing, the
// setter tasks and flushing. x264 itself is driven from
// zvc_software_video_codec_x264.cc; reference-picture selection lives in
// zvc_software_video_codec_rps.cc.
#include "video/codec/zvc_software_video_codec.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log/zvc_log.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/thread/zvc_thread.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"
#include "video/codec/zvi_video_encoder.h"

#define SWC_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik {

namespace {

constexpr const char* kStreamTypeNote = "streamType: 2-big, 3-small, 7-sub";

// Copies `rows` rows of `width` bytes; one block when the rows are packed.
void CopyPlane(uint8_t* dst, const uint8_t* src, int32_t stride, uint32_t width, uint32_t rows) {
  if (stride == static_cast<int32_t>(width)) {
    std::memcpy(dst, src, static_cast<size_t>(width) * rows);
    return;
  }
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(dst + static_cast<size_t>(r) * width, src + static_cast<size_t>(r) * stride, width);
}

}  // namespace

ZVCSoftwareVideoCodec::ZVCSoftwareVideoCodec()
    : clock_{[] { return zvf_gettickcount(); },
             [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }},
      setterQueue_(std::make_unique<CZVCSyncRunnable>()),
      encodeLog_(createCoalescingOperationWithIntervals({1, 10, 30})),
      sendLog_(createCoalescingOperationWithIntervals({1, 10, 30})),
      rpsExt_(std::make_shared<X264RpsEmulation>()) {
  SWC_LOG(kLevelInfo, "ZVCSoftwareVideoCodec[%d]::construct", static_cast<int>(reinterpret_cast<intptr_t>(this)));
  x264_picture_init(&picOut_);
}

ZVCSoftwareVideoCodec::~ZVCSoftwareVideoCodec() {
  SWC_LOG(kLevelInfo, "ZVCSoftwareVideoCodec[%d]::destroy", static_cast<int>(reinterpret_cast<intptr_t>(this)));
  stopInterval();
  setterQueue_->stop();
}

std::string ZVCSoftwareVideoCodec::address() const {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", static_cast<const void*>(this));
  return text;
}

void ZVCSoftwareVideoCodec::setClockForTesting(Clock clock) {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  clock_ = std::move(clock);
}

void ZVCSoftwareVideoCodec::setRpsExtensionForTesting(std::shared_ptr<X264RpsExtension> extension) {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  rpsExt_ = std::move(extension);
}

void ZVCSoftwareVideoCodec::setListener(std::weak_ptr<ZVIVideoEncoderListener> listener) {
  std::lock_guard<std::mutex> lock(listenerMutex_);
  listener_ = std::move(listener);
}

int32_t ZVCSoftwareVideoCodec::start(const ZVSVideoEncoderParam& param) {
  char line[512];
  std::snprintf(line, sizeof(line),
                "VideoEncoder[%p]: Start [type:software][resolution:%u*%u][fps:%u][bitrate:%ukbps][gop:%u]"
                "[rateControl:%s][profile:%s][rps:%s][streamType:%d][qp min:%d max:%d]",
                static_cast<void*>(this), param.width, param.height, param.fps, param.bitrate, param.gop,
                RateControlName(param.rcMethod), ProfileName(param.profile), param.enableRPS ? "true" : "false",
                param.streamType, param.minQP, param.maxQP);
  morvik::monitor::OnlineLog(2, line, kStreamTypeNote, 0, nullptr);
  if (param.width == 0 || param.height == 0 || param.fps == 0 || param.gop == 0) return kVideoEncodeErrInvalidParam;

  const int result = initEncoder(param);
  if (result != 0) {
    std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Start fail, [streamType:%d]", static_cast<void*>(this),
                  param.streamType);
    morvik::monitor::OnlineLog(4, line, kStreamTypeNote, 0, nullptr);
    uninitEncoder();
    callError(0, result);
    return result;
  }
  std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Start successfully, [streamType:%d]", static_cast<void*>(this),
                param.streamType);
  morvik::monitor::OnlineLog(2, line, kStreamTypeNote, 0, nullptr);
  SWC_LOG(kLevelInfo, "ZVCSoftwareVideoCodec[%d]::start", static_cast<int>(reinterpret_cast<intptr_t>(this)));
  ZVCSinkManager::Instance()->Reg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(shared_from_this()),
                                  kSinkLocalUserID, static_cast<unsigned long long>(param.streamType), 0);
  resetRPS();
  startEncoderThread();
  return 0;
}

int32_t ZVCSoftwareVideoCodec::stop() {
  bool open;
  {
    std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
    open = x264_ != nullptr;
  }
  if (open) {
    char line[256];
    std::snprintf(line, sizeof(line), "VideoEncoder[%p]: Stop, [streamType:%d]", static_cast<void*>(this),
                  streamType_.load());
    morvik::monitor::OnlineLog(2, line, kStreamTypeNote, 0, nullptr);
  }
  SWC_LOG(kLevelInfo, "ZVCSoftwareVideoCodec[%d]::stop", static_cast<int>(reinterpret_cast<intptr_t>(this)));
  ZVCSinkManager::Instance()->Unreg(SINK_VIDEO_RPS_CTRL, std::static_pointer_cast<IVideoRPSCtrl>(shared_from_this()),
                                    kSinkLocalUserID, static_cast<unsigned long long>(streamType_.load()));
  stopInterval();
  return 0;
}

void ZVCSoftwareVideoCodec::stopInterval() {
  stopEncoderThread();
  status_.setDoubleStatus(4001, streamType_.load(), 0.0);
  uninitEncoder();
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (statistics_) {
    statistics_->close();
    statistics_.reset();
  }
}

// ---- Raw-frame queue -------------------------------------------------------

void ZVCSoftwareVideoCodec::pushFrame(uint8_t* buffer, uint32_t width, uint32_t height, uint64_t pts, int32_t flag) {
  framesOffered_.fetch_add(1, std::memory_order_relaxed);
  queueFrame(buffer, width, height, pts, flag);
}

void ZVCSoftwareVideoCodec::pushFrame(const uint8_t* y, int32_t yStride, const uint8_t* u, int32_t uStride,
                                      const uint8_t* v, int32_t vStride, uint32_t width, uint32_t height,
                                      uint64_t pts, int32_t flag) {
  framesOffered_.fetch_add(1, std::memory_order_relaxed);
  if (y == nullptr || u == nullptr || v == nullptr || width < 2 || height < 2) return;
  const size_t luma = static_cast<size_t>(width) * height;
  auto* buffer = static_cast<uint8_t*>(std::malloc(luma * 3 / 2));
  if (buffer == nullptr) return;
  CopyPlane(buffer, y, yStride, width, height);
  CopyPlane(buffer + luma, u, uStride, width / 2, height / 2);
  CopyPlane(buffer + luma + luma / 4, v, vStride, width / 2, height / 2);
  queueFrame(buffer, width, height, pts, flag);
}

void ZVCSoftwareVideoCodec::queueFrame(uint8_t* buffer, uint32_t width, uint32_t height, uint64_t pts, int32_t flag) {
  if (buffer == nullptr) return;
  const bool rps = enableRPS_.load();
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    if (rps) {
      // Keep two only while the frames come faster than the frame rate:
      // otherwise the newest replaces what waits.
      const float interval = 1000.0f / static_cast<float>(std::max<uint32_t>(1, startFps_.load()));
      queueLimit_ = (!frames_.empty() && static_cast<float>(pts) - static_cast<float>(frames_.back().pts) < interval)
                        ? 2
                        : 1;
    }
    while (!frames_.empty() && frames_.size() >= queueLimit_) {
      std::free(frames_.front().data);
      frames_.pop_front();
    }
    frames_.push_back({width, height, buffer, pts});
  }
  frameCv_.notify_all();
  if (rps && flag == 1) setEncodeMode(kRPSEncodeModeIDR);
}

void ZVCSoftwareVideoCodec::pushFrameSync(const uint8_t* data, uint32_t width, uint32_t height, uint64_t pts) {
  if (data == nullptr || width < 2 || height < 2) return;
  const size_t bytes = static_cast<size_t>(width) * height * 3 / 2;
  auto* buffer = static_cast<uint8_t*>(std::malloc(bytes));
  if (buffer == nullptr) return;
  std::memcpy(buffer, data, bytes);
  std::unique_lock<std::mutex> lock(frameMutex_);
  // Nothing would ever take a frame without a running encoder thread:
  // refuse instead of waiting for good.
  if (!threadRunning_.load()) {
    lock.unlock();
    std::free(buffer);
    SWC_LOG(kLevelError, "sync push dropped: the encoder is not running");
    return;
  }
  if (frames_.size() >= kSyncQueueLimit) {
    const uint64_t t = now();
    if (t - lastSyncWaitLog_ > 5000) {
      lastSyncWaitLog_ = t;
      SWC_LOG(kLevelError, "sync wait encoding because of too many yuv frames input. [yuv frame cache size : %d]",
              static_cast<int>(frames_.size()));
    }
    frameCv_.notify_all();
    spaceCv_.wait(lock, [this] { return frames_.size() < kSyncQueueLimit || !threadRunning_.load(); });
    if (!threadRunning_.load()) {
      lock.unlock();
      std::free(buffer);
      SWC_LOG(kLevelError, "sync push dropped: the encoder is not running");
      return;
    }
  }
  frames_.push_back({width, height, buffer, pts});
  lock.unlock();
  frameCv_.notify_all();
}

void ZVCSoftwareVideoCodec::freeQueuedFrames() {
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    for (auto& f : frames_) std::free(f.data);
    frames_.clear();
  }
  spaceCv_.notify_all();
}

size_t ZVCSoftwareVideoCodec::queuedFramesForTesting() {
  std::lock_guard<std::mutex> lock(frameMutex_);
  return frames_.size();
}

// ---- Encoder thread ----------------------------------------------------------

void ZVCSoftwareVideoCodec::startEncoderThread() {
  stopEncoderThread();
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  const uint32_t generation = ++generation_;
  std::weak_ptr<ZVCSoftwareVideoCodec> weak = weak_from_this();
  thread_ = std::make_unique<ZVCThread>([weak, generation] { runEncoderLoop(weak, generation); }, "EncoderThread");
  threadRunning_.store(true);
  thread_->start();
}

void ZVCSoftwareVideoCodec::stopEncoderThread() {
  std::unique_ptr<ZVCThread> thread;
  {
    std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
    ++generation_;
    thread = std::move(thread_);
  }
  frameCv_.notify_all();
  if (thread) thread->join();  // answers at once on the encoder thread itself
  {
    std::lock_guard<std::mutex> lock(frameMutex_);
    threadRunning_.store(false);
  }
  spaceCv_.notify_all();
}

void ZVCSoftwareVideoCodec::runEncoderLoop(std::weak_ptr<ZVCSoftwareVideoCodec> weak, uint32_t generation) {
  for (;;) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::unique_lock<std::recursive_mutex> lock(self->encoderMutex_);
      // A short timed wait: pushers signal under the frame-queue mutex only.
      while (self->thread_ && self->generation_ == generation && self->queuedFramesForTesting() == 0) {
        self->frameCv_.wait_for(lock, std::chrono::milliseconds(10));
        if (self->generation_ == generation) self->flushAfterInputGap();
      }
    }
    if (self->doAllEncode(generation) != 1) break;
  }
  auto self = weak.lock();
  if (!self) return;
  std::unique_ptr<ZVCThread> own;
  bool current;
  {
    std::lock_guard<std::recursive_mutex> lock(self->encoderMutex_);
    current = self->generation_ == generation;
    // Only a loop that ended by itself (an encode failure) closes the
    // encoder: after a stop or a new start it belongs to someone else.
    if (current) own = std::move(self->thread_);
  }
  if (current) {
    {
      std::lock_guard<std::mutex> lock(self->frameMutex_);
      self->threadRunning_.store(false);
    }
    self->spaceCv_.notify_all();
    self->uninitEncoder();
  }
  SWC_LOG(kLevelInfo, "ZVCSoftwareVideoCodec[%d]::thread close",
          static_cast<int>(reinterpret_cast<intptr_t>(self.get())));
  own.reset();  // the handle of a running thread may go; the thread ends on its own
}

// A frame is taken from the queue and encoded under the encoder lock, so a
// flush (which takes that lock after emptying the queue itself) never runs
// between the two: it used to, when the encoder thread had just taken the
// last frame, and that picture then went in after the end of the stream.
int ZVCSoftwareVideoCodec::doAllEncode(uint32_t generation) {
  for (;;) {
    std::unique_lock<std::recursive_mutex> elock(encoderMutex_);
    if (generation != generation_ || x264_ == nullptr) return 0;
    tagZVSYuvData frame;
    {
      std::lock_guard<std::mutex> lock(frameMutex_);
      if (frames_.empty()) break;
      frame = frames_.front();
      frames_.pop_front();
    }
    spaceCv_.notify_all();
    const uint64_t begin = now();
    lastInputMs_ = begin;
    inputGapFlushed_ = false;
    const int result = doEncode(frame);
    encodeDurations_.push_back(static_cast<uint32_t>(now() - begin));
    elock.unlock();
    std::free(frame.data);
    if (result == 0) return 0;
    delayForFpsControl(currentFps_.load(), false);
  }
  return 1;
}

int ZVCSoftwareVideoCodec::doEncode(const tagZVSYuvData& frame) {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (frame.data == nullptr || !thread_ || x264_ == nullptr || frame.width != width_ || frame.height != height_) {
    return 1;
  }
  setterQueue_->RunAll();
  if (x264_ == nullptr) return 1;  // a task may not close it, but stay safe
  const size_t luma = static_cast<size_t>(width_) * height_;
  std::memcpy(picIn_.img.plane[0], frame.data, luma);
  std::memcpy(picIn_.img.plane[1], frame.data + luma, luma / 4);
  std::memcpy(picIn_.img.plane[2], frame.data + luma + luma / 4, luma / 4);
  picIn_.i_pts = static_cast<int64_t>(frame.pts);
  rateMeter_.Add(static_cast<int64_t>(frame.pts));
  return doEncodeInternal();
}

void ZVCSoftwareVideoCodec::delayForFpsControl(uint32_t fps, bool force) {
  if (fps == 0) fps = 1;
  const uint64_t t = now();
  if (!pacingStarted_) {
    pacingStarted_ = true;
    pacingFps_ = fps;
    pacingInterval_ = 1000.0f / static_cast<float>(fps);
    pacingOrigin_ = t;
  }
  if (fps != pacingFps_ || force) {
    SWC_LOG(kLevelInfo, "reset delayForFpsControl fps[%d]", static_cast<int>(fps));
    pacingCount_ = 0;
    pacingFps_ = fps;
    pacingInterval_ = 1000.0f / static_cast<float>(fps);
    pacingOrigin_ = t;
  }
  ++pacingCount_;
  const double delay = static_cast<double>(pacingCount_) * pacingInterval_ + static_cast<double>(pacingOrigin_) -
                       static_cast<double>(t);
  if (delay >= 1.0) clock_.sleepMs(static_cast<uint64_t>(delay));
}

void ZVCSoftwareVideoCodec::callError(uint64_t frameIndex, ZVEVideoEncoderError code) {
  std::shared_ptr<ZVIVideoEncoderListener> listener;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    listener = listener_.lock();
  }
  if (!listener) return;
  tagZVSNALPacket packet;
  packet.nalType = kZVNALTypeError;
  packet.frameIndex = frameIndex;
  listener->onEncodeNAL(&packet, code);
}

// ---- Setters -------------------------------------------------------------------

void ZVCSoftwareVideoCodec::postSetter(std::function<void()> task) { setterQueue_->PostTask(std::move(task)); }

void ZVCSoftwareVideoCodec::runSetterTasksForTesting() {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  setterQueue_->RunAll();
}

void ZVCSoftwareVideoCodec::setBitrate(uint32_t kbps) {
  if (kbps == 0) return;
  postSetter([this, kbps] {
    const uint32_t b = kbps * 1024 / 1000;
    normalBitrate_.store(b);
    idrBitrate_.store(b);
  });
}

void ZVCSoftwareVideoCodec::setBitrateFromQos(uint32_t kbps, uint32_t totalKbps) {
  if (kbps == 0 || totalKbps == 0) {
    SWC_LOG(kLevelError, "setBitrateFromQos error [%u][%u]", kbps, totalKbps);
    return;
  }
  setBitrate(kbps);
}

void ZVCSoftwareVideoCodec::setEncodeFps(uint32_t fps) {
  if (fps < 1 || fps > startFps_.load()) {
    SWC_LOG(kLevelError, "fps is error [%d]", static_cast<int>(fps));
    return;
  }
  postSetter([this, fps] { normalFps_.store(fps); });
}

void ZVCSoftwareVideoCodec::setEncodeIdrFpsFromQos(uint32_t fps) {
  if (fps < 1 || fps > startFps_.load()) {
    SWC_LOG(kLevelError, "setEncodeIdrFpsFromQos error [%u]", fps);
    return;
  }
  SWC_LOG(kLevelError, "setEncodeIdrFpsFromQos [%u]", fps);
  postSetter([this, fps] { idrFps_.store(fps); });
}

void ZVCSoftwareVideoCodec::setEncodeLogLevel(int32_t level) {
  postSetter([this, level] {
    if (x264_ == nullptr) return;
    const int l = (level >= -1 && level <= 3) ? level : 1;
    x264LogLevel_.store(l);
    if (rpsInstalled_) rpsExt_->SetLogLevel(x264_, l);
  });
}

void ZVCSoftwareVideoCodec::setstatisticsEnable(bool enable, bool consoleOutput, int32_t writeRate) {
  postSetter([this, enable, consoleOutput, writeRate] {
    if (!enable) {
      if (statistics_) {
        statistics_->close();
        statistics_.reset();
      }
      return;
    }
    if (!statistics_) {
      statistics_ = std::make_unique<ZVBitrateStatistics>(clock_.now);
      statistics_->open();
    }
    statistics_->setConsoleOutput(consoleOutput);
    statistics_->setWriteRate(writeRate);
  });
}

void ZVCSoftwareVideoCodec::setID(const std::string& id) {
  postSetter([this, id] {
    std::lock_guard<std::mutex> lock(idMutex_);
    moduleId_ = id;
    status_.setID(id);
  });
}

// ---- Flush ---------------------------------------------------------------------------

void ZVCSoftwareVideoCodec::signalEOSAndFlush() {
  uint32_t generation;
  {
    std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
    generation = generation_;
  }
  doAllEncode(generation);
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (x264_ != nullptr) {
    ++generation_;
    frameCv_.notify_all();
    drainDelayedPictures();
  }
  std::shared_ptr<ZVIVideoEncoderListener> listener;
  {
    std::lock_guard<std::mutex> llock(listenerMutex_);
    listener = listener_.lock();
  }
  if (listener) listener->onEncodeNAL(nullptr, 0);
}

void ZVCSoftwareVideoCodec::flushAfterInputGap() {
  std::lock_guard<std::recursive_mutex> lock(encoderMutex_);
  if (inputGapFlushed_ || x264_ == nullptr) return;
  const uint64_t gap =
      std::max<uint64_t>(kInputGapFlushMinMs, kInputGapFlushIntervals * 1000 / std::max<uint32_t>(1, startFps_.load()));
  const uint64_t t = now();
  if (t < lastInputMs_ + gap) return;
  inputGapFlushed_ = true;
  if (x264_encoder_delayed_frames(x264_) <= 0) return;
  SWC_LOG(kLevelInfo, "no picture for %llu ms: the %d pictures x264 holds go out now",
          static_cast<unsigned long long>(t - lastInputMs_), x264_encoder_delayed_frames(x264_));
  reopenX264();
  if (x264_ == nullptr) return;  // the next picture reports the failure
  frameTypeRequest_.store(1);
}

void ZVCSoftwareVideoCodec::drainDelayedPictures() {
  x264_nal_t* nals = nullptr;
  int count = 0;
  // x264's frame threads hand a flushed picture out a call or more after
  // it was asked for: a call that returns nothing while pictures are still
  // delayed is not the end (stopping there drops them). A failure is; and
  // the calls are bounded in case the count never falls.
  int calls = 0;
  const int max_calls = 4 * x264_encoder_delayed_frames(x264_) + 64;
  while (x264_encoder_delayed_frames(x264_) > 0 && calls++ < max_calls) {
    const int result = x264_encoder_encode(x264_, &nals, &count, nullptr, &picOut_);
    if (result < 0) break;
    if (result == 0) continue;
    frameBytes_.clear();
    for (int i = 0; i < count; ++i) {
      const x264_nal_t& nal = nals[i];
      // SEI units (type 6 after the 4-byte prefix) stay out of the flush.
      if (nal.i_payload > 4 && (nal.p_payload[4] & 0x1F) == 6) continue;
      frameBytes_.insert(frameBytes_.end(), nal.p_payload, nal.p_payload + nal.i_payload);
    }
    if (frameBytes_.empty()) continue;
    const uint64_t t = now();
    const bool key = picOut_.b_keyframe != 0;
    accountFrame(key, frameBytes_.size(), t, false);
    framesSinceSample_.fetch_add(1, std::memory_order_relaxed);
    int32_t type = kZVNALTypeP;
    if (picOut_.i_type == X264_TYPE_IDR) {
      type = kZVNALTypeIDR;
    } else if (picOut_.i_type == X264_TYPE_I) {
      type = kZVNALTypeI;
    }
    const uint32_t frame = frameNumber_.load();
    refFrameNumber_ = type == kZVNALTypeP ? static_cast<int64_t>(frame) - 1 : frame;
    callListener(type, static_cast<uint64_t>(picOut_.i_pts), static_cast<uint64_t>(picOut_.i_dts));
    frameNumber_.store(frame + 1);
    if (statistics_) statistics_->inputFrame(picOut_.i_type, static_cast<int>(frameBytes_.size()), 0);
  }
}

// ---- Conversion helpers ---------------------------------------------------------------

int32_t getRealEncodeBitrate(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return 0;
  const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  if (c == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(product));
  return product / c;
}

int32_t ConvertToEncodeType(int32_t t, int32_t defaultType) {
  if (t >= 1 && t <= 6) return t;
  return t == 0 ? defaultType : 0;
}

int32_t ConvertToEncodeLogType(int32_t v) { return v >= -1 && v <= 3 ? v : 1; }

int32_t ConvertToUserType(int32_t v) { return v >= 1 && v <= 6 ? v : 0; }

int32_t GetRandomInteger(int32_t low, int32_t high) {
  if (high <= low) return low;
  static thread_local uint64_t state = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(high) - low) + 1;
  return static_cast<int32_t>(low + static_cast<int64_t>(state % span));
}

}  // namespace zvmorvik

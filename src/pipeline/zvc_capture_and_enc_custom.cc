// The local stream controller's custom video capture: host frames are
// smoothed by a queue of at most six and the pacing thread
// "PushCustomSampleBuffer", which hands the oldest waiting one on per tick
// of a 1000 / fps ms grid (ticks come twice as fast while a backlog waits;
// the last one is repeated only after a second without a new one), turned
// to the home orientation and converted to the software encoder's layout
// on the way to the encoders.
// The controller lock guards the queue only; a hand-on (GL, conversion,
// encode) runs without it, carrying the generation of the orientation it
// was taken under, and is dropped when that changed before the encoders.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <mutex>
#include <string>

#include <pthread.h>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zv_replay_kit_mixer.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/capture/zvs_vframe.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

constexpr float kIdleLoopIntervalMs = 45.0f;
constexpr float kMinLoopIntervalMs = 1.0f;
// A host that stops sending keeps its stream alive with a repeat of its
// last picture this often; more often, repeats would hide from the encoder
// a source that merely slowed down.
constexpr std::chrono::milliseconds kRepeatAfter{1000};
constexpr const char* kLoopThreadName = "PushCustomSampleBuffer";

enum class CustomFormat { kI420, kNV12, kOther };

CustomFormat Classify(const CVPixelBufferRef& image) {
  switch (CVPixelBufferGetPixelFormatType(image)) {
    case kCVPixelFormatType_420YpCbCr8Planar:
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      return CustomFormat::kI420;
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      return CustomFormat::kNV12;
    default:
      return CustomFormat::kOther;
  }
}

// Whether handing a buffer on under `home` swaps its sides: only a quarter
// turn does, and I420 buffers go on unturned.
bool SwapsSides(int64_t home, CustomFormat format) {
  if (home == 1 || format == CustomFormat::kI420) return false;
  const int exif = ZVCPusherUtil::getImageOrientationFromRotation(home);
  return exif == 6 || exif == 8;
}

}  // namespace

float ZVCCaptureAndEnc::customLoopIntervalMs(int32_t fps) {
  // A rate of 0 or less would give no or a negative pause (the loop would
  // spin); such rates take the idle interval, and very high rates 1 ms. The
  // grid is the frame interval itself: a shorter one handed on repeats
  // between the host's pictures, and the encoder's pacing then dropped
  // some of the host's own.
  if (fps <= 0) return kIdleLoopIntervalMs;
  return std::max(1000.0f / static_cast<float>(fps), kMinLoopIntervalMs);
}

double ZVCCaptureAndEnc::customTickGapMs(double intervalMs, size_t waiting) {
  return waiting >= 2 ? intervalMs / 2 : intervalMs;
}

CGRect ZVCCaptureAndEnc::customCropRect(uint32_t w, uint32_t h, uint32_t tw, uint32_t th) {
  const uint64_t W = w, H = h, TW = tw, TH = th;
  if (W * TH < H * TW) {
    const uint64_t ch = TW == 0 ? 0 : W * TH / TW;
    const uint64_t y = ch < H ? (H - ch) / 2 : 0;
    return CGRectMake(0, static_cast<double>(y), static_cast<double>(W), static_cast<double>(ch));
  }
  const uint64_t cw = TH == 0 ? 0 : H * TW / TH;
  const uint64_t x = cw < W ? (W - cw) / 2 : 0;
  return CGRectMake(static_cast<double>(x), 0, static_cast<double>(cw), static_cast<double>(H));
}

// The cancel mark of one pacing thread: each start makes its own, so a stop
// never cancels a loop started after it.
struct ZVCCaptureAndEnc::CustomLoopControl {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;  // guarded by mutex

  void cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      cancelled = true;
    }
    wake.notify_all();
  }
  bool isCancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
  }
};

int32_t ZVCCaptureAndEnc::startCustomCapture() {
  {
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    if (sampleBufferLoopThread_) return -1;
    hasProcessedVideoFrame_ = false;
    isLastSampleBuffer_ = false;
    setHasCapture(true);
    sampleBufferArray_.clear();
    auto control = std::make_shared<CustomLoopControl>();
    sampleBufferLoopControl_ = control;
    const int32_t fps = videoFPS_.load();
    sampleBufferLoopThread_ = std::make_unique<std::thread>([this, fps, control] {
      // The system keeps 15 characters of a thread name.
      const std::string name = std::string(kLoopThreadName).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      customSampleBufferLoopFun(fps, control);
    });
    if (forceSoftWareVideoEncoder()) enableBFrame_.store(true);
    if (preprocessInCustomMode_.load()) startVideoPreprocessor();
  }
  if (enableCustomAudioCapture_.load()) createCustomAudioBuffer();
  invalidEncoderSessionCount_.store(0);
  return 0;
}

void ZVCCaptureAndEnc::stopCustomLoopThread() {
  std::unique_ptr<std::thread> thread;
  std::shared_ptr<CustomLoopControl> control;
  {
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    thread = std::move(sampleBufferLoopThread_);
    control = std::move(sampleBufferLoopControl_);
  }
  if (!thread) return;
  control->cancel();
  if (thread->get_id() == std::this_thread::get_id()) {
    // Stopped from a handed-on frame's own call chain: the loop ends after
    // this iteration.
    thread->detach();
  } else {
    thread->join();
  }
}

void ZVCCaptureAndEnc::stopCustomCapture() {
  stopCustomLoopThread();
  std::shared_ptr<ZVCVideoPreprocessorEx> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    sampleBufferArray_.clear();
    isLastSampleBuffer_ = false;
    if (preprocessInCustomMode_.load()) {
      std::lock_guard<std::mutex> videoLock(delegate_mutex_);
      dropped = std::move(videoPreprocessor_);
    }
    setHasCapture(false);
  }
  // The preprocessor waits for its GL queue when it goes: not under a lock.
  dropped.reset();
  if (enableCustomAudioCapture_.load()) freeCustomAudioBuffer();
  cancelSendMutedAudioSampleBuffer();
  enableBFrame_.store(false);
  invalidEncoderSessionCount_.store(0);
}

bool ZVCCaptureAndEnc::isCustomCaptureRunning() {
  std::lock_guard<std::recursive_mutex> lock(customLock_);
  return sampleBufferLoopThread_ != nullptr;
}

std::vector<int64_t> ZVCCaptureAndEnc::customQueuePtsForTesting() {
  std::lock_guard<std::recursive_mutex> lock(customLock_);
  std::vector<int64_t> pts;
  for (const auto& entry : sampleBufferArray_) {
    const CMTime t = CMSampleBufferGetPresentationTimeStamp(entry.buffer);
    pts.push_back(t.timescale > 0 ? t.value * 1000 / t.timescale : 0);
  }
  return pts;
}

void ZVCCaptureAndEnc::sendVideoSampleBuffer(const CMSampleBufferRef& buffer) {
  const CVPixelBufferRef image = buffer ? CMSampleBufferGetImageBuffer(buffer) : nullptr;
  if (!image) return;
  CustomHandOn first;
  {
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    const auto w = static_cast<double>(CVPixelBufferGetWidth(image));
    const auto h = static_cast<double>(CVPixelBufferGetHeight(image));
    // The size of the picture as it will be handed on (a half turn, or an
    // I420 buffer, keeps the sides).
    originSampleBufferSize_ =
        SwapsSides(sampleHomeOrientation_.load(), Classify(image)) ? CGSize{h, w} : CGSize{w, h};
    if (hasProcessedVideoFrame_) {
      enqueueCustomEntryLocked(CustomEntry{buffer, nullptr});
      return;
    }
    hasProcessedVideoFrame_ = true;
    first = snapshotCustomLocked(CustomEntry{buffer, nullptr});
  }
  handOnCustom(first);
}

// Lock held.
void ZVCCaptureAndEnc::enqueueCustomEntryLocked(CustomEntry entry) {
  if (isLastSampleBuffer_) sampleBufferArray_.clear();
  // A full queue loses its oldest waiting frame: what waited longest is
  // the stalest picture.
  while (sampleBufferArray_.size() >= kCustomQueueDepth) sampleBufferArray_.erase(sampleBufferArray_.begin());
  isLastSampleBuffer_ = false;
  sampleBufferArray_.push_back(std::move(entry));
}

void ZVCCaptureAndEnc::dropCustomBacklog() {
  // While paused the loop takes nothing and the host's frames wait (the
  // newest six). They were captured before the resume, seconds before it
  // when the host stopped early in the pause, or while the video was
  // muted: handed on after it they showed old pictures (and pictures taken
  // while muted). The stream goes on with the host's next frame.
  std::lock_guard<std::recursive_mutex> lock(customLock_);
  sampleBufferArray_.clear();
  isLastSampleBuffer_ = false;
}

void ZVCCaptureAndEnc::sendVideoFrame(const std::shared_ptr<ZVSVFrame>& frame) {
  // The frame names its buffer weakly: the queue entry holds it.
  const CMSampleBufferRef buffer = frame ? frame->sampleBuffer() : nullptr;
  if (!buffer || !CMSampleBufferGetImageBuffer(buffer)) return;
  CustomHandOn first;
  {
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    if (hasProcessedVideoFrame_) {
      enqueueCustomEntryLocked(CustomEntry{buffer, frame});
      return;
    }
    hasProcessedVideoFrame_ = true;
    first = snapshotCustomLocked(CustomEntry{buffer, frame});
  }
  handOnCustom(first);
}

// Lock held.
ZVCCaptureAndEnc::CustomHandOn ZVCCaptureAndEnc::snapshotCustomLocked(CustomEntry entry) {
  CustomHandOn h;
  h.entry = std::move(entry);
  h.repeat = isLastSampleBuffer_;
  h.generation = customGeneration_;
  h.home = sampleHomeOrientation_.load();
  h.origin = originSampleBufferSize_;
  return h;
}

// Lock held. The queue moves on as the hand-on of its head will leave it:
// with more waiting the head goes; a lone head stays to be repeated, which
// happens only when `repeatDue`. A backlog is drained by faster ticks, not
// dropped: only a host that keeps sending faster than the frame rate
// overflows the queue (and loses its oldest waiting frames there).
bool ZVCCaptureAndEnc::takeCustomEntryLocked(CustomHandOn* out, bool repeatDue) {
  if (sampleBufferArray_.empty()) return false;
  if (isLastSampleBuffer_) {
    if (!repeatDue) return false;
    *out = snapshotCustomLocked(sampleBufferArray_.front());
    return true;
  }
  *out = snapshotCustomLocked(sampleBufferArray_.front());
  if (sampleBufferArray_.size() >= 2) {
    sampleBufferArray_.erase(sampleBufferArray_.begin());
  } else {
    out->keep = true;
    isLastSampleBuffer_ = true;
  }
  return true;
}

bool ZVCCaptureAndEnc::customHandOnCurrent(const CustomHandOn& h) {
  std::lock_guard<std::recursive_mutex> lock(customLock_);
  return h.generation == customGeneration_;
}

void ZVCCaptureAndEnc::handOnCustom(const CustomHandOn& h) {
  // One hand-on at a time (the pacing thread and a first frame on the
  // sender's thread), without the controller lock: senders and setters
  // never wait for GL or encode work.
  std::lock_guard<std::recursive_mutex> handOn(customHandOnLock_);
  if (h.entry.frame) {
    processVideoFrame(h);
  } else {
    processSampleBuffer(h);
  }
}

void ZVCCaptureAndEnc::processVideoFrame(const CustomHandOn& h) {
  const std::shared_ptr<ZVSVFrame>& frame = h.entry.frame;
  const CMSampleBufferRef sample = frame->sampleBuffer();
  const CVPixelBufferRef image = sample ? CMSampleBufferGetImageBuffer(sample) : nullptr;
  if (!image) return;
  cameraCapturer_->runZVCSynchronouslyOnCameraProcessingQueue([&] {
    auto out = std::make_shared<ZVSVFrame>();
    const double vw = videoWidth_.load(), vh = videoHeight_.load();
    const bool mirror = enableMirror_.load();
    out->setEncodeSize(CGSize{vw, vh});
    out->setMirror(mirror);
    out->setSampleBuffer(sample);
    out->setTimeStamp(frame->timeStamp() != 0 ? frame->timeStamp() : zvf_generatePTS_ms());
    // C++ remainders take the sign of the sum, as the frame's own angles do.
    const int64_t angle = (outputRotation_.load() + frame->angle()) % 4;
    out->setAngle(angle);
    out->setGravityAngel((rotation_.load() + frame->gravityAngel()) % 4);
    out->setFrameIndex(frame->frameIndex());
    out->setIsCustomData(true);
    out->setRenderMirror(cameraCapturer_->renderMirrorMode() == 1 ? !mirror : mirror);
    const int w = CVPixelBufferGetWidth(image);
    const int h2 = CVPixelBufferGetHeight(image);
    {
      const uint64_t pts = frame->timeStamp();
      std::lock_guard<std::mutex> logLock(audioBufferLock_);
      customCaptureLogger_([pts, w, h2](int64_t ticks) {
        zvf_log(kLevelInfo, __FILE__, __LINE__, "processVideoFrame",
                "[VideoCapture] custom capture pts: %llu, width: %d, height: %d, ticks: %ld",
                static_cast<unsigned long long>(pts), w, h2, static_cast<long>(ticks));
      });
    }
    const bool turned = angle == 1 || angle == 3 || angle == -1 || angle == -3;
    const auto tw = static_cast<uint32_t>(turned ? vh : vw);
    const auto th = static_cast<uint32_t>(turned ? vw : vh);
    out->setCropRect(customCropRect(static_cast<uint32_t>(w), static_cast<uint32_t>(h2), tw, th));
    // A frame taken before an orientation change goes no further.
    if (!customHandOnCurrent(h)) return;
    if (auto preprocessor = videoPreprocessor()) {
      customFramesHandedOn_.fetch_add(1);
      preprocessor->processFrame(out, enableVideoHWAcceleration_.load() ? 1 : 2);
    } else {
      zvf_log(kLevelDebug, __FILE__, __LINE__, "processVideoFrame", "custom frame dropped: no preprocessor");
    }
  });
}

void ZVCCaptureAndEnc::customSampleBufferLoopFun(int32_t fps, const std::shared_ptr<CustomLoopControl>& control) {
  // A negative rate counts as 0 (which keeps the interval), with one
  // warning per value.
  int32_t warnedFps = 0;
  auto rateOf = [&warnedFps](int32_t rate) {
    if (rate >= 0) return rate;
    if (rate != warnedFps) {
      warnedFps = rate;
      zvf_log(kLevelWarn, __FILE__, __LINE__, "customSampleBufferLoopFun",
              "custom capture: negative frame rate %d taken as 0", static_cast<int>(rate));
    }
    return 0;
  };
  // Ticks keep a grid of one frame interval: a late hand-on is followed by
  // the next tick at once (never by a whole interval's sleep, which lost
  // the picture of that tick), and a stall of more than an interval starts
  // the grid afresh instead of catching up in a burst.
  using LoopClock = std::chrono::steady_clock;
  using Ms = std::chrono::duration<double, std::milli>;
  double interval = customLoopIntervalMs(rateOf(fps));
  LoopClock::time_point next = LoopClock::now();
  LoopClock::time_point lastHandOn = next;
  while (!control->isCancelled()) {
    const int32_t current = rateOf(videoFPS_.load());
    if (current != 0) interval = customLoopIntervalMs(current);
    const LoopClock::time_point t0 = LoopClock::now();
    CustomHandOn handOn;
    bool taken = false;
    size_t waiting = 0;
    {
      // Held only to take the head: the hand-on runs without it.
      std::lock_guard<std::recursive_mutex> lock(customLock_);
      if (!isPaused_.load() && !customLoopHeld_.load()) {
        taken = takeCustomEntryLocked(&handOn, t0 - lastHandOn >= kRepeatAfter);
        if (!isLastSampleBuffer_) waiting = sampleBufferArray_.size();
      }
    }
    if (taken) {
      lastHandOn = t0;
      handOnCustom(handOn);
    } else {
      customLoopIdleTicks_.fetch_add(1);
    }
    customLoopIterations_.fetch_add(1);
    next += std::chrono::duration_cast<LoopClock::duration>(Ms(customTickGapMs(interval, waiting)));
    const LoopClock::time_point now = LoopClock::now();
    if (now - next > Ms(interval)) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__, "elspMS consume:%lld",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count()));
      next = now;
    }
    std::unique_lock<std::mutex> wake(control->mutex);
    control->wake.wait_until(wake, next, [&control] { return control->cancelled; });
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "sampleBufferLoopFun exit");
}

void ZVCCaptureAndEnc::customTickForTesting(bool repeatDue) {
  CustomHandOn handOn;
  bool taken = false;
  {
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    taken = takeCustomEntryLocked(&handOn, repeatDue);
  }
  if (taken) handOnCustom(handOn);
}

void ZVCCaptureAndEnc::processSampleBuffer(const CustomHandOn& h) {
  const CMSampleBufferRef& buffer = h.entry.buffer;
  const CVPixelBufferRef image = CMSampleBufferGetImageBuffer(buffer);
  if (!image) return;
  const CustomFormat format = Classify(image);
  CMSampleBufferRef working = buffer;
  if (h.home != 1 && !h.repeat && format != CustomFormat::kI420) {
    working = ZVCPusherUtil::newSampleBufferByRotate(buffer, h.home);
    if (!working) return;
  }
  if (h.keep) {
    // Later repeats of a lone head need no turn: it keeps the turned
    // buffer, unless the queue moved on or the orientation changed meanwhile.
    std::lock_guard<std::recursive_mutex> lock(customLock_);
    if (h.generation == customGeneration_ && isLastSampleBuffer_ && sampleBufferArray_.size() == 1 &&
        sampleBufferArray_.front().buffer == buffer) {
      sampleBufferArray_.front().buffer = working;
    }
  }
  cameraCapturer_->runZVCSynchronouslyOnCameraProcessingQueue([&] {
    const CGSize origin = h.origin;
    {
      // The throttle is shared with the custom audio path.
      std::lock_guard<std::mutex> logLock(audioBufferLock_);
      customCaptureLogger_([origin](int64_t ticks) {
        zvf_log(kLevelInfo, __FILE__, __LINE__, "processSampleBuffer",
                "[VideoCapture] custom capture size: {%g, %g}, ticks: %lld", origin.width, origin.height,
                static_cast<long long>(ticks));
      });
    }
    if (isPaused_.load() || !customHandOnCurrent(h)) return;
    if (autoSampleBufferSize_.load() && origin.width > 0 && origin.height > 0 &&
        (origin.width != videoWidth_.load() || origin.height != videoHeight_.load())) {
      setVideoSize(origin.width, origin.height);
      zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "send custom samplebuffer. change video size:%u %u",
              static_cast<unsigned>(origin.width), static_cast<unsigned>(origin.height));
    }
    const bool hw = enableVideoHWAcceleration_.load();
    if (!hw && format == CustomFormat::kOther) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "error sampleBuffer format! only yuv nv12 and i420 is suppored in soft encoder mode!");
      return;
    }
    if (!hw && format == CustomFormat::kNV12 && ZVCVideoEncoder::hasEncoder(2) &&
        CVPixelBufferGetPixelFormatType(CMSampleBufferGetImageBuffer(working)) != kCVPixelFormatType_420YpCbCr8PlanarFullRange) {
      working = ZVCPusherUtil::nv12ToI420sampleBuffer(std::move(working));
      if (!working) return;
    }
    std::shared_ptr<ZVReplayKitMixer> mixer;
    {
      std::lock_guard<std::mutex> mixerLock(rpMixerLock_);
      mixer = rpMixer_;
    }
    if (isPushing_.load() && mixer) mixer->setStartTime(CMSampleBufferGetPresentationTimeStamp(working));
    const int64_t delta = mixer ? mixer->deltaTime() : 0;
    // The last look before the encoders: a change made while this frame
    // was turned or converted drops it.
    if (!customHandOnCurrent(h)) return;
    customFramesHandedOn_.fetch_add(1);
    encodeFrame(working, static_cast<uint64_t>(static_cast<int64_t>(zvf_generatePTS_ms()) + delta));
  });
}

}  // namespace zvmorvik

// The local stream controller's pause and black-stream senders: two
// pre-encoded single-picture frames sent on timers while the video is
// paused or has no source, bypassing the encoders, and the video pause word
// that switches the encoders off and the pause sender on.
#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_pusher_util.h"
#include "pipeline/zvc_render_view.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {

using namespace kivo::platform;

namespace {

// 100,000,000 ns is 100 ms, so the black stream runs at 10 frames a second whatever pauseFPS_
// holds.
constexpr int64_t kBlackStreamPeriodNs = 100000000;
constexpr int64_t kMinPauseFps = 5;
constexpr int64_t kMaxPauseFps = 10;

// The advance a pause or black frame makes.
uint64_t AdvanceGopIndexForFrame() {
  // The index cycles through 1 to 255 and skips 0: after 254 comes 255, and after 255 comes 255 %
  // 255 + 1 = 1.
  const int64_t next = (ZVCCaptureAndEnc::lastEncodedGopIndex() % 255) + 1;
  ZVCCaptureAndEnc::setLastEncodedGopIndex(next);
  return static_cast<uint64_t>(next);
}

// One picture encoded as a stream-type-2 frame; none when it cannot be.
ZVSNALPacketPtr EncodePicture(const std::shared_ptr<ZVCImage>& picture, bool annexB, bool h265) {
  if (!picture) return nullptr;
  // This blocks until the encoder delivers or the wait times out, so it is called from the send
  // queues and not while sender_mutex_ is held.
  ZVSNALPacketPtr nal = ZVCPusherUtil::encodeUIImage(
      picture, CGSize{static_cast<double>(picture->width), static_cast<double>(picture->height)}, annexB, h265);
  if (nal) nal->streamType = 2;
  return nal;
}

std::shared_ptr<ZVCImage> BlackPicture(double width, double height) {
  return ZVCPusherUtil::createImageWithColor(ZVCColor{0, 0, 0, 255}, CGSize{width, height});
}

}  // namespace

// ---- Frames ----

ZVSNALPacketPtr ZVCCaptureAndEnc::backgroundNAL() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return backgroundNAL_;
}

ZVSNALPacketPtr ZVCCaptureAndEnc::blackNAL() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return blackNAL_;
}

// Takes a snapshot of the settings on the caller's thread and encodes on backgroundSendQueue_.
// With a capture, or with auto cleanup disabled, the pause image is used if there is one, else a
// black picture if the camera is off. In the remaining cases the picture is null, which clears
// backgroundNAL_ and makes the pause sender skip its ticks.
void ZVCCaptureAndEnc::updateBackgroundNal() {
  const double width = videoWidth_.load(), height = videoHeight_.load();
  // The cast truncates, so a side of 0.5 counts as 0. The earlier frame stays in place on this
  // return.
  if (static_cast<int64_t>(width) == 0 || static_cast<int64_t>(height) == 0) return;
  const bool hasCapture = hasCapture_.load();
  const bool cameraEnabled = enableCameraCapture_.load();
  std::shared_ptr<ZVCImage> image;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    image = pauseImage_;
  }
  const bool annexB = isAnnexB_.load(), h265 = enableH265Encode_.load();
  const bool keepWithoutCapture = disableAutoCleanupMuteImage_.load();
  // A queued job holds a weak handle, so it does not prolong the controller's life; it ends
  // quietly if the controller is gone.
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  backgroundSendQueue_->Async([weak, width, height, hasCapture, cameraEnabled, image, annexB, h265,
                               keepWithoutCapture] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<ZVCImage> picture;
    if (keepWithoutCapture || hasCapture) {
      if (image) {
        picture = ZVCPusherUtil::decodeImg(image, static_cast<int64_t>(width), static_cast<int64_t>(height));
      } else if (!cameraEnabled) {
        picture = BlackPicture(static_cast<int64_t>(width), static_cast<int64_t>(height));
      }
    }
    ZVSNALPacketPtr nal = EncodePicture(picture, annexB, h265);
    // The lock is taken for the swap alone, because the encode before it can last as long as its
    // timeout.
    std::lock_guard<std::mutex> lock(self->sender_mutex_);
    self->backgroundNAL_ = std::move(nal);
  });
}

// Unlike updateBackgroundNal, this reads the size and the codec flags when the job runs, so
// several quick changes end with the newest values. A zero side stores null, and
// sendBlackStreamNAL then falls back to its built-in frame.
void ZVCCaptureAndEnc::updateBlackNal() {
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  blackNalSendQueue_->Async([weak] {
    auto self = weak.lock();
    if (!self) return;
    CGSize size;
    {
      std::lock_guard<std::mutex> lock(self->sender_mutex_);
      size = self->blackStreamNalSize_;
    }
    ZVSNALPacketPtr nal;
    if (size.width != 0 && size.height != 0) {
      nal = EncodePicture(BlackPicture(size.width, size.height), self->isAnnexB_.load(), self->enableH265Encode_.load());
    }
    std::lock_guard<std::mutex> lock(self->sender_mutex_);
    self->blackNAL_ = std::move(nal);
  });
}

// ---- Pause sender ----

void ZVCCaptureAndEnc::startBackgroundSend() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  // A running timer keeps its period; to change the rate the sender has to be stopped and started
  // again, as setPauseFPS does.
  if (backgroundTimer_) return;
  backgroundTimer_ = std::make_unique<DispatchTimer>(backgroundSendQueue_);
  // The controller owns the timer and the timer owns its handler, so a strong capture here would
  // be a cycle that keeps both alive.
  std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
  backgroundTimer_->SetEventHandler([weak] {
    if (auto self = weak.lock()) self->sendBackgroundNAL();
  });
  // The floor of 1 rules out a division by zero. At 5 fps the period is 200,000,000 ns.
  const double fps = static_cast<double>(std::max<int64_t>(1, pauseFPS_.load()));
  backgroundTimer_->StartNs(0, static_cast<int64_t>((1.0 / fps) * 1e9));
}

void ZVCCaptureAndEnc::stopBackgroundSend() {
  // The timer is moved out under the lock and cancelled after it, so Cancel does not run while
  // holding the mutex that the handler itself takes. A null timer means the sender was not
  // running.
  std::unique_ptr<DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    timer = std::move(backgroundTimer_);
  }
  if (timer) timer->Cancel();
}

bool ZVCCaptureAndEnc::isBackgroundSending() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return backgroundTimer_ != nullptr;
}

void ZVCCaptureAndEnc::sendBackgroundNAL() {
  // pauseTime_ is multiplied by 1000 before the comparison, so a value of 180 allows a tick span
  // of 180000. Past that limit the camera, the custom capture, the push and this timer are
  // stopped.
  if (zvf_gettickspan(static_cast<uint64_t>(pauseTS_.load())) > static_cast<uint64_t>(pauseTime_.load()) * 1000) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "pause time exceeded, stop capture and push");
    cameraCapturer_->stop();
    stopCustomCapture();
    stop();
    stopBackgroundSend();
  }
  ZVSNALPacketPtr nal = backgroundNAL();
  if (!nal) return;
  const uint64_t now = zvf_generatePTS_ms();
  // Limits the status report to about one a second: with a last report at 5000, a tick at 6000 is
  // silent and one at 6001 reports.
  if (static_cast<uint64_t>(lastFPSTickMS_.load()) + 1000 < now) {
    setStatusValue(pauseFPS_.load(), kStatusPauseFps, static_cast<uint16_t>(streamType_.load()));
    lastFPSTickMS_.store(static_cast<int64_t>(now));
  }
  // The stored frame is sent again on later ticks, so the stamps go on a copy and packets already
  // handed on keep their own.
  ZVSNALPacketPtr copy = nal->copy();
  copy->gopIndex = AdvanceGopIndexForFrame();
  copy->dts = now;
  copy->pts = now + 1;
  onEncNAL(copy);
}

// ---- Black-stream sender ----

void ZVCCaptureAndEnc::startBlackStreamNalSend() {
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    if (blackStreamNalTimer_) return;
    blackStreamNalTimer_ = std::make_unique<DispatchTimer>(blackNalSendQueue_);
    std::weak_ptr<ZVCCaptureAndEnc> weak = weak_from_this();
    blackStreamNalTimer_->SetEventHandler([weak] {
      if (auto self = weak.lock()) self->sendBlackStreamNAL();
    });
    blackStreamNalTimer_->StartNs(0, kBlackStreamPeriodNs);
  }
  // This extra send is queued once per start and holds a strong reference, so the controller lives
  // until it has run.
  auto self = shared_from_this();
  blackNalSendQueue_->Async([self] { self->sendBlackStreamNAL(); });
}

void ZVCCaptureAndEnc::stopBlackStreamNalSend() {
  std::unique_ptr<DispatchTimer> timer;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    timer = std::move(blackStreamNalTimer_);
  }
  if (timer) timer->Cancel();
}

bool ZVCCaptureAndEnc::isBlackStreamSending() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return blackStreamNalTimer_ != nullptr;
}

void ZVCCaptureAndEnc::sendBlackStreamNAL() {
  const uint64_t now = zvf_generatePTS_ms();
  const uint64_t gopIndex = AdvanceGopIndexForFrame();
  ZVSNALPacketPtr nal = blackNAL();
  // No encoded black frame exists until a size is set and its encode succeeds; until then a
  // ready-made black access unit is sent.
  if (!nal) {
    nal = std::make_shared<ZVSNALPacket>();
    nal->streamType = 2;
    nal->gopFrameIndex = 0;
    nal->nalType = 0;
    nal->nalData = ZVCPusherUtil::getBlackStreamBlackNalData(isAnnexB_.load());
  }
  nal->gopIndex = gopIndex;
  nal->dts = now;
  nal->pts = now + 1;
  onEncNAL(nal);
}

// ---- Setters ----

void ZVCCaptureAndEnc::setPauseImage(std::shared_ptr<ZVCImage> image) {
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    // Compares pointers, not pixels: an image changed in place and set again is not encoded anew.
    if (pauseImage_ == image) return;
    pauseImage_ = std::move(image);
  }
  updateBackgroundNal();
}

void ZVCCaptureAndEnc::setPauseFPS(int64_t fps) {
  if (fps == pauseFPS_.load()) return;
  // Requests outside 5 to 10 are pulled in: 3 is stored as 5 and 30 as 10.
  pauseFPS_.store(std::clamp(fps, kMinPauseFps, kMaxPauseFps));
  if (isBlackStreamSending()) {
    stopBlackStreamNalSend();
    startBlackStreamNalSend();
  }
  // The period is fixed when the timer starts, so a running sender must be rebuilt to take the new
  // rate.
  if (isBackgroundSending()) {
    stopBackgroundSend();
    startBackgroundSend();
  }
}

void ZVCCaptureAndEnc::setBlackStreamNalSize(double width, double height) {
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    if (blackStreamNalSize_.width == width && blackStreamNalSize_.height == height) return;
    blackStreamNalSize_ = CGSize{width, height};
  }
  updateBlackNal();
}

void ZVCCaptureAndEnc::setEnableBlackStreamNal(bool enable) {
  // The exchange lets just the call that flips the flag go on; repeats with the same value return
  // here.
  if (enableBlackStreamNal_.exchange(enable) == enable) return;
  if (enable && !isVideoProcessing()) {
    startBlackStreamNalSend();
  } else {
    restartEncoder();
    stopBlackStreamNalSend();
  }
}

void ZVCCaptureAndEnc::setDisableAutoCleanupMuteImage(bool disable) {
  // Stored before the update, which reads this flag on the caller's thread.
  disableAutoCleanupMuteImage_.store(disable);
  updateBackgroundNal();
}

void ZVCCaptureAndEnc::setHasCapture(bool hasCapture) {
  if (hasCapture_.exchange(hasCapture) == hasCapture) return;
  updateBackgroundNal();
}

bool ZVCCaptureAndEnc::isBlackStreamAvailable() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  return pauseImage_ != nullptr || enableBlackStreamNal_.load();
}

void ZVCCaptureAndEnc::setTunnelVideoFlagHandler(std::function<void(uint64_t, uint64_t)> handler) {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  tunnelVideoFlagHandler_ = std::move(handler);
}

// ---- Pausing the encoders ----

void ZVCCaptureAndEnc::pauseEncode() {
  // Of several pauses in a row, the first alone does the work below.
  if (isPaused_.exchange(true)) return;
  // The run is synchronous, so the bare this stays valid, and the encoders have been told to stop
  // when pauseEncode returns.
  cameraCapturer_->runZVCSynchronouslyOnCameraProcessingQueue([this] {
    isScreenRecordPaused_.store(true);
    if (isScreenRecording_.load()) {
      if (auto d = delegate()) d->onScreenSharePause(1);
    }
    if (auto big = bigEncoder()) big->stop();
    if (auto small = smallEncoder()) small->stop();
    std::shared_ptr<ZVCRenderView> view;
    {
      // The view is copied under the lock and called outside it, so delegate_mutex_ is not held
      // during a call into the view.
      std::lock_guard<std::mutex> lock(delegate_mutex_);
      view = renderView_;
    }
    if (view) view->pauseRenderLocalView();
  });
}

void ZVCCaptureAndEnc::resumeEncode() {
  // The backlog is dropped while the pause is still in force, before new frames can be let
  // through. Without a pause nothing is dropped, though the steps below still run.
  if (isPaused_.load()) dropCustomBacklog();
  isPaused_.store(false);
  cameraCapturer_->runZVCSynchronouslyOnCameraProcessingQueue([this] {
    isScreenRecordPaused_.store(false);
    if (isScreenRecording_.load()) {
      if (auto d = delegate()) d->onScreenShareResume(1);
    }
  });
}

// Treats the word as a set of pause reasons and acts only when it goes from zero to non-zero or
// back. Setting a second bit or clearing one of two just stores the new value. A tunnel handler,
// when set, replaces these actions and gets the old and new words.
void ZVCCaptureAndEnc::setVideoPauseFlag(uint64_t flag) {
  const uint64_t old = videoPauseFlag_.load();
  std::function<void(uint64_t, uint64_t)> tunnel;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    tunnel = tunnelVideoFlagHandler_;
  }
  if (tunnel) {
    tunnel(old, flag);
  } else if (old == 0 && flag != 0) {
    // The pause time counts from here unless a push pause already set it
    // (otherwise a mute before any pause would stop capture at once).
    if (!isPaused_.load()) pauseTS_.store(static_cast<int64_t>(zvf_gettickcount()));
    pauseEncode();
    // pauseTS_ must be set by now, since the first tick compares the time passed since it with the
    // allowed pause.
    startBackgroundSend();
  } else if (old != 0 && flag == 0) {
    resumeEncode();
    stopBackgroundSend();
  }
  videoPauseFlag_.store(flag);
}

void ZVCCaptureAndEnc::setVideoMuted(bool muted) {
  const uint64_t flag = videoPauseFlag_.load();
  // Changes the mute bit alone, so unmuting does not resume the video while another pause bit is
  // set.
  setVideoPauseFlag(muted ? (flag | kVideoPauseMuted) : (flag & ~kVideoPauseMuted));
}

}  // namespace zvmorvik

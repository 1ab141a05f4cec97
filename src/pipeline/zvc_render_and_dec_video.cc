// The video half of ZVCRenderAndDec: the decoder front's life, decoded
// pictures (snapshots, custom rendering, lag, the bound view) and decoder
// events.
#include <cstdio>
#include <mutex>

#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_stats.h"
#include "pipeline/zvc_render_view.h"
#include "pipeline/zvc_snapshot_manager.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_decoder.h"

namespace zvmorvik {

// A macro rather than a function, so that the file, line and function name in each log entry are
// those of the caller.
#define RAD_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Held only while the provider is copied or replaced, and never while it runs.
std::mutex g_providerMutex;
// Never destroyed: decoders may still be made while the process exits.
ZVCRenderAndDec::DecoderFactoryProvider& g_provider =
    *new ZVCRenderAndDec::DecoderFactoryProvider;  // guarded by g_providerMutex

}  // namespace

void ZVCRenderAndDec::setDecoderFactoryProvider(DecoderFactoryProvider provider) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  // An empty provider is accepted and puts getCurrentDecoderFactory back to answering null.
  g_provider = std::move(provider);
}

std::shared_ptr<ZVMorvikDecoderFactoryInterface> ZVCRenderAndDec::getCurrentDecoderFactory() {
  DecoderFactoryProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    // The provider is copied out and called after the lock is released. A provider that itself
    // calls setDecoderFactoryProvider would otherwise deadlock on this non-recursive mutex, and a
    // slow one would hold up other threads.
    provider = g_provider;
  }
  return provider ? provider() : nullptr;
}

// Hands out a strong reference, so a caller can go on using the decoder object even if
// releaseDecoder takes it out of the member meanwhile. Call it once and keep the result: two calls
// may answer differently.
std::shared_ptr<ZVCVideoDecoder> ZVCRenderAndDec::videoDecoder() {
  std::lock_guard<std::mutex> lock(videoMutex_);
  return videoDecoder_;
}

std::pair<double, double> ZVCRenderAndDec::videoSize() {
  std::lock_guard<std::mutex> lock(videoMutex_);
  return {videoWidth_, videoHeight_};
}

void ZVCRenderAndDec::setDelegate(std::weak_ptr<ZVIRenderAndDecDelegate> delegate) {
  delegate_.store(std::move(delegate));
}

// The order matters. The codec flag goes back to false first because createDecoder reads it for
// both the decoder type and start(), and the old decoder must be gone because createDecoder does
// nothing while one exists.
void ZVCRenderAndDec::startVideo() {
  isPlaying_ = true;
  isH265_ = false;
  releaseDecoder();
  createDecoder();
}

void ZVCRenderAndDec::stopVideo() { releaseDecoder(); }

// Picks the type, wires the decoder up, starts it and only then publishes it. decoderLifeMutex_ is
// held throughout and videoMutex_ is taken inside it; keep that order. Neither mutex is recursive,
// so releaseDecoder must be called before this method, not from within it.
void ZVCRenderAndDec::createDecoder() {
  std::lock_guard<std::mutex> life(decoderLifeMutex_);
  if (videoDecoder() || !decodeQueue_) return;
  const auto factory = getCurrentDecoderFactory();
  // With acceleration off, an H.265 stream gets the hardware type when there is no app factory and
  // the software type when there is one. An H.264 stream with acceleration off gets the software
  // type either way.
  const int64_t type =
      (enableVideoHWAcceleration_ || (isH265_ && !factory)) ? ZVCVideoDecoder::kTypeHardware : ZVCVideoDecoder::kTypeSoftware;
  auto decoder = std::make_shared<ZVCVideoDecoder>();
  decoder->initBy(type, enableSortFrame_, decodeQueue_, factory);
  decoder->setStreamType(streamType_);
  decoder->updateUserID(getID());
  // Both delegates are weak references to this controller, so the decoder does not keep it alive,
  // and both are set before start() so that events raised while starting have a receiver.
  decoder->setDelegate(std::weak_ptr<ZVIVideoDecoderDelegate>(weak_from_this()));
  decoder->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(weak_from_this()));
  decoder->setI420Out(false);
  if (pixelFormat_ == 2) decoder->setI420Out(true);
  decoder->start(isH265_);
  {
    std::lock_guard<std::mutex> lock(videoMutex_);
    // Published after start(), so other threads never get a decoder from videoDecoder() that is
    // still being set up.
    videoDecoder_ = decoder;
  }
  // A new decoder has no reference pictures and can begin only at a key frame, so this request
  // skips the 3000 ms limit and leaves its time stamp alone. The delegate is called with
  // decoderLifeMutex_ held and must not create or release the decoder within that call.
  requestKeyFrameNow();
  ZVCKeyPointReportModule::getInstance()->setRemoteQuality(getID(), 40026, static_cast<uint64_t>(type),
                                                           static_cast<KivoStreamType>(streamType_.load()));
}

// Takes the decoder out of the member under videoMutex_, then unhooks and stops it with that lock
// released, so threads asking for the decoder or the picture size do not wait for the stop.
// Calling it without a decoder is harmless.
void ZVCRenderAndDec::releaseDecoder() {
  std::lock_guard<std::mutex> life(decoderLifeMutex_);
  std::shared_ptr<ZVCVideoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(videoMutex_);
    decoder = std::move(videoDecoder_);
    videoDecoder_.reset();
    // With the size back at 0 x 0, the first picture with an image from the next decoder counts as
    // a size change and is reported again, even if its size is the same as before.
    videoWidth_ = 0;
    videoHeight_ = 0;
  }
  if (!decoder) return;
  decoder->setDelegate({});
  decoder->setNotifyDelegate({});
  decoder->stop();
}

void ZVCRenderAndDec::updateDecoderUserId(const std::string& id) {
  if (auto decoder = videoDecoder()) decoder->updateUserID(id);
}

// The sort flag is handed over only in initBy, so a running decoder has to be replaced for a
// change to take effect. Setting the current value again returns early and spares the stream that
// restart. Without a decoder the value waits for the next createDecoder.
void ZVCRenderAndDec::setEnableSortFrame(bool enable) {
  if (enableSortFrame_.exchange(enable) == enable) return;
  if (videoDecoder()) {
    releaseDecoder();
    createDecoder();
  }
}

void ZVCRenderAndDec::setEnableVideoHWAcceleration(bool enable) {
  if (enableVideoHWAcceleration_.exchange(enable) == enable) return;
  if (videoDecoder()) {
    releaseDecoder();
    createDecoder();
  }
}

void ZVCRenderAndDec::setPixelFormat(int64_t format) {
  if (pixelFormat_.exchange(format) == format) return;
  // Unlike the two setters above, this one is applied to the running decoder, with no restart and
  // no new key frame.
  if (auto decoder = videoDecoder()) decoder->setI420Out(format == 2);
}

void ZVCRenderAndDec::setStreamType(int32_t type) {
  if (streamType_.exchange(type) == type) return;
  if (auto view = renderView()) view->setStreamType(type);
  if (renderStats_) renderStats_->streamType = type;
}

int32_t ZVCRenderAndDec::onRequestVideoDecoderCacheNum() {
  auto decoder = videoDecoder();
  return decoder ? static_cast<int32_t>(decoder->getCacheFrameCount()) : 0;
}

void ZVCRenderAndDec::onNALAvaliable(const ZVSFramePtr& frame) {
  auto view = renderView();
  if (!frame || !view || !view->renderable()) return;
  const bool h265 = frame->codecId == 1;
  // A codec change needs a new decoder, because the codec decides the type and is passed to
  // start(). The flag changes after the release and before createDecoder reads it. With the same
  // codec, createDecoder returns at once if a decoder exists.
  if (isH265_ != h265) {
    releaseDecoder();
    isH265_ = h265;
  }
  createDecoder();
  if (auto decoder = videoDecoder()) decoder->pushNal(frame);
}

void ZVCRenderAndDec::requestKeyFrameNow() {
  if (auto delegate = delegate_.load().lock()) delegate->onRequestKeyFrame(getID(), streamType_);
}

// Limits key-frame requests by the time of the last accepted one. With that at 10000, a call at
// 13000 is dropped and one at 13001 passes. The time is recorded even if no delegate is set.
void ZVCRenderAndDec::requestKeyFrame() {
  const int64_t now = static_cast<int64_t>(zvf_gettickcount());
  int64_t last = lastReqKeyFrameMS_.load();
  if (now - last <= kKeyFrameRequestIntervalMs) return;
  // When two threads pass the time check together, both hold the same old value; the exchange
  // succeeds for one of them and the other gives up, so one request goes out.
  if (!lastReqKeyFrameMS_.compare_exchange_strong(last, now)) return;
  RAD_LOG(kLevelError, "requestKeyFrame");
  requestKeyFrameNow();
}

// Decoder replacements asked for from inside a decoder's own call (a
// picture, an error, an event) run as the next task of the decode queue,
// once that call has returned: a decoder is never stopped under its own feet.
void ZVCRenderAndDec::restartDecoderAfterError() {
  std::weak_ptr<ZVCRenderAndDec> weak = weak_from_this();
  // The task holds the controller weakly, so a controller destroyed before it runs is simply
  // skipped.
  decodeQueue_->Async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->releaseDecoder();
    // Written directly because setEnableVideoHWAcceleration would itself rebuild the decoder. The
    // setting stays off for later decoders too, until someone switches it on again. createDecoder
    // now picks the software type, except for H.265 without an app factory, which still gets
    // hardware.
    self->enableVideoHWAcceleration_ = false;
    self->createDecoder();
  });
}

// Handles one decoder result on the decode queue. A failed one is counted, may restart the decoder
// and ends early, so it changes neither size, snapshots nor view. A good one updates the size,
// feeds waiting snapshots and goes on to presentPicture.
void ZVCRenderAndDec::onDecodeFrame(const kivo::platform::CMSampleBufferRef& sampleBuffer, int64_t frameType,
                                    int64_t codec, uint64_t frameIndex, uint64_t pts, uint64_t /*dts*/,
                                    uint8_t rotation, uint64_t errorCode) {
  if (rotation < 4) {
    // The picture's own quarter turns are added to the configured ones: 3 configured plus 2 from
    // the picture is 5, which wraps to 1. A picture value of 4 or more leaves the view as it was.
    if (auto view = renderView()) view->setRotation((rotation_ + rotation) % 4);
  }
  // Written for good pictures too, so a 0 replaces the last error code as soon as decoding
  // recovers.
  setStatusValue(static_cast<int64_t>(errorCode), 5006);
  // Follows the codec actually decoded, so that a decoder made later is chosen and started for it.
  isH265_ = codec == 1;
  const std::string id = getID();
  const auto type = static_cast<uint16_t>(streamType_.load());
  if (errorCode != 0) {
    RAD_LOG(kLevelError, "onDecodeFrame errCode = %d", static_cast<int>(errorCode));
    // A malfunction always qualifies. Otherwise it takes a failure at frame index 0 with frame
    // type 1 while hardware decoding is wanted, and an invalid session is excluded. The same error
    // at index 5 only asks for a key frame and is counted.
    const bool restart = errorCode == kVideoDecodeErrMalfunction ||
                         (frameIndex == 0 && errorCode != kVideoDecodeErrSessionInvalid && frameType == 1 &&
                          enableVideoHWAcceleration_);
    if (restart) {
      // Without an app factory, createDecoder would choose hardware again for H.265, so a restart
      // could not fall back to software. The failure is passed to the host instead, directly
      // through passOn and not through this class's own onNotifyEvent.
      if (isH265_ && !getCurrentDecoderFactory()) {
        json::Object params;
        params["EVT_MSG"] = json::Value("H265 hardware decoder failed to start");
        const double utc = static_cast<double>(zvf_getutctick());
        params["EVT_TIME"] = json::Value(utc);
        params["EVT_UTC_TIME"] = json::Value(utc);
        passOn(ZVIVideoDecoder::kEventH265HWStartFailed, params);
      } else {
        restartDecoderAfterError();
      }
    }
    requestKeyFrame();
    const int64_t count = ++frameDecErrCount_;
    setStatusValue(count, 17014, type);
    return;
  }

  auto decoder = videoDecoder();
  if (decoder && decoder->getCacheFrameCount() >= kMaxDecoderCacheFrames) {
    RAD_LOG(kLevelWarn, "onDecodeFrame, decoder cache too many frame:%d, restart decoder",
            static_cast<int>(decoder->getCacheFrameCount()));
    // This rebuild keeps the hardware setting, unlike restartDecoderAfterError. It is queued
    // because the decoder is still inside this call, and the current picture is still shown below.
    std::weak_ptr<ZVCRenderAndDec> weak = weak_from_this();
    decodeQueue_->Async([weak] {
      if (auto self = weak.lock()) {
        self->releaseDecoder();
        self->createDecoder();
      }
    });
    requestKeyFrame();
  }

  const auto image = kivo::platform::CMSampleBufferGetImageBuffer(sampleBuffer);
  // A sample without an image counts as 0 x 0.
  const double width = image ? image->width() : 0;
  const double height = image ? image->height() : 0;
  bool changed;
  {
    std::lock_guard<std::mutex> lock(videoMutex_);
    // Compared and stored under one lock, so videoSize() never sees the width of one picture with
    // the height of another.
    changed = width != videoWidth_ || height != videoHeight_;
    videoWidth_ = width;
    videoHeight_ = height;
  }
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  if (changed) {
    // Width goes above the low 16 bits and height into them: 1280 x 720 gives 83886080 + 720 =
    // 83886800. Widening to 64 bits before the shift keeps large widths from overflowing.
    setStatusValue(static_cast<int64_t>((int64_t{w} << 16) | h), 5003, type);
    if (!id.empty()) {
      ZVCEventRecorderProxy::addEventMsg(id, 4003, w, h, "", type);
      auto* keyPoints = ZVCKeyPointReportModule::getInstance();
      keyPoints->setRemoteQuality(id, 40002, w, static_cast<KivoStreamType>(type));
      keyPoints->setRemoteQuality(id, 40003, h, static_cast<KivoStreamType>(type));
    }
  }
  // Runs before the custom renderer, so a waiting snapshot gets its picture even when the host
  // consumes it. The manager is null until snapshotFrom first needs it.
  if (auto snapshots = snapshotManager()) snapshots->callbackWithSampleBuffer(sampleBuffer);
  presentPicture(sampleBuffer, rotation, pts, id, type);
}

// Offers the picture to the custom renderer, reports the first picture, then either draws or only
// counts it. The view is read once at the top, so a removal on the main queue cannot change the
// choice halfway through.
void ZVCRenderAndDec::presentPicture(const kivo::platform::CMSampleBufferRef& sampleBuffer, uint8_t frameRotation,
                                     uint64_t pts, const std::string& id, uint16_t type) {
  const auto image = kivo::platform::CMSampleBufferGetImageBuffer(sampleBuffer);
  const auto view = renderView();
  bool toView = true;
  if (auto custom = customRenderDelegate_.load().lock()) {
    const std::optional<bool> consumed = custom->onCustomRender(image);
    // An answer means the host implements the one-argument form, and true keeps the picture from
    // the view. No answer leads to the four-argument form, whose result is ignored, so the view
    // still draws.
    if (consumed.has_value()) {
      toView = !*consumed;
    } else {
      // The host keeps what it is handed; with a view the picture also goes
      // there, so the host gets its own record.
      kivo::platform::CMSampleBufferRef handed = sampleBuffer;
      if (view && sampleBuffer) handed = std::make_shared<kivo::platform::CMSampleBuffer>(*sampleBuffer);
      custom->onCustomRender(this, handed, (rotation_ + frameRotation) % 4, pts);
    }
  }
  const bool drawn = toView && view != nullptr;

  // The exchange lets one picture through for as long as the flag stays set. It counts pictures
  // the host drew or that had no view as well.
  if (!firstRender_.exchange(true)) {
    setStatusValue(static_cast<int64_t>(zvf_gettickcount()), 5005);
    if (!id.empty()) {
      ZVCEventRecorderProxy::addEventMsg(id, 5007, 0xFFFFFFFFu, 0xFFFFFFFFu, "", type);
      // A view that draws the picture reports these itself.
      if (!drawn) {
        auto* keyPoints = ZVCKeyPointReportModule::getInstance();
        keyPoints->setRemoteQuality(id, 40022, 0, static_cast<KivoStreamType>(type));
        if (type == KivoStreamTypeBigVideo) keyPoints->tagKeyPointVideo(id, 32004);
      }
    }
  }

  if (drawn) {
    // Measured before the view receives the picture, and only for pictures the view will draw.
    if (enableLagDetection_ && image) measureLag(image);
    view->renderFrame(sampleBuffer);
  } else if (renderStats_) {
    // The bound view was given this same statistics object; a picture that bypasses the view is
    // counted here instead.
    renderStats_->notifyRender();
  }
}

void ZVCRenderAndDec::measureLag(const kivo::platform::CVPixelBufferRef& image) {
  if (image->planeCount() == 0) return;
  const auto& luma = image->plane(0);
  // At 240 bytes each of the 24 blocks is 10 wide. This is stricter than the 48 bytes
  // findLagFromBuffer accepts.
  if (luma.width < 240 || luma.height < 10) return;
  // The plane's memory may be read only between lock and unlock, and CoreVideo requires the same
  // flags in both calls.
  kivo::platform::CVPixelBufferLockBaseAddress(image, kivo::platform::kCVPixelBufferLock_ReadOnly);
  const std::optional<int64_t> lag = findLagFromBuffer(image->planeAddress(0), static_cast<size_t>(luma.width));
  kivo::platform::CVPixelBufferUnlockBaseAddress(image, kivo::platform::kCVPixelBufferLock_ReadOnly);
  if (lag) setStatusValue(*lag, 6014);
}

namespace {

constexpr int kTimeCodeBits = 24;
// The largest code, 8639999, fits in 24 bits, which hold values up to 16777215.
constexpr uint64_t kTimeCodeDay = 8640000;  // 10 ms units in a day

}  // namespace

std::optional<int64_t> ZVCRenderAndDec::findLagFromBuffer(const uint8_t* buffer, size_t width) {
  if (!buffer || width < 2 * kTimeCodeBits) return std::nullopt;
  const size_t block = width / kTimeCodeBits;
  uint64_t code = 0;
  for (int i = 0; i < kTimeCodeBits; ++i) {
    // Samples the middle of each block, away from edges blurred by compression. At width 240 it
    // reads bytes 5, 15 and so on up to 235. Only the top bit counts, so 128 and above is a one.
    code = (code << 1) | (buffer[width / 48 + i * block] >> 7);
  }
  const uint64_t now = (zvf_getutctick() / 10) % kTimeCodeDay;
  int64_t lag = static_cast<int64_t>(now) - static_cast<int64_t>(code);
  // Covers midnight passing between painting and reading. Code 8639999 read at 3 gives -8639996,
  // plus a day is 4, so 40 ms. By the same step, a sender clock 10 ms ahead yields 86399990 ms.
  if (lag < 0) lag += static_cast<int64_t>(kTimeCodeDay);
  return lag * 10;
}

void ZVCRenderAndDec::paintTimeCode(uint8_t* buffer, size_t width, uint64_t utcMs) {
  if (!buffer || width < 2 * kTimeCodeBits) return;
  const size_t block = width / kTimeCodeBits;
  const uint64_t code = (utcMs / 10) % kTimeCodeDay;
  for (int i = 0; i < kTimeCodeBits; ++i) {
    const bool bit = (code >> (kTimeCodeBits - 1 - i)) & 1;
    // The last block also takes the remainder of the division, so the whole row is painted: at
    // width 250 it covers bytes 230 to 249.
    const size_t end = i + 1 == kTimeCodeBits ? width : (i + 1) * block;
    // White and black of video-range luma, far enough from 128 on both sides for the top bit to
    // survive lossy coding.
    for (size_t x = i * block; x < end; ++x) buffer[x] = bit ? 235 : 16;
  }
}

// ---- view binding ----

std::shared_ptr<ZVCRenderView> ZVCRenderAndDec::renderView() {
  std::lock_guard<std::mutex> lock(viewMutex_);
  return renderView_;
}

std::shared_ptr<ZVCSnapshotManager> ZVCRenderAndDec::snapshotManager() {
  std::lock_guard<std::mutex> lock(viewMutex_);
  return snapshotManager_;
}

void ZVCRenderAndDec::setCustomRenderDelegate(std::weak_ptr<ZVICustomRenderDelegate> delegate) {
  customRenderDelegate_.store(std::move(delegate));
}

void ZVCRenderAndDec::setRotation(int64_t rotation) {
  rotation_ = rotation;
  // Holds until the next picture with a rotation below 4, when onDecodeFrame sets the sum of both.
  // Without a view the stored value is applied when one is bound.
  if (auto view = renderView()) view->setRotation(rotation);
}

void ZVCRenderAndDec::setRenderMode(int64_t mode) {
  renderMode_ = mode;
  if (auto view = renderView()) view->setRenderMode(mode);
}

void ZVCRenderAndDec::enableMirror(bool mirror) {
  isMirrorEnabled_ = mirror;
  if (auto view = renderView()) view->setMirror(mirror);
}

void ZVCRenderAndDec::setEnableLagDetection(bool enable) {
  enableLagDetection_ = enable;
  if (!enable) setStatusValue(int64_t{-1}, 6014);
}

namespace {

void onlineViewLog(const char* what, const void* view, const std::string& id, int32_t type) {
  char line[256];
  std::snprintf(line, sizeof(line), "Remote-VideoRender[%p]: %s [tinyID:%s] [streamType:%d]", view, what, id.c_str(),
                static_cast<int>(type));
  morvik::monitor::OnlineLog(2, line, "streamType: 2-big, 3-small, 7-sub", 0, nullptr);
}

}  // namespace

void ZVCRenderAndDec::renderToView(const std::shared_ptr<ZVView>& view, int64_t index) {
  // Rendered (into a view, or to the host's receiver alone): decode.
  if (isPlaying_) createDecoder();
  auto& main = kivo::platform::DispatchQueue::Main();
  if (main.IsCurrent()) {
    renderToViewInternal(view, index);
    return;
  }
  std::weak_ptr<ZVCRenderAndDec> weak = weak_from_this();
  // The task keeps the host view alive but not the controller; if the controller is gone by then,
  // nothing is bound.
  main.Async([weak, view, index] {
    if (auto self = weak.lock()) self->renderToViewInternal(view, index);
  });
}

void ZVCRenderAndDec::renderToViewInternal(const std::shared_ptr<ZVView>& view, int64_t index) {
  // Comes first so that at most one view is bound, and so that removal's switching off of the
  // reports happens before they are switched on below.
  removeRenderInternal();
  if (!view) {
    RAD_LOG(kLevelInfo, "renderToView view nil %p", static_cast<void*>(this));
    return;
  }
  RAD_LOG(kLevelInfo, "renderToView set view %p", static_cast<void*>(view.get()));
  auto renderView = ZVCRenderView::initRemoteViewWithFrame(view->bounds());
  const std::string id = getID();
  renderView->setID(id);
  renderView->setStreamType(streamType_);
  renderView->setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate>(weak_from_this()));
  if (renderStats_) {
    renderStats_->resetPeriodStatistics();
    renderStats_->enableReport(true);
  }
  renderView->setRenderStats(renderStats_);
  renderView->setRotation(rotation_);
  renderView->setRenderMode(renderMode_);
  renderView->setMirror(isMirrorEnabled_);
  renderView->setAutoresizingMask(18);
  view->insertSubview(renderView, index);
  {
    std::lock_guard<std::mutex> lock(viewMutex_);
    // Published last: the decode queue finds the view through renderView() only once it is
    // configured and inserted.
    renderView_ = renderView;
  }
  onlineViewLog("Start", renderView.get(), id, streamType_);
}

void ZVCRenderAndDec::removeRender() {
  auto& main = kivo::platform::DispatchQueue::Main();
  if (main.IsCurrent()) {
    removeRenderInternal();
    return;
  }
  // A strong reference, unlike in renderToView, so the view is still taken off the screen if the
  // last owner lets go meanwhile. shared_from_this throws once destruction has begun, so the
  // destructor must not reach this line.
  auto self = shared_from_this();
  main.Async([self] { self->removeRenderInternal(); });
}

void ZVCRenderAndDec::removeRenderInternal() {
  std::shared_ptr<ZVCRenderView> view;
  {
    std::lock_guard<std::mutex> lock(viewMutex_);
    // Unpublished first, then detached without the lock, so the decode queue is not held up by
    // view work. A picture already being presented may still hold its own reference to this view.
    view = std::move(renderView_);
    renderView_.reset();
  }
  if (!view) return;
  onlineViewLog("Stop", view.get(), getID(), streamType_);
  view->removeFromSuperview();
  view->setNotifyDelegate({});
  view->resetStats();
  if (renderStats_) {
    renderStats_->resetPeriodStatistics();
    renderStats_->enableReport(false);
  }
  RAD_LOG(kLevelInfo, "set render view nil %p", static_cast<void*>(view.get()));
}

void ZVCRenderAndDec::snapshotFrom(uint32_t sourceType, SnapshotCompletion completion) {
  if (!completion) return;
  if (sourceType == 1) {
    auto view = renderView();
    if (!view) {
      completion(nullptr);
      return;
    }
    kivo::platform::DispatchQueue::Main().Async(
        [view, completion] { view->snapshotFromView([completion](std::shared_ptr<ZVCImage> image) {
          completion(std::move(image));
        }); });
    return;
  }
  std::shared_ptr<ZVCSnapshotManager> manager;
  {
    std::lock_guard<std::mutex> lock(viewMutex_);
    // Made on first use under the lock, so concurrent callers share one manager. The completion
    // then waits for onDecodeFrame to deliver a good picture; failed ones do not reach it.
    if (!snapshotManager_) snapshotManager_ = ZVCSnapshotManager::CreateWithThreadSafeMode();
    manager = snapshotManager_;
  }
  manager->addSnapshotCallback(std::move(completion));
}

// Receives events from both the decoder and the bound view. Some are handled here and go no
// further, some are changed first, and the rest are passed on as they are.
void ZVCRenderAndDec::onNotifyEvent(int32_t eventId, const json::Object& params) {
  switch (eventId) {
    case ZVIVideoDecoder::kEventCacheOverflow:
      RAD_LOG(kLevelError, "decoding too many frame(>40) without output!");
      requestKeyFrame();
      return;
    case ZVIVideoDecoder::kEventHWDecode:
    case ZVIVideoDecoder::kEventSWDecode: {
      // The codec flag is taken out of the parameters and goes into status 5002 instead. Without a
      // "type" entry the stream counts as not H.265 and the original parameters are passed on.
      json::Object copy;
      bool h265 = false, hasType = false;
      for (const auto& [key, value] : params) {
        if (key == "type") {
          hasType = true;
          h265 = value.ToBool();
        } else {
          copy[key] = value;
        }
      }
      // Hardware gives 1, or 3 for H.265; software gives 0, or 2 for H.265.
      const int64_t kind = eventId == ZVIVideoDecoder::kEventHWDecode ? (h265 ? 3 : 1) : (h265 ? 2 : 0);
      setStatusValue(kind, 5002, static_cast<uint16_t>(streamType_.load()));
      passOn(eventId, hasType ? copy : params);
      return;
    }
    case 2023:
      // Passed on under another number, the same one the audio side uses for kEventBlockBegin.
      passOn(2024, params);
      return;
    case ZVIVideoDecoder::kEventDecodeFailed:
      RAD_LOG(kLevelError, "decode error!");
      requestKeyFrame();
      passOn(eventId, params);
      return;
    case ZVIVideoDecoder::kEventH265HWStartFailed: {
      char line[256];
      std::snprintf(line, sizeof(line), "VideoDecoder: H265 %s decoder error. [device:%s][isSupportDecH265:%d]",
                    enableVideoHWAcceleration_ ? "hardware" : "software", stringValueForKey(10003).c_str(),
                    ZVCVideoCodecUtils::isSupportDecodeH265() ? 1 : 0);
      morvik::monitor::OnlineLog(kLevelInfo, line, "", 0, nullptr);
      // With an app factory, the restart switches acceleration off and createDecoder then picks
      // software for H.265, so the host is not told. If the event comes again, acceleration is
      // already off and it is passed on.
      if (getCurrentDecoderFactory() && enableVideoHWAcceleration_) {
        // Set before the restart is queued, because the new decoder is chosen and started from
        // this flag.
        isH265_ = true;
        restartDecoderAfterError();
        return;
      }
      passOn(eventId, params);
      return;
    }
    default:
      passOn(eventId, params);
  }
}

}  // namespace zvmorvik

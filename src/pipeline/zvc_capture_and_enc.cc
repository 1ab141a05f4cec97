// The local stream controller: construction, push control, enable words,
// status values, the event filter and the video-side setters.
#include "pipeline/zvc_capture_and_enc.h"

#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_sub_stream_apple.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "pipeline/zvc_common_helper.h"
#include "pipeline/zvc_render_stats.h"
#include "pipeline/zvc_render_view.h"
#include "platform/dispatch_queue.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/capture/zvc_camera_capturer.h"
#include "video/capture/zvc_video_preprocessor_ex.h"
#include "video/codec/zvc_video_encoder.h"

namespace zvmorvik {

namespace {

// Stands in the parameter slot of an event that carries no value there.
constexpr uint32_t kNoParam = 0xFFFFFFFFu;

// Key points of the telemetry report.
constexpr int32_t kKeyPointAudioCaptureStart = 30002;
constexpr int32_t kKeyPointCameraStart = 30003;
constexpr int32_t kKeyPointAudioCaptureStop = 31003;

// Events this controller adds and filters.
constexpr int kEventBackCamera = 4002;
constexpr int kEventVideoSize = 4003;
constexpr int kEventEncoderType = 4004;
constexpr int kEventCameraStarted = 4001;
constexpr int kEventEncoderFallback = 4011;
constexpr int kEventCameraDenied = 2002;
constexpr int kInvalidEncoderSession = 10000009;
// Ten invalid-session events in a row each lead to an encoder restart and stay hidden from the
// host; the eleventh is passed on.
constexpr int kInvalidEncoderSessionRetries = 10;

// Shared by every controller in the process, so a new controller goes on from the index the last
// one stored.
std::atomic<int64_t> g_lastEncodedGopIndex{0};

}  // namespace

// Creation takes two steps because weak_from_this() is still empty inside the constructor: the
// object must be owned by a shared_ptr before Init() can hand weak references to the callbacks.
std::shared_ptr<ZVCCaptureAndEnc> ZVCCaptureAndEnc::initWithStreamType(int32_t streamType) {
  auto controller = std::make_shared<ZVCCaptureAndEnc>(Passkey{}, streamType);
  controller->Init();
  return controller;
}

ZVCCaptureAndEnc::ZVCCaptureAndEnc(Passkey, int32_t streamType) : streamType_(streamType) {
  // Hardware encoding starts switched off only when software is forced and hasEncoder(2) also
  // holds; if software is forced but that encoder is not there, it stays on.
  enableVideoHWAcceleration_.store(!(ZVCCommonHelper::forceSoftWareVideoEncoder() && ZVCVideoEncoder::hasEncoder(2)));
  blackNalSendQueue_ = kivo::platform::DispatchQueue::Create("BlackNalSendQueue");
  backgroundSendQueue_ = kivo::platform::DispatchQueue::Global(kivo::platform::DispatchQueue::GlobalKind::kDefault);
  cameraCapturer_ = std::make_shared<ZVCCameraCapturer>();
  audioDataSender_ = std::make_shared<AudioDataSender>();
  audioSubStream_ = std::make_shared<audio::AudioSubStreamApple>();
  audioSendLogger_ = createCoalescingOperationWithIntervals({1, 10, 30});
  customCaptureLogger_ = createCoalescingOperationWithIntervals({1, 5, 10, 30});
}

void ZVCCaptureAndEnc::Init() {
  // The controller owns the callback objects, so they must refer back to it weakly; a strong
  // reference would form a cycle and the destructor would never run.
  std::weak_ptr<ZVCCaptureAndEnc> self = weak_from_this();
  // The flag picks the delegate method: true leads to onRecordPcmData, false on the next line to
  // onRecordSpeedPcmData.
  audioRawCaptureCallback_ = std::make_shared<ZVCAudioCaptureDataCallback>(self, true);
  audioCaptureCallback_ = std::make_shared<ZVCAudioCaptureDataCallback>(self, false);
  encodedAudioCallback_ = std::make_shared<ZVCEncodedAudioDataCallback>(self);
  audioEncodedULMACallback_ = std::make_shared<ZVCAudioEncodeULMADataCallback>(self);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "ZVCCaptureAndEnc:%p init", static_cast<void*>(this));
  rcMethod_.store(1);
}

ZVCCaptureAndEnc::~ZVCCaptureAndEnc() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "ZVCCaptureAndEnc:%p dealloc", static_cast<void*>(this));
  // By now every weak reference to this object has expired, so blocks still queued that lock one
  // get null and return. The producers are stopped here directly, and the black NAL sending ends
  // before its queue is stopped.
  stopCustomLoopThread();
  cameraCapturer_->stop();
  stopBackgroundSend();
  stopBlackStreamNalSend();
  blackNalSendQueue_->Stop();
  audioSubStream_.reset();
}

// ---- Delegates ----

void ZVCCaptureAndEnc::setDelegate(std::weak_ptr<ZVICaptureAndEncDelegate> delegate) {
  // One mutex guards the three delegates and the render stats. Delegates are kept weakly, so the
  // controller does not prolong the life of its host.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}
void ZVCCaptureAndEnc::setNotifyDelegate(std::weak_ptr<ZVINotifyDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  notifyDelegate_ = std::move(delegate);
}
void ZVCCaptureAndEnc::setCustomPreprocessDelegate(std::weak_ptr<ZVICustomPreprocessDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  customPreprocessDelegate_ = std::move(delegate);
}
void ZVCCaptureAndEnc::setRenderStats(std::shared_ptr<ZVCRenderStats> stats) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  renderStats_ = std::move(stats);
}
std::shared_ptr<ZVCRenderStats> ZVCCaptureAndEnc::renderStats() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return renderStats_;
}
std::shared_ptr<ZVINotifyDelegate> ZVCCaptureAndEnc::notifyDelegate() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  // The strong pointer is taken under the mutex and returned, so the caller can use the delegate
  // after the lock is released without it vanishing midway. Null when it was never set or is gone.
  return notifyDelegate_.lock();
}
std::shared_ptr<ZVICaptureAndEncDelegate> ZVCCaptureAndEnc::delegate() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}
std::shared_ptr<ZVICustomPreprocessDelegate> ZVCCaptureAndEnc::customPreprocessDelegate() {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return customPreprocessDelegate_.lock();
}

void ZVCCaptureAndEnc::resetRenderPeriodStatistics() {
  if (auto stats = renderStats()) stats->resetPeriodStatistics();
}

// ---- Push control ----

void ZVCCaptureAndEnc::startPush() {
  // A second start during a push changes nothing, so it neither resets the retry count nor records
  // the status events twice.
  if (isPushing_.load()) return;
  isPushing_.store(true);
  invalidEncoderSessionCount_.store(0);
  setStatusStats();
  resetRenderPeriodStatistics();
}

// Has no check for a running push, so it also resets the state when none was started. It clears
// only the publish bit of the audio word and leaves the video word alone: a running capture test
// or camera request outlives the push.
void ZVCCaptureAndEnc::stop() {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "stopRecord");
  stopAudioRecord();
  stopEncoder();
  stopSmallVideoEncoder();
  // A screen capture ends with the push: the host hears the stop, not by
  // its own call.
  if (isScreenRecording_.load()) stopScreenCaptureInternal(false);
  isScreenRecordPaused_.store(false);
  resetRenderPeriodStatistics();
  stopBackgroundSend();
  setEnableBlackStreamNal(false);
  isPushing_.store(false);
  isPaused_.store(false);
  invalidEncoderSessionCount_.store(0);
  // Clears all pause bits at once, the background bit included, without going through
  // setVideoPauseFlag().
  videoPauseFlag_.store(0);
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    pauseImage_.reset();
  }
  pauseFPS_.store(5);
}

void ZVCCaptureAndEnc::pause() {
  // Only a running push that is not yet paused can be paused; a repeated call therefore keeps the
  // time of the first pause in pauseTS_.
  if (!isPushing_.load() || isPaused_.load()) return;
  isPaused_.store(true);
  pauseTS_.store(static_cast<int64_t>(zvf_gettickcount()));
  resetRenderPeriodStatistics();
  if (enableMute_.load()) audioEngine()->MuteLocalAudio(true);
  // A pure audio push has no camera or encoder to halt here, so at most the black stream starts.
  // With video, the background sending begun in pauseCapture() takes over instead and the black
  // stream ends.
  if (enablePureAudioPush_.load()) {
    if (enableBlackStreamNal_.load()) startBlackStreamNalSend();
    return;
  }
  pauseCapture();
  stopBlackStreamNalSend();
}

void ZVCCaptureAndEnc::resume() {
  if (!isPaused_.load()) return;
  // The backlog is dropped while isPaused_ is still true, before other threads can see the push as
  // running again.
  dropCustomBacklog();
  isPaused_.store(false);
  resetRenderPeriodStatistics();
  stopBackgroundSend();
  // The camera comes back only if it is enabled and the push is not pure audio. In that case the
  // black stream starts only while no video is being processed; without a camera it needs nothing
  // but its own switch.
  if (enableCameraCapture_.load() && !enablePureAudioPush_.load()) {
    resumeCapture();
    if (enableBlackStreamNal_.load() && !isVideoProcessing()) startBlackStreamNalSend();
  } else if (enableBlackStreamNal_.load()) {
    startBlackStreamNalSend();
  }
  // Unlike the mute in pause(), this does not depend on enableMute_, so changing that flag during
  // the pause cannot leave the audio muted.
  audioEngine()->MuteLocalAudio(false);
}

// Camera and encoder are told to stop before the background sending begins. resumeCapture()
// restarts only the camera; resume() itself ends the background sending.
void ZVCCaptureAndEnc::pauseCapture() {
  cameraCapturer_->stop();
  stopEncoder();
  startBackgroundSend();
}

void ZVCCaptureAndEnc::resumeCapture() { cameraCapturer_->start(); }

void ZVCCaptureAndEnc::notifyAppStateInBackground(bool background) {
  const uint64_t flag = videoPauseFlag_.load();
  // Changes just the background bit, so pauses set for other reasons survive the return to the
  // foreground.
  setVideoPauseFlag(background ? (flag | kVideoPauseBackground) : (flag & ~kVideoPauseBackground));
  resetRenderPeriodStatistics();
}

void ZVCCaptureAndEnc::setStatusStats() {
  const uint16_t key2 = static_cast<uint16_t>(streamType_.load());
  const bool hw = enableVideoHWAcceleration_.load();
  // The status value and the event below code the same choice differently: hardware is 1 in both,
  // but software is 2 here and 0 in the event.
  setStatusValue(int32_t{hw ? 1 : 2}, kStatusEncoderType, key2);
  ZVCEventRecorderProxy::addEventMsg(getID(), kEventEncoderType, hw ? 1 : 0, kNoParam, "", streamType_.load());
  const auto width = static_cast<int64_t>(videoWidth_.load());
  const auto height = static_cast<int64_t>(videoHeight_.load());
  // Packs both sides into one number, width above the low 16 bits: 720 x 1280 gives 720 * 65536 +
  // 1280 = 47187200. The height must stay below 65536 or it would run into the width.
  setStatusValue((width << 16) | height, kStatusVideoSize, key2);
  setStatusValue(audioEngine()->GetEncoderSampleRate(), kStatusAudioSampleRate, key2);
  setStatusValue(videoBitrate_.load(), kStatusVideoBitrate, key2);
  ZVCEventRecorderProxy::addEventMsg(getID(), kEventVideoSize, static_cast<uint32_t>(width),
                                     static_cast<uint32_t>(height), "", streamType_.load());
}

// ---- Enable words ----

void ZVCCaptureAndEnc::setAudioEnableFlag(uint64_t flag) {
  // Each bit is one user of local audio, which starts when the word leaves 0 and stops when it
  // returns to 0. With publish and capture test both set, clearing one leaves the audio running.
  // The new word is stored last, so code run by the start or stop still reads the old one.
  const uint64_t old = audioEnableFlag_.load();
  if (old == 0 && flag != 0) {
    startLocalAudio();
  } else if (old != 0 && flag == 0) {
    stopLocalAudio();
  }
  audioEnableFlag_.store(flag);
}

void ZVCCaptureAndEnc::startAudioRecord() {
  setAudioEnableFlag(audioEnableFlag_.load() | kAudioEnablePublish);
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(kKeyPointAudioCaptureStart, -1);
}

void ZVCCaptureAndEnc::stopAudioRecord() {
  // The start and end tags enclose the flag change, so the key point spans the stopping of audio,
  // if this was the last bit set.
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(kKeyPointAudioCaptureStop, -1);
  setAudioEnableFlag(audioEnableFlag_.load() & ~kAudioEnablePublish);
  ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kKeyPointAudioCaptureStop, 0);
}

void ZVCCaptureAndEnc::startAudioCaptureTest() { setAudioEnableFlag(audioEnableFlag_.load() | kAudioEnableCaptureTest); }

void ZVCCaptureAndEnc::stopAudioCaptureTest() { setAudioEnableFlag(audioEnableFlag_.load() & ~kAudioEnableCaptureTest); }

void ZVCCaptureAndEnc::setVideoEnableFlag(uint64_t flag) {
  // Same rule as for the audio word: the camera starts with the first bit set and stops with the
  // last one cleared.
  const uint64_t old = videoEnableFlag_.load();
  if (old == 0 && flag != 0) {
    startCameraCapture();
  } else if (old != 0 && flag == 0) {
    stopCameraCapture();
  }
  videoEnableFlag_.store(flag);
}

void ZVCCaptureAndEnc::startVideoCapture() {
  setVideoEnableFlag(videoEnableFlag_.load() | kVideoEnableCamera);
  setHasCapture(true);
}

void ZVCCaptureAndEnc::stopVideoCapture() {
  setVideoEnableFlag(videoEnableFlag_.load() & ~kVideoEnableCamera);
  setHasCapture(false);
}

// Parts that exist take the new id first and the base class last; the encoder, preprocessor, view
// and stats are skipped while null.
void ZVCCaptureAndEnc::setID(const std::string& id) {
  cameraCapturer_->setID(id);
  if (auto stats = renderStats()) stats->setID(id);
  if (auto big = bigEncoder()) big->setID(id);
  if (auto preprocessor = videoPreprocessor()) preprocessor->setID(id);
  if (auto view = renderView()) view->setID(id);
  ZVCModule::setID(id);
}

void ZVCCaptureAndEnc::setStreamType(int32_t streamType) {
  streamType_.store(streamType);
  cameraCapturer_->setStreamType(streamType);
  if (auto stats = renderStats()) stats->streamType = streamType;
}

audio::AudioEngine* ZVCCaptureAndEnc::audioEngine() { return audio::AudioEngine::GetInstance(); }

bool ZVCCaptureAndEnc::forceSoftWareVideoEncoder() { return ZVCCommonHelper::forceSoftWareVideoEncoder(); }

int64_t ZVCCaptureAndEnc::lastEncodedGopIndex() { return g_lastEncodedGopIndex.load(); }
void ZVCCaptureAndEnc::setLastEncodedGopIndex(int64_t index) { g_lastEncodedGopIndex.store(index); }

// ---- Events ----

void ZVCCaptureAndEnc::onNotifyEvent(int32_t eventId, const json::Object& params) {
  const int streamType = streamType_.load();
  switch (eventId) {
    case -1303:
      // In this switch, return keeps an event from the host, while break lets it through to the
      // notify delegate at the end.
      if (isPaused_.load()) return;
      break;
    case -1316:
    case -1315:
    case -1314:
    case -1301:
      // These events end the camera start key point with the event id as its result; two of them
      // also record an event of their own.
      ZVCKeyPointReportModule::getInstance()->tagKeyPointEnd(kKeyPointCameraStart, eventId);
      if (eventId == -1315) {
        ZVCEventRecorderProxy::addEventMsg(getID(), kEventBackCamera, backCameraSelected() ? 1 : 0, kNoParam, "",
                                           streamType);
      } else if (eventId == -1314) {
        ZVCEventRecorderProxy::addEventMsg(getID(), kEventCameraDenied, 5, kNoParam, "", streamType);
      }
      break;
    case -2310:
    case 1103:
      // Falls back one step per failure. With H.265 and hardware both on, the first failure turns
      // off H.265 and keeps hardware, the second turns off hardware, and a third only reaches the
      // host.
      if (enableVideoHWAcceleration_.load()) {
        const std::string device = stringValueForKey(kStatusDeviceName);
        if (enableH265Encode_.load()) {
          enableH265Encode_.store(false);
        } else {
          enableVideoHWAcceleration_.store(false);
        }
        morvik::monitor::OnlineLog(2, "VideoEncoder: hardware encoder start fail, switch to software encoder", "", 0,
                                   nullptr);
        ZVCEventRecorderProxy::addEventMsg(getID(), kEventEncoderFallback, kNoParam, kNoParam, device, streamType);
        restartEncoder();
      }
      break;
    case 1003:
      ZVCEventRecorderProxy::addEventMsg(getID(), kEventCameraStarted, backCameraSelected() ? 1 : 0, kNoParam, "",
                                         streamType);
      break;
    case kInvalidEncoderSession:
      // The count is cleared by startPush(), stop() and the report to the host below, not by a
      // restart that works, so failures spread over one push add up.
      if (invalidEncoderSessionCount_.load() < kInvalidEncoderSessionRetries) {
        std::weak_ptr<ZVCCaptureAndEnc> self = weak_from_this();
        // The restart is queued rather than run inside the event call; the weak reference lets the
        // controller go away before the block runs.
        cameraCapturer_->cameraProcessingQueue()->Async([self] {
          if (auto controller = self.lock()) controller->restartEncoder();
        });
        invalidEncoderSessionCount_.fetch_add(1);
        return;
      }
      invalidEncoderSessionCount_.store(0);
      break;
    default:
      break;
  }
  if (auto delegate = notifyDelegate()) delegate->onNotifyEvent(eventId, params);
}

// ---- Encoders ----

std::shared_ptr<ZVCVideoEncoder> ZVCCaptureAndEnc::bigEncoder() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  // Returns a counted copy, so an encoder replaced by another thread stays alive until the caller
  // is done with it.
  return videoEncoder_;
}

std::shared_ptr<ZVCVideoEncoder> ZVCCaptureAndEnc::smallEncoder() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return smallVideoEncoder_;
}

void ZVCCaptureAndEnc::setVideoEncoderForTesting(std::shared_ptr<ZVCVideoEncoder> big,
                                                 std::shared_ptr<ZVCVideoEncoder> small) {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  videoEncoder_ = std::move(big);
  smallVideoEncoder_ = std::move(small);
}

// Only counts and stops both encoders; it makes no start call itself.
void ZVCCaptureAndEnc::restartEncoder() {
  restarts_.fetch_add(1);
  stopEncoder();
  stopSmallVideoEncoder();
}

void ZVCCaptureAndEnc::stopEncoder() {
  std::weak_ptr<ZVCCaptureAndEnc> self = weak_from_this();
  // The big encoder is looked up when the block runs, not when it is posted, so one swapped in
  // meanwhile is the one stopped. Callers must not assume it has stopped on return.
  postToCameraQueue([self] {
    auto controller = self.lock();
    if (!controller) return;
    if (auto big = controller->bigEncoder()) big->stop();
  });
}

void ZVCCaptureAndEnc::stopSmallVideoEncoder() {
  // Unlike the big encoder, this one is stopped directly on the calling thread.
  if (auto small = smallEncoder()) small->stop();
}

void ZVCCaptureAndEnc::postToCameraQueue(std::function<void()> block) {
  cameraCapturer_->runZVCAsynchronouslyOnCameraProcessingQueue(std::move(block));
}

}  // namespace zvmorvik

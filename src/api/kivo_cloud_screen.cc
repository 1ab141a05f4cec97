// Screen sharing, local recording and the speed test of the room object.
// Every public operation logs its line and posts its work to the engine
// queue; the controllers' screen reports and the recorder's reports go to
// the host on the delegate queue.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_engine_adapter.h"
#include "api/kivo_records.h"
#include "api/kivo_util.h"
#include "audio/engine/audio_frame.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_media_recorder.h"
#include "room/kivo_network.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

// Runs the room object's screen sharing, local recording and speed test. A public call may log,
// copies what it needs from its arguments and posts a block, so flags, capture controllers and the
// recorder are changed on the engine queue. Screen reports come back from the controllers and are
// handed on through the delegate queue. Recording taps the pictures and sound of the main
// controller before encoding: the capture hooks check a flag, post each frame, and the record
// methods stamp and write it. Starting a share or a recording sets the state that the later pause,
// stop and frame steps read.
constexpr const char* kLocalStatusId = "18446744073709551615";
constexpr int32_t kWarningCaptureOccupied = 4000;
constexpr int32_t kWarningAudienceUpload = 6001;
constexpr int32_t kKeyPointScreenCapture = 40046;
constexpr int kEventVideoStopped = 4006;
constexpr uint32_t kNoParam = 0xFFFFFFFFu;
constexpr int64_t kRoleAudience = 21;
// This is the host's number for the sub stream, as given to the start calls. It is a different
// numbering from KivoStreamTypeSubVideo, which the upstream list uses, so the two must not be
// swapped.
constexpr int64_t kPublicSubStream = 2;

// Forwards the recorder's reports to the room object it holds weakly.
class MediaRecorderReceiver : public zvmorvik::ZVCMediaRecorderDelegate {
 public:
  explicit MediaRecorderReceiver(std::weak_ptr<KIVOCloudImpl> cloud) : cloud_(std::move(cloud)) {}
  // Locking turns the weak reference into a strong one for the length of the call. A report that
  // arrives after the room object is gone is dropped.
  void onLocalRecordBegin(zvmorvik::ZVCMediaRecorder*, int32_t code, const std::string& path) override {
    if (auto c = cloud_.lock()) c->mediaRecorderOnLocalRecordBegin(code, path);
  }
  void onLocalRecording(zvmorvik::ZVCMediaRecorder*, int64_t elapsedMs, const std::string& path) override {
    if (auto c = cloud_.lock()) c->mediaRecorderOnLocalRecording(elapsedMs, path);
  }
  // The recorder may finish without a path; the host then receives an empty string.
  void onLocalRecordComplete(zvmorvik::ZVCMediaRecorder*, int32_t code,
                             const std::optional<std::string>& path) override {
    if (auto c = cloud_.lock()) c->mediaRecorderOnLocalRecordComplete(code, path.value_or(""));
  }

 private:
  // The room object owns this receiver through _mediaRecorderDelegate, so a strong pointer here
  // would form a cycle and neither would be freed.
  std::weak_ptr<KIVOCloudImpl> cloud_;
};

// Lets the start calls log their parameters without a null check of their own.
std::string Describe(const std::shared_ptr<KIVOVideoEncParam>& params) {
  return params ? params->description() : "(null)";
}

}  // namespace

// ---- Screen capture ----

void KIVOCloudImpl::startScreenCaptureInApp(std::shared_ptr<KIVOVideoEncParam> encParams) {
  apiLog(format("startScreenCapture encParams: %s", Describe(encParams).c_str()), true);
  // An in-app share has no app group, and 0 selects the main stream.
  startScreenCaptureWithExtension(false, std::move(encParams), std::nullopt, 0);
}

void KIVOCloudImpl::startScreenCaptureByReplaykit(std::shared_ptr<KIVOVideoEncParam> encParams,
                                                  std::optional<std::string> appGroup) {
  apiLog(format("startScreenCapture encParams: %s", Describe(encParams).c_str()), true);
  startScreenCaptureWithExtension(true, std::move(encParams), std::move(appGroup), 0);
}

void KIVOCloudImpl::startScreenCaptureInApp(int64_t streamType, std::shared_ptr<KIVOVideoEncParam> encParams) {
  apiLog(format("startScreenCapture encParams: %s", Describe(encParams).c_str()), true);
  startScreenCaptureWithExtension(false, std::move(encParams), std::nullopt, streamType);
}

void KIVOCloudImpl::startScreenCaptureByReplaykit(int64_t streamType, std::shared_ptr<KIVOVideoEncParam> encParams,
                                                  std::optional<std::string> appGroup) {
  startScreenCaptureWithExtension(true, std::move(encParams), std::move(appGroup), streamType);
}

// The public start calls all end here. Refusals come first, then encoder parameters, flags and
// local video, and the controller is started last, so it begins with its settings in place.
void KIVOCloudImpl::startScreenCaptureWithExtension(bool byExtension, std::shared_ptr<KIVOVideoEncParam> encParams,
                                                    std::optional<std::string> appGroup, int64_t streamType) {
  // The caller's record may change after the call.
  std::shared_ptr<KIVOVideoEncParam> params = encParams ? std::make_shared<KIVOVideoEncParam>(*encParams) : nullptr;
  asyncRun([this, byExtension, params, appGroup = std::move(appGroup), streamType] {
    // The main stream carries one picture source, so a running camera preview or custom capture
    // wins. The return comes before any flag is touched, so a refused start leaves nothing to
    // undo. A share on the sub stream passes this test and can run beside the camera.
    if (streamType == 0 && (_startedPreview.load() || _enableCustomVideoCapture.load())) {
      sendWarningToDelegate(kWarningCaptureOccupied, "Capture is occupied by camera", std::nullopt);
      return;
    }
    // The flag stands for custom capture and also for a screen share on the sub stream, which sets
    // it below. A second start on stream 2 is therefore refused until stopScreenCapture clears it.
    if (streamType == kPublicSubStream && _enableSubCustomVideoCapture) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "startScreenCapture error when sub custom video capture is running");
      return;
    }
    // Without parameters the encoder keeps the settings it has.
    if (params) {
      // Stop, pause and resume take no stream type; they find their controller through this value.
      _screenCaptureStreamType = streamType;
      if (streamType == kPublicSubStream) {
        dosetSubStreamEncoderParam(params, KIVOSize{});
        _enableSubCustomVideoCapture = true;
      } else {
        doSetVideoEncoderParam(params, KIVOSize{});
      }
    }
    // The audience role brings a warning but no return: the capture below is started all the same.
    if (currentRole == kRoleAudience) {
      sendWarningToDelegate(kWarningAudienceUpload, "ignore video upload for role audience", std::nullopt);
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "startScreenCapture, ignore upload for role audience.");
    }
    // This flag lasts from start to stop, pauses included. _isScreenCapturing, by contrast, also
    // follows the controllers' reports and drops during a pause.
    _startedScreenCapture = true;
    // recordsPictures reads this: only a share captured in the app yields pictures that a local
    // recording can use.
    _screenCaptureInApp = !byExtension;
    _isScreenCapturing = true;
    enableLocalVideoInternal(true, streamType);
    zvmorvik::ZVCKeyPointReportProxy::setLocalQuality(kKeyPointScreenCapture, 1, KivoStreamTypeBigVideo);
    const std::shared_ptr<zvmorvik::ZVCCaptureAndEnc>& controller =
        streamType == kPublicSubStream ? _subStreamCapture : _capture;
    if (!controller) return;
    if (byExtension) {
      // The local audio runs on the main controller: its first encoded
      // frame opens the mix of the extension's PCM on the sub stream too.
      if (controller != _capture) controller->setLocalAudioController(_capture);
      controller->startListenReplayKitWithAppGroup(appGroup);
    } else {
      controller->startScreenCapture();
    }
  });
}

// Returns 0 at once; the stop itself happens later on the engine queue. The controller is halted
// before its stream is taken down, and the host is told through onScreenShareStop.
int32_t KIVOCloudImpl::stopScreenCapture() {
  apiLog("Local-stopScreenCapture", true);
  asyncRun([this] {
    _startedScreenCapture = false;
    _isScreenCapturing = false;
    if (auto controller = screenCaptureController()) controller->stopScreenCapture();
    if (_screenCaptureStreamType == kPublicSubStream) {
      // Clearing the flag lets the next start on the sub stream through.
      _enableSubCustomVideoCapture = false;
      removeUpStream(KivoStreamTypeSubVideo);
    } else if (_screenCaptureStreamType == 0) {
      // The main stream has no entry to remove here; its local video is switched off instead.
      enableLocalVideoInternal(false, 0);
    }
    zvmorvik::ZVCKeyPointReportProxy::setLocalQuality(kKeyPointScreenCapture, 0, KivoStreamTypeBigVideo);
    zvmorvik::ZVCEventRecorderProxy::addEventMsg(kLocalStatusId, kEventVideoStopped, 3, kNoParam, "",
                                                 KivoStreamTypeBigVideo);
  });
  return 0;
}

// Changes no flag itself. _isScreenCapturing falls when the controller's report reaches
// onScreenSharePause, and _startedScreenCapture stays set, so the share still counts as started.
int32_t KIVOCloudImpl::pauseScreenCapture() {
  apiLog("Local-pauseScreenCapture", true);
  asyncRun([this] {
    if (auto controller = screenCaptureController()) controller->pauseScreenCapture();
  });
  return 0;
}

int32_t KIVOCloudImpl::resumeScreenCapture() {
  apiLog("Local-resumeScreenCapture", true);
  asyncRun([this] {
    if (auto controller = screenCaptureController()) controller->resumeScreenCapture();
  });
  return 0;
}

// Picks the controller of the latest recorded share: 2 gives the sub controller, 0 the main one.
// Another value gives null, as may a controller not yet created, so callers test the result.
std::shared_ptr<zvmorvik::ZVCCaptureAndEnc> KIVOCloudImpl::screenCaptureController() {
  if (_screenCaptureStreamType == kPublicSubStream) return _subStreamCapture;
  if (_screenCaptureStreamType == 0) return _capture;
  return nullptr;
}

// The controllers' screen reports, passed on to the host.
// Screen-share events of the controllers: a line each, then on the
// delegate queue the running flag follows the event (start and resume set
// it, stop and pause clear it) and the host hears of it; a stop reaches the
// host once per reported start.
void KIVOCloudImpl::onScreenShareStart() {
  apiLog("onScreenShareStart");
  // Set at once rather than in the posted block, so a stop reported right after the start already
  // finds it true.
  _screenShareReported = true;
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  // The host is picked now and held by the block, while the room object is held weakly. The host
  // still gets its report if the room object goes away first; only the flag update is skipped.
  asyncRunOnDelegateQueue([weak, host] {
    if (auto self = weak.lock()) self->_isScreenCapturing = true;
    if (host) host->onScreenCaptureStarted();
  });
}

void KIVOCloudImpl::onScreenShareStop(int32_t reason) {
  apiLog(format("onScreenShareStop: %d", reason));
  // The host hears a stop only for a share it heard start: the extension's
  // finish and the host's own stopScreenCapture after it are one stop.
  const bool wasReported = _screenShareReported.exchange(false);
  // With two stop reports for one share, the first exchange yields true and the host is told; the
  // second yields false, the host stays null and the block only clears the running flag again.
  std::shared_ptr<KIVOCloudDelegate> host = wasReported ? delegate() : nullptr;
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRunOnDelegateQueue([weak, host, reason] {
    if (auto self = weak.lock()) self->_isScreenCapturing = false;
    if (host) host->onScreenCaptureStoped(reason);
  });
}

// _screenShareReported is left alone, so a share that is stopped while paused still reaches the
// host as a stop.
void KIVOCloudImpl::onScreenSharePause(int32_t reason) {
  apiLog(format("onScreenSharePause: %d", reason));
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRunOnDelegateQueue([weak, host, reason] {
    if (auto self = weak.lock()) self->_isScreenCapturing = false;
    if (host) host->onScreenCapturePaused(reason);
  });
}

void KIVOCloudImpl::onScreenShareResume(int32_t reason) {
  apiLog(format("onScreenShareResume: %d", reason));
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRunOnDelegateQueue([weak, host, reason] {
    if (auto self = weak.lock()) self->_isScreenCapturing = true;
    if (host) host->onScreenCaptureResumed(reason);
  });
}

// ---- Local recording ----

std::shared_ptr<zvmorvik::ZVCMediaRecorderDelegate> KIVOCloudImpl::mediaRecorderDelegate() {
  // One receiver serves successive recorders. weak_from_this needs the room object to be held by a
  // shared_ptr already at the first call; otherwise the receiver would stay empty for good.
  std::call_once(_mediaRecorderDelegateOnce, [this] {
    _mediaRecorderDelegate = std::make_shared<MediaRecorderReceiver>(weak_from_this());
  });
  return _mediaRecorderDelegate;
}

// Copies the parameters on the caller's thread, then builds and starts a new recorder on the
// engine queue. Failures are reported through the same begin callback as a success, with a nonzero
// code.
void KIVOCloudImpl::startLocalRecording(std::shared_ptr<KIVOLocalRecordingParams> params) {
  std::shared_ptr<KIVOLocalRecordingParams> copy = params ? params->copy() : nullptr;
  asyncRun([this, copy] {
    const std::string path = copy && copy->filePath ? *copy->filePath : "";
    // A running recording is kept: the host gets kErrBusy with the path it asked for, and the
    // current recorder is not touched.
    if (_mediaRecorder && _mediaRecorder->isRecording()) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "Recording is already started.");
      mediaRecorderOnLocalRecordBegin(zvmorvik::ZVCMediaRecorder::kErrBusy, path);
      return;
    }
    zvmorvik::ZVCLocalRecordingParams internal;
    internal.filePath = path;
    if (copy) {
      internal.recordType = copy->recordType;
      internal.interval = copy->interval;
    }
    // Audio and video wait for a picture to open the file, so with no
    // picture source on the main stream (an audio-only call, a screen
    // shared by the extension, which hands over encoded frames) they would
    // record nothing: such a recording takes the audio alone.
    if (internal.recordType == 2 && !recordsPictures()) {
      zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "no local picture source: recording audio only");
      internal.recordType = 0;
    }
    const bool portrait = _config && _config->resolutionMode == 1;
    const int64_t resolution = _config ? _config->videoResolution : 108;
    const KIVOSize size = KIVOUtil::videoSizeByResolution(resolution, portrait);
    _mediaRecorder = zvmorvik::ZVCMediaRecorder::mediaRecorderWithParams(internal, portrait, {size.width, size.height});
    // The delegate is set before startRecording, so a report made during the start already has a
    // receiver.
    _mediaRecorder->setRecordDelegate(mediaRecorderDelegate());
    if (_capture) {
      // The encoder's GOP is in seconds; the file's key-frame interval is
      // in pictures.
      const int64_t gopFrames = _capture->videoEncodeGop() * std::max<int64_t>(1, _capture->videoFPS());
      // With a GOP of 2 seconds at 15 pictures a second this is 30 pictures. A rate of 0 counts as
      // 1, giving 2, and the clamp keeps the product within the 32-bit field.
      _mediaRecorder->gop = static_cast<int32_t>(std::clamp<int64_t>(gopFrames, 0, INT32_MAX));
      _mediaRecorder->channls = _capture->audioChannels();
      _mediaRecorder->sampleRate = _capture->audioSampleRate();
    }
    if (!_mediaRecorder->isRecording() && _config) {
      // recordVideoFrame compares these values with the live configuration for each picture.
      _currentRecordResolution = _config->videoResolution;
      _currentRecordVideoSize = _config->videoSize;
    }
    const int32_t result = _mediaRecorder->startRecording(internal);
    // A recorder that failed to start is dropped, so the next attempt does not meet a dead one.
    if (result != 0) {
      mediaRecorderOnLocalRecordBegin(result, path);
      _mediaRecorder = nullptr;
    }
    // Raised only once the recorder is in place, and lowered if the start failed. The capture
    // hooks test it before posting anything.
    _recordHooksOn = _mediaRecorder != nullptr;
  });
}

// Asked once, when a recording starts. A camera turned on later does not bring pictures into a
// recording that began as audio only.
bool KIVOCloudImpl::recordsPictures() const {
  // The pre-encode pictures of the main controller: the camera, custom
  // capture, or a screen captured in the app on the main stream.
  return _startedPreview.load() || _enableCustomVideoCapture.load() ||
         (_startedScreenCapture && _screenCaptureInApp && _screenCaptureStreamType == 0);
}

void KIVOCloudImpl::stopLocalRecording() {
  // The host's stop is a normal one; true is passed only when recordVideoFrame ends a recording
  // itself.
  asyncRun([this] { stopLocalRecording(false); });
}

// Works on _mediaRecorder directly, so it must run on the engine queue. Without a recorder it does
// nothing.
void KIVOCloudImpl::stopLocalRecording(bool abnormal) {
  if (!_mediaRecorder) return;
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  std::shared_ptr<zvmorvik::ZVCMediaRecorder> recorder = _mediaRecorder;
  // The callback holds the recorder strongly, so it lives until the stop has finished, and the
  // room object weakly, so a pending stop does not keep the room alive.
  _mediaRecorder->stopRecord(abnormal, [weak, recorder] {
    auto self = weak.lock();
    if (!self) return;
    recorder->setRecordDelegate({});
    // The members belong to the engine queue, so the cleanup is posted there instead of being done
    // in the recorder's callback.
    self->asyncRun([self, recorder] {
      // A new recording may have replaced the recorder while this one was finishing. The
      // comparison keeps the late cleanup from clearing the new recorder and turning its hooks
      // off.
      if (self->_mediaRecorder == recorder) {
        self->_mediaRecorder = nullptr;
        self->_recordHooksOn = false;
      }
      self->_currentRecordVideoSize = KIVOSize{0, 0};
    });
  });
}

// ---- Recording hooks ----

void KIVOCloudImpl::captureOnPreEncodeVideoFrame(zvmorvik::ZVCCaptureAndEnc* capture,
                                                 const kivo::platform::CMSampleBufferRef& frame) {
  // The flag comes first so that frames cost almost nothing while no recording runs. Pictures from
  // the sub controller are ignored, since a recording takes the main stream only.
  if (!_recordHooksOn.load() || !frame || capture != _capture.get()) return;
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRun([weak, frame] {
    if (auto self = weak.lock()) self->recordVideoFrame(frame);
  });
}

void KIVOCloudImpl::captureOnPreEncodeAudioFrame(zvmorvik::ZVCCaptureAndEnc* capture, zvmorvik::AudioFrame* frame) {
  if (!_recordHooksOn.load() || !frame || !frame->data || frame->length <= 0 || capture != _capture.get()) return;
  // The raw frame pointer is not carried into the posted block: the sample is built and the
  // timestamp read here. The timing is left blank because recordAudioSample sets it from the
  // recorder's offsets.
  std::optional<zvmorvik::ZVSampleBuffer> sample = zvmorvik::ZVCMediaRecorder::newAudioSample(
      frame->data, static_cast<size_t>(frame->length), kivo::platform::CMSampleTimingInfo{}, frame->channels,
      static_cast<double>(frame->sample_rate));
  if (!sample) return;
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  const uint32_t timestampMs = frame->timestamp_ms;
  // The lambda is mutable because the sample is moved out of it; captures of a plain lambda are
  // const.
  asyncRun([weak, sample = std::move(*sample), timestampMs]() mutable {
    if (auto self = weak.lock()) self->recordAudioSample(std::move(sample), timestampMs);
  });
}

namespace {

// Type 2 is sound and picture together. Missing parameters count as no.
bool BothTracks(zvmorvik::ZVCMediaRecorder& recorder) {
  std::optional<zvmorvik::ZVCLocalRecordingParams> params = recorder.currentParams();
  return params && params->recordType == 2;
}

// Used to tell whether an offset has been set: zero or less means not yet.
bool NotAboveZero(const kivo::platform::CMTime& t) {
  return kivo::platform::CMTimeCompare(t, kivo::platform::CMTimeMake(0, 1)) <= 0;
}

}  // namespace

// Runs on the engine queue. The recorder may have been stopped or dropped since the frame was
// posted, so it is checked again, and the local pointer keeps it alive through the write.
void KIVOCloudImpl::recordVideoFrame(const kivo::platform::CMSampleBufferRef& frame) {
  std::shared_ptr<zvmorvik::ZVCMediaRecorder> recorder = _mediaRecorder;
  if (!recorder || !recorder->isRecording() || !_config) return;
  // A recording is stopped once the encoder's picture no longer matches it.
  const bool portrait = _config->resolutionMode == 1;
  if (_currentRecordResolution != _config->videoResolution || recorder->isPortrait() != portrait ||
      _currentRecordVideoSize.width != _config->videoSize.width ||
      _currentRecordVideoSize.height != _config->videoSize.height) {
    // The picture that shows the change is not written. A recording begun at 640x360 ends at the
    // first picture after the configuration moves to 960x540.
    stopLocalRecording(true);
    return;
  }
  // The first picture's time becomes the start of the video track, against which the sound is
  // aligned. A recording with a single track needs no alignment and keeps its offset.
  if (NotAboveZero(recorder->videoTimeOffset) && BothTracks(*recorder)) {
    recorder->videoTimeOffset = kivo::platform::CMSampleBufferGetPresentationTimeStamp(frame);
  }
  recorder->writeVideoBuffer(frame);
}

// Moves sound from its own millisecond clock onto the pictures' clock. With the first sound at
// 5.000 s and the first picture at 120.000 s, a sample stamped 5020 ms gets 5.020 - 5.000 +
// 120.000 = 120.020 s.
void KIVOCloudImpl::recordAudioSample(zvmorvik::ZVSampleBuffer sample, uint32_t timestampMs) {
  std::shared_ptr<zvmorvik::ZVCMediaRecorder> recorder = _mediaRecorder;
  if (!recorder || !recorder->isRecording()) return;
  const kivo::platform::CMTime stamp = kivo::platform::CMTimeMake(timestampMs, 1000);
  if (NotAboveZero(recorder->audioTimeOffset) && BothTracks(*recorder)) recorder->audioTimeOffset = stamp;
  // (stamp - audio offset) + video offset, in microseconds.
  const double seconds = kivo::platform::CMTimeGetSeconds(stamp) -
                         kivo::platform::CMTimeGetSeconds(recorder->audioTimeOffset) +
                         kivo::platform::CMTimeGetSeconds(recorder->videoTimeOffset);
  // Rounding matters because the sum in doubles can fall just below a whole microsecond, where a
  // plain cast would lose one. Here 120.020 s becomes 120020000 over 1000000.
  sample.presentationTime = kivo::platform::CMTimeMake(std::llround(seconds * 1e6), 1000000);
  recorder->writeAudioBuffer(sample);
}

// Called by the recorder's receiver and also by startLocalRecording for a busy or failed start.
void KIVOCloudImpl::mediaRecorderOnLocalRecordBegin(int32_t code, const std::string& path) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  // The host's callbacks are optional, so nothing is posted for one it does not implement. The
  // block holds the host strongly until the call is made.
  if (!host || !host->respondsTo(KIVOCloudDelegate::Method::kOnLocalRecordBegin)) return;
  asyncRunOnDelegateQueue([host, code, path] { host->onLocalRecordBegin(code, path); });
}

void KIVOCloudImpl::mediaRecorderOnLocalRecording(int64_t durationMs, const std::string& path) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  if (!host || !host->respondsTo(KIVOCloudDelegate::Method::kOnLocalRecording)) return;
  asyncRunOnDelegateQueue([host, durationMs, path] { host->onLocalRecording(durationMs, path); });
}

void KIVOCloudImpl::mediaRecorderOnLocalRecordComplete(int32_t code, const std::string& path) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  if (!host || !host->respondsTo(KIVOCloudDelegate::Method::kOnLocalRecordComplete)) return;
  asyncRunOnDelegateQueue([host, code, path] { host->onLocalRecordComplete(code, path); });
}

// ---- Speed test ----

void KIVOCloudImpl::startSpeedTest(uint32_t sdkAppId, const std::string& userId, const std::string& userSig,
                                   KIVOSpeedTestCompletion completion) {
  // The signature is a credential: only its length reaches the log.
  apiLog(format("startSpeedTest sdkAppId:%u userId:%s userSig length:%zu", sdkAppId, userId.c_str(),
                userSig.size()));
  // Returning before the post leaves the completion of an earlier test in place.
  if (userId.empty() || userSig.empty()) return;
  asyncRun([this, sdkAppId, userId, userSig, completion = std::move(completion)] {
    // Stored before the test starts, so that it is there when results begin to come in. A new
    // start replaces the previous completion.
    _speedTestCompletion = completion;
    if (!_kivoNetWork) return;
    // The network object is handed a weak reference, so the test does not prolong the adapter's
    // life.
    std::weak_ptr<zvmorvik::KIVONetwork::Delegate> adapter = _kivoNetworkCallbackAdpt;
    _kivoNetWork->StartSpeedTest(sdkAppId, userId, userSig, adapter);
  });
}

void KIVOCloudImpl::stopSpeedTest() {
  apiLog("stopSpeedTest");
  asyncRun([this] {
    // Cleared before the network is told to stop, so no completion is stored while the test winds
    // down. It is cleared even when there is no network object.
    _speedTestCompletion = nullptr;
    if (_kivoNetWork) _kivoNetWork->StopSpeedTest();
  });
}

}  // namespace kivo::api

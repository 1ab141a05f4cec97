// The room object's local video: the camera preview and its view, muting
// the local main or sub video (with the takeover of a stream by the room
// object that unmutes it), the picture sent while muted and the black
// stream, the view's and the encoder's orientation, and the host's encoder
// parameters, QoS preference and codec switches.
//
// Public methods log and post to the engine queue, where the controllers
// and configurations change; the encoder-parameter checks and clamps run on
// the caller's thread first. View work goes from the engine queue to the
// main queue holding the room object weakly.
#include <memory>
#include <string>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_room_core.h"
#include "api/kivo_util.h"
#include "api/kivo_view.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_common_helper.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

// Recorder events written through localEvent carry this fixed id, so they do not depend on the
// user id the host entered the room with.
constexpr const char* kLocalUserId = "18446744073709551615";
// The host's number for the sub stream. Functions here test for this value alone, so any other
// number, 0 and 1 alike, takes the main video's path.
constexpr int64_t kPublicSubStream = 2;
constexpr int64_t kRoleAudience = 21;
constexpr int32_t kWarnCaptureOccupied = 4000;
constexpr int32_t kWarnAudienceVideoUpload = 6001;
// Key-point value: the local camera preview runs (1) or not (0).
constexpr int32_t kQualityVideoCaptureRunning = 40046;
// Values of event 4006.
constexpr unsigned kVideoUnmuted = 0;
constexpr unsigned kVideoMuted = 1;
constexpr unsigned kCaptureStarted = 2;
constexpr unsigned kCaptureStopped = 3;
constexpr int32_t kMaxFps = 30;
constexpr int32_t kDefaultFps = 15;

void localEvent(zvmorvik::ZVEEventID id, unsigned param1, unsigned param2, KivoStreamType streamType) {
  zvmorvik::ZVCEventRecorder::getInstance()->addEventMsg(kLocalUserId, id, param1, param2, "", streamType);
}

// A state event carries the state alone, so the second parameter slot is filled with kNoParam and
// not with 0, which would read as a value.
void videoStateEvent(unsigned state, KivoStreamType streamType) {
  localEvent(zvmorvik::ZVEEventVideoStreamState, state, zvmorvik::ZVCEventRecorder::kNoParam, streamType);
}

// A size with a zero or negative side counts as "no custom size", which is how updateEncodeSize
// tells a real request from an empty one.
bool hasArea(KIVOSize size) { return size.width > 0 && size.height > 0; }
// The comparison is exact, with no tolerance: a size that differs by a fraction counts as new and
// makes updateEncodeSize apply it.
bool sameSize(KIVOSize a, KIVOSize b) { return a.width == b.width && a.height == b.height; }

// The result shares ownership with the host's pointer, so a lambda that captures it keeps the view
// alive until it has run. A null view stays null.
std::shared_ptr<zvmorvik::ZVView> asView(const std::shared_ptr<KIVOView>& view) { return view; }

// The member `key` of an experimental-API parameter object, or null.
const json::Value* member(const json::Object& params, const std::string& key) {
  for (const auto& [name, value] : params) {
    // The pointer refers into `params`, so it may be used only while the caller's object lives
    // unchanged. The scan stops at the first match.
    if (name == key) return &value;
  }
  return nullptr;
}

// Step 5 of an encoder update, shared by the main and the sub stream: a
// new custom size, else a new resolution code or mode, is stored and
// applied through `apply`.
template <typename Apply>
void updateEncodeSize(KIVOConfig& config, const KIVOVideoEncParam& param, KIVOSize customSize, Apply apply) {
  // A custom size wins over the resolution code, and the return below then leaves the stored code
  // and mode as they were. A custom size equal to the stored one, say 640x360 given twice, falls
  // through to the code and mode check instead.
  if (hasArea(customSize) && !sameSize(customSize, config.videoSize)) {
    // The configuration is written before `apply`, which gets no arguments and so has to find the
    // new size already in place.
    config.videoSize = customSize;
    apply();
    return;
  }
  // A change of either value is enough. When both match, `apply` does not run and the encoder's
  // size is left alone.
  if (config.videoResolution != param.videoResolution || config.resolutionMode != param.resMode) {
    config.videoResolution = param.videoResolution;
    config.resolutionMode = param.resMode;
    apply();
  }
}

// Settings shared by the main and the sub stream's encoder update.
void applyRateControl(zvmorvik::ZVCCaptureAndEnc& capture, const KIVOVideoEncParam& param, int32_t bitrate) {
  capture.setVideoBitrate(bitrate);
  capture.setRcMethod(param.rcMethod);
  // An absent gop leaves the encoder's present value untouched.
  if (param.gop) capture.setVideoEncodeGop(*param.gop);
  // The two bounds go in as a pair: if only one of them is given, neither is applied.
  if (param.minQP && param.maxQP) capture.setMinQP(static_cast<int32_t>(*param.minQP), static_cast<int32_t>(*param.maxQP));
}

}  // namespace

// ---- Camera preview ----

void KIVOCloudImpl::startLocalPreview(bool frontCamera, std::shared_ptr<KIVOView> view) {
  asyncRun([this, frontCamera, v = asView(view)] { startLocalPreviewInternal(frontCamera, v); });
}

// The block runs later on the main queue, so `_capture` is tested there and not at the call. The
// view is captured by value, and a null view, as stopPreviewInternal passes, takes the current one
// away.
void KIVOCloudImpl::setLocalRenderViewOnMainQueue(const std::shared_ptr<zvmorvik::ZVView>& view) {
  runOnMainQueue([view](KIVOCloudImpl& self) {
    if (self._capture) self._capture->setRenderView(view);
  });
}

// There are three ways through. With custom capture only the flag and the view are set; while a
// screen capture runs the start is refused with a warning; otherwise the up streams are added and
// the camera starts. `_startedPreview` is what stopPreviewInternal later checks, so each path must
// leave it matching what was really set up.
void KIVOCloudImpl::startLocalPreviewInternal(bool frontCamera, const std::shared_ptr<zvmorvik::ZVView>& view) {
  if (_enableCustomVideoCapture) {
    if (_startedPreview) return;
    // The flag is set although no camera starts, so that stopPreviewInternal gets past its own
    // guard and clears the view and the dashboard entry.
    _startedPreview = true;
    if (_dashBoard) _dashBoard->addLocalWithParentView(view);
    setLocalRenderViewOnMainQueue(view);
    apiLog("startLocalPreview failed when enable custom video capture.", true);
    return;
  }
  // This test comes before the flag is set. A refused start therefore leaves nothing to stop, and
  // the host can simply call again once the screen capture has ended.
  if (_startedScreenCapture) {
    sendWarningToDelegate(kWarnCaptureOccupied, "Capture is occupied by screen recording", std::nullopt);
    return;
  }
  // The exchange sets the flag and returns its old value in one step. A second start ends here,
  // before any stream or the camera is touched, so its view and camera choice are ignored;
  // updateLocalView is the call that changes the view of a running preview.
  if (_startedPreview.exchange(true)) return;
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityVideoCaptureRunning, 1,
                                                                   KivoStreamTypeBigVideo);
  if (currentRole == kRoleAudience) {
    // The preview starts anyway: only the upload is refused by the room.
    sendWarningToDelegate(kWarnAudienceVideoUpload, "ignore video upload for role audience", std::nullopt);
    apiLog("startLocalPreview, ignore upload for role audience");
  }
  apiLog(format("startLocalPreview frontCamera:%u, view:%p self:%p", frontCamera ? 1u : 0u,
                static_cast<void*>(view.get()), static_cast<void*>(this)),
         true);
  addUpStream(KivoStreamTypeBigVideo);
  // The small stream is added only when enabled, but stopPreviewInternal removes it without
  // looking at the flag, so turning the flag off in between cannot leave the stream behind.
  if (_enableSmallVideo) addUpStream(KivoStreamTypeSmallVideo);
  if (_dashBoard) _dashBoard->addLocalWithParentView(view);
  if (_capture) {
    // The camera is chosen before capture starts, so that capture begins on the wanted one instead
    // of switching afterwards.
    _capture->setFrontCamera(frontCamera);
    _capture->startVideoCapture();
  }
  videoStateEvent(kCaptureStarted, KivoStreamTypeBigVideo);
  // The view is bound from the main queue and may therefore arrive after capture has already
  // started.
  setLocalRenderViewOnMainQueue(view);
}

void KIVOCloudImpl::updateLocalView(std::shared_ptr<KIVOView> view) {
  apiLog(format("updateLocalView view: %p", static_cast<void*>(view.get())), true);
  // Nothing here looks at `_startedPreview`: the view is swapped without touching the camera or
  // the up streams. The dashboard moves on the engine queue, the render view afterwards on the
  // main queue.
  asyncRun([this, v = asView(view)] {
    if (_dashBoard) _dashBoard->addLocalWithParentView(v);
    setLocalRenderViewOnMainQueue(v);
  });
}

void KIVOCloudImpl::stopLocalPreview() {
  apiLog(format("stopLocalPreview self:%p", static_cast<void*>(this)), true);
  // Recorded on the caller's thread at the moment of the call, so the event precedes the queued
  // stop and is written even if no preview is running.
  videoStateEvent(kCaptureStopped, KivoStreamTypeBigVideo);
  asyncRun([this] { stopPreviewInternal(); });
}

void KIVOCloudImpl::stopPreviewInternal() {
  // A repeated stop finds the flag already false and returns, so it cannot take away up streams
  // that another path, such as enableLocalVideoInternal, has added since.
  if (!_startedPreview.exchange(false)) return;
  apiLog("stopPreview");
  // Read once because it decides two steps: the custom path of the start neither opened the camera
  // nor added up streams, so here neither is undone.
  const bool custom = _enableCustomVideoCapture;
  if (!custom && _capture) _capture->stopVideoCapture();
  setLocalRenderViewOnMainQueue(nullptr);
  if (_dashBoard) _dashBoard->delLocal();
  if (custom) return;
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setLocalQuality(kQualityVideoCaptureRunning, 0,
                                                                   KivoStreamTypeBigVideo);
  // The black stream travels on the big video stream, so while it is enabled that stream has to
  // stay up after the camera has stopped.
  if (!_enableBlackStream) removeUpStream(KivoStreamTypeBigVideo);
  removeUpStream(KivoStreamTypeSmallVideo);
}

// Adds or removes up streams and nothing else: mute flags, the camera and the publisher map are
// untouched. moveLocalVideo calls it twice, to take the streams down before the publisher changes
// and to bring them up afterwards.
void KIVOCloudImpl::enableLocalVideoInternal(bool enable, int64_t streamType) {
  const bool sub = streamType == kPublicSubStream;
  if (enable) {
    if (sub) {
      addUpStream(KivoStreamTypeSubVideo);
      return;
    }
    addUpStream(KivoStreamTypeBigVideo);
    if (_enableSmallVideo) addUpStream(KivoStreamTypeSmallVideo);
    return;
  }
  if (sub) {
    removeUpStream(KivoStreamTypeSubVideo);
    return;
  }
  // The same rule as in stopPreviewInternal: with the black stream enabled the big stream is kept
  // and only the small one goes.
  if (!_enableBlackStream) removeUpStream(KivoStreamTypeBigVideo);
  removeUpStream(KivoStreamTypeSmallVideo);
}

// ---- View and encoder orientation ----

void KIVOCloudImpl::setLocalViewFillMode(int64_t mode) {
  apiLog(format("setLocalViewFillMode mode:%u", static_cast<unsigned>(mode)));
  asyncSet("localFillMode", [this, mode] {
    _config->renderMode = mode;
    if (_capture) _capture->setRenderMode(mode);
  });
}

void KIVOCloudImpl::setLocalViewRotation(int64_t rotation) {
  apiLog(format("setLocalViewRotation rotation:%u", static_cast<unsigned>(rotation)));
  asyncSet("localRotation", [this, rotation] {
    // The stored value is what setGSensorMode and doSetVideoEncoderParam put back when the
    // G-sensor is not in charge, so it is kept even without a capture object.
    _config->renderRotation = rotation;
    if (_capture) _capture->setRotation(rotation);
  });
}

void KIVOCloudImpl::setLocalViewMirror(uint64_t mirror) { _setLocalViewMirror(static_cast<int64_t>(mirror)); }

void KIVOCloudImpl::_setLocalViewMirror(int64_t mirror) {
  apiLog(format("setLocalVideoMirror mirror:%u", static_cast<unsigned>(mirror)));
  asyncSet("localMirror", [this, mirror] {
    // The mirror mode is not kept in `_config`, unlike fill mode and rotation, so without a
    // capture object this step does nothing.
    if (_capture) _capture->setLocalMirrorMode(mirror);
  });
}

// The record is split into the three single setters, each with its own log line and queued step.
// Its fields are read here on the caller's thread, so changing the record after the call has no
// effect.
void KIVOCloudImpl::setLocalRenderParams(std::shared_ptr<KIVORenderParams> params) {
  if (!params) {
    apiLog("setLocalRenderParams: no parameters");
    return;
  }
  setLocalViewRotation(params->rotation);
  setLocalViewFillMode(params->fillMode);
  _setLocalViewMirror(static_cast<int64_t>(params->mirrorType));
}

void KIVOCloudImpl::setVideoEncoderMirror(bool mirror) {
  apiLog(format("setVideoEncoderMirror mirror:%u", mirror ? 1u : 0u));
  asyncSet("encoderMirror", [this, mirror] {
    if (_capture) _capture->setEnableMirror(mirror);
  });
}

void KIVOCloudImpl::setVideoEncoderRotation(int64_t rotation) {
  apiLog(format("setVideoOutputRotation rotation:%u", static_cast<unsigned>(rotation)));
  asyncRun([this, rotation] {
    _config->outputRotation = rotation;
    // While the G-sensor drives the camera's output, the value waits in the
    // configuration until the G-sensor mode goes to 0.
    if (_config->gsensorMode != 0 && !_enableCustomVideoCapture) return;
    // With custom capture the value is applied at once even in a G-sensor mode, because
    // doSetVideoEncoderParam keeps the G-sensor off for custom capture.
    if (_capture) _capture->setOutputRotation(rotation);
  });
}

void KIVOCloudImpl::setGSensorMode(int64_t mode) {
  apiLog(format("setGSensorMode mode:%u", static_cast<unsigned>(mode)));
  asyncRun([this, mode] {
    // The mode is stored before the capture test because setVideoEncoderRotation and
    // doSetVideoEncoderParam read it later to decide who controls the rotation.
    _config->gsensorMode = mode;
    if (!_capture) return;
    if (mode != 0) {
      _capture->setEnableGSensor(true);
      return;
    }
    // Mode 0 goes back to fixed orientation. The home orientation becomes 1 for a non-zero
    // resolution mode and 0 otherwise, and the stored rotations are applied, including an encoder
    // rotation that was set while the G-sensor was active. The sensor is switched off last, when
    // the fixed values are already in place.
    _capture->setHomeOrientation(_config->resolutionMode != 0 ? 1 : 0);
    _capture->setOutputRotation(_config->outputRotation);
    _capture->setRotation(_config->renderRotation);
    _capture->setEnableGSensor(false);
  });
}

// ---- Muting local video ----

void KIVOCloudImpl::muteLocalVideo(bool mute) {
  apiLog(format("muteLocalVideo mute:%u self:%p", mute ? 1u : 0u, static_cast<void*>(this)), true);
  // The room object names itself as the requester, and the three-argument overload decides what it
  // may do. The key is the same text the typed overload builds for stream type 0, so both calls
  // name the same stream.
  asyncMute("localVideo/0", [this, mute] { muteLocalVideo(shared_from_this(), 0, mute); });
}

void KIVOCloudImpl::muteLocalVideo(int64_t streamType, bool mute) {
  apiLog(format("muteLocalVideo mute:%u streamType:%u self:%p", mute ? 1u : 0u, static_cast<unsigned>(streamType),
                static_cast<void*>(this)),
         true);
  asyncMute("localVideo/" + std::to_string(streamType),
            [this, streamType, mute] { muteLocalVideo(shared_from_this(), streamType, mute); });
}

// Changes which room object publishes the main or sub video, while capture and encoder stay with
// this object. The order matters: streams down under the old publisher, the map updated, the
// settings sent again, streams up under the new one. With `takeover` the map also receives the
// current mute state; a hand-back only sets the publisher.
void KIVOCloudImpl::moveLocalVideo(const std::shared_ptr<KIVOCloudImpl>& to, int64_t streamType, bool takeover) {
  // The old publisher's up streams go, the new one's come.
  const bool sub = streamType == kPublicSubStream;
  enableLocalVideoInternal(false, streamType);
  // The flag has to be read here: muteLocalVideo clears it only after this call returns, so the
  // map receives the state that held under the old publisher.
  const bool muted = sub ? _isSubVideoMuted : _isVideoMuted;
  if (sub) {
    if (takeover) {
      _currentPublishClouds.takeOver({KivoStreamTypeSubVideo}, to, muted);
    } else {
      _currentPublishClouds.setEach({KivoStreamTypeSubVideo}, to);
    }
  } else if (takeover) {
    // The small stream follows the big one, so both keys change in a single call. The publisher
    // checks elsewhere can then look at the big key alone.
    _currentPublishClouds.takeOver({KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo}, to, muted);
  } else {
    _currentPublishClouds.setEach({KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo}, to);
  }
  // From here on the map names the new publisher, so the QoS choice, the black and small stream
  // switches and the encoder configuration are sent again for it.
  setVideoQuality(_qosMode, _qosPreference);
  if (sub) {
    flushScreenCaptureVideoEncodeConfig();
  } else {
    enableNetworkBlackStream(_enableBlackStream);
    enableNetworkSmallStream(_enableSmallVideo);
    // The capture is unmuted whatever the state was. On a hand-back of muted video, the
    // muteLocalVideo call that follows this move mutes it again.
    if (_capture) _capture->setVideoMuted(false);
    flushBigVideoEncodeConfig();
    flushSmallVideoEncodeConfig();
  }
  enableLocalVideoInternal(true, streamType);
}

// Gives back whatever `leaving` publishes: main video, sub video and audio are checked in turn,
// and each goes to its earlier publisher, or to this object if the map names none. Streams that
// `leaving` does not publish are left alone.
void KIVOCloudImpl::handBackPublication(const std::shared_ptr<KIVOCloudImpl>& leaving) {
  // This object is the fallback owner, so it has nothing to hand back to itself.
  if (!leaving || leaving.get() == this) return;
  for (int64_t streamType : {int64_t{0}, kPublicSubStream}) {
    const bool sub = streamType == kPublicSubStream;
    const uint32_t key = sub ? KivoStreamTypeSubVideo : KivoStreamTypeBigVideo;
    if (!isPublishingInCloud(leaving, key)) continue;
    // The earlier publisher must be fetched before moveLocalVideo writes a new entry under the
    // same key.
    PublishMap::Earlier back = _currentPublishClouds.takeEarlier(key, leaving.get());
    // Without an earlier publisher the stream comes home in the state it has.
    if (!back.cloud) back = {shared_from_this(), sub ? _isSubVideoMuted : _isVideoMuted};
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "local video %d goes back from %p to %p (muted:%d)",
            static_cast<int>(key), static_cast<void*>(leaving.get()), static_cast<void*>(back.cloud.get()),
            back.muted ? 1 : 0);
    moveLocalVideo(back.cloud, streamType, false);
    // The move has to come first, because a mute request from a room object that is not the
    // publisher is dropped. With the map already changed, both muting and unmuting act directly,
    // without a further takeover.
    muteLocalVideo(back.cloud, streamType, back.muted);
  }
  if (isPublishingInCloud(leaving, KivoStreamTypeAudio)) {
    PublishMap::Earlier back = _currentPublishClouds.takeEarlier(KivoStreamTypeAudio, leaving.get());
    // Audio takes its current state from the capture's own mute setting; without a capture object
    // it counts as not muted.
    if (!back.cloud) back = {shared_from_this(), _capture && _capture->enableMute()};
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "local audio goes back from %p to %p (muted:%d)",
            static_cast<void*>(leaving.get()), static_cast<void*>(back.cloud.get()), back.muted ? 1 : 0);
    moveLocalAudio(back.cloud, false);
    muteLocalAudio(back.cloud, back.muted);
  }
}

// Muting and unmuting follow different rules. A mute from a room object that does not publish the
// stream is dropped, while an unmute from one first moves the stream to it. With A publishing, B's
// mute does nothing, but B's unmute makes B the publisher, and from then on A's mute is the one
// that is dropped.
void KIVOCloudImpl::muteLocalVideo(const std::shared_ptr<KIVOCloudImpl>& requester, int64_t streamType, bool mute) {
  const bool sub = streamType == kPublicSubStream;
  const uint32_t key = sub ? KivoStreamTypeSubVideo : KivoStreamTypeBigVideo;
  const bool publisher = isPublishingInCloud(requester, key);
  if (mute) {
    // Only the room object that publishes the stream may mute it.
    if (!publisher) return;
    if (sub) {
      _isSubVideoMuted = true;
      muteUpStream(KivoStreamTypeSubVideo, true);
      videoStateEvent(kVideoMuted, KivoStreamTypeSubVideo);
      return;
    }
    // The flag is set before the next line because shouldMuteVideo reads it. The up stream is not
    // simply muted: if the capture has a black stream to send, the stream stays open to carry it.
    _isVideoMuted = true;
    muteUpStream(KivoStreamTypeBigVideo, shouldMuteVideo());
    if (_capture) _capture->setVideoMuted(true);
    videoStateEvent(kVideoMuted, KivoStreamTypeBigVideo);
    if (_enableSmallVideo) videoStateEvent(kVideoMuted, KivoStreamTypeSmallVideo);
    return;
  }
  // A null requester skips the move, so the stream is unmuted under its present publisher.
  if (!publisher && requester) moveLocalVideo(requester, streamType, true);
  if (sub) {
    _isSubVideoMuted = false;
    muteUpStream(KivoStreamTypeSubVideo, false);
    // Viewers need a fresh key frame to start decoding after the gap. The sub stream has a capture
    // object of its own, in which its picture is the big video, hence the type passed here.
    if (_subStreamCapture) _subStreamCapture->restartIDR(KivoStreamTypeBigVideo);
    videoStateEvent(kVideoUnmuted, KivoStreamTypeSubVideo);
    return;
  }
  _isVideoMuted = false;
  muteUpStream(KivoStreamTypeBigVideo, false);
  if (_capture) {
    // Capture is unmuted before the key frames are requested, so that they are made from live
    // pictures.
    _capture->setVideoMuted(false);
    _capture->restartIDR(KivoStreamTypeBigVideo);
    if (_enableSmallVideo) _capture->restartIDR(KivoStreamTypeSmallVideo);
  }
  videoStateEvent(kVideoUnmuted, KivoStreamTypeBigVideo);
  if (_enableSmallVideo) videoStateEvent(kVideoUnmuted, KivoStreamTypeSmallVideo);
}

// Answers whether the big up stream itself should be muted, which is not the same as the user's
// mute. Unmuted video gives false; muted video with a black stream available gives false as well;
// muted video without one, or without a capture object, gives true.
bool KIVOCloudImpl::shouldMuteVideo() {
  if (!_isVideoMuted) return false;
  return !(_capture && _capture->isBlackStreamAvailable());
}

void KIVOCloudImpl::setVideoMuteImage(std::shared_ptr<KIVOImage> image, int64_t fps) {
  apiLog(format("setVideoMuteImage image:%p fps:%lld", static_cast<void*>(image.get()), static_cast<long long>(fps)),
         true);
  std::shared_ptr<zvmorvik::ZVCImage> picture = image;
  asyncRun([this, picture, fps] {
    if (_capture) {
      _capture->setPauseImage(picture);
      _capture->setPauseFPS(fps);
    }
    // Worked out again once the picture and its rate are set, since the answer rests on what the
    // capture can send while muted. For unmuted video it is simply false.
    muteUpStream(KivoStreamTypeBigVideo, shouldMuteVideo());
  });
}

// ---- Black stream ----

void KIVOCloudImpl::setupBlackStreamSize(KIVOSize size) {
  apiLog(format("setupBlackStreamSize size:{%f, %f}", size.width, size.height));
  asyncRun([this, size] {
    if (_capture) _capture->setBlackStreamNalSize(size.width, size.height);
  });
}

void KIVOCloudImpl::enableBlackStream(bool enable) {
  apiLog(format("enableBlackStream enable:%u", enable ? 1u : 0u));
  asyncRun([this, enable] {
    // stopPreviewInternal and enableLocalVideoInternal read this flag to decide whether the big
    // stream may be removed.
    _enableBlackStream = enable;
    enableNetworkBlackStream(enable);
    if (_capture) _capture->setEnableBlackStreamNal(enable);
    // Only enabling touches the stream list. Disabling leaves the big stream up, because the
    // camera may be using it.
    if (enable) addUpStream(KivoStreamTypeBigVideo);
    // This comes last because shouldMuteVideo asks the capture, which must already have the new
    // setting. For muted video the result can change in either direction.
    muteUpStream(KivoStreamTypeBigVideo, shouldMuteVideo());
  });
}

// Returns false only when "enable" is missing. A size is used only if both sides are given, and it
// is posted before the switch.
bool KIVOCloudImpl::enableBlackStreamByParams(const json::Object& params) {
  const json::Value* enable = member(params, "enable");
  if (!enable) return false;
  const json::Value* width = member(params, "width");
  const json::Value* height = member(params, "height");
  if (width && height) {
    setupBlackStreamSize(KIVOSize{static_cast<double>(width->ToInt()), static_cast<double>(height->ToInt())});
  }
  enableBlackStream(enable->ToBool());
  return true;
}

// ---- Encoder parameters ----

int32_t KIVOCloudImpl::clampVideoFps(int32_t fps) {
  // The result lies between 1 and 30: a rate of 60 becomes 30, 24 stays 24, and both 0 and -5
  // become 15.
  if (fps > kMaxFps) return kMaxFps;
  if (fps <= 0) return kDefaultFps;
  return fps;
}

// Writes the clamped rate back into the caller's record, with the warning
// line of the correction.
static void clampFpsInPlace(KIVOVideoEncParam& param, const void* self) {
  // The given rate is kept because the field is overwritten on the next line, while the branches
  // below choose their log line by the old value.
  const int32_t given = param.videoFps;
  param.videoFps = KIVOCloudImpl::clampVideoFps(given);
  if (given > kMaxFps) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, "setVideoEncoderParam", "setVideoEncoderParam fix fps to KIVO_MAX_FPS. self:%p",
            self);
  } else if (given == 0) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, "setVideoEncoderParam",
            "setVideoEncoderParam fix 0 fps to default 15fps. self:%p", self);
  } else if (given < 0) {
    // A negative rate would reach the camera, the encoders and the custom
    // capture loop; it is treated like 0.
    zvf_log(kLevelWarn, __FILE__, __LINE__, "setVideoEncoderParam",
            "setVideoEncoderParam fix negative fps %d to default 15fps. self:%p", given, self);
  }
}

void KIVOCloudImpl::setVideoEncoderParam(std::shared_ptr<KIVOVideoEncParam> param) {
  if (!param) {
    apiLog("setVideoEncoderParam: no parameters");
    return;
  }
  apiLog(format("setVideoEncoderParam videoResolution:%u videoFps:%u videoBitrate:%u resolutionMode:%u, "
                "minVideoBitrate:%u self:%p",
                static_cast<unsigned>(param->videoResolution), static_cast<unsigned>(param->videoFps),
                static_cast<unsigned>(param->videoBitrate), static_cast<unsigned>(param->resMode),
                static_cast<unsigned>(param->minVideoBitrate), static_cast<void*>(this)),
         true);
  doSetVideoEncoderParam(param, KIVOSize{});
}

// The encode size, the events and the clamp are handled on the caller's thread; a private copy is
// then applied on the engine queue. setVideoEncoderParam passes an empty custom size, so its
// resolution code decides.
void KIVOCloudImpl::doSetVideoEncoderParam(const std::shared_ptr<KIVOVideoEncParam>& param, KIVOSize customVideoSize) {
  if (!param) return;
  const KIVOSize encodeSize = getEncVideoSizeWithParam(*param, customVideoSize);
  localEvent(zvmorvik::ZVEEventUserSetVideoResolution, static_cast<unsigned>(encodeSize.width),
             static_cast<unsigned>(encodeSize.height), KivoStreamTypeBigVideo);
  // The events record what the host asked for, before the clamp: a request of 60 is recorded as 60
  // although 30 is applied.
  localEvent(zvmorvik::ZVEEventUserSetVideoFps, static_cast<unsigned>(param->videoFps),
             zvmorvik::ZVCEventRecorder::kNoParam, KivoStreamTypeBigVideo);
  localEvent(zvmorvik::ZVEEventUserSetVideoBitrate, static_cast<unsigned>(param->videoBitrate),
             zvmorvik::ZVCEventRecorder::kNoParam, KivoStreamTypeBigVideo);
  clampFpsInPlace(*param, this);
  // Copied after the clamp, so the queued step sees the corrected rate and is not affected if the
  // host changes its record meanwhile.
  std::shared_ptr<KIVOVideoEncParam> copy = param->copy();
  asyncRun([this, copy, encodeSize, customVideoSize] {
    const KIVOVideoEncParam& p = *copy;
    const int32_t fps = p.videoFps;
    _config->videoBitrate = p.videoBitrate;
    _config->minVideoBitrate = p.minVideoBitrate;
    if (!_capture) return;
    zvmorvik::ZVCCaptureAndEnc& c = *_capture;
    // The changes up to lockOutput(false) form one group. A return added in between would leave
    // the output locked.
    c.lockOutput(true);
    // An absent codec type leaves the hardware setting as it is; 1 turns it on and any other value
    // turns it off.
    if (p.codecType) c.setEnableVideoHWAcceleration(*p.codecType == 1);
    const bool rps = rpsAvailableWithScene(_config->appScene, encodeSize);
    c.setEnableRPS(rps);
    if (!rps && _config->appScene == 0) {
      zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
              "enter room, res:%.0fx%.0f, forceHardWareVideoEncoder:%d! streamType:%d VideoCall switch to Live! self:%p",
              encodeSize.width, encodeSize.height, zvmorvik::ZVCCommonHelper::forceHardWareVideoEncoder() ? 1 : 0,
              c.streamType(), static_cast<void*>(this));
    }
    updateEncodeSize(*_config, p, customVideoSize, [this] { setEncVideoSize(); });
    if (_config->videoFps != fps) {
      // Stored before the call below, because the encoder is given the result of
      // getBigStreamVideoFPS() and not this value directly.
      _config->videoFps = fps;
      c.setVideoFPS(getBigStreamVideoFPS());
    }
    _config->enableAdjustRes = p.enableAdjustRes;
    _config->setByAPI = true;
    applyRateControl(c, p, _config->videoBitrate);
    c.setHomeOrientation(p.resMode != 0 ? 1 : 0);
    // The G-sensor governs camera pictures only. In the other case the stored view and encoder
    // rotations are applied again, which also covers values set while the sensor was in charge.
    if (_config->gsensorMode != 0 && !_enableCustomVideoCapture) {
      c.setEnableGSensor(true);
    } else {
      c.setEnableGSensor(false);
      c.setRotation(_config->renderRotation);
      c.setOutputRotation(_config->outputRotation);
    }
    c.lockOutput(false);
    // Sent only after the output is unlocked and the configuration holds all the new values.
    flushBigVideoEncodeConfig();
  });
}

void KIVOCloudImpl::setSubStreamEncoderParam(std::shared_ptr<KIVOVideoEncParam> param) {
  if (!param) {
    apiLog("setSubStreamEncoderParam: no parameters");
    return;
  }
  apiLog(format("setSubStreamEncoderParam videoResolution:%u videoFps:%u videoBitrate:%u resolutionMode:%u, "
                "minVideoBitrate:%u self:%p",
                static_cast<unsigned>(param->videoResolution), static_cast<unsigned>(param->videoFps),
                static_cast<unsigned>(param->videoBitrate), static_cast<unsigned>(param->resMode),
                static_cast<unsigned>(param->minVideoBitrate), static_cast<void*>(this)),
         true);
  // The copy is made before the clamp, unlike on the main stream's path, so the host's record
  // keeps the rate it was given. The clamp later changes the copy, and `_subStreamVideoEncParam`
  // refers to that same object.
  std::shared_ptr<KIVOVideoEncParam> copy = param->copy();
  asyncRun([this, copy] {
    _subStreamVideoEncParam = copy;
    dosetSubStreamEncoderParam(copy, KIVOSize{});
  });
}

// Works directly, without posting, so it has to be called on the engine queue, as
// setSubStreamEncoderParam does. The steps mirror the main stream's update but use the sub
// stream's own configuration and capture object.
void KIVOCloudImpl::dosetSubStreamEncoderParam(const std::shared_ptr<KIVOVideoEncParam>& param,
                                               KIVOSize customVideoSize) {
  if (!param) return;
  clampFpsInPlace(*param, this);
  const KIVOVideoEncParam& p = *param;
  const int32_t fps = p.videoFps;
  _subStreamConfig->videoBitrate = p.videoBitrate;
  _subStreamConfig->minVideoBitrate = p.minVideoBitrate;
  if (!_subStreamCapture) return;
  zvmorvik::ZVCCaptureAndEnc& c = *_subStreamCapture;
  c.lockOutput(true);
  if (p.codecType) c.setEnableVideoHWAcceleration(*p.codecType == 1);
  c.setEnableRPS(false);
  updateEncodeSize(*_subStreamConfig, p, customVideoSize, [this] { setSubStreamEncVideoSize(); });
  if (_subStreamConfig->videoFps != fps) {
    _subStreamConfig->videoFps = fps;
    c.setVideoFPS(getSubStreamVideoFPS());
  }
  // Fixed for the sub stream: the record's own enableAdjustRes is not consulted, and RPS and the
  // G-sensor are switched off as well.
  _subStreamConfig->enableAdjustRes = false;
  applyRateControl(c, p, _subStreamConfig->videoBitrate);
  c.setEnableGSensor(false);
  c.lockOutput(false);
  flushSubStreamVideoEncodeConfig();
}

void KIVOCloudImpl::setNetworkQosParam(std::shared_ptr<KIVONetworkQosParam> param) {
  if (!param) {
    apiLog("setNetworkQosParam: no parameters");
    return;
  }
  apiLog(format("setNetworkQosParam qosControl:%u qosPreference:%u", static_cast<unsigned>(param->controlMode),
                static_cast<unsigned>(param->preference)));
  // The caller's record is shared: it now holds the preference in force.
  if (param->preference != 1 && param->preference != 2) param->preference = 2;
  // Read after the correction, so a preference of 0 or 3 is applied as 2. The control mode is
  // passed on unchanged.
  const int64_t mode = param->controlMode;
  const int64_t preference = param->preference;
  asyncRun([this, mode, preference] {
    // Both values are kept because moveLocalVideo sends them again when the publisher changes.
    _qosMode = mode;
    _qosPreference = preference;
    setVideoQuality(mode, preference);
  });
}

void KIVOCloudImpl::setSubStreamMixVolume(int64_t /*volume*/) {}

bool KIVOCloudImpl::enableH265EncodeByParams(const json::Object& params) {
  const json::Value* enable = member(params, "enable");
  if (!enable) return false;
  enableH265EncodeByPrivateAPI(enable->ToBool());
  return true;
}

void KIVOCloudImpl::enableH265EncodeByPrivateAPI(bool enable) {
  _mEncodeDecision->setEnableH265EncodeByPrivateAPI(enable);
  // The wish passed in is only one input to the decision object, so its answer is read back and
  // may differ from `enable`.
  const bool decided = _mEncodeDecision->enableH265Encode();
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "enable h265: %d", decided ? 1 : 0);
  if (!_capture) return;
  // Hardware coding is switched on for H.265 but not switched off when the answer is no, so a
  // setting made through codecType survives. The codec switch itself is made only in room state 2.
  if (decided) _capture->setEnableVideoHWAcceleration(true);
  if (_roomState == 2) _capture->setEnableH265Encode(decided);
}

void KIVOCloudImpl::flushVideoCodec(uint64_t supportedCodecs, uint32_t currentCodec) {
  asyncRun([this, supportedCodecs, currentCodec] {
    zvf_log(kLevelInfo, __FILE__, __LINE__, "flushVideoCodec", "flush Video Codec: %u",
            static_cast<unsigned>(supportedCodecs));
    if (_roomCore) _roomCore->FlushC2SVideoCodecConfig(static_cast<uint32_t>(supportedCodecs), currentCodec);
  });
}

}  // namespace kivo::api

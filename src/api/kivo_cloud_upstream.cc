// The room object's local up streams: which streams it announces to the
// room core of their publisher, their mute states and encode
// configurations, the encoded frames themselves; the configuration of its
// stream controllers and their encode sizes; the small stream, the remote
// stream types and the device manager.
//
// Everything here runs on the engine queue, except pushVideo (encoder
// threads), isPublishingInCloud and deviceManager (any thread) and
// enableEncSmallVideoStream's checks (the caller's thread).
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "api/kivo_util.h"
#include "api/zv_audio_effect_manager.h"
#include "api/zv_device_manager.h"
#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "pipeline/zvc_common_helper.h"
#include "room/kivo_encode_config_param.h"
#include "video/codec/zvs_nal_packet.h"
#include "video/codec/zvs_video_frame.h"
#include "video/codec/zvs_frame.h"

namespace kivo::api {
namespace {

// Id under which the local user's status values, events and both stream controllers are filed. The
// text is 2^64 - 1, the largest unsigned 64-bit number.
constexpr const char* kLocalUserId = "18446744073709551615";
constexpr int32_t kStatusVideoBlockThreshold = 17020;
// Used by applyRenderConfig when the status lookup for the threshold gives 0.
constexpr int64_t kDefaultVideoBlockThresholdMs = 600;
// 2^31 - 1, the largest signed 32-bit value; both stream controllers get it as their pause time.
constexpr int64_t kPauseTimeForever = 0x7fffffff;
// 1280 x 720: from this area on the encoder has no RPS.
constexpr int64_t kRPSMaxPixels = 921600;

// The test for "a size was set": both sides must be positive, so 1280 x 0 counts as unset, and so
// does a NaN side, since comparing NaN gives false.
bool HasArea(const KIVOSize& size) { return size.width > 0 && size.height > 0; }

// A double side as a signed 32-bit integer, fraction dropped; values out
// of range saturate instead of overflowing.
int32_t SideOf(double side) {
  // NaN has to go first: clamp would hand it through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(side)) return 0;
  // Both limits are exact as doubles, so the clamped value always fits the cast. For example -1.7
  // becomes -1 and 1e12 becomes 2147483647.
  return static_cast<int32_t>(std::clamp(side, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// Zero, negative and NaN sides all give 0, because the test is written as "not greater than 0".
// Otherwise the fraction is dropped, so 719.9 becomes 719.
uint32_t UnsignedSide(double side) {
  if (!(side > 0)) return 0;
  // A double beyond the range of the target type is undefined to cast, so large values stop at the
  // maximum here.
  if (side >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(side);
}

}  // namespace

// ---- Publishers ----

bool KIVOCloudImpl::isPublishingInCloud(const std::shared_ptr<KIVOCloudImpl>& cloud,
                                        uint32_t streamType) {
  // The null test matters because the lookup can yield null for a type without a publisher;
  // comparing alone would then report a null cloud as publishing.
  return cloud && _currentPublishClouds.get(streamType) == cloud;
}

void KIVOCloudImpl::setVideoQuality(int64_t mode, int64_t preference) {
  // The publisher of a stream may be another room object than this one, so the setting goes to the
  // publisher's core and not to this object's own _roomCore. The methods below follow the same
  // pattern.
  auto publisher = _currentPublishClouds.get(KivoStreamTypeBigVideo);
  if (publisher && publisher->_roomCore) {
    publisher->_roomCore->SetVideoQuality(static_cast<int>(mode),
                                          static_cast<zvmorvik::KivoVideoQuality>(preference));
  }
}

// ---- Encode configurations ----

void KIVOCloudImpl::flushBigVideoEncodeConfig() {
  const KIVOSize size = getEncVideoSize();
  const int64_t scene = _config->appScene;
  // The same answer goes to the controller and decides the codec mode below, so the encoder and
  // the room core agree on RPS.
  const bool rps = rpsAvailableWithScene(scene, size);
  if (_capture) _capture->setEnableRPS(rps);
  int64_t codecMode = scene;
  // Scene 0 is sent as codec mode 1 when RPS is unavailable. At 1280 x 720 the area is 921600,
  // which is not below the limit, so the mode becomes 1; at 640 x 360 it stays 0 if the other RPS
  // conditions hold. Other scenes pass through unchanged.
  if (!rps && scene == 0) {
    codecMode = 1;
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
            "flush encode config, res:%.0fx%.0f, forceHardWareVideoEncoder:%d! streamType:%d VideoCall "
            "switch to Live! self:%p",
            size.width, size.height, zvmorvik::ZVCCommonHelper::forceHardWareVideoEncoder() ? 1 : 0,
            _capture ? _capture->streamType() : 0, static_cast<void*>(this));
  }
  zvmorvik::_KIVOEncodeConfigParam param;
  param.bitrate = static_cast<uint32_t>(_config->videoBitrate);
  param.fps = static_cast<uint32_t>(getBigStreamVideoFPS());
  param.width = UnsignedSide(size.width);
  param.height = UnsignedSide(size.height);
  param.codecMode = static_cast<uint32_t>(codecMode);
  param.minBitrate = static_cast<uint32_t>(_config->minVideoBitrate);
  param.enableAdjustRes = _config->enableAdjustRes;
  param.setByAPI = _config->setByAPI;
  flushVideoEncodeConfig(KivoStreamTypeBigVideo, param);
}

void KIVOCloudImpl::flushSmallVideoEncodeConfig() {
  zvmorvik::_KIVOEncodeConfigParam param;
  // While the small stream is off, the record keeps its default values apart from codecMode, and
  // _smallVideoEncParam is not touched. doSetSmallVideoEncParam creates that record before it
  // flushes, so an enabled stream finds it there.
  if (_enableSmallVideo) {
    const KIVOSize size = getSmallEncVideoSize();
    param.bitrate = _smallVideoEncParam->videoBitrate;
    param.minBitrate = _smallVideoEncParam->minVideoBitrate;
    param.fps = static_cast<uint32_t>(getSmallStreamVideoFPS());
    param.width = UnsignedSide(size.width);
    param.height = UnsignedSide(size.height);
  }
  param.codecMode = 1;
  flushVideoEncodeConfig(KivoStreamTypeSmallVideo, param);
}

void KIVOCloudImpl::flushSubStreamVideoEncodeConfig() {
  const KIVOSize size = getSubStreamEncVideoSize();
  zvmorvik::_KIVOEncodeConfigParam param;
  param.bitrate = static_cast<uint32_t>(_subStreamConfig->videoBitrate);
  param.minBitrate = static_cast<uint32_t>(_subStreamConfig->minVideoBitrate);
  param.fps = static_cast<uint32_t>(getSubStreamVideoFPS());
  param.width = UnsignedSide(size.width);
  param.height = UnsignedSide(size.height);
  // The codec mode is fixed for this stream; unlike the big stream it does not depend on the
  // scene.
  param.codecMode = 1;
  param.enableAdjustRes = _subStreamConfig->enableAdjustRes;
  flushVideoEncodeConfig(KivoStreamTypeSubVideo, param);
}

void KIVOCloudImpl::flushScreenCaptureVideoEncodeConfig() {
  // The screen is published either in the big stream or in the sub stream, and its configuration
  // must go to the type that carries it.
  flushVideoEncodeConfig(_publishesScreenInBigStream ? KivoStreamTypeBigVideo : KivoStreamTypeSubVideo,
                         encodeConfigFrom(_screenFrame));
}

// Derives a configuration from the area alone: the bitrate is 1.5 times the square root of the
// pixel count. 1280 x 720 has the root 960, giving 1440 at 10 fps; 640 x 360 has the root 480,
// giving 720 at 15 fps.
zvmorvik::_KIVOEncodeConfigParam KIVOCloudImpl::encodeConfigFrom(KIVORect rect) {
  const int32_t w = SideOf(rect.width);
  const int32_t h = SideOf(rect.height);
  // 64 bits: a large rectangle must not overflow the product.
  const int64_t pixels = static_cast<int64_t>(w) * h;
  zvmorvik::_KIVOEncodeConfigParam param;
  // One negative side makes the product negative; it is raised to 0 first, since the root would be
  // NaN and could not be cast.
  param.bitrate = static_cast<uint32_t>(std::sqrt(static_cast<double>(std::max<int64_t>(pixels, 0))) * 1.5);
  // The lower rate starts at 777600 pixels, the area of 1080 x 720.
  param.fps = pixels > 777599 ? 10 : 15;
  param.width = static_cast<uint32_t>(w);
  param.height = static_cast<uint32_t>(h);
  param.codecMode = static_cast<uint32_t>(_config->appScene);
  return param;
}

// The common last step of the flush methods. Without a publisher, or when it has no core, the
// configuration is dropped and not kept for later, so a flush has to be repeated once a publisher
// is in place.
void KIVOCloudImpl::flushVideoEncodeConfig(int32_t type, const zvmorvik::_KIVOEncodeConfigParam& param) {
  auto publisher = _currentPublishClouds.get(static_cast<uint32_t>(type));
  if (publisher && publisher->_roomCore) {
    publisher->_roomCore->FlushVideoEncodeConfig(static_cast<KivoStreamType>(type), param);
  }
}

void KIVOCloudImpl::setNetworkAudioEncodeConfig() {
  auto publisher = _currentPublishClouds.get(KivoStreamTypeAudio);
  if (publisher && publisher->_roomCore) {
    // The audio configuration is read from the shared engine at the moment of the call, so the
    // engine must hold the wanted values before this runs.
    publisher->_roomCore->SetAudioEncodeConfig(zvmorvik::audio::AudioEngine::GetInstance()->GetAudioEncoderConfig());
  }
}

void KIVOCloudImpl::enableNetworkBlackStream(bool enable) {
  auto publisher = _currentPublishClouds.get(KivoStreamTypeBigVideo);
  if (publisher && publisher->_roomCore) publisher->_roomCore->enableBlackStream(enable);
}

void KIVOCloudImpl::enableNetworkSmallStream(bool enable) {
  auto publisher = _currentPublishClouds.get(KivoStreamTypeSmallVideo);
  if (publisher && publisher->_roomCore) publisher->_roomCore->enableSmallStream(enable);
}

// ---- Up streams ----

void KIVOCloudImpl::addUpStream(KivoStreamType type) {
  // A sub stream needs a started source, either screen capture or custom capture. Without one the
  // request ends before the type is listed or the core hears of it, so the source's flag has to be
  // set before this call.
  if (type == KivoStreamTypeSubVideo && !_startedScreenCapture && !_enableSubCustomVideoCapture) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "return, add sub upstream when not start");
    return;
  }
  // The list holds each type once. The core is still told below when the type was already listed,
  // and the type stays listed when there is no publisher yet.
  if (std::find(_streamsTypes.begin(), _streamsTypes.end(), type) == _streamsTypes.end()) {
    _streamsTypes.push_back(type);
  }
  auto publisher = _currentPublishClouds.get(type);
  if (publisher && publisher->_roomCore) publisher->_roomCore->AddUpStream({type});
}

void KIVOCloudImpl::removeUpStream(KivoStreamType type) {
  auto it = std::find(_streamsTypes.begin(), _streamsTypes.end(), type);
  // A type that is not in the list is no error; the core is asked to remove it either way.
  if (it != _streamsTypes.end()) _streamsTypes.erase(it);
  auto publisher = _currentPublishClouds.get(type);
  if (publisher && publisher->_roomCore) publisher->_roomCore->RemoveUpStream(type);
}

void KIVOCloudImpl::muteUpStream(KivoStreamType type, bool mute) {
  // Stays true for every mute and for types other than the sub stream. Unmuting a sub stream
  // without a source does not end the method: the request still reaches the core, with apply
  // false.
  bool apply = true;
  if (type == KivoStreamTypeSubVideo && !mute && !_startedScreenCapture && !_enableSubCustomVideoCapture) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "return, unmute sub upstream when not start");
    apply = false;
  }
  auto publisher = _currentPublishClouds.get(type);
  if (publisher && publisher->_roomCore) publisher->_roomCore->MuteUpStream(type, mute, apply);
}

// Picks the publisher by the packet's own stream type, so one entry serves the big, small and sub
// streams. Packets without a publisher or core are dropped before the conversion, and the logging
// comes after the frame was handed on.
void KIVOCloudImpl::pushVideo(const zvmorvik::ZVSNALPacket& packet) {
  // The map's lock is held for the lookup only.
  auto publisher = _currentPublishClouds.get(packet.streamType);
  if (!publisher) return;
  // This reference of its own keeps the core from being destroyed between the null test and the
  // push.
  std::shared_ptr<KIVORoomCore> core = publisher->_roomCore;
  if (!core) return;
  const zvmorvik::ZVSVideoFrame frame = zvmorvik::ConvertNALPacketToVideoFrame(packet);
  core->PushVideo(frame);

  // The logger keeps state and encoders push from several threads.
  std::lock_guard<std::mutex> lock(_videoSendLoggerMutex);
  if (!_videoSendLogger) return;
  // The time stamp is copied so that the callback holds no reference to the packet, which belongs
  // to the caller.
  const uint64_t pts = packet.pts;
  _videoSendLogger([pts](int64_t ticks) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, "pushVideo", "[VideoCapture] send pts: %lu, ticks: %ld",
            static_cast<unsigned long>(pts), static_cast<long>(ticks));
  });
}

void KIVOCloudImpl::onEncNAL(const zvmorvik::ZVSNALPacketPtr& packet) {
  if (packet) pushVideo(*packet);
}

void KIVOCloudImpl::onAddUpStream(int code, std::string errMsg, KivoStreamType type) {
  // The queued task holds a weak pointer, so it does not prolong the room object's life; if the
  // object is gone by then, the result is dropped.
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRun([weak, code, errMsg = std::move(errMsg), type] {
    auto self = weak.lock();
    if (!self) return;
    self->apiLog(format("onAddUpStream %d, msg:%s type:%d", code, errMsg.c_str(), static_cast<int>(type)));
    // Only a failed sub stream has consequences here; failures of other types end with the log
    // line above. For the sub stream, custom capture and external audio mixing are switched off
    // before the host is told of the error.
    if (type != KivoStreamTypeSubVideo || code == 0) return;
    self->enableSubCustomVideoCapture(false);
    self->enableMixExternalAudioFrame(false, false);
    self->sendErrorToDelegate(code, errMsg, std::nullopt);
  });
}

void KIVOCloudImpl::onRemoveUpStream(int code, std::string errMsg, KivoStreamType type) {
  apiLog(format("onRemoveUpStream %d, msg:%s type:%d", code, errMsg.c_str(), static_cast<int>(type)));
}

// ---- Capture configuration ----

int64_t KIVOCloudImpl::convertRotation(int64_t rotation) {
  // Only 0 to 3 are accepted; 4 or -1, for example, gives 0.
  return rotation >= 0 && rotation <= 3 ? rotation : 0;
}

void KIVOCloudImpl::applyRenderConfig(KIVORemoteStreamRender& render) {
  render.setRotation(0);
  render.setRenderMode(_config->renderMode);
  render.setEnableFrameSort(false);
  render.setEnableVideoHWAcceleration(true);
  // A status value of 0 counts as not configured and gives way to 600 ms; any other value is used
  // as it is.
  const int64_t threshold = zvmorvik::ZVCStatus::intValueForID(kLocalUserId, kStatusVideoBlockThreshold);
  render.setVideoBlockThreshold(threshold != 0 ? threshold : kDefaultVideoBlockThresholdMs);
}

void KIVOCloudImpl::applyCaptureConfig() {
  // Without a controller there is nothing to configure, so this has to run again after one is
  // created.
  if (!_capture) return;
  zvmorvik::ZVCCaptureAndEnc& c = *_capture;
  c.setID(kLocalUserId);
  c.setStreamType(KivoStreamTypeBigVideo);
  c.setIsAnnexB(true);
  // This object owns the controller, so the controller gets only a weak reference back; a strong
  // one would form a cycle and neither would be freed.
  c.setDelegate(std::weak_ptr<zvmorvik::ZVICaptureAndEncDelegate>(weak_from_this()));
  // Rooms carry Opus only.
  c.setAudioFormat(11);
  // The event must report the same format as the one just set on the controller; change both
  // together.
  zvmorvik::ZVCEventRecorder::getInstance()->addEventMsg(kLocalUserId, zvmorvik::ZVEEventAudioFormat, 11,
                                                         zvmorvik::ZVCEventRecorder::kNoParam, "",
                                                         KivoStreamTypeNone);
  c.setEnableEosMode(_enableAudioEosMode);
  // The lock keeps a half-applied configuration from the encoder.
  c.lockOutput(true);
  c.setEnableRPS(rpsAvailableWithScene(_config->appScene, getEncVideoSize()));
  c.setRenderMode(_config->renderMode);
  c.setRotation(convertRotation(_config->renderRotation));
  c.setVideoBitrate(_config->videoBitrate);
  c.setVideoFPS(getBigStreamVideoFPS());
  c.setVideoEncodeGop(1);
  // This condition is the exact opposite of the one for the motion sensor below: either the
  // configured output rotation is set or the sensor is enabled, not both. Custom capture rules the
  // sensor out whatever gsensorMode says.
  if (_config->gsensorMode == 0 || _enableCustomVideoCapture) {
    c.setOutputRotation(_config->outputRotation);
    c.setRotation(_config->renderRotation);
  }
  c.setHomeOrientation(_config->resolutionMode != 0 ? 1 : 0);
  c.setEnableGSensor(_config->gsensorMode != 0 && !_enableCustomVideoCapture);
  c.setPauseTime(kPauseTimeForever);
  c.setRealtimeMode(true);
  // The size is set while output is still locked, so the encoder sees it together with the new
  // bitrate and frame rate.
  setEncVideoSize();
  c.setEnableFpsLimit(true);
  c.setPreprocessInCustomMode(!KIVOUtil::isiOSAppExtension());
  // Nothing between the lock and this line returns early. Keep it so, or output would stay locked.
  c.lockOutput(false);
}

void KIVOCloudImpl::applySubStreamCaptureConfig() {
  if (!_subStreamCapture) return;
  // The sub stream's controller gets no rotation, sensor, RPS or audio settings here. The lock and
  // unlock pair follows the same rule as in applyCaptureConfig.
  zvmorvik::ZVCCaptureAndEnc& c = *_subStreamCapture;
  c.setID(kLocalUserId);
  c.setStreamType(KivoStreamTypeSubVideo);
  c.setIsAnnexB(true);
  c.setDelegate(std::weak_ptr<zvmorvik::ZVICaptureAndEncDelegate>(weak_from_this()));
  c.lockOutput(true);
  c.setVideoBitrate(_subStreamConfig->videoBitrate);
  c.setVideoFPS(getSubStreamVideoFPS());
  // The GOP value is 5 here, against 1 for the big stream.
  c.setVideoEncodeGop(5);
  c.setPauseTime(kPauseTimeForever);
  c.setRealtimeMode(true);
  setSubStreamEncVideoSize();
  c.setEnableFpsLimit(true);
  c.setPreprocessInCustomMode(true);
  c.lockOutput(false);
}

void KIVOCloudImpl::applyScreenConfig() {}

// ---- Encode sizes ----

KIVOSize KIVOCloudImpl::getEncVideoSize() {
  // An explicit size wins over the resolution setting. It needs both sides: 1280 x 0 falls through
  // to the lookup, which takes the portrait form when resolutionMode is 1.
  if (HasArea(_config->videoSize)) return _config->videoSize;
  return videoSizeByResolution(_config->videoResolution, _config->resolutionMode == 1, false);
}

KIVOSize KIVOCloudImpl::getSubStreamEncVideoSize() {
  if (HasArea(_subStreamConfig->videoSize)) return _subStreamConfig->videoSize;
  return videoSizeByResolution(_subStreamConfig->videoResolution, _subStreamConfig->resolutionMode == 1,
                               false);
}

KIVOSize KIVOCloudImpl::getSmallEncVideoSize() {
  // _smallVideoSize is filled by doSetSmallVideoEncParam when a custom size is passed; until then
  // the small stream's own resolution setting decides.
  if (HasArea(_smallVideoSize)) return _smallVideoSize;
  return videoSizeByResolution(_smallVideoEncParam->videoResolution, _smallVideoEncParam->resMode == 1,
                               false);
}

KIVOSize KIVOCloudImpl::getEncVideoSizeWithParam(const KIVOVideoEncParam& param, KIVOSize customVideoSize) {
  if (HasArea(customVideoSize)) return customVideoSize;
  // The one lookup that asks for the screen aspect ratio correction, and only inside an app
  // extension; the other size methods pass false.
  return videoSizeByResolution(param.videoResolution, param.resMode == 1, KIVOUtil::isiOSAppExtension());
}

KIVOSize KIVOCloudImpl::videoSizeByResolution(int64_t resolution, bool portrait, bool fixByScreenAspectRatio) {
  return KIVOUtil::videoSizeByResolution(resolution, portrait, fixByScreenAspectRatio);
}

KIVOSize KIVOCloudImpl::captureResolution() {
  // The custom value must be both present and have an area; a record with a zero side gives the
  // portrait default below.
  if (_customCaptureResolution && HasArea(*_customCaptureResolution)) return *_customCaptureResolution;
  return KIVOSize{1080, 1920};
}

namespace {

// Sets `size` on the controller when it differs from its current one.
void PushVideoSize(zvmorvik::ZVCCaptureAndEnc& c, const KIVOSize& size, const char* what, const void* self) {
  // An unchanged size is not set again, so callers may run this on every configuration pass. A
  // change in one side is enough to go on.
  if (c.videoWidth() == size.width && c.videoHeight() == size.height) return;
  zvf_log(kLevelInfo, __FILE__, __LINE__, "setVideoSize", "%s: width x heigth = %0.f x %0.f self:%p", what,
          size.width, size.height, self);
  c.setVideoSize(size.width, size.height);
}

}  // namespace

void KIVOCloudImpl::setEncVideoSize() {
  if (!_capture) return;
  const KIVOSize resolution = captureResolution();
  // The capture resolution is set on each call, also when the encode size turns out to be
  // unchanged.
  _capture->setCaptureResolution(resolution.width, resolution.height);
  PushVideoSize(*_capture, getEncVideoSize(), "setVideoSize", this);
}

void KIVOCloudImpl::setSubStreamEncVideoSize() {
  if (!_subStreamCapture) return;
  const KIVOSize resolution = captureResolution();
  _subStreamCapture->setCaptureResolution(resolution.width, resolution.height);
  PushVideoSize(*_subStreamCapture, getSubStreamEncVideoSize(), "setSubStreamVideoSize", this);
}

void KIVOCloudImpl::setSmallEncVideoSize() {
  if (!_capture) return;
  PushVideoSize(*_capture, getSmallEncVideoSize(), "setVideoSize", this);
}

void KIVOCloudImpl::setEncVideoSizeWithParam(const KIVOVideoEncParam& param, KIVOSize customVideoSize) {
  if (!_capture) return;
  const KIVOSize resolution = captureResolution();
  _capture->setCaptureResolution(resolution.width, resolution.height);
  // The custom size decides when it has an area, for example 640 x 360; an empty one leaves the
  // choice to the record's resolution.
  const KIVOSize size = HasArea(customVideoSize)
                            ? customVideoSize
                            : videoSizeByResolution(param.videoResolution, param.resMode == 1, false);
  PushVideoSize(*_capture, size, "setVideoSize", this);
}

bool KIVOCloudImpl::rpsAvailableWithScene(int64_t scene, KIVOSize encodeSize) {
  // The product is formed in doubles, so large sides cannot overflow it. The limit itself is
  // excluded: 1280 x 720 gives 921600 and fails, 960 x 540 gives 518400 and passes. The scene must
  // also be 0, the process no app extension, and the controller must support RPS.
  const double pixels = encodeSize.width * encodeSize.height;
  return scene == 0 && pixels < static_cast<double>(kRPSMaxPixels) && !KIVOUtil::isiOSAppExtension() &&
         zvmorvik::ZVCCaptureAndEnc::isRPSSupported();
}

std::string KIVOCloud::getSDKVersion() {
  const char* version = zvf_get_sdk_version();
  // A null version would be invalid for "%s", so it is replaced by an empty text.
  return KIVOCloudImpl::format("%s", version ? version : "");
}

// ---- Small stream and remote stream types ----

int32_t KIVOCloudImpl::enableEncSmallVideoStream(bool enable, std::shared_ptr<KIVOVideoEncParam> param) {
  // The null test precedes the log line, which already reads the record's fields.
  if (!param) {
    apiLog("enableEncSmallVideoStream: no parameters");
    return -1;
  }
  apiLog(format("enableEncSmallVideoStream enable:%u videoResolution:%lld videoFps:%u videoBitrate:%u "
                "minVideoBitrate:%u self:%p",
                enable ? 1u : 0u, static_cast<long long>(param->videoResolution), param->videoFps, param->videoBitrate,
                param->minVideoBitrate, static_cast<void*>(this)));
  // Refused at once, with nothing queued, while the big stream's videoResolution is 1.
  if (_config && _config->videoResolution == 1) return -1;
  // The caller's record is shared: the host sees the clamped rate.
  if (param->videoFps >= 31) param->videoFps = 30;
  // Taken after the clamp, so 60 fps arrives in the task as 30. The task works on the copy, and
  // later changes by the host to its own record do not reach it.
  std::shared_ptr<KIVOVideoEncParam> copy = param->copy();
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRun([weak, copy, enable] {
    // The empty size means "no custom size", so a custom size stored earlier stays in force.
    if (auto self = weak.lock()) self->doSetSmallVideoEncParam(copy, enable, KIVOSize{});
  });
  // Says only that the request was accepted; the work happens later on the engine queue.
  return 0;
}

void KIVOCloudImpl::doSetSmallVideoEncParam(std::shared_ptr<KIVOVideoEncParam> param, bool enable,
                                            KIVOSize customVideoSize) {
  if (!param) return;
  const uint32_t fps = param->videoFps;
  // The flag and the record have to be updated before the steps below: getSmallEncVideoSize reads
  // the record, and flushSmallVideoEncodeConfig reads both.
  _enableSmallVideo = enable;
  if (!_smallVideoEncParam) _smallVideoEncParam = std::make_shared<KIVOVideoEncParam>();
  _smallVideoEncParam->videoResolution = param->videoResolution;
  _smallVideoEncParam->resMode = param->resMode;
  _smallVideoEncParam->videoFps = fps;
  _smallVideoEncParam->videoBitrate = param->videoBitrate;
  _smallVideoEncParam->minVideoBitrate = param->minVideoBitrate;
  if (enable) {
    // The type enters or leaves the core's list first; the controller, the encode configuration
    // and the network switch follow.
    addUpStream(KivoStreamTypeSmallVideo);
  } else {
    removeUpStream(KivoStreamTypeSmallVideo);
  }
  if (HasArea(customVideoSize) &&
      (customVideoSize.width != _smallVideoSize.width || customVideoSize.height != _smallVideoSize.height)) {
    _smallVideoSize = customVideoSize;
  }
  // Read after a custom size may have been stored, so the controller and the flush below work with
  // the same size.
  const KIVOSize size = getSmallEncVideoSize();
  if (_capture) _capture->enableSmallVideo(enable, size.width, size.height, param->videoBitrate, fps);
  flushSmallVideoEncodeConfig();
  enableNetworkSmallStream(_enableSmallVideo);
}

int32_t KIVOCloudImpl::setRemoteVideoStreamType(const std::string& userId, int64_t streamType) {
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRun([weak, userId, streamType] {
    auto self = weak.lock();
    if (!self) return;
    self->apiLog(format("setRemoteVideoStreamType userId:%s type:%u", userId.c_str(),
                        static_cast<unsigned>(streamType)));
    // Only 1 selects the small stream; any other value, such as 0 or 7, means the big one.
    const KivoStreamType type = streamType == 1 ? KivoStreamTypeSmallVideo : KivoStreamTypeBigVideo;
    auto user = self->_roomInfo ? self->_roomInfo->userForId(userId) : nullptr;
    // An unknown user ends here without an error to the caller, who already received 0. So does a
    // repeated choice, which saves a second request to the core.
    if (!user || user->streamType == static_cast<int32_t>(type)) return;
    // The choice is recorded even when there is no core to send the request to.
    user->streamType = type;
    if (self->_roomCore) self->_roomCore->RequestDownStream(user->tinyId, type, false);
  });
  return 0;
}

int32_t KIVOCloudImpl::setPriorRemoteVideoStreamType(int64_t streamType) {
  std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
  asyncRun([weak, streamType] {
    auto self = weak.lock();
    if (!self) return;
    self->apiLog(format("setPriorRemoteVideoStreamType type:%u", static_cast<unsigned>(streamType)));
    // Only stores the preference: no request goes out from here, and the types recorded for
    // individual users stay as they are.
    self->_remotePriorStreamType = streamType == 1 ? KivoStreamTypeSmallVideo : KivoStreamTypeBigVideo;
  });
  return 0;
}

// ---- Device manager ----

std::shared_ptr<ZVDeviceManager> KIVOCloudImpl::deviceManager() {
  // Callers on several threads get one manager: the first builds it while the others wait, and
  // call_once makes the finished pointer visible to all. The code inside must not call
  // deviceManager() again, since re-entering the same once flag would deadlock.
  std::call_once(_deviceManagerOnce, [this] {
    auto manager = std::make_shared<ZVDeviceManager>(_queue, delegateQueue());
    manager->setCapture(_capture);
    manager->setAudioEngine(zvmorvik::audio::AudioEngine::GetInstance());
    // An evaluator the room object already has is reused, so both work with the same one;
    // otherwise the new one is kept in the room object too.
    if (!volumeEvaluator) volumeEvaluator = std::make_shared<ZVCAudioVolumeEvaluator>(_queue);
    manager->setVolumeEvaluator(volumeEvaluator);
    manager->setAudioEffectManager(audioEffectManager());
    // Assigned last, so the member never holds a partly wired manager.
    _deviceManager = std::move(manager);
  });
  return _deviceManager;
}

std::shared_ptr<KIVODeviceManager> KIVOCloudImpl::getDeviceManager() { return deviceManager(); }

}  // namespace kivo::api

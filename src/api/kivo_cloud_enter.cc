// Entering a room: the caller-thread checks of enterRoom (parameters, room
// resolution, scene), the enter block on the engine queue that prepares the
// local streams and hands the enter request to the room core, the
// business-info rewrite and the re-application of the stream settings to a
// freshly initialised room core.
#include <json/json.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_records.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "audio/engine/audio_encoder_config.h"
#include "audio/engine/audio_engine.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/json/jsoncpp_parse.h"
#include "base/log/zvc_log.h"
#include "base/status/zvc_status_module.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"
#include "pipeline/zvc_common_helper.h"
#include "platform/application.h"
#include "platform/notification_center.h"
#include "room/kivo_network.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/codec/zvc_video_encoder.h"

namespace kivo::api {
namespace {

// A room number with this value names no room itself: it tells enterRoom to take the room's name
// from the strGroupId member of the business info.
constexpr uint32_t kRoomIdFromBizInfo = 4294967295u;
constexpr const char* kLocalStatusId = "18446744073709551615";
constexpr const char* kGroupIdKey = "strGroupId";
constexpr int32_t kEnterRoomKeyPoint = 30001;
constexpr int32_t kEnterRoomStartEvent = 5001;
constexpr int64_t kRoleAnchor = 20;
constexpr int64_t kRoleAudience = 21;
constexpr uint32_t kTerminalType = 2;
constexpr uint32_t kEnterMaskAll = 255;
constexpr int32_t kWarningAudienceUpstream = 6001;
constexpr int kStatusDeviceName = 10003;
constexpr int kStatusEnterFlag = 11004;

// The local stream controller's RPS answer: RPS needs the software encoder.
bool captureRpsSupported() { return zvmorvik::ZVCVideoEncoder::hasEncoder(2); }

// True only when both texts are present and equal. Two absent texts count as different, so
// parameters without a privateMapKey never match the previous ones and each enter with them
// initialises the room core again.
bool sameText(const std::optional<std::string>& mine, const std::optional<std::string>& theirs) {
  return mine && theirs && *mine == *theirs;
}

}  // namespace

// Major and minor number of the OS version text ("6.1" for the kernel
// release "6.1.0-13-amd64"); "0.0" when the text has no such numbers.
void KIVOCloudImpl::logVersionBanner(const std::string& sdkVersion, const std::string& deviceName,
                                     const std::string& osVersion) {
  const std::string rule(104, '=');
  apiLog(rule);
  apiLog(rule);
  apiLog(format("============= SDK Version:%s Device Name:%s System Version:%s =============",
                sdkVersion.c_str(), deviceName.c_str(), osVersion.c_str()));
  apiLog(rule);
  apiLog(rule);
}

// Builds the text from the first two numbers of the system release and drops the rest, so
// "6.1.0-13-amd64" becomes "6.1".
std::string KIVOCloudImpl::osVersionText() {
  unsigned major = 0;
  unsigned minor = 0;
  const std::string release = zvmorvik::ZVCSystemUtil::getSystemVersion();
  // Both numbers must be read. A release of "6" alone matches once and leaves major at 6, so both
  // are set back and the text becomes "0.0" instead of "6.0".
  if (sscanf(release.c_str(), "%u.%u", &major, &minor) != 2) major = minor = 0;
  // Large enough for any pair: two 10-digit numbers, the dot and the closing zero take 22 bytes.
  char text[32];
  snprintf(text, sizeof(text), "%u.%u", major, minor);
  return text;
}

// A missing text in the new parameters never counts as unchanged.
bool KIVOCloudImpl::sameEnterIdentity(const KIVOParams& p, const std::shared_ptr<KIVOParams>& last) {
  // `last` is null before the first enter, which counts as a new identity. Room, role and stream
  // id are left out on purpose of the comparison's result: changing only those keeps the room core
  // that is already initialised.
  return last && p.sdkAppId == last->sdkAppId && p.userId == last->userId &&
         p.userSig == last->userSig && sameText(p.bussInfo, last->bussInfo) &&
         sameText(p.privateMapKey, last->privateMapKey);
}

// Fills the part of the enter request that follows from the parameters and the scene. Optional
// texts that are absent leave the record's own defaults in place. The codec fields and the low
// latency flag are not set here; enterRoomBlock adds them before it passes the record on.
zvmorvik::_KIVONetworkEnterRoomParam KIVOCloudImpl::enterRecordFor(
    const KIVOParams& P, const std::string& strRoomId, const std::optional<std::string>& bizInfo,
    uint32_t appScene, const std::string& deviceName, const std::string& osVersion) {
  zvmorvik::_KIVONetworkEnterRoomParam record;
  record.roomId = P.roomId;
  // Stays at its default for a room known by number only; enterRoom leaves strRoomId empty in that
  // case.
  if (!strRoomId.empty()) record.strRoomId = strRoomId;
  record.role = static_cast<uint32_t>(P.role);
  record.appScene = appScene;
  record.recvMode = static_cast<uint32_t>(_recvMode);
  record.enterMask = kEnterMaskAll;
  record.userSig = P.userSig;
  if (P.privateMapKey) record.privateMapKey = *P.privateMapKey;
  if (bizInfo) record.bussInfo = *bizInfo;
  record.deviceName = deviceName;
  record.osVersion = osVersion;
  if (P.userDefineRecordId) record.userDefineRecordId = *P.userDefineRecordId;
  if (P.streamId) record.streamId = *P.streamId;
  // The condition groups as (scene is 0 and RPS is supported), so the encoder is asked only in
  // scene 0 and every other scene sends 0.
  record.rpsSupported = appScene == 0 && captureRpsSupported() ? 1 : 0;
  record.roomType = _roomType;
  return record;
}

// Gives the same device description to two receivers, the data report manager and the key point
// reports. A field added for one of them usually has to be added to the other call too.
void KIVOCloudImpl::reportDeviceInfo(uint32_t sdkAppId, uint32_t framework, uint32_t appScene) {
  const std::string deviceName = zvmorvik::ZVCSystemUtil::getDeviceName();
  const std::string osVersion = osVersionText();
  const std::string sdkVersion = zvf_get_sdk_version();
  zvmorvik::KIVOBasicInfo basic;
  basic.osType = kTerminalType;
  basic.appId = sdkAppId;
  basic.frameworkType = framework;
  basic.scene = appScene;
  basic.deviceName = deviceName;
  basic.osVersion = osVersion;
  basic.sdkVersion = sdkVersion;
  basic.packageName = zvmorvik::ZVCSystemUtil::getPackageName();
  zvmorvik::KivoDataReportManager::getInstance()->setDeviceInfo(kTerminalType, deviceName, osVersion,
                                                               sdkAppId, sdkVersion);
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setDeviceInfo(basic);
}

// Takes the group id out of the business info and rewrites the info without it. For
// {"strGroupId":"r1","Role":20,"x":2}, `value` becomes "r1" and `bizInfo` becomes an object with
// only x. Text that does not parse is logged and left unchanged, and `value` is written only for a
// non-empty string, so callers start with an empty one and test it afterwards.
void KIVOCloudImpl::extractBizInfoAndProcess(std::optional<std::string>* bizInfo,
                                             const std::string& key, std::string* value,
                                             bool /*remove*/) {
  if (!bizInfo || key.empty() || !*bizInfo) return;
  const std::string& text = **bizInfo;
  Json::CharReaderBuilder reader;
  // Strict mode refuses comments, duplicate keys and text after the root value; business info with
  // any of these takes the parse error path below.
  Json::CharReaderBuilder::strictMode(&reader.settings_);
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  if (!kivo::base::ParseJsonCpp(reader, in, &root, &errors)) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "json parse error:%ld bizInfo:\"%s\"", -1L,
            text.c_str());
    return;
  }
  // Tested after the parse, so for another key the text is checked and logged when malformed, but
  // not changed.
  if (key != kGroupIdKey) return;
  // Valid JSON that is not an object carries no group id: it passes as is.
  if (!root.isObject()) return;
  // On a non-const value operator[] adds a null member when the key is missing. The removeMember
  // call below takes it out again, so no null strGroupId reaches the rewritten text.
  const Json::Value& group = root[kGroupIdKey];
  // Copied out before the removal, because `group` refers into `root` and is no longer valid once
  // the member is gone.
  if (value && group.isString() && !group.asString().empty()) *value = group.asString();
  root.removeMember(kGroupIdKey);
  root.removeMember("Role");
  // With nothing left the info becomes an empty text, not nullopt, so enterRecordFor still assigns
  // it to the record.
  if (root.empty()) {
    *bizInfo = std::string();
    return;
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  *bizInfo = Json::writeString(writer, root);
}

// Scenes 1 and 3 get the default quality, the others speech. enterRoom groups the same two scenes
// when it sets the scene of _config.
void KIVOCloudImpl::setAudioQualityByScene(int64_t scene) {
  const zvmorvik::AudioQualityType quality = (scene == 1 || scene == 3)
                                                 ? zvmorvik::kAudioQualityDefault
                                                 : zvmorvik::kAudioQualitySpeech;
  zvmorvik::audio::AudioEngine::GetInstance()->SetAudioQuality(quality,
                                                               zvmorvik::kAudioQualityPriorityScene);
}

void KIVOCloudImpl::enterRoom(std::shared_ptr<KIVOParams> params, int64_t scene) {
  // Taken before the checks and before any queueing, so the measured enter time includes the wait
  // on the engine queue and the exit from an old room.
  const uint64_t enterTime = zvf_gettickcount();
  if (!params) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "enter room, param nil! self:%p",
            static_cast<void*>(this));
    reportEnterParamError(-3316, "enter room param nil.");
    return;
  }
  if (params->sdkAppId == 0 || params->userSig.empty() || params->userId.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__,
            "enter room, param invalid sdkappid:%u sig:%d id:%s! self:%p", params->sdkAppId,
            static_cast<int>(params->userSig.size()), params->userId.c_str(),
            static_cast<void*>(this));
    // Each bad field is reported on its own: a zero sdkAppId together with an empty userId gives
    // -3317 and then -3319.
    if (params->sdkAppId == 0) reportEnterParamError(-3317, "enter room sdkAppId invalid.");
    if (params->userSig.empty()) reportEnterParamError(-3320, "enter room userSig invalid.");
    if (params->userId.empty()) reportEnterParamError(-3319, "enter room userId invalid.");
    return;
  }

  std::string strRoomId;
  // A copy, so the rewriting below does not change the host's parameters.
  std::optional<std::string> bizInfo = params->bussInfo;
  // A room is given in one of three ways: 4294967295 means the name is in the business info, 0
  // means it is in strRoomId, and any other number is the room itself. In the last case strRoomId
  // stays empty and the business info passes unchanged.
  if (params->roomId == kRoomIdFromBizInfo) {
    extractBizInfoAndProcess(&bizInfo, kGroupIdKey, &strRoomId, false);
    // Empty when the info is absent or malformed, or when strGroupId is missing, not a string or
    // an empty string.
    if (strRoomId.empty()) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "enter room, room id error, bizInfo %s",
              bizInfo ? bizInfo->c_str() : "(null)");
      reportEnterParamError(-3318, "room id invalid.");
      return;
    }
  } else if (params->roomId == 0) {
    strRoomId = params->strRoomId.value_or("");
    if (strRoomId.empty()) {
      reportEnterParamError(-3318, "room id invalid.");
      return;
    }
    // The name from the parameters wins. The call is made only to strip strGroupId and Role from
    // the info, and the id it finds is dropped.
    std::string unused;
    extractBizInfoAndProcess(&bizInfo, kGroupIdKey, &unused, true);
  }

  asyncRun([this] { dashboardLog("start enter room"); });

  uint32_t appScene = static_cast<uint32_t>(scene);
  // Tests the 64-bit value, not the cast one: 4294967297 would become scene 1 by the cast but is
  // caught here and replaced by 0.
  if (scene < 0 || scene > 3) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "enter room scene:%u error! default to VideoCall! self:%p", appScene,
            static_cast<void*>(this));
    appScene = 0;
  }
  if (_mEncodeDecision) _mEncodeDecision->setAppScene(appScene);
  // Read on the engine queue only after the enter block below is posted.
  if (_config) _config->setAppScene(appScene == 1 || appScene == 3 ? 1 : 0);

  // The block runs later on the engine queue, so it works on a copy that the host cannot alter in
  // the meantime.
  std::shared_ptr<KIVOParams> copy = params->copy();
  const uint32_t callerRoomId = params->roomId;
  asyncRun([this, copy, callerRoomId, strRoomId, bizInfo, enterTime, appScene] {
    enterRoomBlock(copy, callerRoomId, strRoomId, bizInfo, enterTime, appScene);
  });
  asyncRun([this] {
    // A token of 0 means no observer yet. Testing and setting it on the engine queue keeps it to
    // one registration however often the host enters.
    if (_willTerminateToken != 0) return;
    // The observer holds only a weak pointer, so it does not keep the room object alive and does
    // nothing once the object is gone. The object must be owned by a shared_ptr, or the weak
    // pointer is empty from the start.
    std::weak_ptr<KIVOCloudImpl> weak = weak_from_this();
    _willTerminateToken = platform::NotificationCenter::Default().AddObserver(
        platform::kApplicationWillTerminateNotification, [weak](const platform::Notification&) {
          if (auto self = weak.lock()) self->onTerminate();
        });
  });
}

// Runs the enter on the engine queue. _roomState 0 is idle, 1 is entering, and other values count
// as being in a room. A repeat of the same room and a new room during an enter both end here; a
// new room while in one exits the old room first and then continues with the steps below.
void KIVOCloudImpl::enterRoomBlock(const std::shared_ptr<KIVOParams>& P, uint32_t callerRoomId,
                                   const std::string& strRoomId,
                                   const std::optional<std::string>& bizInfo, uint64_t enterTime,
                                   uint32_t appScene) {
  // 1. Already entering or in a room.
  if (_roomState != 0) {
    const uint32_t lastRoomId = _param ? _param->roomId : 0;
    // Number and name are compared together because named rooms share a number: rooms "a" and "b"
    // given through strRoomId both have roomId 0. The same name given once through strRoomId and
    // once through the business info counts as two rooms.
    if (lastRoomId == P->roomId && strRoomId == _strRoomId) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "enter the same room[%d(%s)] again!!!",
              static_cast<int>(callerRoomId), strRoomId.c_str());
      // The host hears of the repeat only when this switch is 1; otherwise it is just logged.
      // Either way the current room goes on.
      if (_checkDuplicateEnterRoom == 1) onEnterRoom(-3340, "enter the same room.");
      return;
    }
    // The enter in progress wins. The new request is dropped with a log line and no callback from
    // here.
    if (_roomState == 1) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
              "enter a new room[%d(%s)] when entering room [%d(%s)], return !!! self:%p",
              static_cast<int>(P->roomId), strRoomId.c_str(), static_cast<int>(lastRoomId),
              _strRoomId.c_str(), static_cast<void*>(this));
      return;
    }
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "enter a new room[%d(%s)] when in room [%d(%s)], exit the old room !!! self:%p",
            static_cast<int>(P->roomId), strRoomId.c_str(), static_cast<int>(lastRoomId),
            _strRoomId.c_str(), static_cast<void*>(this));
    // Set before the exit, so code that runs inside it already sees that a switch is under way.
    _isSwitchingRoom = true;
    exitRoomInternalWithStopCapture(false, true, "enter new room");
  }

  // 2-4. Timing and telemetry of the attempt.
  _enterStartingTime = enterTime;
  zvmorvik::ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(kEnterRoomKeyPoint,
                                                                     static_cast<int64_t>(enterTime));
  zvmorvik::ZVCEventRecorderProxy::addEventMsg(kLocalStatusId, kEnterRoomStartEvent, P->roomId,
                                               0xFFFFFFFFu, "", 0);
  // 5-7. Banner.
  const std::string osVersion = osVersionText();
  const std::string deviceName = zvmorvik::ZVCSystemUtil::getDeviceName();
  const std::string sdkVersion = zvf_get_sdk_version();
  // From here on, a further enter block is judged by the checks at the top as arriving during an
  // enter.
  _roomState = 1;
  logVersionBanner(sdkVersion, deviceName, osVersion);

  // 8-9. Online log and the request line (no signature, no private map key).
  const std::string roomText = strRoomId.empty() ? std::to_string(P->roomId) : strRoomId;
  morvik::monitor::Init(P->userId, P->sdkAppId, roomText);
  apiLog(format("enterRoom roomId:%u(%s) userId:%s sdkAppId:%d appSence:%u role:%s streamId:%s "
                "buffInfo:%s",
                P->roomId, strRoomId.c_str(), P->userId.c_str(), static_cast<int>(P->sdkAppId),
                appScene, P->role == kRoleAnchor ? "Anchor" : "Audience",
                P->streamId ? P->streamId->c_str() : "(null)",
                bizInfo ? bizInfo->c_str() : "(null)"),
         true);

  // 10-11.
  if (_selfIDStatusModule) {
    _selfIDStatusModule->setStringStatus(kStatusDeviceName, deviceName.c_str());
    _selfIDStatusModule->setIntStatus(kStatusEnterFlag, 0);
  }
  // Stored only now, since the same-room check and its log lines above need the name of the
  // previous room.
  _strRoomId = strRoomId;

  // 12. RPS only where the scene and the encode size allow it. The main
  // stream's encode configuration then follows the live scene.
  KIVOSize encodeSize = getEncVideoSize();
  if (!rpsAvailableWithScene(appScene, encodeSize) && appScene == 0) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
            "enter room, res:%.0fx%.0f, forceHardWareVideoEncoder:%d! streamType:%d VideoCall "
            "switch to Live! self:%p",
            encodeSize.width, encodeSize.height,
            zvmorvik::ZVCCommonHelper::forceHardWareVideoEncoder() ? 1 : 0,
            _capture ? _capture->streamType() : 0, static_cast<void*>(this));
  }

  // 13-15. Identity.
  if (!sameEnterIdentity(*P, _param)) _isNetworkModuleReady = false;
  // Replaced only after the comparison above, which needs the previous parameters.
  _param = P;
  if (_roomInfo) _roomInfo->roomId = P->roomId;
  if (_dashBoard) _dashBoard->setUserId(P->userId);

  // 16-19. Local streams and audio for the scene.
  startCollectStatus();
  // The capture and screen settings are applied before the startPush calls below, so pushing
  // starts with the configuration of this enter.
  applyCaptureConfig();
  applySubStreamCaptureConfig();
  applyScreenConfig();
  if (_capture && _mEncodeDecision) {
    const bool h265 = _mEncodeDecision->enterRoomEnableH265Encode();
    // Only a change is passed on. Turning H.265 on first switches hardware acceleration on;
    // turning it off leaves acceleration as it is.
    if (h265 != _capture->enableH265Encode()) {
      if (h265) _capture->setEnableVideoHWAcceleration(true);
      _capture->setEnableH265Encode(h265);
    }
  }
  setAudioQualityByScene(appScene);
  if (_capture) _capture->startPush();
  if (_subStreamCapture) _subStreamCapture->startPush();

  // 22. The room core, initialised again only for a new identity.
  if (!_isNetworkModuleReady) {
    // Has to precede makeStreamsEffectiveAfterNetworkInited, which applies the stream settings to
    // the core. A user who changes rooms with the same signature, map key and business info skips
    // this step; a new signature alone is enough to run it.
    initNetwork(P->sdkAppId, P->userId, P->userSig);
    _isNetworkModuleReady = true;
  }

  // 23. Device description of the reports.
  reportDeviceInfo(P->sdkAppId, static_cast<uint32_t>(_framework), appScene);

  // 24. The enter record.
  zvmorvik::_KIVONetworkEnterRoomParam record =
      enterRecordFor(*P, strRoomId, bizInfo, appScene, deviceName, osVersion);
  currentRole = targetRole = P->role;

  // 25. An audience sends nothing up, whatever runs locally.
  if (currentRole == kRoleAudience &&
      (_enableCustomVideoCapture || _enableSubCustomVideoCapture || _startedScreenCapture ||
       _enableCustomAudioCapture || _startedPreview || _startedLocalAudio)) {
    // Only a notice: nothing is stopped here and the enter continues.
    sendWarningToDelegate(kWarningAudienceUpstream, "ignore upstream for audience", std::nullopt);
  }

  // 26.
  if (_kivoNetWork) {
    _kivoNetWork->SetPriorRemoteVideoStreamType(static_cast<KivoStreamType>(_remotePriorStreamType));
  }

  // 28-31. Codec choices.
  makeStreamsEffectiveAfterNetworkInited();
  if (_mEncodeDecision) {
    // Cleared before the two reads below, so the codecs in the record do not rest on a server
    // permission left from an earlier enter.
    _mEncodeDecision->setEnableH265EncodeByServer(false);
    record.supportedVideoCodecs = static_cast<uint32_t>(_mEncodeDecision->supportVideoCodecOption());
    record.currentVideoCodec = _mEncodeDecision->getExpectVideoCodecTypeValue();
  }
  record.enableLowLatencyMode = _enableLowLatencyMode ? 1 : 0;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
          "enterRoom:[videoCodec: %u], [expectVideoCodec: %u], [enableLowLatencyMode: %d]",
          record.supportedVideoCodecs, record.currentVideoCodec, record.enableLowLatencyMode);

  // 32-33.
  if (_roomCore) _roomCore->EnterRoom(record);
  dashboardLog("start enter room");
}

// Runs on every enter, also when the core was kept. The streams are added first, then their encode
// settings and mutes follow.
void KIVOCloudImpl::makeStreamsEffectiveAfterNetworkInited() {
  enableNetworkBlackStream(_enableBlackStream);
  enableNetworkSmallStream(_enableSmallVideo);
  for (KivoStreamType type : _streamsTypes) addUpStream(type);
  flushBigVideoEncodeConfig();
  flushSmallVideoEncodeConfig();
  // Without sub stream parameters there is nothing to send, unlike the big and small video, which
  // are flushed each time.
  if (_subStreamVideoEncParam) flushSubStreamVideoEncodeConfig();
  // Only muted streams are reported; an unmuted one gets no call here. The audio mute is read from
  // the main capture, the video mutes from this object's own flags.
  if (_capture && _capture->enableMute()) muteUpStream(KivoStreamTypeAudio, true);
  if (_isVideoMuted) muteUpStream(KivoStreamTypeBigVideo, true);
  if (_isSubVideoMuted) muteUpStream(KivoStreamTypeSubVideo, true);
}

}  // namespace kivo::api

// The room object's ways out of and between rooms: leaving, the one exit
// path every kind of leaving goes through, the role switch, connecting to
// another room, the default receive mode, switching rooms and the quit when
// the application terminates. Each public operation posts its work to the
// engine queue; the room core answers through the engine adapter.
#include <json/json.h>

#include <sstream>
#include <string>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_encode_type_decision.h"
#include "api/kivo_records.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "api/zv_audio_effect_manager.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_play_manager.h"
#include "base/json/jsoncpp_parse.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_capture_and_enc.h"
#include "platform/dispatch_timer.h"
#include "platform/notification_center.h"
#include "room/kivo_network_records.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;

constexpr int32_t kStopPreviewKeyPoint = 31004;
constexpr uint32_t kTextRoomNumber = 4294967295u;
constexpr zvmorvik::JQ_QuitRoomReason kQuitOnTerminate = 2;
constexpr int64_t kRoleAnchor = 20;
constexpr int64_t kRoleAudience = 21;
constexpr int32_t kErrAudienceCannotConnect = -3330;
constexpr int32_t kErrInvalidRoomId = -3301;

// The "userId" member of a connect text when it is a string; the empty
// text for anything else, including a text that is not a JSON object.
std::string connectUserId(const std::string& param) {
  Json::CharReaderBuilder reader;
  Json::CharReaderBuilder::strictMode(&reader.settings_);
  Json::Value root;
  std::string errors;
  std::istringstream in(param);
  if (!kivo::base::ParseJsonCpp(reader, in, &root, &errors) || !root.isObject()) return "";
  const Json::Value& userId = root["userId"];
  return userId.isString() ? userId.asString() : "";
}

void postSwitchRoomResult(KIVOCloudImpl& cloud, int32_t code, const std::string& message) {
  cloud.asyncRunOnDelegateQueue([&cloud, code, message] {
    auto host = cloud.delegate();
    if (host && host->respondsTo(M::kOnSwitchRoom)) host->onSwitchRoom(code, message);
  });
}

}  // namespace

bool KIVOCloudImpl::isNumericRoom(uint32_t roomId) {
  return roomId != 0 && roomId != kTextRoomNumber;
}

void KIVOCloudImpl::exitRoom() {
  asyncRun([this] {
    // The local recorder comes with local recording; until then none can
    // be running here.
    exitRoomInternalWithStopCapture(true, true, "API call");
  });
}

void KIVOCloudImpl::clearMuteStates() {
  if (_roomInfo) {
    for (const auto& user : _roomInfo->allUsers()) {
      user->audioMuted = 0;
      user->mainVideoMuted = 0;
      user->smallVideoMuted = 0;
      user->subVideoMuted = 0;
    }
  }
  _remoteAudioMute = 0;
  _remoteVideoMute = 0;
}

void KIVOCloudImpl::stopRemoteRenders() {
  if (!_roomInfo) return;
  auto* plays = zvmorvik::audio::AudioPlayManager::GetInstance();
  auto* engine = zvmorvik::audio::AudioEngine::GetInstance();
  for (const auto& user : _roomInfo->allUsers()) {
    if (const auto& render = user->render()) {
      render->clearNotifyDelegate();
      render->stop();
    }
    if (user->subRender) user->subRender->stop();
    // The choices made for the user (mute, mute in the speaker, volume) go
    // with its record, which the room's users leave with: the engine keeps
    // them for the user's next buffer, and the same user heard again in the
    // next room (a switch, an enter from this room) would play with them.
    // A user another session still plays keeps its buffer as it is; a sub
    // room gives its own choices back when it goes.
    if (_isSubRoom || user->tinyId == 0) continue;
    const std::string tinyId = std::to_string(user->tinyId);
    if (plays->SessionsOf(tinyId).empty()) engine->ResetRemoteUserChoices(tinyId);
  }
}

void KIVOCloudImpl::stopCollectStatus() {
  if (_timer) _timer->Cancel();
  _timer.reset();
  _isCollecting = false;
}

void KIVOCloudImpl::stopObservingWillTerminate() {
  if (_willTerminateToken == 0) return;
  platform::NotificationCenter::Default().RemoveObserver(_willTerminateToken);
  _willTerminateToken = 0;
}

void KIVOCloudImpl::exitRoomInternalWithStopCapture(bool stopCapture, bool reqExit,
                                                    const std::string& reason) {
  zvmorvik::audio::AudioEngine* engine = zvmorvik::audio::AudioEngine::GetInstance();
  apiLog(format("exitRoom roomId:%d userId:%s %s", _roomInfo ? static_cast<int>(_roomInfo->roomId) : 0,
                _roomInfo ? _roomInfo->userId.c_str() : "", reason.c_str()));

  // Not in a room: only the audio reset and the mute states, no core call
  // and no notice to the host.
  if ((!_param || _roomState == 0) && !_enterRoomOptionKeepAVCapture) {
    // A kick-out reason that arrives after the room's exit was already
    // reported has no notice left to carry it; kept, it would be given as
    // the reason of the next, unrelated exit.
    if ((exitedRoomFlags & kExitedRoomLeft) == 0) {
      exitedRoomFlags &= (int64_t{1} << kExitedReasonShift) - 1;
    }
    if (stopCapture) {
      engine->Clean();
      clearMuteStates();
    }
    return;
  }

  if (_roomInfo) _roomInfo->roomId = 0;
  _strRoomId.clear();
  _param.reset();
  if (_config) _config->setByAPI = false;
  _roomType = 0;
  _framework = _originalFramework;

  apiLog("exitRoom");
  apiLog("exitRoom", true);
  morvik::monitor::UnInit();

  if (_config) _config->remoteRenderConfigMap.clear();
  stopRemoteRenders();

  if (stopCapture) {
    clearMuteStates();
    if (_capture) {
      _capture->setEnableMute(false);
      _capture->stop();
    }
    if (_audioEffectManager) _audioEffectManager->stopAll();
    // Custom video capture comes with its own work; the key point brackets
    // the preview stop.
    auto* keyPoints = zvmorvik::ZVCKeyPointReportModule::getInstance();
    keyPoints->tagKeyPointStart(kStopPreviewKeyPoint, -1);
    stopPreviewInternal();
    keyPoints->tagKeyPointEnd(kStopPreviewKeyPoint, 0);
    _startedLocalAudio = false;
    _startedPreview = false;
    _startedScreenCapture = false;
    _enableCustomAudioCapture = false;
    _enableCustomVideoCapture = false;
    _enableSubCustomVideoCapture = false;
    if (_mEncodeDecision) {
      _mEncodeDecision->setEnableH265EncodeByServer(false);
      _mEncodeDecision->setEnableH265EncodeByPrivateAPI(false);
    }
  }

  engine->SetAudioEnginePlayoutDataCallback({});

  if (_roomInfo) _roomInfo->removeAllUsers();
  _streamsTypes.clear();
  stopCollectStatus();

  if (_roomCore) {
    for (KivoStreamType type : {KivoStreamTypeAudio, KivoStreamTypeBigVideo,
                                KivoStreamTypeSmallVideo, KivoStreamTypeSubVideo}) {
      _roomCore->RemoveUpStream(type);
    }
    if (reqExit) _roomCore->ExitRoom();
  }

  _roomState = 0;
  failPendingJsonCommands("left the room before the answer came");
  stopStatistics();
  stopAudioVolumeEvaluation();

  if (stopCapture) {
    exitedRoomFlags |= kExitedRoomLeft;
    if ((exitedRoomFlags & (kExitedRoomLeft | kExitedCaptureRunning)) == kExitedRoomLeft) {
      apiLog(format("notify exiting room! self:%p", static_cast<void*>(this)));
      notifyExitIfDone(static_cast<int32_t>(static_cast<uint64_t>(exitedRoomFlags) >>
                                            kExitedReasonShift));
    }
  }

  stopObservingWillTerminate();
  stopAudioRecording();
  if (stopCapture) engine->Clean();
}

void KIVOCloudImpl::switchRole(int64_t role) {
  asyncRun([this, role] {
    apiLog(format("switchRole:%s", role == kRoleAnchor ? "Anchor" : "Audience"), true);
    targetRole = role;
    if (_roomCore) _roomCore->ChangeRole(static_cast<uint32_t>(role));
  });
}

void KIVOCloudImpl::onTerminate() {
  // Runs on the thread that posts the notice: the process is about to end,
  // so the quit request goes out now rather than behind the engine queue.
  apiLog("onTerminate");
  morvik::monitor::OnlineLog(2, "onTerminate, requestQuitRoom", nullptr, 0, nullptr);
  std::shared_ptr<KIVORoomCore> core = _roomCore;
  if (core && requestQuitRoomWhenTerminated) core->requestQuitRoom(kQuitOnTerminate);
}

void KIVOCloudImpl::connectOtherRoom(std::optional<std::string> param) {
  apiLog(format("connectOtherRoom param:%s", param ? param->c_str() : "(null)"), true);
  if (!param) return;
  asyncRun([this, param = *param] {
    if (currentRole == kRoleAudience) {
      std::string userId = connectUserId(param);
      asyncRunOnDelegateQueue([this, userId] {
        auto host = delegate();
        if (host && host->respondsTo(M::kOnConnectOtherRoom)) {
          host->onConnectOtherRoom(userId, kErrAudienceCannotConnect,
                                   "ignore connect other room,for role audience");
        }
      });
      zvf_log(kLevelInfo, __FILE__, __LINE__, "connectOtherRoom",
              "connectOtherRoom, ignore for role audience.");
      return;
    }
    if (_roomCore) _roomCore->ConnectOtherRoom(param);
  });
}

void KIVOCloudImpl::disconnectOtherRoom() {
  apiLog("disconnectOtherRoom.", true);
  asyncRun([this] {
    if (currentRole == kRoleAudience) {
      asyncRunOnDelegateQueue([this] {
        auto host = delegate();
        if (host && host->respondsTo(M::kOnDisConnectOtherRoom)) {
          host->onDisConnectOtherRoom(kErrAudienceCannotConnect,
                                      "ignore disconnect other room,for role audience");
        }
      });
      zvf_log(kLevelInfo, __FILE__, __LINE__, "disconnectOtherRoom",
              "disconnectOtherRoom, ignore for role audience");
      return;
    }
    if (_roomCore) _roomCore->DisconnectOtherRoom();
  });
}

void KIVOCloudImpl::setDefaultStreamRecvMode(bool autoRecvAudio, bool autoRecvVideo) {
  asyncRun([this, autoRecvAudio, autoRecvVideo] {
    if (autoRecvAudio && autoRecvVideo) {
      _recvMode = 1;
    } else if (autoRecvAudio) {
      _recvMode = 2;
    } else if (autoRecvVideo) {
      _recvMode = 3;
    } else {
      _recvMode = 4;
    }
    apiLog(format("setDefaultStreamRecvMode audio:%d, video:%d", autoRecvAudio ? 1 : 0,
                  autoRecvVideo ? 1 : 0),
           true);
  });
}

void KIVOCloudImpl::switchRoom(std::shared_ptr<KIVOSwitchRoomConfig> config) {
  // The caller may change its record after this returns.
  std::shared_ptr<KIVOSwitchRoomConfig> copy =
      config ? config->copy() : std::make_shared<KIVOSwitchRoomConfig>();
  asyncRun([this, copy] {
    const uint32_t roomId = copy->roomId;
    const std::string text = copy->strRoomId.value_or("");
    apiLog(format("switchRoom roomId:%u, strRoomId:%s,", roomId, text.c_str()), true);

    const bool numeric = isNumericRoom(roomId);
    if (!numeric && text.empty()) {
      apiLog("Switch room failed with invalid room id");
      postSwitchRoomResult(*this, kErrInvalidRoomId, "Invalid room id");
      return;
    }
    const bool same = numeric ? (_param && _param->roomId == roomId) : text == _strRoomId;
    if (same) {
      apiLog("Switch room to the same one");
      postSwitchRoomResult(*this, 0, "Switch room to the same one");
      return;
    }

    stopRemoteRenders();
    if (_roomInfo) _roomInfo->removeAllUsers();

    zvmorvik::SwitchRoomConfig record;
    const uint32_t number = numeric ? roomId : kTextRoomNumber;
    if (numeric) {
      record.roomId = roomId;
      _strRoomId.clear();
    } else {
      record.strRoomId = text;
      _strRoomId = text;
    }
    if (_roomInfo) _roomInfo->roomId = number;
    if (_param) _param->roomId = number;

    const std::string userSig = copy->userSig.value_or("");
    if (!userSig.empty()) {
      if (_param) _param->userSig = userSig;
      record.userSig = userSig;
    }
    const std::string privateMapKey = copy->privateMapKey.value_or("");
    if (!privateMapKey.empty()) {
      if (_param) _param->privateMapKey = privateMapKey;
      record.privateMapKey = privateMapKey;
    }
    if (_roomCore) _roomCore->SwitchRoom(record);
  });
}

}  // namespace kivo::api

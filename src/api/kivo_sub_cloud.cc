// The sub-room: its creation by the main room object, its own enter and
// exit on its own room core, the mutes and QoS reports it hands to the main
// object, and the operations switched off because capture belongs to the
// main object.
#include "api/kivo_sub_cloud.h"

#include <utility>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_records.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_play_manager.h"
#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/util/zvc_system_util.h"
#include "platform/notification_center.h"
#include "room/kivo_network.h"

// The switched-off operations take the declared parameters and use none.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace kivo::api {
namespace {

// The decimal text of 2^64 - 1, the largest unsigned 64-bit value, used as the id under which the
// enter event is recorded.
constexpr const char* kLocalStatusId = "18446744073709551615";
constexpr int32_t kEnterRoomStartEvent = 5001;
constexpr int64_t kRoleAnchor = 20;
constexpr int64_t kRoleAudience = 21;
constexpr int64_t kPublicSubStream = 2;

}  // namespace

// ---- Creation, by the main room object ----

std::shared_ptr<KIVOSubCloud> KIVOSubCloud::initInternal(const std::shared_ptr<KIVOCloudImpl>& mainCloud,
                                                         KIVODispatchQueuePtr queue) {
  auto cloud = makeReleasedOnQueue<KIVOSubCloud>();
  cloud->_isSubRoom = true;
  cloud->init(std::move(queue));
  // The role starts as audience and holds only until enterRoomBlock copies the role from the enter
  // parameters.
  cloud->currentRole = cloud->targetRole = kRoleAudience;
  cloud->setMainCloud(mainCloud);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "KIVOEngine init:%p", static_cast<void*>(cloud.get()));
  return cloud;
}

std::shared_ptr<KIVOCloud> KIVOCloudImpl::createSubCloud() {
  std::shared_ptr<KIVOSubCloud> sub = KIVOSubCloud::initInternal(shared_from_this(), _queue);
  // The sub room starts with the delegate queue the main object has at this moment, and it shares
  // the main object's engine queue through initInternal.
  sub->setDelegateQueueValue(delegateQueue());
  // The list holds sub rooms weakly, so the host's reference decides how long one lives, and
  // entries can expire before destroySubCloud clears them out.
  std::weak_ptr<KIVOCloudImpl> weakSub = sub;
  asyncRun([this, weakSub] { _subClouds.push_back(weakSub); });
  return sub;
}

void KIVOCloudImpl::destroySubCloud(std::shared_ptr<KIVOCloud> subCloud) {
  // The task holds the sub room strongly, so the address compared below still belongs to that
  // object when the task runs.
  asyncRun([this, subCloud] {
    for (const auto& weak : _subClouds) {
      std::shared_ptr<KIVOCloudImpl> sub = weak.lock();
      // Both sides are compared as KIVOCloud pointers, because the list and the caller hold the
      // object through different base types.
      if (sub && static_cast<KIVOCloud*>(sub.get()) == subCloud.get()) {
        // The streams it took over go back before its room core goes.
        handBackPublication(sub);
        sub->destroyClean();
        break;
      }
    }
    // Also drops members already gone.
    std::erase_if(_subClouds, [&subCloud](const std::weak_ptr<KIVOCloudImpl>& weak) {
      std::shared_ptr<KIVOCloudImpl> sub = weak.lock();
      return !sub || static_cast<KIVOCloud*>(sub.get()) == subCloud.get();
    });
  });
}

// A sub room cannot have sub rooms of its own, so callers get null and must check for it.
std::shared_ptr<KIVOCloud> KIVOSubCloud::createSubCloud() { return nullptr; }

// ---- Enter and exit ----

void KIVOSubCloud::enterRoomBlock(const std::shared_ptr<KIVOParams>& P, uint32_t callerRoomId,
                                  const std::string& strRoomId,
                                  const std::optional<std::string>& bizInfo, uint64_t enterTime,
                                  uint32_t appScene) {
  // callerRoomId serves only the log of a duplicate enter; the comparison, the event and the
  // stored state use P->roomId.
  _enterStartingTime = enterTime;
  if (_roomState != 0) {
    const uint32_t lastRoomId = _param ? _param->roomId : 0;
    // Both the number and the text must match for the call to count as a duplicate. Going from
    // room 0 with text "a" to room 0 with text "b" is a change of room and takes the exit path
    // below.
    if (lastRoomId == P->roomId && strRoomId == _strRoomId) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
              "enter the same room[%d(%s)] again, ignore!!! self:%p", static_cast<int>(callerRoomId),
              strRoomId.c_str(), static_cast<void*>(this));
      // The host hears about the ignored call only when the duplicate check is set to 1; otherwise
      // the log line is the only trace.
      if (_checkDuplicateEnterRoom == 1) onEnterRoom(-3340, "enter the same room.");
      return;
    }
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
            "enter a new room[%d(%s)] when in room [%d(%s)], exit the old room !!! self:%p",
            static_cast<int>(lastRoomId), _strRoomId.c_str(), static_cast<int>(P->roomId),
            strRoomId.c_str(), static_cast<void*>(this));
    _isSwitchingRoom = true;
    // With stopCapture false the mutes, the capture flags and the streams taken over from the main
    // object survive the change of room, while the core is still told to leave. The exit sets
    // _roomState to 0, and the enter below starts again from there.
    exitRoomInternalWithStopCapture(false, true, "enter new room");
  }

  zvmorvik::ZVCEventRecorderProxy::addEventMsg(kLocalStatusId, kEnterRoomStartEvent, P->roomId,
                                               0xFFFFFFFFu, "", 0);
  const std::string osVersion = osVersionText();
  const std::string deviceName = zvmorvik::ZVCSystemUtil::getDeviceName();
  const std::string sdkVersion = zvf_get_sdk_version();
  // From here on another enter call finds a non-zero state and is treated as a duplicate or a
  // change of room.
  _roomState = 1;
  logVersionBanner(sdkVersion, deviceName, osVersion);
  apiLog(format("enterRoom(sub) roomId:%u(%s) userId:%s sdkAppId:%d appSence:%u role:%s streamId:%s "
                "buffInfo:%s",
                P->roomId, strRoomId.c_str(), P->userId.c_str(), static_cast<int>(P->sdkAppId),
                appScene, P->role == kRoleAnchor ? "Anchor" : "Audience",
                P->streamId ? P->streamId->c_str() : "(null)",
                bizInfo ? bizInfo->c_str() : "(null)"),
         true);

  _strRoomId = strRoomId;
  // This must run before _param is replaced, since it compares the new parameters with those of
  // the previous enter. Afterwards it would compare the new ones with themselves and the network
  // would never be set up again for another identity.
  if (!sameEnterIdentity(*P, _param)) _isNetworkModuleReady = false;
  _param = P;
  if (_roomInfo) _roomInfo->roomId = P->roomId;
  if (_dashBoard) _dashBoard->setUserId(P->userId);
  startCollectStatus();
  // The network is set up on the first enter and again when the identity changed; entering another
  // room with the same identity reuses it.
  if (!_isNetworkModuleReady) {
    initNetwork(P->sdkAppId, P->userId, P->userSig);
    _isNetworkModuleReady = true;
  }

  // The codec option, the expected codec and low latency keep the record's
  // defaults: the encoders belong to the main object.
  zvmorvik::_KIVONetworkEnterRoomParam record =
      enterRecordFor(*P, strRoomId, bizInfo, appScene, deviceName, osVersion);
  // Takes the place of the audience role given at creation, or of the role left from the previous
  // room.
  currentRole = targetRole = P->role;
  if (_kivoNetWork) {
    _kivoNetWork->SetPriorRemoteVideoStreamType(static_cast<KivoStreamType>(_remotePriorStreamType));
  }
  // The main object is called once this room's network is set up and before the core is asked to
  // enter. If the main object is gone, the enter goes on without this step.
  if (std::shared_ptr<KIVOCloudImpl> main = mainCloud()) main->makeStreamsEffectiveAfterNetworkInited();
  if (_roomCore) _roomCore->EnterRoom(record);
  dashboardLog("start enter room");
}

void KIVOSubCloud::exitRoom() {
  asyncRun([this] {
    apiLog(format("exitRoom roomId:%u, userId:%s self:%p", _roomInfo ? _roomInfo->roomId : 0u,
                  _roomInfo ? _roomInfo->userId.c_str() : "", static_cast<void*>(this)));
    // Outside a room there is no session to end, so only the mute states are cleared and neither
    // the core nor the main object is called.
    if (_param && _roomState != 0) {
      // A room without a text id is logged by its number: roomId 12 with an empty text gives "12".
      apiLog(format("exitRoom roomId:%s", _strRoomId.empty() ? std::to_string(_param->roomId).c_str()
                                                             : _strRoomId.c_str()),
             true);
      exitRoomInternalWithStopCapture(true, true, "call from API");
    } else {
      clearMuteStates();
    }
  });
}

void KIVOSubCloud::exitRoomInternalWithStopCapture(bool stopCapture, bool reqExit,
                                                   const std::string& reason) {
  // stopCapture tells leaving for good from changing rooms: exitRoom passes true, and
  // enterRoomBlock passes false to keep the publishing state. reqExit decides whether the core is
  // asked to leave; the local state is reset either way.
  apiLog(format("self:%p exitRoom roomId:%d userId:%s %s", static_cast<void*>(this),
                _roomInfo ? static_cast<int>(_roomInfo->roomId) : 0,
                _roomInfo ? _roomInfo->userId.c_str() : "", reason.c_str()));
  if (_config) _config->remoteRenderConfigMap.clear();
  // The users of this room go with it: what this sub room chose for them in
  // the shared engine must not stay for the next session that hears them.
  giveUserChoicesBack();
  if (stopCapture) {
    // Must come before the reset of _remoteAudioMute below, because it returns early when that
    // field is 0 and the engine would then keep this room's mute.
    giveMuteOfEveryoneBack();
    _remoteAudioMute = 0;
    _remoteVideoMute = 0;
    _startedLocalAudio = false;
    _startedPreview = false;
    _startedScreenCapture = false;
    _enableCustomAudioCapture = false;
    _enableCustomVideoCapture = false;
  }
  stopRemoteRenders();
  // The users go only now because giveUserChoicesBack above walks this list to find whose engine
  // settings to undo.
  if (_roomInfo) _roomInfo->removeAllUsers();
  _streamsTypes.clear();
  _roomType = 0;
  stopCollectStatus();
  if (_roomCore) {
    // All four upstream types are taken off the core before the exit request, whether or not each
    // was being sent.
    for (KivoStreamType type : {KivoStreamTypeAudio, KivoStreamTypeBigVideo,
                                KivoStreamTypeSmallVideo, KivoStreamTypeSubVideo}) {
      _roomCore->RemoveUpStream(type);
    }
    if (reqExit) _roomCore->ExitRoom();
  }
  _roomState = 0;
  stopStatistics();
  if (stopCapture) {
    // A room left for good publishes nothing: the local streams it took
    // over go back to the main object's side.
    if (std::shared_ptr<KIVOCloudImpl> main = mainCloud()) main->handBackPublication(shared_from_this());
    exitedRoomFlags |= kExitedRoomLeft;
    // The host is notified here only if the capture-running bit is clear. While that bit is set,
    // this step records that the room was left and sends nothing. The bits from kExitedReasonShift
    // upwards are passed along as the reason.
    if ((exitedRoomFlags & (kExitedRoomLeft | kExitedCaptureRunning)) == kExitedRoomLeft) {
      notifyExitIfDone(static_cast<int32_t>(static_cast<uint64_t>(exitedRoomFlags) >>
                                            kExitedReasonShift));
    }
  }
  stopObservingWillTerminate();
}

void KIVOSubCloud::destroyClean() {
  // Held strongly: the room must be left and the core released even when
  // the caller dropped its last reference.
  asyncRun([self = std::static_pointer_cast<KIVOSubCloud>(shared_from_this())] {
    self->stopObservingWillTerminate();
    zvf_log(kLevelWarn, __FILE__, __LINE__, "destroyClean", "KIVOEngine destroyClean self:%p",
            static_cast<void*>(self.get()));
    if (self->_roomCore) {
      // The core is asked to leave only when the room was entered or being entered, but it is
      // uninitialised in both cases, and the leave has to come first.
      if (self->_roomState != 0) self->_roomCore->ExitRoom();
      self->_roomCore->Uninit();
    }
    self->releaseEncodedDataProcessingListener();
    self->_subClouds.clear();
    self->_currentPublishClouds.clear();
    // The object's own address serves as the session id, and the destructor passes the same value.
    // Stopping the session comes before the settings are given back, since stopping can clear the
    // mute of everyone.
    zvmorvik::audio::AudioPlayManager::GetInstance()->StopRemoteAudioBySessionId(
        static_cast<int64_t>(reinterpret_cast<intptr_t>(self.get())));
    // The room's user list has not been emptied by this function, so the choices made for those
    // users can still be found and undone.
    self->giveAllUserSettingsBack();
  });
}

// A sub room the host lets go without destroySubCloud gives them back too
// (it is destroyed on the engine queue it shares with its main object).
// Its remote users stop first, as at the tear-down: the engine's remote
// playout clears the mute of everyone when it stops, so the mute given back
// must come after it (the base's own stop then finds nothing left).
KIVOSubCloud::~KIVOSubCloud() {
  zvmorvik::audio::AudioPlayManager::GetInstance()->StopRemoteAudioBySessionId(
      static_cast<int64_t>(reinterpret_cast<intptr_t>(this)));
  // After destroyClean the mute and the volume evaluator are already given back, so those two
  // parts do nothing a second time.
  giveAllUserSettingsBack();
}

// Gate for the functions that restore engine settings: null means they must leave the engine
// alone. The result is a strong reference, so the main object cannot disappear while a caller
// restores its settings.
std::shared_ptr<KIVOCloudImpl> KIVOSubCloud::mainOwningTheEngine() {
  std::shared_ptr<KIVOCloudImpl> main = _mainCloud.lock();
  // A main object that is gone or gave the engine back at its own tear-down
  // left the engine to the next owner.
  if (!main || main->_engineReleased.load() || !main->ownsAudioEngine()) return nullptr;
  return main;
}

void KIVOSubCloud::giveMuteOfEveryoneBack() {
  const std::shared_ptr<KIVOCloudImpl> main = mainOwningTheEngine();
  // A value of 0 means this room made no choice for everyone, so there is nothing to undo. A
  // repeated call also ends here, because the next line sets the field to 0.
  if (!main || _remoteAudioMute == 0) return;
  _remoteAudioMute = 0;
  // The engine gets the main object's own choice back: 1 mutes everyone again, and any other value
  // unmutes.
  zvmorvik::audio::AudioEngine::GetInstance()->MuteAllRemoteAudio(main->_remoteAudioMute == 1);
}

void KIVOSubCloud::giveUserChoicesBack() {
  const std::shared_ptr<KIVOCloudImpl> main = mainOwningTheEngine();
  if (!main || !_roomInfo) return;
  auto* engine = zvmorvik::audio::AudioEngine::GetInstance();
  // allUsers returns a copy, so the engine calls in the loop run without the room info's mutex
  // held.
  for (const std::shared_ptr<KIVOUserInfo>& user : _roomInfo->allUsers()) {
    // The engine addresses users by tiny id, and 0 is the default of a record that was not given
    // one.
    if (user->tinyId == 0) continue;
    const std::string tinyId = std::to_string(user->tinyId);
    // The reset comes first and wipes what was set for this user; the lines below then put back
    // only what the main object chose. In the other order the reset would wipe those choices too.
    engine->ResetRemoteUserChoices(tinyId);
    // The main object's own choices for the same user, while it plays it.
    const std::shared_ptr<KIVOUserInfo> own = main->_roomInfo ? main->_roomInfo->userForId(user->userId) : nullptr;
    // The main object's choices are restored only for the same tiny id and while it has a render
    // for the user. A record with the same user id but another tiny id is skipped, as its settings
    // belong to a different engine user.
    if (!own || own->tinyId != user->tinyId || !own->render()) continue;
    // Only 1 means muted; 0 (no choice) and 2 (not muted) need no call after the reset.
    if (own->audioMuted == 1) engine->MuteRemoteAudio(tinyId, true);
    if (own->audioMutedInSpeaker) own->render()->setMuteInSpeaker(true);
    // The default of -1 means no volume was chosen, while 0 is a real choice and is restored.
    if (own->audioVolume >= 0) own->render()->setVolume(own->audioVolume);
  }
}

// Gives back the choices per user, then the mute of everyone, then the volume evaluation. Without
// a main object that owns the engine it changes nothing, the evaluator included.
void KIVOSubCloud::giveAllUserSettingsBack() {
  const std::shared_ptr<KIVOCloudImpl> main = mainOwningTheEngine();
  if (!main) return;
  auto* engine = zvmorvik::audio::AudioEngine::GetInstance();
  giveUserChoicesBack();
  giveMuteOfEveryoneBack();
  if (volumeEvaluator) {
    // Evaluation is stopped while the evaluator still exists, and only then is the object dropped.
    stopAudioVolumeEvaluation();
    volumeEvaluator.reset();
    // The stop above may have ended an evaluation the main object still relies on. It is started
    // again at the main object's interval, provided that object has an evaluator, a non-zero
    // interval and _roomState 2; an interval of 300 is passed on as 300.
    if (main->volumeEvaluator && main->_volumeCallbackIntervalMs != 0 && main->_roomState == 2) {
      engine->EnableAudioVolumeEvaluation(true, static_cast<int>(main->_volumeCallbackIntervalMs));
    }
  }
}

// ---- Routed to the main room object ----

void KIVOSubCloud::muteLocalVideo(bool mute) {
  apiLog(format("muteLocalVideo mute:%u roomId:%u", mute ? 1u : 0u, _roomInfo ? _roomInfo->roomId : 0u),
         true);
  // The main object is called on the engine queue, and it receives this room as the first argument
  // to tell whose mute changes. If it is gone by then, the call has no effect.
  asyncRun([this, mute] {
    std::shared_ptr<KIVOCloudImpl> main = mainCloud();
    if (!main) return;
    std::shared_ptr<KIVOCloudImpl> self = shared_from_this();
    main->muteLocalVideo(self, 0, mute);
    main->muteLocalVideo(self, kPublicSubStream, mute);
    // Pushing starts after both stream types, 0 and 2, have been unmuted, and muting does not
    // reach this call.
    if (!mute) main->startPushingForSubCloud();
  });
}

void KIVOSubCloud::muteLocalVideo(int64_t streamType, bool mute) {
  apiLog(format("muteLocalVideo mute:%u roomId:%u streamType:%u", mute ? 1u : 0u,
                _roomInfo ? _roomInfo->roomId : 0u, static_cast<unsigned>(streamType)),
         true);
  asyncRun([this, streamType, mute] {
    std::shared_ptr<KIVOCloudImpl> main = mainCloud();
    if (!main) return;
    main->muteLocalVideo(shared_from_this(), streamType, mute);
    // Unmuting the sub stream alone does not start pushing: (0, false) makes the call, (2, false)
    // does not.
    if (!mute && streamType != kPublicSubStream) main->startPushingForSubCloud();
  });
}

void KIVOSubCloud::muteLocalAudio(bool mute) {
  apiLog(format("muteLocalAudio mute:%u roomId:%u", mute ? 1u : 0u, _roomInfo ? _roomInfo->roomId : 0u),
         true);
  asyncRun([this, mute] {
    // Unlike the video mutes, unmuting audio makes no separate request to start pushing.
    if (std::shared_ptr<KIVOCloudImpl> main = mainCloud()) main->muteLocalAudio(shared_from_this(), mute);
  });
}

// The report is handed on within the call instead of being posted to the queue, so this function
// does not need the pointer after it returns. A null report, or one arriving after the main object
// is gone, is dropped.
void KIVOSubCloud::onAudioQosChange(const zvmorvik::AudioQosPara* para) {
  std::shared_ptr<KIVOCloudImpl> main = mainCloud();
  if (main && para) main->onAudioQosChange(shared_from_this(), *para);
}

void KIVOSubCloud::onVideoQosChange(const zvmorvik::VideoQosPara* para) {
  std::shared_ptr<KIVOCloudImpl> main = mainCloud();
  if (main && para) main->onVideoQosChange(shared_from_this(), *para);
}

// The value goes on unchanged, with this room as the source, so the main object can tell its
// report from those of other rooms.
void KIVOSubCloud::onIdrFpsChanged(int fps) {
  if (std::shared_ptr<KIVOCloudImpl> main = mainCloud()) main->onIdrFpsChanged(shared_from_this(), fps);
}

void KIVOSubCloud::onVideoConfigChanged(const zvmorvik::ZVVideoConfig* config) {
  std::shared_ptr<KIVOCloudImpl> main = mainCloud();
  if (main && config) main->onVideoConfigChanged(shared_from_this(), *config);
}

// The capture belongs to the process-wide room object, which applies the
// server's capture configuration. Only an existing one does: a report that
// arrives after it was destroyed must not bring it back.
void KIVOSubCloud::onRecvVideoServerConfig(const zvmorvik::KIVOVideoServerConfig* config) {
  if (std::shared_ptr<KIVOCloudImpl> shared = existingSharedInstance()) {
    shared->onRecvVideoServerConfig(config);
  }
}

void KIVOSubCloud::onRecvAudioServerConfig(const zvmorvik::KIVOAudioServerConfig* config) {
  if (std::shared_ptr<KIVOCloudImpl> shared = existingSharedInstance()) {
    shared->onRecvAudioServerConfig(config);
  }
}

// ---- Own behaviour ----

void KIVOSubCloud::snapshotVideo(std::optional<std::string> userId, int64_t streamType,
                                 KIVOSnapshotCompletion completion) {
  // The call is logged before the checks, so a refused request still shows up in the log. A
  // request without a user id ends there, and its completion is not called.
  apiLog(format("snapshotVideo, userId: %s, type: %d", userId ? userId->c_str() : "(null)",
                static_cast<int>(streamType)));
  // No local video here: only a remote user's picture can be taken.
  if (!completion || !userId || userId->empty()) return;
  KIVOCloudImpl::snapshotVideo(userId, streamType, 1, std::move(completion));
}

void KIVOSubCloud::volumeCallbackWithMicVolume(uint32_t micVolume, uint32_t /*totalVolume*/) {
  // The total is the main object's playout; this room reports none.
  KIVOCloudImpl::volumeCallbackWithMicVolume(micVolume, 0);
}

// The delegate is stored on the engine queue, so it takes effect when the task runs and not at
// once when this returns.
void KIVOSubCloud::setAudioFrameDelegate(std::shared_ptr<KIVOAudioFrameDelegate> delegate) {
  asyncRun([this, delegate] {
    apiLog(format("SubCloud setAudioFrameDelegate self:%p", static_cast<void*>(this)));
    _audioFrameDelegate = delegate;
  });
}

// ---- Switched off ----

void KIVOSubCloud::setLogLevel(int64_t level) {}
// The log setters do nothing here, so a call on a sub room leaves the logging set through the main
// object as it is.
void KIVOSubCloud::setConsoleEnabled(bool enabled) {}
void KIVOSubCloud::setLogCompressEnabled(bool enabled) {}
void KIVOSubCloud::setLogDirPath(const std::string& path) {}
void KIVOSubCloud::setLogDelegate(std::shared_ptr<KIVOLogDelegate> delegate) {}

// The view is not kept and no preview starts; the local picture has to be requested from the main
// object.
void KIVOSubCloud::startLocalPreview(bool frontCamera, std::shared_ptr<KIVOView> view) {}
void KIVOSubCloud::stopLocalPreview() {}
void KIVOSubCloud::setVideoEncoderParam(std::shared_ptr<KIVOVideoEncParam> param) {}
void KIVOSubCloud::setNetworkQosParam(std::shared_ptr<KIVONetworkQosParam> param) {}
void KIVOSubCloud::setLocalViewFillMode(int64_t mode) {}
void KIVOSubCloud::setLocalViewRotation(int64_t rotation) {}
void KIVOSubCloud::setVideoEncoderRotation(int64_t rotation) {}
void KIVOSubCloud::setLocalViewMirror(uint64_t mirror) {}
void KIVOSubCloud::setVideoEncoderMirror(bool mirror) {}
void KIVOSubCloud::setGSensorMode(int64_t mode) {}
// Starting audio here has no effect, but muteLocalAudio on a sub room does work, because it is
// routed to the main object.
void KIVOSubCloud::startLocalAudio() {}
void KIVOSubCloud::startLocalAudio(int64_t quality) {}
void KIVOSubCloud::stopLocalAudio() {}
void KIVOSubCloud::setAudioRoute(int64_t route) {}
void KIVOSubCloud::setAudioCaptureVolume(int64_t volume) {}
void KIVOSubCloud::setAudioPlayoutVolume(int64_t volume) {}
void KIVOSubCloud::stopAudioRecording() {}
void KIVOSubCloud::setSystemVolumeType(int64_t type) {}
void KIVOSubCloud::enableAudioEarMonitoring(bool enable) {}
void KIVOSubCloud::switchCamera() {}
void KIVOSubCloud::setZoom(double distance) {}
void KIVOSubCloud::setFocusPosition(KIVOPoint touchPoint) {}
void KIVOSubCloud::enableAutoFaceFoucs(bool enable) {}
void KIVOSubCloud::setWatermark(std::shared_ptr<KIVOImage> image, int64_t streamType, KIVORect rect) {}
void KIVOSubCloud::startScreenCaptureInApp(std::shared_ptr<KIVOVideoEncParam> encParams) {}
void KIVOSubCloud::startScreenCaptureInApp(int64_t streamType,
                                           std::shared_ptr<KIVOVideoEncParam> encParams) {}
void KIVOSubCloud::startScreenCaptureByReplaykit(std::shared_ptr<KIVOVideoEncParam> encParams,
                                                 std::optional<std::string> appGroup) {}
void KIVOSubCloud::startScreenCaptureByReplaykit(int64_t streamType,
                                                 std::shared_ptr<KIVOVideoEncParam> encParams,
                                                 std::optional<std::string> appGroup) {}
void KIVOSubCloud::enableCustomVideoCapture(bool enable) {}
void KIVOSubCloud::enableCustomVideoCapture(int64_t streamType, bool enable) {}
void KIVOSubCloud::enableMixExternalAudioFrame(bool enablePublish, bool enablePlayout) {}
// Frames given to a sub room are dropped, and with no return value the caller gets no sign of it.
void KIVOSubCloud::sendCustomVideoData(std::shared_ptr<KIVOVideoFrame> frame) {}
void KIVOSubCloud::sendCustomVideoData(int64_t streamType, std::shared_ptr<KIVOVideoFrame> frame) {}
void KIVOSubCloud::enableCustomAudioCapture(bool enable) {}
void KIVOSubCloud::sendCustomAudioData(const KIVOAudioFrame& frame) {}
// None of the three callbacks is kept or called, so a host must not wait for the completion of
// music started on a sub room.
void KIVOSubCloud::playBGM(const std::string& path, KIVOBGMBeginNotify beginNotify,
                           KIVOBGMProgressNotify progressNotify, KIVOBGMCompleteNotify completeNotify) {}
void KIVOSubCloud::stopBGM() {}
void KIVOSubCloud::pauseBGM() {}
void KIVOSubCloud::resumeBGM() {}
void KIVOSubCloud::setBGMVolume(int64_t volume) {}
void KIVOSubCloud::setBGMPlayoutVolume(int64_t volume) {}
void KIVOSubCloud::setBGMPublishVolume(int64_t volume) {}
void KIVOSubCloud::setReverbType(int64_t reverbType) {}
void KIVOSubCloud::setVoiceChangerType(int64_t voiceChangerType) {}
void KIVOSubCloud::playAudioEffect(std::shared_ptr<KIVOAudioEffectParam> effect) {}
void KIVOSubCloud::setAudioEffectVolume(int32_t effectId, int32_t volume) {}
void KIVOSubCloud::stopAudioEffect(int32_t effectId) {}
void KIVOSubCloud::stopAllAudioEffects() {}
void KIVOSubCloud::setAllAudioEffectsVolume(int32_t volume) {}
void KIVOSubCloud::pauseAudioEffect(int32_t effectId) {}
void KIVOSubCloud::resumeAudioEffect(int32_t effectId) {}
// No test runs and the completion is not called.
void KIVOSubCloud::startSpeedTest(uint32_t sdkAppId, const std::string& userId,
                                  const std::string& userSig, KIVOSpeedTestCompletion completion) {}
void KIVOSubCloud::stopSpeedTest() {}
void KIVOSubCloud::setMicVolumeOnMixing(int64_t volume) {}
void KIVOSubCloud::setBeautyStyle(int64_t beautyStyle, int64_t beautyLevel, int64_t whitenessLevel,
                                  int64_t ruddinessLevel) {}
void KIVOSubCloud::selectMotionTmpl(const std::string& tmplPath) {}
void KIVOSubCloud::setMotionMute(bool motionMute) {}
void KIVOSubCloud::setFilter(std::shared_ptr<KIVOImage> image) {}
void KIVOSubCloud::setFilterConcentration(float concentration) {}
void KIVOSubCloud::setGreenScreenFile(std::optional<std::string> fileUrl) {}

// The queries answer with fixed values, so 0 here is not a measured volume and says nothing about
// the main object's setting.
int64_t KIVOSubCloud::getAudioCaptureVolume() { return 0; }
int64_t KIVOSubCloud::getAudioPlayoutVolume() { return 0; }
int64_t KIVOSubCloud::getBGMDuration(const std::string& path) { return 0; }
// Every capability query answers false, even where the device's camera supports the feature for
// the main object.
bool KIVOSubCloud::isCameraZoomSupported() { return false; }
bool KIVOSubCloud::isCameraTorchSupported() { return false; }
bool KIVOSubCloud::enbaleTorch(bool enable) { return false; }
bool KIVOSubCloud::isCameraFocusPositionInPreviewSupported() { return false; }
bool KIVOSubCloud::isCameraAutoFocusFaceModeSupported() { return false; }
// Callers must check for null before using the beauty manager.
std::shared_ptr<KIVOBeautyManager> KIVOSubCloud::getBeautyManager() { return nullptr; }

int32_t KIVOSubCloud::enableEncSmallVideoStream(bool enable,
                                                std::shared_ptr<KIVOVideoEncParam> smallVideoEncParam) {
  return -1;
}
// A host can see the refusal from the -1 here, whereas stopAudioRecording returns nothing and is
// silently ignored.
int64_t KIVOSubCloud::startAudioRecording(std::shared_ptr<KIVOAudioRecordingParams> params) { return -1; }
int32_t KIVOSubCloud::stopScreenCapture() { return -1; }
int32_t KIVOSubCloud::pauseScreenCapture() { return -1; }
int32_t KIVOSubCloud::resumeScreenCapture() { return -1; }
int32_t KIVOSubCloud::setLocalVideoRenderDelegate(std::shared_ptr<KIVOVideoRenderDelegate> delegate,
                                                  int64_t pixelFormat, int64_t bufferType) {
  return -1;
}
int64_t KIVOSubCloud::setBGMPosition(int64_t pos) { return -1; }
// Refuses with -3, where the other refused operations return -1, so callers should test for a
// negative result and not for -1.
int32_t KIVOSubCloud::mixExternalAudioFrame(const KIVOAudioFrame& frame) { return -3; }

}  // namespace kivo::api

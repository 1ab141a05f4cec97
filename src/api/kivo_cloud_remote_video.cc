// The room object's remote video: host views of remote users' main and sub
// streams, the down-stream requests and cancellations that follow them, the
// drawing settings of the remote renders, and the host's remote video mute
// per user and for everybody (also for users who arrive later).
//
// Public methods log and post to the engine queue, where the user records,
// the renders and the room core are reached. Binding renders to views runs
// on the main queue in blocks that hold the room object weakly and the user
// record strongly.
#include <memory>
#include <string>

#include "api/kivo_cloud_impl.h"
#include "api/kivo_config.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "api/kivo_view.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "platform/dispatch_queue.h"
#include "telemetry/key_point_report.h"

namespace kivo::api {
namespace {

constexpr int32_t kMainStream = KivoStreamTypeBigVideo;    // 2
constexpr int32_t kSmallStream = KivoStreamTypeSmallVideo;  // 3
constexpr int32_t kSubStream = KivoStreamTypeSubVideo;     // 7
// The host's stream types and the internal ones are separate numberings: the host's 2 is the sub
// stream, which is 7 internally, while an internal 2 is the main stream. Compare an int64_t
// streamType from the public methods with this constant, and an internal type with kSubStream.
constexpr int64_t kPublicSubStream = 2;
// Key-point value: a remote video down stream was requested.
constexpr int32_t kQualityRequestDownStream = 40021;
// Events: rendering of a remote main stream started or stopped (4015), a
// remote stream muted or unmuted by the host (4014).
constexpr auto kEventRemoteRender = static_cast<zvmorvik::ZVEEventID>(4015);
constexpr auto kEventRemoteVideoMute = static_cast<zvmorvik::ZVEEventID>(4014);
// Status-change operations: the local side stopped or muted a stream (1),
// started or unmuted it (2).
constexpr int32_t kOpStopped = 1;
constexpr int32_t kOpStarted = 2;
constexpr int32_t kStatusStopped = 0;
constexpr int32_t kReasonLocalStop = 4;
// Mute states are stored as numbers, not as booleans: unmuted is 2, so a test for non-zero would
// take it for muted. Compare with kMuted.
constexpr int32_t kMuted = 1;
constexpr int32_t kNotMuted = 2;
constexpr int32_t kCustomPixelFormatI420 = 2;
constexpr int32_t kCustomPixelFormatNative = 1;

std::string tinyIdText(uint64_t tinyId) { return std::to_string(tinyId); }

void remoteEvent(const std::string& user, zvmorvik::ZVEEventID id, unsigned value, int32_t streamType) {
  zvmorvik::ZVCEventRecorder::getInstance()->addEventMsg(user, id, value, zvmorvik::ZVCEventRecorder::kNoParam, "",
                                                         static_cast<KivoStreamType>(streamType));
}

void requestedKeyPoint(uint64_t tinyId, int32_t streamType) {
  zvmorvik::ZVCKeyPointReportModule::getInstance()->setRemoteQuality(tinyIdText(tinyId), kQualityRequestDownStream,
                                                                    0, static_cast<KivoStreamType>(streamType));
}

std::shared_ptr<zvmorvik::ZVView> asView(const std::shared_ptr<KIVOView>& view) { return view; }

}  // namespace

// ---- Helpers ----

void KIVOCloudImpl::runOnMainQueue(std::function<void(KIVOCloudImpl&)> work) {
  // The object is locked only while the work runs and is handed in by reference, so blocks should
  // use that argument rather than capture this. Unlike asyncRun, there is no check of who owns the
  // audio engine; the work is dropped only when the object is gone.
  platform::DispatchQueue::Main().Async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// Builds a record with both renders and the room-wide mute states, so a user created after
// muteAllRemoteVideoStreams(true) starts out muted. The record is not registered here; the caller
// must pass it to addUser.
std::shared_ptr<KIVOUserInfo> KIVOCloudImpl::createDefaultUserInfo(const std::string& userId) {
  auto user = std::make_shared<KIVOUserInfo>();
  user->userId = userId;
  user->setRender(createDefaultRemoteRender());
  user->subRender = createDefaultRemoteSubRender();
  user->audioMuted = _remoteAudioMute;
  user->mainVideoMuted = _remoteVideoMute;
  user->smallVideoMuted = _remoteVideoMute;
  user->subVideoMuted = _remoteVideoMute;
  return user;
}

// Creates and registers a record for an unknown user, so that a setting made before the user
// arrives has a render to be stored on. The result is null only for an empty id without a record,
// and callers must test for that.
std::shared_ptr<KIVOUserInfo> KIVOCloudImpl::userInfoOrDefault(const std::string& userId) {
  if (std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId)) return user;
  if (userId.empty()) return nullptr;
  std::shared_ptr<KIVOUserInfo> user = createDefaultUserInfo(userId);
  _roomInfo->addUser(user, userId);
  return user;
}

// Applies the host's custom-render choice for the user to `render`.
static void applyCustomRender(KIVOCloudImpl& cloud, const std::string& userId, KIVORemoteStreamRender& render) {
  // Without an entry for this user the render is left exactly as it was.
  if (cloud._config->remoteRenderConfigMap.count(userId) == 0) return;
  // The receiver is this room object, passed weakly so that the render does not keep it alive.
  render.setCustomRenderReceiver(std::weak_ptr<KIVORenderAndDecDelegate>(cloud.weak_from_this()));
  // The config and the render number their pixel formats differently: 1 in the config becomes 2
  // (I420), and any other value becomes 1 (native).
  render.setPixelFormat(cloud._config->pixelFormatForRemoteUserId(userId) == 1 ? kCustomPixelFormatI420
                                                                               : kCustomPixelFormatNative);
}

// ---- Starting and moving views ----

void KIVOCloudImpl::startRemoteView(const std::string& userId, int64_t streamType, std::shared_ptr<KIVOView> view) {
  // Types 0 and 1 share the main view; the view is started first and the type is then passed to
  // setRemoteVideoStreamType. Type 2 goes to the sub stream, and any other value does nothing.
  if (streamType == 0 || streamType == 1) {
    startRemoteView(userId, view);
    setRemoteVideoStreamType(userId, streamType);
  } else if (streamType == kPublicSubStream) {
    startRemoteSubStreamView(userId, view);
  }
}

void KIVOCloudImpl::startRemoteView(const std::string& userId, std::shared_ptr<KIVOView> view) {
  apiLog(format("Remote-startRemoteView userId:%s view:%p self:%p", userId.c_str(), static_cast<void*>(view.get()),
                static_cast<void*>(this)),
         true);
  asyncRun([this, userId, v = asView(view)] { startRemoteRenderInternal(userId, v); });
}

void KIVOCloudImpl::startRemoteSubStreamView(const std::string& userId, std::shared_ptr<KIVOView> view) {
  apiLog(format("startRemoteSubStreamView userId:%s view:%p self:%p", userId.c_str(), static_cast<void*>(view.get()),
                static_cast<void*>(this)),
         true);
  asyncRun([this, userId, v = asView(view)] { startRemoteScreenRenderInternal(userId, v); });
}

// Must run on the engine queue. Returns true when the start was carried out or stored for a user
// without a record, and false for an empty unknown id, a repeated call or a user whose tinyId is
// still 0.
bool KIVOCloudImpl::startRemoteRenderInternal(const std::string& userId,
                                              const std::shared_ptr<zvmorvik::ZVView>& view) {
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) {
    if (userId.empty()) {
      apiLog("startRemoteRenderInternal return. tinyId is 0!");
      return false;
    }
    // Kept until the user arrives: the member-enter handler starts it then.
    user = createDefaultUserInfo(userId);
    // The record refers to the view weakly, as the later lock() shows, so the host has to keep the
    // view alive until the user arrives.
    user->mainView = view;
    user->startsRenderMainStream = true;
    _roomInfo->addUser(user, userId);
    return true;
  }
  // Both conditions are needed: the flag tells a running view from a stopped one, so the same view
  // can be started again after stopRemoteRenderInternal has cleared it.
  if (user->startsRenderMainStream && user->mainView.lock() == view) {
    apiLog(format("startRemoteRenderInternal return. ignore duplicated calls on view: %p", static_cast<void*>(view.get())));
    return false;
  }
  if (user->tinyId == 0) {
    apiLog("startRemoteRenderInternal return. tinyId is 0!");
    return false;
  }
  user->mainView = view;
  user->startsRenderMainStream = true;
  const int32_t streamType = user->streamType;
  const std::string tinyId = tinyIdText(user->tinyId);
  // A missing render is created before applyCustomRender below, which dereferences it.
  if (!user->render()) {
    std::shared_ptr<KIVORemoteStreamRender> render = createDefaultRemoteRender();
    render->setID(tinyId);
    user->setRender(render);
    render->setStreamType(streamType);
  }
  applyCustomRender(*this, userId, *user->render());
  apiLog(format("startRemoteRenderInternal userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                static_cast<unsigned long long>(user->tinyId), streamType));
  // The block holds the user record and reads the render again when it runs, so it binds whichever
  // render the record has by then. The view is captured strongly and so outlives the wait for the
  // main queue.
  runOnMainQueue([user, view, tinyId](KIVOCloudImpl& self) {
    const std::shared_ptr<KIVORemoteStreamRender>& render = user->render();
    if (!render) return;
    render->renderToView(view, 0);
    if (self._dashBoard) self._dashBoard->addRemote(user->userId, view, tinyId);
    render->setID(tinyId);
    remoteEvent(tinyId, kEventRemoteRender, 1, 0);
    self.appendDashboardLogForUID(user->userId, 0, "Start pulling remote video");
  });
  if (_dashBoard) _dashBoard->setRemote(userId, streamType);
  user->lastMainVideoStatusChangeOperation = kOpStarted;
  // Sent without waiting for the main-queue block, so the request and the binding may happen in
  // either order. If the host muted this stream, _requestDownStream cancels it instead of
  // requesting it.
  _requestDownStream(user, streamType, true);
  return true;
}

// Sub-stream counterpart of startRemoteRenderInternal, also for the engine queue. An empty id is
// refused before any lookup, and an unknown user gets a record that keeps the view and the start
// flag.
bool KIVOCloudImpl::startRemoteScreenRenderInternal(const std::string& userId,
                                                    const std::shared_ptr<zvmorvik::ZVView>& view) {
  if (userId.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "startRemoteScreenRenderInternal return. userId is null. self:%p",
            static_cast<void*>(this));
    return false;
  }
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) {
    user = createDefaultUserInfo(userId);
    user->subStreamView = view;
    user->startsRenderSubStream = true;
    _roomInfo->addUser(user, userId);
    return true;
  }
  // A null view never counts as unchanged, so a start without a view goes on to the request.
  // stopRemoteScreenRenderInternal resets the stored view, which lets the same view be started
  // again afterwards.
  if (view && user->subStreamView.lock() == view) {
    apiLog("startRemoteRenderInternal return! view unchange");
    return false;
  }
  // Stored before the tinyId test, so a user without a tinyId keeps the wish on record although
  // this call returns false.
  user->subStreamView = view;
  user->startsRenderSubStream = true;
  if (user->tinyId == 0) {
    apiLog("startRemoteRenderInternal return. tinyId is 0!");
    return false;
  }
  const std::string tinyId = tinyIdText(user->tinyId);
  if (!user->subRender) {
    user->subRender = createDefaultRemoteSubRender();
    user->subRender->setID(tinyId);
  }
  applyCustomRender(*this, userId, *user->subRender);
  apiLog(format("startRemoteScreenRenderInternal userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                static_cast<unsigned long long>(user->tinyId), user->streamType));
  // The block captures the render itself, so it binds this one even if the record gets another
  // before the main queue runs it.
  std::shared_ptr<KIVORemoteStreamRender> subRender = user->subRender;
  runOnMainQueue([subRender, view](KIVOCloudImpl&) { subRender->renderToView(view, 0); });
  subRender->startVideo();
  subRender->setID(tinyId);
  user->lastSubVideoStatusChangeOperation = kOpStarted;
  _requestDownStream(user, kSubStream, true);
  return true;
}

// Moves a stream that is already set up to another view. It neither requests nor cancels a down
// stream, and a user without a record is ignored.
void KIVOCloudImpl::updateRemoteView(std::shared_ptr<KIVOView> view, int64_t streamType, const std::string& userId) {
  apiLog(format("updateRemoteView view: %p, type: %lld, userId: %s", static_cast<void*>(view.get()),
                static_cast<long long>(streamType), userId.c_str()),
         true);
  asyncRun([this, v = asView(view), streamType, userId] {
    std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
    if (!user) return;
    const bool sub = streamType == kPublicSubStream;
    if (!sub) {
      if (user->mainView.lock() == v) {
        apiLog(format("updateRemoteView return. ignore duplicated calls on view: %p", static_cast<void*>(v.get())));
        return;
      }
      user->mainView = v;
    } else {
      user->subStreamView = v;
    }
    runOnMainQueue([user, v, sub](KIVOCloudImpl& self) {
      // The render is looked up when the block runs, and removeRender() comes before
      // renderToView() so that the old binding is gone when the new view is attached.
      const std::shared_ptr<KIVORemoteStreamRender> render = sub ? user->subRender : user->render();
      if (!render) return;
      render->removeRender();
      render->renderToView(v, 0);
      if (!sub && self._dashBoard) self._dashBoard->addRemote(user->userId, v, user->strTinyId);
    });
  });
}

// ---- Stopping ----

void KIVOCloudImpl::stopRemoteView(const std::string& userId, int64_t streamType) {
  if (streamType == 0 || streamType == 1) {
    stopRemoteView(userId);
  } else if (streamType == kPublicSubStream) {
    stopRemoteSubStreamView(userId);
  }
}

void KIVOCloudImpl::stopRemoteView(const std::string& userId) {
  apiLog(format("stopRemoteView userId:%s self:%p", userId.c_str(), static_cast<void*>(this)), true);
  asyncRun([this, userId] {
    // The first step passes onlyVideo as true, which keeps the user record. That matters for the
    // next step: cancelMainVideoDownStream looks the user up again and would return without
    // cancelling if the record were gone.
    stopRemoteRenderInternal(userId, true);
    cancelMainVideoDownStream(userId, false);
  });
}

void KIVOCloudImpl::stopRemoteSubStreamView(const std::string& userId) {
  apiLog(format("stopRemoteSubStreamView userId:%s self:%p", userId.c_str(), static_cast<void*>(this)), true);
  asyncRun([this, userId] {
    stopRemoteScreenRenderInternal(userId, true);
    cancelSubVideoDownStream(userId, false);
  });
}

void KIVOCloudImpl::stopAllRemoteView() {
  apiLog(format("stopAllRemoteView self:%p", static_cast<void*>(this)), true);
  asyncRun([this] {
    // Both stop calls keep the records, so no user is removed from _roomInfo while the ids are
    // being walked.
    for (const std::string& userId : _roomInfo->allUserIds()) {
      stopRemoteRenderInternal(userId, true);
      stopRemoteScreenRenderInternal(userId, true);
      cancelMainVideoDownStream(userId, false);
      cancelSubVideoDownStream(userId, false);
    }
  });
}

// With onlyVideo the render is only detached from its view and the record stays, ready for another
// start. Without it the render is stopped and the record removed. Returns false if the user has no
// record.
bool KIVOCloudImpl::stopRemoteRenderInternal(const std::string& userId, bool onlyVideo) {
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) return false;
  user->mainView.reset();
  user->startsRenderMainStream = false;
  apiLog(format("stopRemoteRender userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                static_cast<unsigned long long>(user->tinyId), user->streamType));
  if (const std::shared_ptr<KIVORemoteStreamRender>& render = user->render()) {
    if (onlyVideo) {
      render->removeRender();
    } else {
      // The user left: the controller no longer reports to this object.
      render->clearNotifyDelegate();
      render->stop();
    }
    remoteEvent(user->strTinyId, kEventRemoteRender, 0, 0);
  }
  if (!onlyVideo) _roomInfo->removeUserForId(userId);
  if (_dashBoard) _dashBoard->delRemote(userId, kMainStream);
  return true;
}

// Works as the main-stream version does, on the sub render. With onlyVideo false it removes the
// whole user record, not just the sub-stream part of it.
bool KIVOCloudImpl::stopRemoteScreenRenderInternal(const std::string& userId, bool onlyVideo) {
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) return false;
  apiLog(format("stopRemoteScreenRenderInternal userID:%s tinyID:%llu streamType:%d", userId.c_str(),
                static_cast<unsigned long long>(user->tinyId), user->streamType));
  user->subStreamView.reset();
  user->startsRenderSubStream = false;
  if (user->subRender) {
    if (onlyVideo) {
      user->subRender->removeRender();
    } else {
      user->subRender->stop();
    }
  }
  if (!onlyVideo) _roomInfo->removeUserForId(userId);
  if (_dashBoard) _dashBoard->delRemote(userId, kSubStream);
  return true;
}

// Cancels the big and the small variant, so the main video ends whichever of the two was being
// pulled. The stop is recorded and reported with status 0 and reason 4 even when there is no room
// core.
void KIVOCloudImpl::cancelMainVideoDownStream(const std::string& userId, bool muteStream) {
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) return;
  if (_roomCore) {
    _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeBigVideo, muteStream);
    _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeSmallVideo, muteStream);
  }
  user->lastMainVideoStatusChangeOperation = kOpStopped;
  onRemoteVideoStatusUpdatedInternal(user, kMainStream, kStatusStopped, kReasonLocalStop);
}

// Needs one cancellation only, as the sub stream has a single variant here; recording and
// reporting follow the main-stream version.
void KIVOCloudImpl::cancelSubVideoDownStream(const std::string& userId, bool muteStream) {
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) return;
  if (_roomCore) _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeSubVideo, muteStream);
  user->lastSubVideoStatusChangeOperation = kOpStopped;
  onRemoteVideoStatusUpdatedInternal(user, kSubStream, kStatusStopped, kReasonLocalStop);
}

// ---- Down-stream requests ----

void KIVOCloudImpl::_requestDownStream(const std::shared_ptr<KIVOUserInfo>& user, int32_t streamType,
                                       bool setReqTick) {
  if (!_roomCore || !user) return;
  const bool muted = (streamType == kMainStream && user->mainVideoMuted == kMuted) ||
                     (streamType == kSmallStream && user->smallVideoMuted == kMuted) ||
                     (streamType == kSubStream && user->subVideoMuted == kMuted);
  const auto type = static_cast<KivoStreamType>(streamType);
  if (muted) {
    _roomCore->CancelDownStream(user->tinyId, type, false);
    return;
  }
  _roomCore->RequestDownStream(user->tinyId, type, setReqTick);
  // setReqTick also decides whether the request is reported as a key point; the muted path above
  // reports none.
  if (setReqTick) requestedKeyPoint(user->tinyId, streamType);
}

// ---- Drawing settings ----

void KIVOCloudImpl::setRemoteRenderParams(const std::string& userId, int64_t streamType,
                                          std::shared_ptr<KIVORenderParams> params) {
  if (!params) {
    apiLog(format("setRemoteRenderParams userId: %s, no parameters", userId.c_str()));
    return;
  }
  apiLog(format("setRemoteRenderParams userId: %s, type: %lld, params: %s", userId.c_str(),
                static_cast<long long>(streamType), params->description().c_str()));
  // Copied on the caller's thread, so later changes to the host's object do not reach the posted
  // task.
  std::shared_ptr<KIVORenderParams> copy = params->copy();
  asyncRun([this, userId, streamType, copy] {
    // An unknown user gets a default record, so the settings are already on its render when the
    // user arrives.
    std::shared_ptr<KIVOUserInfo> user = userInfoOrDefault(userId);
    if (!user) return;
    const std::shared_ptr<KIVORemoteStreamRender> render =
        streamType == kPublicSubStream ? user->subRender : user->render();
    if (!render) return;
    render->setRenderMode(copy->fillMode);
    render->setRotation(copy->rotation);
    // Only mirror type 1 turns mirroring on; any other value turns it off.
    render->enableMirror(copy->mirrorType == 1);
  });
}

void KIVOCloudImpl::setRemoteViewFillMode(const std::string& userId, int64_t mode) {
  apiLog(format("setRemoteViewFillMode userId:%s mode:%u", userId.c_str(), static_cast<unsigned>(mode)));
  // Calls for the same user that arrive before the task runs are merged by asyncSet: modes 0, 1, 0
  // in quick succession apply just the last one. The user id is part of the key, so one user's
  // value cannot replace another's.
  asyncSet("remoteFillMode/" + userId, [this, userId, mode] {
    std::shared_ptr<KIVOUserInfo> user = userInfoOrDefault(userId);
    if (user && user->render()) user->render()->setRenderMode(mode);
  });
}

void KIVOCloudImpl::setRemoteSubStreamViewFillMode(const std::string& userId, int64_t mode) {
  apiLog(format("setRemoteSubStreamViewFillMode userId:%s mode:%u", userId.c_str(), static_cast<unsigned>(mode)));
  // The key has its own prefix, so a waiting sub-stream mode does not overwrite a waiting
  // main-stream mode for the same user.
  asyncSet("remoteSubFillMode/" + userId, [this, userId, mode] {
    std::shared_ptr<KIVOUserInfo> user = userInfoOrDefault(userId);
    if (user && user->subRender) user->subRender->setRenderMode(mode);
  });
}

void KIVOCloudImpl::setRemoteViewRotation(const std::string& userId, int64_t rotation) {
  apiLog(format("setRemoteViewRotation userId:%s rotation:%u", userId.c_str(), static_cast<unsigned>(rotation)));
  // Rotation has a key apart from fill mode, so a waiting task of one kind is not replaced by the
  // other.
  asyncSet("remoteRotation/" + userId, [this, userId, rotation] {
    std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
    if (user && user->render()) user->render()->setRotation(rotation);
  });
}

void KIVOCloudImpl::setRemoteSubStreamViewRotation(const std::string& userId, int64_t rotation) {
  apiLog(format("setRemoteSubStreamViewRotation userId:%s rotation:%u", userId.c_str(),
                static_cast<unsigned>(rotation)));
  asyncSet("remoteSubRotation/" + userId, [this, userId, rotation] {
    std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
    if (user && user->subRender) user->subRender->setRotation(rotation);
  });
}

// ---- Remote video mute ----

void KIVOCloudImpl::muteRemoteVideoStream(const std::string& userId, bool mute) {
  apiLog(format("muteRemoteVideoStream userID:%s mute:%u self:%p", userId.c_str(), mute ? 1u : 0u,
                static_cast<void*>(this)),
         true);
  // The 0 in the key stands for the main stream, so this call shares its key with the overload
  // below when that gets type 0. asyncMute merges two such calls only if no other counted task was
  // posted between them; otherwise both run in order.
  asyncMute("remoteVideo/0/" + userId, [this, userId, mute] { muteRemoteVideoStreamInternal(userId, 0, mute, true); });
}

void KIVOCloudImpl::muteRemoteVideoStream(const std::string& userId, int64_t streamType, bool mute) {
  apiLog(format("muteRemoteVideoStream userID:%s mute:%u streamType:%u self:%p", userId.c_str(), mute ? 1u : 0u,
                static_cast<unsigned>(streamType), static_cast<void*>(this)),
         true);
  asyncMute("remoteVideo/" + std::to_string(streamType) + "/" + userId,
            [this, userId, streamType, mute] { muteRemoteVideoStreamInternal(userId, streamType, mute, true); });
}

// Applies one user's mute on the engine queue. With apiCall the choice is also written to the
// record; without it the streams and reports are handled but the stored choice stays as it is.
void KIVOCloudImpl::muteRemoteVideoStreamInternal(const std::string& userId, int64_t streamType, bool mute,
                                                  bool apiCall) {
  if (userId.empty()) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "muteRemoteVideoStream return. userId is null. self:%p",
            static_cast<void*>(this));
    return;
  }
  const int32_t choice = mute ? kMuted : kNotMuted;
  const bool sub = streamType == kPublicSubStream;
  std::shared_ptr<KIVOUserInfo> user = _roomInfo->userForId(userId);
  if (!user) {
    // A plain record: the member-enter handler takes the choice over.
    user = std::make_shared<KIVOUserInfo>();
    // Only the addressed stream takes the choice; the other takes the room-wide state. Muting the
    // sub stream while _remoteVideoMute is 2 stores sub 1, main 2 and small 2.
    user->userId = userId;
    user->audioMuted = _remoteAudioMute;
    user->subVideoMuted = sub ? choice : _remoteVideoMute;
    user->mainVideoMuted = sub ? _remoteVideoMute : choice;
    user->smallVideoMuted = user->mainVideoMuted;
    _roomInfo->addUser(user, userId);
    return;
  }
  // For the main video the user's current stream type is used, so an unmute asks for the variant
  // that was selected before.
  const int32_t type = sub ? kSubStream : user->streamType;
  // Must come before the mute fields are written: updateRemoteVideoStatusByMute compares the new
  // choice with the stored one and would see no change afterwards.
  if (user->tinyId != 0) updateRemoteVideoStatusByMute(user, mute, type);
  if (apiCall) {
    if (type == kSubStream) {
      user->subVideoMuted = choice;
    } else {
      // Big and small are kept equal, so a later switch between them does not escape the mute
      // check in _requestDownStream.
      user->mainVideoMuted = choice;
      user->smallVideoMuted = choice;
    }
  }
  // Without a tinyId there is nothing to address the core with; the choice stored above is all
  // that remains of the call.
  if (user->tinyId == 0) return;
  if (_roomCore) {
    if (!mute) {
      _roomCore->RequestDownStream(user->tinyId, static_cast<KivoStreamType>(type), true);
      requestedKeyPoint(user->tinyId, static_cast<int32_t>(streamType));
    } else if (type == kSubStream) {
      _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeSubVideo, true);
    } else {
      // Both variants are cancelled, as in cancelMainVideoDownStream, but with muteStream true,
      // which marks this as a mute and not as the end of a view.
      _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeBigVideo, true);
      _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeSmallVideo, true);
    }
  }
  remoteEvent(user->strTinyId, kEventRemoteVideoMute, mute ? 1 : 0, type);
  const std::shared_ptr<KIVORemoteStreamRender> render = type == kSubStream ? user->subRender : user->render();
  if (render) render->resetPeriodStatistics();
  if (!mute) appendDashboardLogForUID(userId, 0, "unmute remote video");
}

void KIVOCloudImpl::muteAllRemoteVideoStreams(bool mute) {
  apiLog(format("muteAllRemoteVideoStreams mute:%u self:%p", mute ? 1u : 0u, static_cast<void*>(this)), true);
  asyncMute("allRemoteVideo", [this, mute] {
    const int32_t choice = mute ? kMuted : kNotMuted;
    // Stored before the room core is checked, so that records created later take over the choice
    // even when the call came without a core.
    _remoteVideoMute = choice;
    if (!_roomCore) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "muteAllRemoteVideoStreams return! kivoNetWork is null! self:%p", static_cast<void*>(this));
      return;
    }
    for (const std::shared_ptr<KIVOUserInfo>& user : _roomInfo->allUsers()) {
      // As in the single-user mute, both status updates have to precede the writes to the mute
      // fields at the end of the loop body, or no change would be detected.
      updateRemoteVideoStatusByMute(user, mute, kMainStream);
      updateRemoteVideoStatusByMute(user, mute, kSubStream);
      if (mute) {
        _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeBigVideo, true);
        _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeSmallVideo, true);
        _roomCore->CancelDownStream(user->tinyId, KivoStreamTypeSubVideo, true);
      } else {
        _roomCore->RequestDownStream(user->tinyId, static_cast<KivoStreamType>(user->streamType), true);
        requestedKeyPoint(user->tinyId, user->streamType);
        // The main video is requested for each user, but the sub stream only where its render is
        // playing, so that lifting the mute does not start pulling sub streams that were not in
        // use.
        if (user->subRender && user->subRender->isPlaying()) {
          _roomCore->RequestDownStream(user->tinyId, KivoStreamTypeSubVideo, true);
          requestedKeyPoint(user->tinyId, kSubStream);
        }
        appendDashboardLogForUID(user->userId, 0, "Restore remote video mute");
      }
      remoteEvent(user->strTinyId, kEventRemoteVideoMute, mute ? 1 : 0, user->streamType);
      remoteEvent(user->strTinyId, kEventRemoteVideoMute, mute ? 1 : 0, kSubStream);
      // Overwrites earlier per-user choices: after a mute and unmute for everybody, a user who had
      // been muted singly is unmuted too.
      user->mainVideoMuted = choice;
      user->subVideoMuted = choice;
      user->smallVideoMuted = choice;
      if (user->render()) user->render()->resetPeriodStatistics();
      if (user->subRender) user->subRender->resetPeriodStatistics();
    }
  });
}

void KIVOCloudImpl::updateRemoteVideoStatusByMute(const std::shared_ptr<KIVOUserInfo>& user, bool mute,
                                                  int32_t streamType) {
  const bool sub = streamType == kSubStream;
  const int32_t choice = mute ? kMuted : kNotMuted;
  // An unchanged state ends here, so repeating a mute does not report the stop again. The small
  // variant is not looked at, since the mute methods above set it together with the main one.
  if ((sub ? user->subVideoMuted : user->mainVideoMuted) == choice) return;
  // A reference, so that both branches below write to the field of the stream in question.
  int32_t& operation = sub ? user->lastSubVideoStatusChangeOperation : user->lastMainVideoStatusChangeOperation;
  // Unmuting only records the operation and reports nothing to the host here. Muting a main stream
  // whose stored state is 2 records operation 1 and reports status 0 with reason 4.
  if (!mute) {
    operation = kOpStarted;
    return;
  }
  operation = kOpStopped;
  onRemoteVideoStatusUpdatedInternal(user, sub ? kSubStream : kMainStream, kStatusStopped, kReasonLocalStop);
}

}  // namespace kivo::api

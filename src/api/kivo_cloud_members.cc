// The room object's remote members: the member lists of the room core
// become KIVOUserInfo records with their stream controllers, and host
// callbacks tell who entered or left, which streams are available, when a
// video stream plays, stalls or stops, and the down-stream results.
//
// Everything runs on the engine queue; the core's reports arrive on
// "KivoWorkThread" and the jitter buffer's status reports on its own thread,
// and both only post. Host callbacks go to the delegate queue with the
// values captured when they were posted.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "api/kivo_cloud_delegate.h"
#include "api/kivo_cloud_impl.h"
#include "api/kivo_dash_board.h"
#include "api/kivo_remote_render.h"
#include "api/kivo_room_core.h"
#include "api/kivo_room_info.h"
#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "pipeline/zvc_render_and_dec.h"
#include "pipeline/zvc_render_stats.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "video/capture/zvs_vframe.h"

namespace kivo::api {
namespace {

using M = KIVOCloudDelegate::Method;

// The room's internal stream numbers. The host uses 0 for main and 2 for sub, so a 2 means
// different streams on the two sides; onRemoteVideoStatusUpdatedInternal translates.
constexpr int32_t kMainStream = KivoStreamTypeBigVideo;  // 2
constexpr int32_t kSubStream = KivoStreamTypeSubVideo;   // 7
constexpr int32_t kStreamFormat = 6;
// Key-point value: the subscribed video stream switched.
constexpr int32_t kQualityRemoteStreamSwitch = 40038;

// Status-change operations of a member's video.
constexpr int32_t kOpMuted = 1;
constexpr int32_t kOpPlaying = 2;
constexpr int32_t kOpUnavailable = 3;
constexpr int32_t kOpAvailableAgain = 4;

// Remote video status and reasons.
constexpr int32_t kStatusStopped = 0;
constexpr int32_t kStatusPlaying = 1;
constexpr int32_t kStatusStalled = 2;
constexpr int32_t kReasonStall = 1;
constexpr int32_t kReasonRecovered = 2;
constexpr int32_t kReasonFirstFrame = 3;
constexpr int32_t kReasonLocalMute = 4;
constexpr int32_t kReasonAvailableAgain = 5;
constexpr int32_t kReasonUnavailable = 6;

// A null member counts as having no stream. That lets handleStateChange take null for a newcomer
// and see whatever the member sends as a change to available.
bool audioAvailable(const KIVOUserInfo* u) { return u && u->hasAudioStream() && !u->muteAudio(); }
// Either size of the main video is enough. muteMainVideo() is the sender's mute; the host's own
// choice, the mainVideoMuted field, is not considered here.
bool videoAvailable(const KIVOUserInfo* u) {
  return u && (u->hasBigVideoStream() || u->hasSmallVideoStream()) && !u->muteMainVideo();
}
bool subAvailable(const KIVOUserInfo* u) { return u && u->hasSubVideoStream() && !u->muteSubVideo(); }

std::string tinyIdText(uint64_t tinyId) { return std::to_string(tinyId); }

// The room object's face on one remote stream controller.
class RenderAndDecRender : public KIVORemoteStreamRender,
                           public zvmorvik::ZVIAudioPlayDataDelegate,
                           public zvmorvik::ZVICustomRenderDelegate,
                           public zvmorvik::ZVIRenderAndDecDelegate,
                           public std::enable_shared_from_this<RenderAndDecRender> {
 public:
  explicit RenderAndDecRender(std::shared_ptr<zvmorvik::ZVCRenderAndDec> controller)
      : controller_(std::move(controller)) {}

  // Where the controller's key-frame requests go: a decoder that lost its
  // key frame (a replaced decoder, P frames only since) asks through here,
  // and without a receiver the picture stays frozen until the sender's
  // next key frame, which a reference-selecting sender may never send.
  void setKeyFrameReceiver(std::weak_ptr<KIVORenderAndDecDelegate> receiver) {
    keyFrameReceiver_.store(std::move(receiver));
    // weak_from_this() works only once a shared pointer owns the object, so this cannot move into
    // the constructor. Whoever creates a render calls this method after make_shared.
    controller_->setDelegate(std::weak_ptr<zvmorvik::ZVIRenderAndDecDelegate>(weak_from_this()));
  }
  void onRequestKeyFrame(const std::string& userId, int32_t streamType) override {
    if (auto receiver = keyFrameReceiver_.load().lock()) {
      receiver->onRequestKeyFrame(userId, static_cast<KivoStreamType>(streamType));
    }
  }

  void setAudioPlayDataDelegate(std::weak_ptr<KIVOAudioPlayDataDelegate> delegate) override {
    delegate_.store(std::move(delegate));
    controller_->setAudioPlayDataDelegate(weak_from_this());
  }
  // Playout thread.
  void onAudioPlayData(std::span<const uint8_t> pcm, uint32_t timeStamp, int32_t sampleRate, int32_t channels,
                       std::span<const uint8_t> extraData) override {
    if (auto d = delegate_.load().lock()) d->onAudioPlayData(pcm, timeStamp, sampleRate, channels, extraData);
  }
  void clearNotifyDelegate() override { controller_->setNotifyDelegate({}); }
  void stop() override { controller_->stop(); }
  void setVolume(int32_t volume) override { controller_->setVolume(volume); }
  uint32_t volumeLevel() override { return controller_->volumeLevel(); }
  void setID(const std::string& id) override { controller_->setID(id); }
  int32_t startForRealTimePlay(bool realTime) override { return controller_->startForRealTimePlay(realTime); }
  void setMuteInSpeaker(bool mute) override { controller_->setMuteInSpeaker(mute); }
  void resetPeriodFeelingStatistics() override {
    // The controller may have no statistics object, and then there is nothing to reset.
    if (const auto& stats = controller_->renderStats()) stats->resetPeriodFeelingStatistics();
  }
  void setRotation(int64_t rotation) override { controller_->setRotation(rotation); }
  void setRenderMode(int64_t mode) override { controller_->setRenderMode(mode); }
  void setEnableFrameSort(bool enable) override { controller_->setEnableSortFrame(enable); }
  void setEnableVideoHWAcceleration(bool enable) override { controller_->setEnableVideoHWAcceleration(enable); }
  void setStreamType(int32_t type) override {
    // The base class keeps its own copy, which onRequestDownStream reads back to see whether a
    // switch is needed, so both must change together.
    KIVORemoteStreamRender::setStreamType(type);
    controller_->setStreamType(type);
  }
  void startVideo() override { controller_->startVideo(); }
  void stopVideo() override { controller_->stopVideo(); }
  void resetPeriodStatistics() override {
    if (const auto& stats = controller_->renderStats()) stats->resetPeriodStatistics();
  }
  void renderToView(const std::shared_ptr<zvmorvik::ZVView>& view, int64_t index) override {
    controller_->renderToView(view, index);
  }
  void removeRender() override { controller_->removeRender(); }
  bool isPlaying() const override { return controller_->isPlaying(); }
  void enableMirror(bool mirror) override { controller_->enableMirror(mirror); }
  void setPixelFormat(int64_t format) override { controller_->setPixelFormat(format); }
  bool snapshotFrom(uint32_t sourceType,
                    std::function<void(std::shared_ptr<zvmorvik::ZVCImage>)> completion) override {
    controller_->snapshotFrom(sourceType, std::move(completion));
    // True says only that the request was passed on; the picture arrives through the completion.
    return true;
  }
  void setCustomRenderReceiver(std::weak_ptr<KIVORenderAndDecDelegate> receiver) override {
    customReceiver_.store(std::move(receiver));
    controller_->setCustomRenderDelegate(weak_from_this());
  }
  // Decode queue: the picture, handed to the room object for the host.
  using zvmorvik::ZVICustomRenderDelegate::onCustomRender;
  bool onCustomRender(zvmorvik::ZVCRenderAndDec* controller, const platform::CMSampleBufferRef& sampleBuffer,
                      int64_t rotation, uint64_t pts) override {
    auto receiver = customReceiver_.load().lock();
    if (!receiver || !controller) return false;
    // The frame lives on this stack, so the receiver must not keep the pointer after its
    // onCustomRender returns.
    zvmorvik::ZVSVFrame frame;
    frame.setSampleBuffer(sampleBuffer);
    return receiver->onCustomRender(controller->getID(), controller->streamType(), &frame,
                                    static_cast<int32_t>(rotation), pts);
  }

  const std::shared_ptr<zvmorvik::ZVCRenderAndDec>& controller() const { return controller_; }

 private:
  std::shared_ptr<zvmorvik::ZVCRenderAndDec> controller_;
  // The receivers are atomic because the controller calls back on its own threads while another
  // thread may be storing a new one. They are weak, so a render does not keep its receivers alive.
  std::atomic<std::weak_ptr<KIVOAudioPlayDataDelegate>> delegate_;
  std::atomic<std::weak_ptr<KIVORenderAndDecDelegate>> customReceiver_;
  std::atomic<std::weak_ptr<KIVORenderAndDecDelegate>> keyFrameReceiver_;
};

}  // namespace

// ---- Stream controllers ----

std::shared_ptr<KIVORemoteStreamRender> KIVOCloudImpl::createDefaultRemoteRender() {
  // The controller is initialised and configured before it is wrapped. The caller still has to
  // supply the id and the stream type, as onAVMemberEnter does for the main video.
  auto controller = std::make_shared<zvmorvik::ZVCRenderAndDec>();
  controller->init();
  controller->setNotifyDelegate(std::weak_ptr<zvmorvik::ZVINotifyDelegate>(shared_from_this()));
  // The room object's address serves as the session id, which is distinct among room objects that
  // exist at the same time.
  controller->setSessionId(static_cast<int64_t>(reinterpret_cast<intptr_t>(this)));
  controller->setStreamFormat(kStreamFormat);
  auto render = std::make_shared<RenderAndDecRender>(std::move(controller));
  render->setKeyFrameReceiver(std::weak_ptr<KIVORenderAndDecDelegate>(weak_from_this()));
  applyRenderConfig(*render);
  return render;
}

std::shared_ptr<KIVORemoteStreamRender> KIVOCloudImpl::createDefaultRemoteSubRender() {
  // The sub stream uses the same kind of controller and configuration; only the stream type
  // differs.
  std::shared_ptr<KIVORemoteStreamRender> render = createDefaultRemoteRender();
  render->setStreamType(kSubStream);
  return render;
}

// ---- Member lists ----

void KIVOCloudImpl::onAVUserListChange(const UserInfoList& userEnter, const UserInfoList& userExit,
                                       const UserInfoList& userChange) {
  asyncRun([this, userEnter, userExit, userChange] {
    // The state is tested when the block runs, so a list that was posted before the room was left
    // but is handled afterwards is dropped too.
    if (_roomState == 0) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, "onAVUserListChange", "user list change while not in a room, dropped");
      return;
    }
    for (const auto& u : userEnter) {
      if (u) onAVMemberEnter(u);
    }
    for (const auto& u : userExit) {
      if (u) onAVMemberExit(u);
    }
    for (const auto& u : userChange) {
      // The first argument is the record kept in the room, the second the one just reported.
      // Enters are handled earlier, so a change in the same report finds its member's record; for
      // an unknown member the first argument is null.
      if (u) handleStateChange(_roomInfo->userForId(u->userId), u);
    }
  });
}

void KIVOCloudImpl::onWholeUserListChange(const UserInfoList& userList, const UserInfoList& userExit) {
  asyncRun([this, userList, userExit] {
    // Like the member changes: nothing once the room is left (a list the
    // core delivers after the exit is dropped), and never the local user.
    if (_roomState == 0) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, "onWholeUserListChange", "user list while not in a room, dropped");
      return;
    }
    std::shared_ptr<KIVOCloudDelegate> host = delegate();
    if (!host) return;
    // Without room information the own id is empty, and the filter below then drops only null
    // records and empty ids.
    const std::string self = _roomInfo ? _roomInfo->userId : std::string();
    auto remote = [&self](const std::shared_ptr<KIVOUserInfo>& u) {
      return u && !u->userId.empty() && u->userId != self;
    };
    if (host->respondsTo(M::kOnRemoteUserEnterRoom)) {
      // Only the plain ids are collected here and captured by value, so the delegate queue never
      // has to read the member records.
      std::vector<std::string> ids;
      for (const auto& u : userList) {
        if (remote(u)) ids.push_back(u->userId);
      }
      asyncRunOnDelegateQueue([host, ids] {
        for (const auto& id : ids) host->onRemoteUserEnterRoom(id);
      });
    }
    if (host->respondsTo(M::kOnRemoteUserLeaveRoom)) {
      std::vector<std::pair<std::string, int64_t>> left;
      for (const auto& u : userExit) {
        if (remote(u)) left.emplace_back(u->userId, u->exitReason);
      }
      asyncRunOnDelegateQueue([host, left] {
        for (const auto& [id, reason] : left) host->onRemoteUserLeaveRoom(id, reason);
      });
    }
  });
}

// Also covers a user who already has a record: its renders, views and mute choices move to `u`,
// which then replaces it. The record must be in `_roomInfo` before the start and mute calls, since
// several of them receive only the user id. The host hears of the member first and of its streams
// afterwards.
void KIVOCloudImpl::onAVMemberEnter(const std::shared_ptr<KIVOUserInfo>& u) {
  apiLog(format("onAVMemberEnter userId:%s", u->userId.c_str()));
  dashboardLog(format("[%s]enter room", u->userId.c_str()));
  std::shared_ptr<KIVOUserInfo> old = _roomInfo->userForId(u->userId);

  std::shared_ptr<KIVORemoteStreamRender> render = old && old->render() ? old->render() : createDefaultRemoteRender();
  // A reused render gets its id and stream type again, since the tiny id in the new record may
  // differ from the old one.
  render->setID(tinyIdText(u->tinyId));
  render->setStreamType(_remotePriorStreamType);
  u->setRender(render);
  // The member's played PCM reaches the host's per-user frame callback.
  u->setDelegate(remoteUserAudioFrameReceiver());
  u->subRender = old && old->subRender ? old->subRender : createDefaultRemoteSubRender();
  // These are the room-wide defaults; if the user already has a record, the choices made for that
  // user overwrite them below.
  u->mainVideoMuted = _remoteVideoMute;
  u->smallVideoMuted = _remoteVideoMute;
  u->subVideoMuted = _remoteVideoMute;
  u->audioMuted = _remoteAudioMute;
  u->streamType = _remotePriorStreamType;

  bool rendersMain = false;
  bool rendersSub = false;
  std::shared_ptr<zvmorvik::ZVView> mainView, subView;
  if (old) {
    // The views kept for the user are bound by the starts below (which set
    // them); copied first, the sub-stream start would take its view for a
    // repeated call and ignore it.
    mainView = old->mainView.lock();
    subView = old->subStreamView.lock();
    u->mainVideoMuted = old->mainVideoMuted;
    u->smallVideoMuted = old->smallVideoMuted;
    u->subVideoMuted = old->subVideoMuted;
    u->audioMuted = old->audioMuted;
    u->audioMutedInSpeaker = old->audioMutedInSpeaker;
    rendersMain = old->startsRenderMainStream;
    rendersSub = old->startsRenderSubStream;
    _roomInfo->removeUserForId(u->userId);
  }
  _roomInfo->addUser(u, u->userId);
  render->startForRealTimePlay(true);
  render->setMuteInSpeaker(u->audioMutedInSpeaker);

  // Both flags come from the old record, so for a user without one neither start runs here.
  if (rendersMain) startRemoteRenderInternal(u->userId, mainView);
  if (rendersSub) startRemoteScreenRenderInternal(u->userId, subView);

  // The 0 and 2 are the host's stream numbers for main and sub, not the internal 2 and 7.
  if (u->mainVideoMuted == 1) muteRemoteVideoStreamInternal(u->userId, 0, true, false);
  if (u->subVideoMuted == 1) muteRemoteVideoStreamInternal(u->userId, 2, true, false);
  // The audio field has three cases: 1 mutes, 2 is an explicit unmute, and any other value makes
  // no call.
  if (u->audioMuted == 1) muteRemoteAudioInternal(u, true);
  if (u->audioMuted == 2) muteRemoteAudioInternal(u, false);

  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  const std::string userId = u->userId;
  asyncRunOnDelegateQueue([this, host, userId] {
    if (!host || !host->respondsTo(M::kOnUserEnter)) return;
    apiLog(format("onMemberEnter call delegate userId:%s", userId.c_str()));
    host->onUserEnter(userId);
  });
  // Comes after onUserEnter has been posted, so the availability callbacks are queued behind it.
  // The null old record makes each stream the member already sends count as new.
  handleStateChange(nullptr, u);
}

void KIVOCloudImpl::onAVMemberExit(const std::shared_ptr<KIVOUserInfo>& u) {
  apiLog(format("onAVMemberExit userId:%s", u->userId.c_str()));
  dashboardLog(format("[%s]leave room", u->userId.c_str()));
  if (std::shared_ptr<KIVOUserInfo> known = _roomInfo->userForId(u->userId)) {
    // The known record is used, not `u`, because it holds the last status that the update compares
    // with. This comes before the renders are stopped, and a stream already at "stopped" produces
    // no report.
    onRemoteVideoStatusUpdatedInternal(known, kMainStream, kStatusStopped, kReasonUnavailable);
    onRemoteVideoStatusUpdatedInternal(known, kSubStream, kStatusStopped, kReasonUnavailable);
  }
  stopRemoteScreenRenderInternal(u->userId, true);
  stopRemoteRenderInternal(u->userId, false);
  for (const char* what : {"audio", "video", "subVideo"}) {
    dashboardLog(format("[%s]%s Available[%d]", u->userId.c_str(), what, 0));
  }

  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  const std::string userId = u->userId;
  // Worked out here so that the delegate queue gets plain values. A member who leaves with only
  // audio available causes onUserAudioAvailable(false) and then onUserExit; one with nothing
  // available causes onUserExit alone.
  const bool audio = audioAvailable(u.get());
  const bool video = videoAvailable(u.get());
  const bool sub = subAvailable(u.get());
  const int64_t reason = u->exitReason;
  // Used only as an address in the log texts, not to reach the room object.
  const void* self = this;
  asyncRunOnDelegateQueue([host, userId, audio, video, sub, reason, self] {
    if (!host) return;
    if (audio && host->respondsTo(M::kOnUserAudioAvailable)) {
      host->onUserAudioAvailable(userId, false);
      morvik::monitor::OnlineLog(2, format("onUserAudioAvailable userId:%s bAvailable:%d self:%p", userId.c_str(), 0, self).c_str(),
                                 nullptr, 0, nullptr);
    }
    if (video && host->respondsTo(M::kOnUserVideoAvailable)) {
      host->onUserVideoAvailable(userId, false);
      morvik::monitor::OnlineLog(2, format("onUserVideoAvailable userId:%s bAvailable:%d self:%p", userId.c_str(), 0, self).c_str(),
                                 nullptr, 0, nullptr);
    }
    if (sub && host->respondsTo(M::kOnUserSubStreamAvailable)) {
      host->onUserSubStreamAvailable(userId, false);
      morvik::monitor::OnlineLog(
          2, format("onUserSubStreamAvailable userId:%s bAvailable:%d self:%p", userId.c_str(), 0, self).c_str(),
          nullptr, 0, nullptr);
    }
    if (host->respondsTo(M::kOnUserExit)) host->onUserExit(userId, reason);
  });
}

// Compares what was available before with what is available now and tells the host only about
// differences. A null `oldInfo` stands for a member who has just entered. Operations, status and
// statistics are kept on `oldInfo`, so they are skipped for a newcomer.
void KIVOCloudImpl::handleStateChange(const std::shared_ptr<KIVOUserInfo>& oldInfo,
                                      const std::shared_ptr<KIVOUserInfo>& newInfo) {
  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  const std::string userId = newInfo->userId;
  const void* self = this;
  // The block uses `host` without a test, so `post` may be called only after the checks for a
  // delegate and its method, as below.
  auto post = [this, host, userId, self](M method, const char* name, bool available) {
    asyncRunOnDelegateQueue([host, method, name, userId, available, self] {
      if (method == M::kOnUserAudioAvailable) host->onUserAudioAvailable(userId, available);
      if (method == M::kOnUserVideoAvailable) host->onUserVideoAvailable(userId, available);
      if (method == M::kOnUserSubStreamAvailable) host->onUserSubStreamAvailable(userId, available);
      morvik::monitor::OnlineLog(
          2, format("%s userId:%s bAvailable:%d self:%p", name, userId.c_str(), available ? 1 : 0, self).c_str(),
          nullptr, 0, nullptr);
    });
  };

  // The sender's own mute silences its stream: not a stall to count.
  if (audioAvailable(oldInfo.get()) != audioAvailable(newInfo.get()) && newInfo->tinyId != 0) {
    // This stands outside the host checks, so the audio engine is told even when no delegate
    // listens. The engine is addressed by tiny id, hence the test for 0.
    zvmorvik::audio::AudioEngine::GetInstance()->SetRemoteAudioSenderMuted(tinyIdText(newInfo->tinyId),
                                                                          !audioAvailable(newInfo.get()));
  }
  if (host && host->respondsTo(M::kOnUserAudioAvailable)) {
    const bool now = audioAvailable(newInfo.get());
    if (audioAvailable(oldInfo.get()) != now) {
      dashboardLog(format("[%s]audio Available[%d]", userId.c_str(), now ? 1 : 0));
      post(M::kOnUserAudioAvailable, "onUserAudioAvailable", now);
    }
  }

  if (host && host->respondsTo(M::kOnUserVideoAvailable)) {
    const bool now = videoAvailable(newInfo.get());
    if (videoAvailable(oldInfo.get()) != now) {
      if (oldInfo) {
        if (now) {
          // An operation of 0 means that no status change has happened yet. It stays 0, so that
          // the next frame is reported as a first frame; any other value becomes
          // kOpAvailableAgain, which gives that frame the "available again" reason.
          if (oldInfo->lastMainVideoStatusChangeOperation != 0) {
            oldInfo->lastMainVideoStatusChangeOperation = kOpAvailableAgain;
          }
        } else {
          oldInfo->lastMainVideoStatusChangeOperation = kOpUnavailable;
          onRemoteVideoStatusUpdatedInternal(oldInfo, kMainStream, kStatusStopped, kReasonUnavailable);
        }
        if (oldInfo->render()) {
          // The statistics start afresh at each change and are reported only while the video is
          // available, so one period does not run into the next.
          oldInfo->render()->resetPeriodStatistics();
          oldInfo->render()->enableReport(now);
        }
      }
      // In receive modes 1 and 3 the host is not told of the video until its first key frame has
      // arrived; onRecvFirstVideo makes the call then. The same test covers the withdrawal, so a
      // video that was held back is not reported as gone.
      const bool autoVideo = _recvMode == 1 || _recvMode == 3;
      if (!autoVideo || _roomInfo->hasRecvFirstIFrame(newInfo->tinyId, kMainStream)) {
        dashboardLog(format("[%s]video Available[%d]", userId.c_str(), now ? 1 : 0));
        post(M::kOnUserVideoAvailable, "onUserVideoAvailable", now);
      }
    }
  }

  if (host && host->respondsTo(M::kOnUserSubStreamAvailable)) {
    const bool now = subAvailable(newInfo.get());
    if (subAvailable(oldInfo.get()) != now) {
      if (oldInfo) {
        if (now) {
          if (oldInfo->lastSubVideoStatusChangeOperation != 0) {
            oldInfo->lastSubVideoStatusChangeOperation = kOpAvailableAgain;
          }
        } else {
          oldInfo->lastSubVideoStatusChangeOperation = kOpUnavailable;
          onRemoteVideoStatusUpdatedInternal(oldInfo, kSubStream, kStatusStopped, kReasonUnavailable);
        }
      }
      // The sub stream follows the main video's scheme, except that it does not wait for a first
      // frame in any receive mode.
      dashboardLog(format("[%s]subVideo Available[%d]", userId.c_str(), now ? 1 : 0));
      if (oldInfo && oldInfo->subRender) {
        oldInfo->subRender->resetPeriodStatistics();
        oldInfo->subRender->enableReport(now);
      }
      post(M::kOnUserSubStreamAvailable, "onUserSubStreamAvailable", now);
    }
  }

  // This comes last because the comparisons above need the old state; copied earlier, it could
  // hide the very change being looked for.
  if (oldInfo) oldInfo->videoState = newInfo->videoState;
}

// ---- First frames and video status ----

void KIVOCloudImpl::onRecvFirstAudio(const uint64_t* /*tinyId*/) {}

void KIVOCloudImpl::onRecvFirstVideo(const uint64_t* tinyId, KivoStreamType type) {
  if (!tinyId) return;
  // The id is copied before posting, because the pointer is the caller's and may no longer be
  // valid when the block runs.
  const uint64_t id = *tinyId;
  asyncRun([this, id, type] {
    std::shared_ptr<KIVOUserInfo> user;
    for (const auto& u : _roomInfo->allUsers()) {
      if (u->tinyId == id) {
        user = u;
        break;
      }
    }
    if (!user) return;
    // The count tells the first key frame of this member and type from later ones: 1 can lead to
    // onUserVideoAvailable below, while a higher count can only update the playing status.
    const int64_t count = _roomInfo->recvFirstIFrame(id, type);
    // Any type other than the sub stream counts towards the main video, so frames of the small
    // stream drive the main status as well.
    updateRemoteVideoStatusByFirstFrame(user, type == kSubStream ? kSubStream : kMainStream, count == 1);
    if (count > 1 || !videoAvailable(user.get())) return;
    dashboardLog(format("[%s]video Available[%d]", user->userId.c_str(), 1));
    std::shared_ptr<KIVOCloudDelegate> host = delegate();
    const std::string userId = user->userId;
    const void* self = this;
    asyncRunOnDelegateQueue([host, userId, self] {
      if (!host || !host->respondsTo(M::kOnUserVideoAvailable)) return;
      host->onUserVideoAvailable(userId, true);
      morvik::monitor::OnlineLog(2, format("onUserVideoAvailable userId:%s bAvailable:%d self:%p", userId.c_str(), 1, self).c_str(),
                                 nullptr, 0, nullptr);
    });
  });
}

// Decides whether a received key frame means "playing". Nothing is reported while the stream is
// muted on either side or absent. A first frame, or operation 0, gives the first-frame reason and
// sets the operation to 2. Later frames follow the operation: 2 repeats that reason, 4 gives
// reason 5, and 1 and 3 report nothing. A video that goes away and returns passes through 3 and 4,
// so its next frame carries reason 5.
void KIVOCloudImpl::updateRemoteVideoStatusByFirstFrame(const std::shared_ptr<KIVOUserInfo>& user,
                                                        int32_t streamType, bool first) {
  const bool sub = streamType == kSubStream;
  if (sub) {
    if (user->subVideoMuted == 1 || user->muteSubVideo() || !user->hasSubVideoStream()) return;
  } else {
    if (user->mainVideoMuted == 1 || user->muteMainVideo() ||
        (!user->hasBigVideoStream() && !user->hasSmallVideoStream())) {
      return;
    }
  }
  int32_t& operation = sub ? user->lastSubVideoStatusChangeOperation : user->lastMainVideoStatusChangeOperation;
  if (!first && operation != 0) {
    if (operation == kOpPlaying) {
      onRemoteVideoStatusUpdatedInternal(user, streamType, kStatusPlaying, kReasonFirstFrame);
    } else if (operation == kOpAvailableAgain) {
      onRemoteVideoStatusUpdatedInternal(user, streamType, kStatusPlaying, kReasonAvailableAgain);
    }
    return;
  }
  onRemoteVideoStatusUpdatedInternal(user, streamType, kStatusPlaying, kReasonFirstFrame);
  operation = kOpPlaying;
}

// Filters status reports from several sources, so that the host sees only transitions that make
// sense after the last status of that stream. Reports that pass are stored, sent to the host,
// logged and written to the dashboard.
void KIVOCloudImpl::onRemoteVideoStatusUpdatedInternal(const std::shared_ptr<KIVOUserInfo>& user,
                                                       int32_t streamType, int32_t status, int32_t reason) {
  if (!user) return;
  int32_t& last = streamType == kSubStream ? user->lastSubVideoStreamStatus : user->lastMainVideoStreamStatus;
  if (status == last) return;
  // A stream that is stopped cannot stall. The next two tests are similar: a stall must follow
  // playing, and a recovery must follow a stall.
  if (status == kStatusStalled && last == kStatusStopped) return;
  if (reason == kReasonStall && last != kStatusPlaying) return;
  if (reason == kReasonRecovered && last != kStatusStalled) return;
  // A frame does not end a stall by itself. With the last status at 2, "playing" with reason 3 is
  // dropped, while "playing" with reason 2 passes and sets the status to 1.
  if (reason == kReasonFirstFrame && last == kStatusStalled) return;
  // Stored before posting, so the next report is judged against this one even if the host has not
  // been called yet.
  last = status;

  std::shared_ptr<KIVOCloudDelegate> host = delegate();
  const std::string userId = user->userId;
  const int64_t publicType = streamType == kSubStream ? 2 : 0;
  asyncRunOnDelegateQueue([host, userId, publicType, status, reason] {
    if (host && host->respondsTo(M::kOnRemoteVideoStatusUpdated)) {
      host->onRemoteVideoStatusUpdated(userId, publicType, status, reason, json::Object());
    }
  });
  // The dashboard belongs to the engine queue: the line is written here.
  const std::string line = format("video status change userId:%s, streamType:%ld, streamStatus:%d, reason:%d",
                                   userId.c_str(), static_cast<long>(publicType), status, reason);
  apiLog(line, true);
  if (_dashBoard) _dashBoard->appendLocalLog(line);
}

void KIVOCloudImpl::OnRemoteVideoStatusUpdated(std::string userId, int32_t streamType, int32_t streamStatus,
                                               int32_t reason) {
  asyncRun([this, userId, streamType, streamStatus, reason] {
    std::shared_ptr<KIVOUserInfo> user;
    for (const auto& u : _roomInfo->allUsers()) {
      // The text passed in as `userId` is matched against the member's tiny id. If no member
      // matches, the user stays null and the call below returns without effect.
      if (u->strTinyId == userId) {
        user = u;
        break;
      }
    }
    onRemoteVideoStatusUpdatedInternal(user, streamType, streamStatus, reason);
  });
}

// The audio twin carries nothing the host is told about.
void KIVOCloudImpl::OnRemoteAudioStatusUpdated(std::string /*userId*/, int32_t /*streamStatus*/,
                                               int32_t /*reason*/) {}

// ---- Down streams, notices, key frames ----

void KIVOCloudImpl::onRequestDownStream(int code, std::string errMsg, uint64_t tinyId, KivoStreamType type) {
  apiLog(format("onRequestDownStream %d, stream:%d, msg:%s, tinyid:%llu", code, static_cast<int>(type),
                errMsg.c_str(), static_cast<unsigned long long>(tinyId)));
  if (code != 0 && tinyId != 0) {
    // A failure about one member's stream concerns the host only when it
    // asked to view that stream: the room also drops video it was sent
    // without asking, and that is no error of the host's.
    asyncRun([this, code, errMsg, tinyId, type] {
      std::shared_ptr<KIVOUserInfo> user;
      for (const auto& u : _roomInfo->allUsers()) {
        if (u->tinyId == tinyId) user = u;
      }
      // If no member has this tiny id, `viewed` is false and the failure is only logged.
      const bool viewed = user && (type == KivoStreamTypeSubVideo ? user->startsRenderSubStream
                                                                 : user->startsRenderMainStream);
      if (viewed) {
        sendErrorToDelegate(code, errMsg, std::nullopt);
      } else {
        apiLog(format("onRequestDownStream %d for a stream the host does not view: not reported", code));
      }
    });
    return;
  }
  // Reached by a success, or by a failure that names no member. A granted sub stream needs no work
  // here, since its render keeps one fixed stream type.
  if (type == KivoStreamTypeSubVideo) {
    if (code != 0) sendErrorToDelegate(code, errMsg, std::nullopt);
    return;
  }
  asyncRun([this, code, errMsg, tinyId, type] {
    // A failure can reach this point only with tiny id 0, because the branch above has taken the
    // others.
    if (code != 0) {
      sendErrorToDelegate(code, errMsg, std::nullopt);
      return;
    }
    std::shared_ptr<KIVOUserInfo> user;
    for (const auto& u : _roomInfo->allUsers()) {
      if (u->tinyId == tinyId) {
        user = u;
        break;
      }
    }
    if (!user) return;
    if (!user->render()) {
      // Unlike the default controller, this one carries no session id.
      auto controller = std::make_shared<zvmorvik::ZVCRenderAndDec>();
      controller->init();
      controller->setID(tinyIdText(tinyId));
      controller->setNotifyDelegate(std::weak_ptr<zvmorvik::ZVINotifyDelegate>(shared_from_this()));
      controller->setStreamFormat(kStreamFormat);
      auto render = std::make_shared<RenderAndDecRender>(std::move(controller));
      render->setKeyFrameReceiver(std::weak_ptr<KIVORenderAndDecDelegate>(weak_from_this()));
      applyRenderConfig(*render);
      user->setRender(render);
      // The new render gets the granted type at once, so the comparison further down finds them
      // equal and skips the restart.
      render->setStreamType(type);
    }
    // Audio has no picture size to switch between, so the dashboard entry and the restart below
    // concern video alone.
    if (type == KivoStreamTypeAudio) return;
    if (_dashBoard) _dashBoard->setRemote(user->userId, type);
    const std::shared_ptr<KIVORemoteStreamRender>& render = user->render();
    if (render->streamType() == type) return;
    // The type is changed only while video is stopped. If the render is set to the big stream and
    // the small one is granted, the types differ, so the video stops, changes type, starts again
    // and the switch is recorded.
    render->stopVideo();
    render->setStreamType(type);
    render->startVideo();
    zvmorvik::ZVCKeyPointReportModule::getInstance()->setRemoteQuality(tinyIdText(tinyId), kQualityRemoteStreamSwitch,
                                                                      0, type);
  });
}

void KIVOCloudImpl::onNotify(uint64_t tinyId, KivoStreamType /*type*/, int errCode, std::string errMsg) {
  asyncRun([this, tinyId, errCode, errMsg] {
    std::string userId = _param ? _param->userId : std::string();
    bool remote = false;
    for (const auto& u : _roomInfo->allUsers()) {
      if (u->tinyId == tinyId) {
        userId = u->userId;
        remote = true;
      }
    }
    const std::string line = format("notify code:%d msg:%s", errCode, errMsg.c_str());
    if (_dashBoard) {
      // A tiny id that matches no member is treated as the local side's, so its line goes to the
      // local log.
      if (remote) {
        _dashBoard->appendRemoteLog(userId, line);
      } else {
        _dashBoard->appendLocalLog(line);
      }
    }
    // Code 0 is a plain notice: it appears on the dashboard but is not sent to the host as an
    // error.
    if (errCode != 0) sendErrorToDelegate(errCode, errMsg, std::nullopt);
  });
}

void KIVOCloudImpl::onRequestKeyFrame(const std::string& tinyId, KivoStreamType streamType) {
  asyncRun([this, tinyId, streamType] {
    zvf_log(kLevelInfo, __FILE__, __LINE__, "onRequestKeyFrame", "onRequestKeyFrame tinyId:%s streamType:%d",
            tinyId.c_str(), static_cast<int>(streamType));
    // Tiny ids are unsigned 64-bit: read the whole range, refuse anything
    // else rather than asking for some other user's key frame.
    errno = 0;
    char* end = nullptr;
    const unsigned long long id = std::strtoull(tinyId.c_str(), &end, 10);
    // strtoull alone is too lenient: it skips leading spaces and turns "-1" into
    // 18446744073709551615, so the first character must be a digit. ERANGE catches numbers beyond
    // 64 bits, which is why errno is cleared beforehand, and the end pointer catches trailing text
    // as in "12a".
    if (tinyId.empty() || tinyId[0] < '0' || tinyId[0] > '9' || errno == ERANGE || !end || *end != '\0') {
      zvf_log(kLevelWarn, __FILE__, __LINE__, "onRequestKeyFrame", "key frame request for bad tiny id dropped: %s",
              tinyId.c_str());
      return;
    }
    if (_roomCore) _roomCore->RequestKeyFrame(id, streamType);
  });
}

// Walks the live member list, so it belongs on the engine queue like the other users of
// `_roomInfo`. An unknown id gives nullopt, which a caller can tell from an empty user id.
std::optional<std::string> KIVOCloudImpl::_userIDFromTinyID(const std::string& tinyId) {
  for (const auto& u : _roomInfo->allUsers()) {
    if (u->strTinyId == tinyId) return u->userId;
  }
  return std::nullopt;
}

}  // namespace kivo::api

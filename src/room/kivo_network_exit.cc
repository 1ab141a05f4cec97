// Leaving: the exit (at once, after a delay, or pending until the running
// enter answers), the app's quit, the quit answer, the kick-out push, the
// switch to another room and the role change. Everything but the first
// lines of the public operations runs on the work loop.
#include <string>
#include <utility>

#include "base/event/zvc_event_recorder_proxy.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/time/zvc_time.h"
#include "net/ping/ping_tool.h"
#include "room/kivo_network_impl.h"
#include "room/kivo_network_records.h"
#include "telemetry/key_point_report.h"
#include "telemetry/log_uploader.h"
#include "telemetry/online_log.h"

// Leaves a room in one of two ways. FullExit clears the room state, goes back to idle and tells
// the host, while a room switch or a role change clears less, edits enter_param_ and enters again
// through EnterRoomInternal. The re-entering paths send the quit first, then clean up, restore the
// user id and set the new parameters. Flags such as exit_pending_, switch_pending_ and
// role_change_pending_ mark an operation that is still running. Calls to the delegate tell the
// host how each operation ended.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

// The largest uint32. In a room request it marks that the text id, not the number, names the room.
constexpr uint32_t kNoRoomNumber = 4294967295u;
constexpr const char* kAllUsersId = "18446744073709551615";
constexpr const char* kKickOutReason = "kick out by server";
// Send settings of the quit command: tries and spacing in ms.
constexpr int kQuitTries = 5;
constexpr int kExitQuitIntervalMs = 1000;
// A quit that is followed at once by a new enter is repeated at closer intervals than a final one.
constexpr int kReenterQuitIntervalMs = 200;

// True when neither form of id names a room. Number 4294967295 with text "abc" is a room, and so
// is number 123 with no text; number 0 with empty text is not.
bool HasNoRoom(const _KIVONetworkEnterRoomParam& param) {
  return (param.roomId == 0 || param.roomId == kNoRoomNumber) && param.strRoomId.empty();
}

}  // namespace

// ---- exit ----

int KIVONetworkImpl::ExitRoom() {
  // Returns before the exit is necessarily done. The host learns of the end through onExitRoom.
  ExitRoomInternal(1, 0);
  return 0;
}

// The key point is tagged when the exit is asked for, so a delay falls after its start.
void KIVONetworkImpl::ExitRoomInternal(JQ_QuitRoomReason reason, int delayMs) {
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(31001, -1);
  // The delay applies to the whole decision: ExitBody looks at the state when it runs, not at the
  // state when the exit was requested.
  if (delayMs > 0) {
    DelayOnWork(delayMs, [reason](KIVONetworkImpl& self) { self.ExitBody(reason); });
  } else {
    RunOnWork([reason](KIVONetworkImpl& self) { self.ExitBody(reason); });
  }
  // The caller may release the facade right away: the core (and with it the
  // signaling that repeats the quit) stays for a second. The reference is
  // dropped inside the task, as every task that holds the core does.
  work_looper_->PostPeriodTask(
      ZV_FROM_HERE, kExitKeepAliveMs, [keep = shared_from_this()]() mutable { keep.reset(); }, false);
}

// Chooses between leaving now and waiting. Idle also takes the direct way, so an exit without a
// room still cleans up and still answers the host.
void KIVONetworkImpl::ExitBody(JQ_QuitRoomReason reason) {
  if (state_ == Statu_Idle || state_ == Statu_InRoom) {
    FullExit(reason);
    return;
  }
  // An enter or a retry runs: its next answer finishes the exit.
  exit_pending_ = true;
  if (signaling_) signaling_->notifyQuitRoom();
  ROOM_LOG(kLevelInfo, "delay exitRoomInternal, return");
}

// Goes through a fixed order: report, quit command, cleanup, then the host's callback. The report
// and the quit are issued before CleanAllInfo, while the room's data is still in place.
void KIVONetworkImpl::FullExit(JQ_QuitRoomReason reason) {
  // With no room number there was no room to leave, so no exit event is recorded.
  if (room_num_ != 0) {
    ZVCEventRecorderProxy::addEventMsg(kAllUsersId, 5008, 1, 0xFFFFFFFFu, "", 0);
  }
  DoDataReport(true);
  role_change_pending_ = false;
  role_change_start_ms_ = 0;
  // From here on, the key-frame and RPS acknowledgement pushes are ignored, since their handlers
  // check for 0.
  room_num_ = 0;
  if (signaling_) signaling_->requestQuitRoom(kQuitTries, kExitQuitIntervalMs, reason);
  if (speed_test_) speed_test_->Stop();
  if (ping_tool_) ping_tool_->Stop();
  // The account given to Init stays, so that the next EnterRoom needs no
  // new Init.
  const std::string user_id = local_account_.userId;
  const std::string user_sig = user_sig_;
  CleanAllInfo();
  // Written back from copies taken before CleanAllInfo. Another account value that should outlast
  // an exit needs the same treatment.
  local_account_.userId = user_id;
  user_sig_ = user_sig;
  state_ = Statu_Idle;

  muted_bits_ = 0;
  black_stream_ = false;
  small_stream_ = false;
  up_stream_infos_.clear();
  main_stream_id_.clear();
  sub_stream_id_.clear();
  m_mixPending = false;
  reenter_disabled_ = false;
  av_sync_audio_user_.clear();
  av_sync_video_user_.clear();
  // Must come before PublishEnterRole, which passes on the role of the reset parameters.
  // SwitchRoomBody and ChangeRoleBody look at this structure to tell whether a room was entered.
  enter_param_ = _KIVONetworkEnterRoomParam();
  PublishEnterRole();
  publishing_cached_ = false;
  change_ability_cached_ = false;
  cdn_relay_cached_ = false;
  publishing_report_pending_ = false;
  cdn_report_pending_ = false;
  cdn_param_ = KIVOPublishCDNParamInternal();
  m_stopMcuMixReq.uint64_session_id.clear();
  m_mixConfig = KIVOTranscodingConfigInternal();

  ResetTranscodingAdapter();
  ZVCLogUploader::instance()->recordLogInfo();
  if (user_list_manager_) {
    user_list_manager_->clear();
    user_list_manager_->stop();
  }
  UninitMixTemplates();
  switch_pending_ = false;
  requested_up_streams_.clear();
  // Kept last, so a host that enters again from inside the callback finds idle state and cleared
  // members.
  if (auto delegate = LockDelegate()) delegate->onExitRoom(0, "");
}

// Sends the quit command alone: no state is cleared and onExitRoom is not called, unlike ExitRoom.
int KIVONetworkImpl::requestQuitRoom(JQ_QuitRoomReason reason) {
  morvik::monitor::OnlineLog(2, "requestQuitRoom", "", 0, nullptr);
  // The signaling is touched on its work loop only.
  work_looper_->RunTask(ZV_FROM_HERE, [weak = weak_from_this(), reason] {
    auto self = weak.lock();
    if (!self) return;
    if (auto signaling = self->signaling_) signaling->requestQuitRoom(kQuitTries, kExitQuitIntervalMs, reason);
  });
  return 0;
}

// Logs the result and nothing more. FullExit does not wait for this answer before it tells the
// host.
void KIVONetworkImpl::onRequestQuitRoom(int32_t code, const std::string&) {
  if (code != 0) {
    ROOM_LOG(kLevelError, "KIVONetwork: quit room failed:%d", code);
  } else {
    ROOM_LOG(kLevelInfo, "KIVONetwork: quit room rsp ok");
  }
}

void KIVONetworkImpl::onReceiveKickOutPush(const uint32_t& roomNum, const JQ_S2CKickOutReq* push) {
  // The code travels as u32 and means the same bits as an int32.
  const int32_t code = push ? static_cast<int32_t>(push->uint32_code) : 0;
  // Logged before the room check, so a push for another room leaves a trace too. A null push shows
  // code 0 and the default reason.
  std::string line = "KIVONetwork: onReceiveKickOutPush, roomNum:" + std::to_string(roomNum) +
                     " m_RoomID:" + std::to_string(room_num_.load()) + " kickOut code:" + std::to_string(code) +
                     " reason:" + (push ? push->str_reason : std::string(" ") + kKickOutReason);
  morvik::monitor::OnlineLog(3, line.c_str(), "", 0, nullptr);
  // A push for a room that is no longer the current one, such as one left by a switch, must not
  // end the new room.
  if (roomNum != room_num_) return;
  // The exit and the onKickOut call below are scheduled with the same delay, the exit first.
  ExitRoomInternal(4, kKickOutDelayMs);
  // An empty reason from the server is replaced as well. Code and text are copied into the task,
  // since the push pointer may not outlive this call.
  const std::string reason = push && !push->str_reason.empty() ? push->str_reason : kKickOutReason;
  DelayOnWork(kKickOutDelayMs, [code, reason](KIVONetworkImpl& self) {
    if (auto delegate = self.LockDelegate()) delegate->onKickOut(code, reason);
  });
}

// ---- switch of room ----

void KIVONetworkImpl::SwitchRoom(const SwitchRoomConfig& config) {
  ROOM_LOG(kLevelInfo, "SwitchRoom roomid: %u, str_roomid: %s", config.roomId, config.strRoomId.c_str());
  RunOnWork([config](KIVONetworkImpl& self) { self.SwitchRoomBody(config); });
}

// Checks the target, then the earlier entry, then whether it is the same room, and last whether a
// switch is running. The first three refusals answer through onSwitchRoom, the last one is only
// logged.
void KIVONetworkImpl::SwitchRoomBody(const SwitchRoomConfig& config) {
  uint32_t number = config.roomId;
  std::string text;
  // A usable number wins over the text: 123 with "abc" becomes 123 and no text. With number 0 and
  // "abc" the pair becomes 4294967295 and "abc", the form that the later checks and enter_param_
  // use.
  if (number == 0 || number == kNoRoomNumber) {
    number = kNoRoomNumber;
    text = config.strRoomId;
  }
  auto report = [this](int32_t code, const std::string& message) {
    if (auto delegate = LockDelegate()) delegate->onSwitchRoom(code, message);
  };
  if (number == kNoRoomNumber && text.empty()) {
    report(-3318, "Room id is invalid!");
    return;
  }
  // The re-entry reuses the stored parameters, so there must be a user, a signature and an earlier
  // room to start from.
  if (local_account_.userId.empty() || enter_param_.userSig.empty() || HasNoRoom(enter_param_)) {
    report(-3301, "Haven't entered room before!");
    return;
  }
  // Texts are compared when the target has one, numbers otherwise. The same room counts as success
  // and nothing is sent.
  if ((!text.empty() && text == enter_param_.strRoomId) || (text.empty() && number == enter_param_.roomId)) {
    report(0, "Switch room to the same one");
    return;
  }
  if (switch_pending_) {
    ROOM_LOG(kLevelError, "Switch room hasn't finished!");
    return;
  }

  switch_pending_ = true;
  // A role change still under way is closed as successful here. Its role is already in
  // enter_param_, so the enter below carries it along.
  if (role_change_pending_) {
    role_change_pending_ = false;
    role_change_start_ms_ = 0;
    if (auto delegate = LockDelegate()) delegate->onChangeRole(0, ChangeRoleMsg(""));
  }
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(31001, -1);
  if (signaling_) signaling_->requestQuitRoom(kQuitTries, kReenterQuitIntervalMs, 1);
  if (speed_test_) speed_test_->Stop();
  const std::string user_id = local_account_.userId;
  CleanAllInfo();
  local_account_.userId = user_id;
  // Neither idle nor in a room, so an exit requested during the re-entry is held as pending by
  // ExitBody.
  state_ = Statu_RequestedTokon;
  SetAccessServer(JQ_Server());
  ResetTranscodingAdapter();
  enter_param_.roomId = number;
  enter_param_.strRoomId = text;
  enter_param_.isRetry = false;
  // An empty signature or map key means "keep the one from the previous enter".
  if (!config.userSig.empty()) {
    user_sig_ = config.userSig;
    enter_param_.userSig = config.userSig;
  }
  if (!config.privateMapKey.empty()) enter_param_.privateMapKey = config.privateMapKey;
  ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(30001, -1);
  enter_param_.reenterReason = 1;
  EnterRoomInternal(enter_param_);
}

// ---- role change ----

void KIVONetworkImpl::ChangeRole(uint32_t role) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: ChangeRole [%d] ", static_cast<int>(role));
  RunOnWork([role](KIVONetworkImpl& self) { self.ChangeRoleBody(role); });
}

// Has two ways to change the role. An audience member with access_server_kind_ 0 sends one request
// and stays in the room, and onRequestChangeRole finishes the job. All other cases quit if needed
// and enter again with the new role.
void KIVONetworkImpl::ChangeRoleBody(uint32_t role) {
  auto report = [this](int32_t code, const std::string& message) {
    if (auto delegate = LockDelegate()) delegate->onChangeRole(code, message);
  };
  if (role == enter_param_.role) {
    report(0, ChangeRoleMsg("Same role."));
    return;
  }
  if (HasNoRoom(enter_param_)) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: change role before enter room, ignore. %u, %s", enter_param_.roomId,
             enter_param_.strRoomId.c_str());
    report(-102029, ChangeRoleMsg("Change role failed, roomid invalid."));
    return;
  }
  if (enter_param_.role == 21 && access_server_kind_ == 0) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: ChangeRole %d to %d, current connect acc. ",
             static_cast<int>(enter_param_.role), static_cast<int>(role));
    // Set before the server has agreed. onRequestChangeRole puts it back to 21 when the answer is
    // a failure.
    enter_param_.role = role;
    PublishEnterRole();
    if (signaling_) signaling_->requestChangeRole(role);
    return;
  }

  role_change_pending_ = true;
  role_change_start_ms_ = zvf_gettickcount();
  uint32_t reenter_reason = 1;
  // A quit is sent only from inside a room, and the re-enter reason records it: 3 after a quit, 1
  // without one.
  if (state_ == Statu_InRoom) {
    if (signaling_) signaling_->requestQuitRoom(kQuitTries, kReenterQuitIntervalMs, 3);
    reenter_reason = 3;
  }
  enter_param_.reenterReason = reenter_reason;
  if (speed_test_) speed_test_->Stop();
  const std::string user_id = local_account_.userId;
  SetAccessServer(JQ_Server());
  CleanAllInfo();
  local_account_.userId = user_id;
  state_ = Statu_RequestedTokon;
  ResetTranscodingAdapter();
  enter_param_.role = role;
  // Follows the role assignment, as it publishes what enter_param_ holds.
  PublishEnterRole();
  enter_param_.isRetry = false;
  // An audience relays nothing to a CDN.
  if (role == 21) cdn_param_ = KIVOPublishCDNParamInternal();
  // The last step, because it works from the parameters and state prepared above.
  EnterRoomInternal(enter_param_);
}

// Going back to 21 on failure is right because the request is sent from ChangeRoleBody only when
// the old role was 21.
void KIVONetworkImpl::onRequestChangeRole(int32_t code, const std::string& message) {
  if (code != 0) enter_param_.role = 21;
  PublishEnterRole();
  // Asked for after the role is settled, so that both the play defaults and the server's answer
  // match it, also when the change failed.
  requestQueryConfig();
  ZVCKeyPointReportModule::getInstance()->setLocalUserRole(enter_param_.role);
  const std::string text = ChangeRoleMsg(message);
  if (auto delegate = LockDelegate()) delegate->onChangeRole(code, text);
}

}  // namespace zvmorvik

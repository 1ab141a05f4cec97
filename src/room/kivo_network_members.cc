// The room's remote members: merging the service's audio/video member list
// (entered, exited and changed users, subscriptions by receive mode, the
// own-state correction, key-frame requests to the local encoders, reports
// and logs), the deferred first-video report, the user-list pushes and the
// roster's results.
#include <algorithm>
#include <utility>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "room/kivo_network_impl.h"
#include "transport/qos/kivo_qos.h"
#include "telemetry/data_report_manager.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"

#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

constexpr uint32_t kStatePK = 0x80;
constexpr uint32_t kStateMuteBits = 0x70;
constexpr uint32_t kVideoBits = 0x1 | 0x2 | 0x4;

// The state as the core reads it: a user in a cross-room connection has no
// small video.
uint32_t EffectiveState(uint32_t raw) { return (raw & kStatePK) ? (raw & ~0x2u) : raw; }

bool SameUser(const _KIVOAccountInfo& user, uint64_t tinyId, const std::string& userId) {
  return user.tinyId == tinyId && user.userId == userId;
}

}  // namespace

KIVONetworkImpl::_UserInfo* KIVONetworkImpl::FindMemberLocked(uint64_t tinyId) {
  auto it = std::find_if(members_.begin(), members_.end(), [tinyId](const _UserInfo& u) { return u.tinyId == tinyId; });
  return it == members_.end() ? nullptr : &*it;
}

void KIVONetworkImpl::MergeAVUserList(const std::vector<JQ_AccountInfo>& list, bool fromEnterRoom) {
  // 1. The roster first: it may report a user it did not know yet.
  if (user_list_manager_) user_list_manager_->mergeAVUserListPush(list, false);
  const std::vector<JQ_AccountInfo> copy = list;

  std::vector<_UserInfo> old;
  std::vector<_KIVOAccountInfo> entered;
  std::vector<_KIVOAccountInfo> changed;
  std::vector<uint32_t> changed_types;
  bool fix_own_state = false;
  {
    // 2.-4. Rebuild the member list.
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    old.swap(members_);
    const uint64_t self_id = local_tiny_id_.load();
    self_account_.tinyId = self_id;
    for (const JQ_AccountInfo& entry : copy) {
      if (entry.uint64_tinyid == self_id) {
        self_account_.extraValue = entry.uint32_member_ext;
        self_account_.state = entry.uint32_stream_bits;
        const uint64_t now = zvf_gettickcount();
        if (own_state_fix_ms_ == 0) own_state_fix_ms_ = now;
        if ((entry.uint32_stream_bits & kStateMuteBits) != (muted_bits_ & kStateMuteBits) &&
            now > own_state_fix_ms_ + kOwnStateFixIntervalMs) {
          fix_own_state = true;
          own_state_fix_ms_ = now;
        }
        continue;
      }
      if (entry.uint64_tinyid == 0) continue;
      _UserInfo user;
      user.tinyId = entry.uint64_tinyid;
      user.strTinyId = std::to_string(entry.uint64_tinyid);
      user.userId = entry.str_userid.empty() ? user.strTinyId : entry.str_userid;
      user.extraValue = entry.uint32_member_ext;
      user.state = EffectiveState(entry.uint32_stream_bits);
      auto before = std::find_if(old.begin(), old.end(),
                                 [&](const _UserInfo& u) { return SameUser(u, user.tinyId, user.userId); });
      if (before == old.end()) {
        user.reqVideoType = prior_remote_video_type_;
        user.recvBits = 0;
        entered.push_back(user);
      } else {
        user.prevState = before->state;
        user.reqVideoType = before->reqVideoType;
        user.recvBits = before->recvBits;
        if (before->state != user.state) {
          changed.push_back(user);
          changed_types.push_back(before->reqVideoType);
        }
      }
      members_.push_back(std::move(user));
    }
    for (const _UserInfo& user : members_) {
      ZVCKeyPointReportModule::getInstance()->addRemoteUserInfo(user.userId, user.tinyId, user.state, fromEnterRoom);
    }
  }
  // The own state is announced again outside the member lock.
  if (fix_own_state) setSelfBitState(0, 0);

  // 5.-6. Users that left.
  std::vector<_KIVOAccountInfo> exited;
  std::vector<std::pair<uint64_t, KivoStreamType>> cancels;
  for (const _UserInfo& user : old) {
    const bool listed = std::any_of(copy.begin(), copy.end(), [&](const JQ_AccountInfo& e) {
      const std::string id = e.str_userid.empty() ? std::to_string(e.uint64_tinyid) : e.str_userid;
      return e.uint64_tinyid == user.tinyId && id == user.userId;
    });
    if (listed) continue;
    ForgetReplayWindows(user.tinyId);  // it may come back numbering afresh
    _KIVOAccountInfo gone = user;
    gone.prevState = user.state;
    exited.push_back(std::move(gone));
    for (KivoStreamType type :
         {KivoStreamTypeAudio, KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo, KivoStreamTypeSubVideo}) {
      cancels.emplace_back(user.tinyId, type);
    }
  }
  if (!cancels.empty()) CancelDownStream(cancels, true);

  // 7. Entered users subscribe by the receive mode.
  for (const _KIVOAccountInfo& user : entered) {
    SubscribeEnteredMember(user.tinyId);
    ReportFirstVideoLater(user);
  }
  // 8. Changed users follow their new state.
  bool bits_changed = false;
  for (size_t i = 0; i < changed.size(); ++i) {
    if (ResubscribeChangedMember(changed[i].tinyId, changed_types[i])) bits_changed = true;
    ReportFirstVideoLater(changed[i]);
  }
  if (bits_changed) RequestVideoFullList(100);

  // 9. A new viewer (or an empty room) needs a fresh key frame.
  bool emptied = false;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    emptied = !old.empty() && members_.empty();
  }
  if (!entered.empty() || emptied) {
    RequestLocalKeyFrame(&big_rps_sink_, KivoStreamTypeBigVideo);
    RequestLocalKeyFrame(&sub_rps_sink_, KivoStreamTypeSubVideo);
  }
  // 10.
  if (qos_ && (!entered.empty() || !exited.empty())) {
    size_t count = 0;
    {
      std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
      count = members_.size();
    }
    qos_->onMemberSizeChanged(static_cast<int>(count));
  }
  // 11.
  setRemoteCodecDataProcessingCallback(entered);
  // 12.
  if (LockDelegate() && (!entered.empty() || !exited.empty() || !changed.empty())) {
    LogMerge(copy, entered, exited, changed);
    CallDelegate([entered, exited, changed](Delegate& delegate) {
      delegate.onAVUserListChange(entered, exited, changed);
    });
  }
  // 13.
  for (const _KIVOAccountInfo& user : entered) {
    KivoDataReportManager::getInstance()->addRemoteUserInfo(user.userId, user.tinyId);
  }
  for (const _KIVOAccountInfo& user : exited) {
    KivoDataReportManager::getInstance()->removeRemoteUserInfo(user.tinyId);
    ZVCKeyPointReportModule::getInstance()->removeRemoteUserInfo(user.tinyId);
  }
}

// The member's bits change under user_list_mutex_; the down streams are
// added after it is released, so no stream start, loop stop or audio-engine
// call happens under a member lock.
void KIVONetworkImpl::SubscribeEnteredMember(uint64_t tinyId) {
  bool audio = false;
  KivoStreamType video = KivoStreamTypeNone;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    _UserInfo* user = FindMemberLocked(tinyId);
    if (user == nullptr) return;
    const uint32_t mode = enter_param_.recvMode;
    if (mode == 1 || mode == 2) {
      user->recvBits |= 0x8;
      audio = true;
    }
    if (mode == 4) user->recvBits = 0;
    if (mode == 1 || mode == 3) {
      user->recvBits &= ~0x3u;
      if (prior_remote_video_type_ == 3 && (user->state & 0x2)) {
        user->recvBits |= 0x2;
        video = KivoStreamTypeSmallVideo;
      } else {
        user->recvBits |= 0x1;
        video = KivoStreamTypeBigVideo;
      }
    }
  }
  // Audio is asked for whether or not the user publishes it yet; video
  // only when published.
  if (audio) AddDownStreamInternal(tinyId, KivoStreamTypeAudio, true);
  if (video != KivoStreamTypeNone) AddDownStreamInternal(tinyId, video, false);
}

bool KIVONetworkImpl::ResubscribeChangedMember(uint64_t tinyId, uint32_t requestedType) {
  bool big_small = false;
  bool sub = false;
  bool audio = false;
  uint32_t state = 0;
  bool changed = false;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    _UserInfo* user = FindMemberLocked(tinyId);
    if (user == nullptr) return false;
    const uint32_t before = user->recvBits;
    state = user->state;
    if ((user->recvBits & 0x3) && (state & 0x3)) {
      user->recvBits &= ~0x3u;
      if (requestedType == 3 && (state & 0x2)) {
        user->recvBits |= 0x2;
      } else if (requestedType == 2 || requestedType == 3) {
        user->recvBits |= ((state & 0x2) && !(state & 0x1)) ? 0x2 : 0x1;
      }
      big_small = true;
    }
    sub = (user->recvBits & 0x4) && (state & 0x4);
    audio = (user->recvBits & 0x8) && (state & 0x8);
    changed = user->recvBits != before;
  }
  if (big_small) AddBigSmallDownStream(tinyId, static_cast<KivoStreamType>(requestedType), state, false);
  if (sub) AddDownStreamInternal(tinyId, KivoStreamTypeSubVideo, false);
  if (audio) AddDownStreamInternal(tinyId, KivoStreamTypeAudio, true);
  return changed;
}

void KIVONetworkImpl::ReportFirstVideoLater(const _KIVOAccountInfo& user) {
  if ((user.state & kVideoBits) == 0) return;
  const uint64_t tiny_id = user.tinyId;
  const uint32_t state = user.state;
  work_looper_->PostPeriodTask(
      ZV_FROM_HERE, kFirstVideoReportDelayMs,
      [weak = weak_from_this(), tiny_id, state] {
        auto self = weak.lock();
        if (!self) {
          if (auto looper = ZVCIOLooper::GetCurrentThreadLooper()) looper->CancelCurrentPeriodTask();
          return;
        }
        auto delegate = self->LockDelegate();
        if (!delegate) return;
        const KivoStreamType type = (state & 0x1)   ? KivoStreamTypeBigVideo
                                    : (state & 0x2) ? KivoStreamTypeSmallVideo
                                                    : KivoStreamTypeSubVideo;
        delegate->onRecvFirstVideo(tiny_id, type);
      },
      false);
}

void KIVONetworkImpl::RequestLocalKeyFrame(std::weak_ptr<void>* holder, KivoStreamType type) {
  if (auto sink = LockRpsCtrl(holder, type)) sink->OnRequestIFrame();
}

// ---- logs ----

std::string KIVONetworkImpl::UserListText(const char* prefix, const std::vector<_KIVOAccountInfo>& users) {
  if (users.empty()) return std::string();
  std::string text = prefix;
  // A large push must not grow one log line without bound.
  const size_t count = std::min(users.size(), kMaxLoggedUsers);
  for (size_t i = 0; i < count; ++i) {
    text += "[" + users[i].userId + "|" + std::to_string(users[i].tinyId) + "|" + State2String(users[i].state) + "]";
  }
  return text;
}

void KIVONetworkImpl::DumpMembersLocked(const std::vector<JQ_AccountInfo>& list) {
  ROOM_LOG(kLevelInfo, "KIVONetwork: begin dump avuser list, self %s tinyid [%llu]", self_account_.userId.c_str(),
           static_cast<unsigned long long>(self_account_.tinyId));
  const size_t count = std::min(list.size(), kMaxLoggedUsers);
  for (size_t i = 0; i < count; ++i) {
    ROOM_LOG(kLevelInfo, "KIVONetwork: dump avuser %s [%llu] state:%X", list[i].str_userid.c_str(),
             static_cast<unsigned long long>(list[i].uint64_tinyid), list[i].uint32_stream_bits);
  }
  ROOM_LOG(kLevelInfo, "KIVONetwork: end dump avuser list");
}

void KIVONetworkImpl::LogMerge(const std::vector<JQ_AccountInfo>& list, const std::vector<_KIVOAccountInfo>& entered,
                               const std::vector<_KIVOAccountInfo>& exited,
                               const std::vector<_KIVOAccountInfo>& changed) {
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    DumpMembersLocked(list);
  }
  for (const std::string& text : {UserListText("Remote-KIVONetwork: Enter UserList: ", entered),
                                  UserListText("Remote-KIVONetwork: Exit UserList: ", exited),
                                  UserListText("Remote-KIVONetwork: StateChange UserList: ", changed)}) {
    if (!text.empty()) morvik::monitor::OnlineLog(2, text.c_str(), "", 0, nullptr);
  }
}

// ---- pushes and the roster ----

bool KIVONetworkImpl::RosterPushTaken(const char* kind) {
  // Members of a room are news only once its enter was accepted: the
  // service may push its roster right after an enter answer this side
  // could not take, and the host must not hear of users of a room it never
  // entered. The enter answer carries the roster, and the whole sync that
  // follows it repairs what was missed.
  const uint32_t state = state_.load();
  if (state == Statu_InRoom) return true;
  ROOM_LOG(kLevelWarn, "KIVONetwork: recv %s push before the enter was accepted, statu[%d]: dropped", kind,
           static_cast<int>(state));
  return false;
}

void KIVONetworkImpl::onReceiveUserListPush(int32_t code, const std::string&,
                                            const std::vector<JQ_AccountInfo>* accounts) {
  if (code != 0) ROOM_LOG(kLevelError, "KIVONetwork: recv user list push error:%d", code);
  const uint32_t state = state_.load();
  if (state <= Statu_RequestingAccIP) {
    // After a leave (idle) this is a push the service sent before it took
    // the quit (another member's leave crossing ours): no error.
    ROOM_LOG(state == Statu_Idle ? kLevelInfo : kLevelError, "KIVONetwork: recv user list push, but statu[%d] error!!!",
             static_cast<int>(state));
    return;
  }
  if (!RosterPushTaken("user list")) return;
  if (!user_list_pushed_) {
    user_list_pushed_ = true;
    ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(30008, -1);
  }
  if (accounts == nullptr) {
    ROOM_LOG(kLevelWarn, "KIVONetwork: recv user list nullptr");
    MergeAVUserList({}, false);
    return;
  }
  MergeAVUserList(*accounts, false);
}

void KIVONetworkImpl::onReceiveIncSyncUserStatusPush(int32_t, const std::string&, const JQ_SyncUserState* state,
                                                     const uint32_t& seq) {
  if (!user_list_manager_ || !RosterPushTaken("inc sync")) return;
  // A member that enters again (after a crash its leave never came) starts
  // a new stay numbered afresh: its packets are judged against no old mark.
  // Only the next push in order counts, never an old one sent again.
  if (state != nullptr && state->uint32_action == 1 && state->uint64_tinyid != 0 &&
      seq == static_cast<uint32_t>(user_list_manager_->seq() + 1)) {
    ForgetReplayWindows(state->uint64_tinyid);
  }
  user_list_manager_->mergeIncSyncUserList(state, seq);
}

void KIVONetworkImpl::onRequestWholeSyncUserList(int32_t code, const JQ_C2SWholeSyncRoomRes& res) {
  if (code != 0 || !user_list_manager_) return;
  std::vector<uint64_t> removed;
  user_list_manager_->mergeWholeSyncUserList(res, removed);
}

void KIVONetworkImpl::onUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                                       const std::vector<_KIVOAccountInfo>& exited) {
  std::vector<_KIVOAccountInfo> local_exited;
  std::vector<std::pair<uint64_t, KivoStreamType>> cancels;
  {
    std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
    for (const _KIVOAccountInfo& record : exited) {
      auto it = std::find_if(members_.begin(), members_.end(),
                             [&](const _UserInfo& u) { return u.tinyId == record.tinyId; });
      if (it == members_.end()) continue;
      local_exited.push_back(*it);
      for (KivoStreamType type :
           {KivoStreamTypeAudio, KivoStreamTypeBigVideo, KivoStreamTypeSmallVideo, KivoStreamTypeSubVideo}) {
        cancels.emplace_back(record.tinyId, type);
      }
      members_.erase(it);
    }
    if (!local_exited.empty()) {
      std::vector<JQ_AccountInfo> remaining;
      for (const _UserInfo& u : members_) remaining.push_back({u.tinyId, u.userId, u.extraValue, u.state});
      DumpMembersLocked(remaining);
    }
  }
  if (!cancels.empty()) CancelDownStream(cancels, true);
  for (const _KIVOAccountInfo& user : local_exited) {
    // A member that comes back may number its packets afresh.
    ForgetReplayWindows(user.tinyId);
    KivoDataReportManager::getInstance()->removeRemoteUserInfo(user.tinyId);
    ZVCKeyPointReportModule::getInstance()->removeRemoteUserInfo(user.tinyId);
  }
  const std::string text = UserListText("Remote-KIVONetwork: Exit UserList: ", local_exited);
  if (!text.empty()) morvik::monitor::OnlineLog(2, text.c_str(), "", 0, nullptr);
  CallDelegate([local_exited, entered, exited](Delegate& delegate) {
    delegate.onAVUserListChange({}, local_exited, {});
    delegate.onWholeUserListChange(entered, exited);
  });
}

// ---- views ----

std::vector<KIVONetworkImpl::_UserInfo> KIVONetworkImpl::membersSnapshot() {
  std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
  return members_;
}

_KIVOAccountInfo KIVONetworkImpl::selfAccount() {
  std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
  return self_account_;
}

void KIVONetworkImpl::setMembersForTesting(const std::vector<MemberForTesting>& members) {
  std::lock_guard<std::recursive_mutex> users(user_list_mutex_);
  members_.clear();
  for (const MemberForTesting& m : members) {
    _UserInfo user;
    user.tinyId = m.tinyId;
    user.strTinyId = std::to_string(m.tinyId);
    user.userId = m.userId;
    user.state = m.state;
    members_.push_back(std::move(user));
  }
}

}  // namespace zvmorvik

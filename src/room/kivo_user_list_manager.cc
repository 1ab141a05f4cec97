// The roster: incremental pushes, member-list upserts and the periodic
// whole-list sync.
#include "room/kivo_user_list_manager.h"

#include <utility>

#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "signaling/interface/kivo_signaling.h"

// Puts file, line and function of the calling place in front of each log entry; the level and a
// printf-style message follow.
#define ROOM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Builds the record handed to the delegate. The id goes in twice, as a number and as decimal text,
// so 42 also gives "42".
_KIVOAccountInfo AccountOf(uint64_t tinyId, const std::string& userId, uint32_t state, uint32_t exitReason) {
  _KIVOAccountInfo info;
  info.tinyId = tinyId;
  info.strTinyId = std::to_string(tinyId);
  info.userId = userId;
  info.state = state;
  info.exitReason = exitReason;
  return info;
}

}  // namespace

KIVOUserListManager::KIVOUserListManager(std::weak_ptr<Delegate> delegate, std::weak_ptr<ZVCIOLooper> work,
                                         std::weak_ptr<KIvoSignaling> signaling)
    : delegate_(std::move(delegate)), work_(std::move(work)), signaling_(std::move(signaling)) {}

// Cancels the periodic task if the looper still lives. A run that still comes later finds its weak
// reference expired and does not touch the object.
KIVOUserListManager::~KIVOUserListManager() { stop(); }

void KIVOUserListManager::start(const uint64_t& selfTinyId) {
  // stop() zeroes self_tiny_id_, so it must come before the assignment below. It also cancels an
  // earlier periodic task, so repeated starts do not pile up requests.
  stop();
  self_tiny_id_ = selfTinyId;
  auto work = work_.lock();
  if (!work) return;
  // Captures a weak reference, since a strong one held by the looper would keep the manager alive
  // as long as the task exists.
  auto task = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) {
      // With the manager gone nobody else can cancel by id, so the periodic task ends itself from
      // inside its own run.
      if (auto looper = ZVCIOLooper::GetCurrentThreadLooper()) looper->CancelCurrentPeriodTask();
      return;
    }
    self->requestAllUserList();
  };
  task_id_ = work->PostPeriodTask(ZV_FROM_HERE, kWholeSyncPeriodMs, task, true);
  // The first request goes out now instead of one period (10000 ms) later.
  work->RunTask(ZV_FROM_HERE, task);
}

// Leaves users_ alone: the roster survives a stop, and the first whole list after the next start
// is compared with it, so members who stayed are not reported as entering again.
void KIVOUserListManager::stop() {
  self_tiny_id_ = 0;
  if (auto work = work_.lock()) {
    // Taking the id and leaving -1 is one atomic step, so the same id is not cancelled twice; -1
    // means no task is posted.
    const int id = task_id_.exchange(-1);
    if (id >= 0) work->CancelPeriodTask(id);
  }
  seq_ = 0;
  whole_taken_ = false;
}

// Drops the members without reporting exits and leaves seq_ and whole_taken_ as they are.
void KIVOUserListManager::clear() {
  auto work = work_.lock();
  if (!work) return;
  work->RunTask(ZV_FROM_HERE, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->users_.clear();
  });
}

// With seq_ at 7 only push 8 is taken; a repeated 7 or an early 9 returns false and changes
// nothing. The sum wraps in 32 bits, so 0 follows 4294967295.
bool KIVOUserListManager::mergeIncSyncUserList(const JQ_SyncUserState* state, const unsigned& seq) {
  if (state == nullptr) return false;
  // Out of order: the periodic whole sync repairs the gap.
  if (seq != static_cast<uint32_t>(seq_ + 1)) return false;
  // The number counts as used before the checks below, so a push about the local user or id 0 does
  // not make the next one look out of order.
  seq_ = seq;
  // Tiny id 0 names nobody (as in MergeAVUserList): never reported.
  if (state->uint64_tinyid == self_tiny_id_ || state->uint64_tinyid == 0) return false;
  auto it = users_.find(state->uint64_tinyid);
  // Must be built before the erase below, because it reads the state bits through the iterator. An
  // unknown member gets state 0.
  _KIVOAccountInfo record = AccountOf(state->uint64_tinyid, state->str_userid,
                                      it == users_.end() ? 0 : it->second.state, state->exit_reason);
  std::vector<_KIVOAccountInfo> entered;
  std::vector<_KIVOAccountInfo> exited;
  bool left = false;
  // Action 2 removes a known member and action 1 adds an unknown one. Other pairings, such as
  // action 1 for a member already listed, leave the roster unchanged and report nothing.
  if (state->uint32_action == 2 && it != users_.end()) {
    ROOM_LOG(kLevelInfo, "inc sync user exit:%s %llu reason:%u", state->str_userid.c_str(),
             static_cast<unsigned long long>(state->uint64_tinyid), state->exit_reason);
    users_.erase(it);
    exited.push_back(std::move(record));
    left = true;
  } else if (state->uint32_action == 1 && it == users_.end()) {
    users_[state->uint64_tinyid] = UserInfo{state->uint64_tinyid, state->exit_reason, state->str_userid,
                                            state->uint32_role, state->uint32_action, 0};
    entered.push_back(std::move(record));
  }
  Report(entered, exited);
  return left;
}

// Lists carry no sequence number, so seq_ stays. With old members 1 and 2 and a whole list of 2
// and 3, member 3 enters and 1 exits; the same list as a partial one only adds 3.
void KIVOUserListManager::mergeAVUserListPush(const std::vector<JQ_AccountInfo>& list, bool whole) {
  std::map<uint64_t, UserInfo> old;
  // The swap empties users_ and keeps the former roster in old, so the loop rebuilds from nothing
  // and the leavers can be found afterwards.
  if (whole) old.swap(users_);
  std::vector<_KIVOAccountInfo> entered;
  std::vector<_KIVOAccountInfo> exited;
  for (const JQ_AccountInfo& entry : list) {
    const uint64_t id = entry.uint64_tinyid;
    if (id == 0) continue;  // names nobody
    // For a whole list users_ starts empty, so earlier membership has to be looked up in old.
    const bool known = whole ? old.count(id) != 0 : users_.count(id) != 0;
    if (!known && id != self_tiny_id_) entered.push_back(AccountOf(id, entry.str_userid, 0, 0));
    users_[id] = UserInfo{id, 0, entry.str_userid, 20, 1, entry.uint32_stream_bits};
  }
  if (whole) {
    for (const auto& [id, user] : old) {
      if (users_.count(id) == 0 && id != self_tiny_id_) {
        exited.push_back(AccountOf(id, user.str_userid, user.state, user.exit_reason));
      }
    }
  }
  Report(entered, exited);
}

void KIVOUserListManager::mergeWholeSyncUserList(const JQ_C2SWholeSyncRoomRes& res,
                                                 std::vector<uint64_t>& removedTinyIds) {
  // The first whole list after a start may carry the number the roster
  // already has: the service restarted its numbering at the enter and sent
  // no push since, or only the pushes counted up to it.
  if (res.uint32_sync_flag != 0) return;
  // With seq_ at 5, an answer numbered 4 is dropped, 6 is taken, and 5 is taken only while
  // whole_taken_ is false.
  if (res.uint32_sync_seq < seq_ || (res.uint32_sync_seq == seq_ && whole_taken_)) return;
  whole_taken_ = true;
  seq_ = res.uint32_sync_seq;
  std::map<uint64_t, UserInfo> old;
  old.swap(users_);
  std::vector<_KIVOAccountInfo> entered;
  std::vector<_KIVOAccountInfo> exited;
  for (const JQ_SyncUserState& member : res.rpt_sync_user_state) {
    const uint64_t id = member.uint64_tinyid;
    if (id == 0) continue;  // names nobody
    auto before = old.find(id);
    // The sync record brings no state bits, so those a member list stored earlier are carried
    // over; otherwise each sync would reset them to 0.
    const uint32_t state = before == old.end() ? 0 : before->second.state;
    // The lookup in users_ keeps a newcomer listed twice in one answer from being reported twice.
    if (before == old.end() && id != self_tiny_id_ && users_.count(id) == 0) {
      entered.push_back(AccountOf(id, member.str_userid, 0, member.exit_reason));
    }
    users_[id] = UserInfo{id, member.exit_reason, member.str_userid, member.uint32_role, member.uint32_action, state};
  }
  for (const auto& [id, user] : old) {
    if (users_.count(id) != 0) continue;
    // The local user is included here when missing from the list, but not in exited. Ids are
    // appended to whatever the vector already holds.
    removedTinyIds.push_back(id);
    if (id != self_tiny_id_) exited.push_back(AccountOf(id, user.str_userid, user.state, user.exit_reason));
  }
  Report(entered, exited);
}

// Carries the last number taken, or 0 after a start, stop or reset.
void KIVOUserListManager::requestAllUserList() {
  if (auto signaling = signaling_.lock()) signaling->requestWholeSyncUserList(seq_);
}

// The merge methods call this after updating users_, so a delegate that reads the roster from the
// callback sees the new membership.
void KIVOUserListManager::Report(const std::vector<_KIVOAccountInfo>& entered,
                                 const std::vector<_KIVOAccountInfo>& exited) {
  if (entered.empty() && exited.empty()) return;
  if (auto delegate = delegate_.lock()) delegate->onUserListChange(entered, exited);
}

}  // namespace zvmorvik

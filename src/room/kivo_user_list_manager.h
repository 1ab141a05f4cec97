// KIVOUserListManager: the room's whole roster (audience included), kept
// from the service's incremental user-state pushes (numbered), from the
// audio/video member lists and from a whole-list sync it requests every
// 10000 ms while started. It reports who entered and who left through its
// Delegate; the local user is kept when listed but never reported.
// Threads: every method runs on the room's work loop ("KivoWorkThread");
// the roster has no lock of its own. Only the periodic task id is atomic.
// Owned by a std::shared_ptr (the room core's); it hands out weak
// references to itself for its periodic task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "room/kivo_account_info.h"
#include "signaling/records/jq_enter_room.h"
#include "signaling/records/jq_sync_records.h"

namespace zvmorvik {

class ZVCIOLooper;
class KIvoSignaling;

class KIVOUserListManager : public std::enable_shared_from_this<KIVOUserListManager> {
 public:
  class Delegate {
   public:
    virtual void onUserListChange(const std::vector<_KIVOAccountInfo>& entered,
                                  const std::vector<_KIVOAccountInfo>& exited) = 0;

   protected:
    ~Delegate() = default;
  };

  struct UserInfo {
    uint64_t uint64_tinyid = 0;
    uint32_t exit_reason = 0;
    std::string str_userid;
    uint32_t uint32_role = 0;
    uint32_t uint32_action = 0;
    uint32_t state = 0;  // state bits last seen in a member list; 0 when only the roster knows the user
  };

  static constexpr int kWholeSyncPeriodMs = 10000;

  KIVOUserListManager(std::weak_ptr<Delegate> delegate, std::weak_ptr<ZVCIOLooper> work,
                      std::weak_ptr<KIvoSignaling> signaling);
  ~KIVOUserListManager();
  KIVOUserListManager(const KIVOUserListManager&) = delete;
  KIVOUserListManager& operator=(const KIVOUserListManager&) = delete;

  // Stops (seq 0), keeps `selfTinyId`, asks for the whole list at once and
  // then every kWholeSyncPeriodMs. Runs at every accepted enter or re-enter.
  void start(const uint64_t& selfTinyId);
  // Own tiny id 0, periodic request cancelled, seq 0.
  void stop();
  // Empties the roster on the work loop (at once when already there).
  void clear();
  void resetSeq() {
    seq_ = 0;
    whole_taken_ = false;
  }

  // Takes the push only when `seq` is exactly the last one plus 1 (32-bit);
  // true when a known member left.
  bool mergeIncSyncUserList(const JQ_SyncUserState* state, const unsigned& seq);
  // Upserts the listed members; with `whole`, members missing from the list
  // leave.
  void mergeAVUserListPush(const std::vector<JQ_AccountInfo>& list, bool whole);
  // Replaces the roster when the answer's sequence number is above seq (or
  // equal to it for the first whole list since start or resetSeq) and its
  // field 2 is 0; members that are gone go to `removedTinyIds`.
  void mergeWholeSyncUserList(const JQ_C2SWholeSyncRoomRes& res, std::vector<uint64_t>& removedTinyIds);
  // Sends the whole-list request (0x210C) carrying seq, while the signaling lives.
  void requestAllUserList();

  // Read-only views (work loop, or once it has settled in tests).
  uint32_t seq() const { return seq_; }
  uint64_t selfTinyId() const { return self_tiny_id_; }
  const std::map<uint64_t, UserInfo>& users() const { return users_; }
  int taskId() const { return task_id_.load(); }

 private:
  void Report(const std::vector<_KIVOAccountInfo>& entered, const std::vector<_KIVOAccountInfo>& exited);

  std::weak_ptr<Delegate> delegate_;
  std::weak_ptr<ZVCIOLooper> work_;
  std::weak_ptr<KIvoSignaling> signaling_;
  uint32_t seq_ = 0;
  bool whole_taken_ = false;  // a whole list was taken since start or resetSeq
  std::map<uint64_t, UserInfo> users_;
  std::atomic<int> task_id_{-1};
  uint64_t self_tiny_id_ = 0;
};

}  // namespace zvmorvik

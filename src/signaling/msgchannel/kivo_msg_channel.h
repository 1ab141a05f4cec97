// KIVOMsgChannel: the state behind custom-command messages. It numbers
// outgoing messages per command id (getSeq, any thread, under its one
// mutex), turns acknowledgements into send results, and on the receiving
// side drops duplicates, restores order per sender and command, waits at
// most about 5 s for a missing message and reports each delivered message
// with the count it skipped. Everything but getSeq runs on the runner's
// thread (calls from elsewhere are posted there); the delegate is held
// weakly and called on that thread. Owned by a shared pointer: posted work
// holds the channel weakly and does nothing once it is gone.
// Wire limit: a channel head starts with the command id, so its sealing
// nonce holds only the low 7 bits of the packet's sequence; two messages of
// one command id 128 sequence steps apart with equal head lengths share a
// nonce under the room key. That is the peers' wire rule; keep test traffic
// under 128 messages per command id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "signaling/msgchannel/kivo_msg_channel_delegate.h"
#include "signaling/msgchannel/kivo_msg_channel_runner.h"
#include "signaling/records/jq_heads.h"
#include "signaling/records/jq_sync_records.h"

namespace zvmorvik {

class KIVOMsgChannel : public std::enable_shared_from_this<KIVOMsgChannel> {
 public:
  // A gap is waited for this long (ms) before later messages go out anyway.
  static constexpr uint64_t kExpireMs = 5000;
  // The check timer fires this long (ms) after the first stashed message.
  static constexpr uint64_t kCheckDelayMs = 5050;
  // Received sequences kept per key, and the jump that resets all keys.
  static constexpr uint32_t kWindow = 300;
  // Receiving state is kept for at most this many (command, sender) keys;
  // beyond it the least recently used key is forgotten first.
  static constexpr size_t kMaxKeys = 256;
  // A key without a message for this long (ms) is forgotten.
  static constexpr uint64_t kKeyIdleMs = 10 * 60 * 1000;

  explicit KIVOMsgChannel(std::shared_ptr<KIVOMsgChannelRunner> runner);
  ~KIVOMsgChannel();
  KIVOMsgChannel(const KIVOMsgChannel&) = delete;
  KIVOMsgChannel& operator=(const KIVOMsgChannel&) = delete;

  void setMsgChannelDelegate(std::weak_ptr<KIVOIMsgChannelDelegate> delegate);

  // The message sequence of the next message of cmdId: a random start below
  // 2^30 for a new command id, then one more per message.
  uint32_t getSeq(uint32_t cmdId);

  void handleC2SSendCustomCmdMsgAck(uint32_t cmdId, uint32_t msgSeq, int32_t code,
                                    const std::string& message);
  void handleS2CPushMsg(const JQ_ChannelHead& head, const JQ_UserDefMsgInfo& msg);
  // Forgets the receiving state (stashes, last delivered and received
  // sequences) of every key. Runner thread only.
  void clear();
  // Keys with receiving state (for tests).
  size_t keyCount() const { return key_used_.size(); }

 private:
  // A sender's stream of one command id.
  using Key = std::pair<uint32_t, uint64_t>;  // (cmdId, tinyId)
  enum CheckResult { kStash = 0, kDeliver = 1, kDrop = 2 };

  void handleS2CPushMsgInternal(const JQ_ChannelHead& head, const std::string& data);
  int checkMsg(const ZVSMsgItem& item);
  void recvMsgCallback(ZVSMsgItem& item);
  void retryStashed(uint32_t cmdId, uint64_t tinyId);
  void postNextCheckTask(uint32_t cmdId, uint64_t tinyId);
  void cancelNextCheckTask(uint32_t cmdId, uint64_t tinyId);
  // Marks `key` used now, then forgets idle keys and, above kMaxKeys, the
  // least recently used ones (never `key` itself).
  void touchKey(const Key& key);
  void forgetKey(const Key& key);
  // Runs on the runner's thread at once when already there, else posted.
  void RunOnRunner(KIVOMsgChannelRunner::Task task);

  const std::shared_ptr<KIVOMsgChannelRunner> runner_;
  std::weak_ptr<KIVOIMsgChannelDelegate> delegate_;

  std::mutex seq_mutex_;
  std::map<uint32_t, uint32_t> send_seqs_;
  std::mt19937 random_;

  // Runner thread only.
  std::map<Key, uint32_t> last_delivered_;
  std::map<Key, std::set<uint32_t>> received_;
  std::map<Key, std::map<uint32_t, ZVSMsgItem>> stash_;
  std::map<Key, int> check_tasks_;
  struct KeyUse {
    uint64_t ms;     // time of the last message
    uint64_t order;  // a counter: larger is more recent
  };
  std::map<Key, KeyUse> key_used_;
  uint64_t use_counter_ = 0;
};

}  // namespace zvmorvik

/*
 * Sorts received custom messages into deliver, hold or drop, and numbers outgoing ones. A push
 * moves to the runner thread, its key (command id, sender) is marked used, a repeated sequence
 * number is discarded, and checkMsg decides on the rest. A delivery may free held messages of the
 * same key; what stays held gets one check timer, which each fresh arrival cancels and sets again.
 * The receiving maps have no lock and rely on that one thread; the send counters have a mutex.
 */
#include "signaling/msgchannel/kivo_msg_channel.h"

#include <vector>

#include "base/log/zvc_log.h"

#define MSG_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

KIVOMsgChannel::KIVOMsgChannel(std::shared_ptr<KIVOMsgChannelRunner> runner)
    : runner_(std::move(runner)), random_(std::random_device{}()) {}

KIVOMsgChannel::~KIVOMsgChannel() = default;

void KIVOMsgChannel::setMsgChannelDelegate(std::weak_ptr<KIVOIMsgChannelDelegate> delegate) {
  delegate_ = std::move(delegate);
}

uint32_t KIVOMsgChannel::getSeq(uint32_t cmdId) {
  std::lock_guard<std::mutex> lock(seq_mutex_);
  auto it = send_seqs_.find(cmdId);
  // The map holds the number last handed out, not the next one: a start of 700 is returned first,
  // then 701.
  if (it != send_seqs_.end()) return ++it->second;
  // A private generator: the start must be hard to guess and must not
  // disturb the host's own pseudo-random sequence.
  const uint32_t start = static_cast<uint32_t>(random_()) >> 2;  // below 2^30
  send_seqs_[cmdId] = start;
  return start;
}

void KIVOMsgChannel::RunOnRunner(KIVOMsgChannelRunner::Task task) {
  if (!runner_ || !runner_->IsAlive()) return;
  if (runner_->IsCurrentThread()) {
    task();
  } else {
    runner_->PostTask(std::move(task));
  }
}

void KIVOMsgChannel::handleC2SSendCustomCmdMsgAck(uint32_t cmdId, uint32_t msgSeq, int32_t code,
                                                  const std::string& message) {
  std::weak_ptr<KIVOMsgChannel> weak = weak_from_this();
  RunOnRunner([weak, cmdId, msgSeq, code, message] {
    auto self = weak.lock();
    if (!self) return;
    if (auto delegate = self->delegate_.lock()) {
      delegate->onSendCustomCmdMsgResult(cmdId, msgSeq, code, message);
    }
  });
}

void KIVOMsgChannel::handleS2CPushMsg(const JQ_ChannelHead& head, const JQ_UserDefMsgInfo& msg) {
  std::weak_ptr<KIVOMsgChannel> weak = weak_from_this();
  RunOnRunner([weak, head, data = msg.str_data] {
    if (auto self = weak.lock()) self->handleS2CPushMsgInternal(head, data);
  });
}

void KIVOMsgChannel::handleS2CPushMsgInternal(const JQ_ChannelHead& head, const std::string& data) {
  const Key key{head.uint32_cmd_id, head.uint64_tinyid};
  const uint32_t seq = head.uint32_msg_seq;

  auto last = last_delivered_.find(key);
  if (last != last_delivered_.end()) {
    // Widening to 64 bits lets the difference be negative. With 1000 delivered last, 1300 is 300
    // away and passes, while 1301 clears the state of every key and is then taken as the first
    // message of its stream.
    const int64_t distance = static_cast<int64_t>(last->second) - static_cast<int64_t>(seq);
    if ((distance < 0 ? -distance : distance) > kWindow) {
      MSG_LOG(kLevelWarn, "msg recv: distance between two msgs is larger than %d. clear now!",
              static_cast<int>(kWindow));
      clear();
    }
  }

  touchKey(key);
  std::set<uint32_t>& received = received_[key];
  if (!received.insert(seq).second) return;  // duplicate
  if (received.size() > kWindow) received.erase(received.begin());

  ZVSMsgItem item;
  item.cmdId = head.uint32_cmd_id;
  item.msgSeq = seq;
  item.data = data;
  item.recvTime = runner_->NowMs();
  item.tinyId = head.uint64_tinyid;
  item.reliable = head.bool_reliable;
  item.ordered = head.bool_ordered;

  // This arrival may fill the gap or become the lowest held number, so the timer is set again at
  // the end from what is left. A duplicate has already returned and leaves the timer running.
  cancelNextCheckTask(key.first, key.second);
  switch (checkMsg(item)) {
    case kDeliver:
      recvMsgCallback(item);
      retryStashed(key.first, key.second);
      break;
    case kStash:
      stash_[key][seq] = item;
      break;
    default:
      break;
  }
  postNextCheckTask(key.first, key.second);
}

// With 10 delivered last, an ordered 11 goes out, 10 or lower is dropped, and 13 is held until it
// is more than 5000 ms old. A stream's first message has nothing to compare with and is accepted
// whatever its number.
int KIVOMsgChannel::checkMsg(const ZVSMsgItem& item) {
  if (!item.ordered) return kDeliver;
  auto last = last_delivered_.find(Key{item.cmdId, item.tinyId});
  if (last == last_delivered_.end()) return kDeliver;
  if (item.msgSeq == last->second + 1) return kDeliver;
  if (item.msgSeq <= last->second) {
    MSG_LOG(kLevelWarn, "msg recv: message seq is too old");
    return kDrop;
  }
  const uint64_t now = runner_->NowMs();
  // The first test keeps the unsigned subtraction from wrapping when the wall clock was set back;
  // the message then stays held.
  if (now >= item.recvTime && now - item.recvTime > kExpireMs) {
    MSG_LOG(kLevelWarn, "msg recv: message is expired (> %u)", static_cast<unsigned>(kExpireMs));
    return kDeliver;
  }
  return kStash;
}

void KIVOMsgChannel::recvMsgCallback(ZVSMsgItem& item) {
  const Key key{item.cmdId, item.tinyId};
  auto last = last_delivered_.find(key);
  if (item.ordered && last != last_delivered_.end()) {
    item.lostCount = item.msgSeq - last->second - 1;
  }
  // Recorded before the delegate runs, so a call back into the channel already sees this message
  // as delivered.
  last_delivered_[key] = item.msgSeq;
  if (auto delegate = delegate_.lock()) delegate->onRecvCustomCmdMsg(item);
}

void KIVOMsgChannel::retryStashed(uint32_t cmdId, uint64_t tinyId) {
  const Key key{cmdId, tinyId};
  bool delivered = true;
  // Another pass matters when an expired message overtakes a younger, lower one: with 10 delivered
  // last, 12 still waiting and 14 expired, 14 goes out and the next pass drops 12 as too old.
  while (delivered) {
    delivered = false;
    // One pass in ascending sequence. The stash is looked up again after
    // every delivery because the delegate may reach back into the channel.
    bool started = false;
    uint32_t seen = 0;
    for (;;) {
      auto stash = stash_.find(key);
      if (stash == stash_.end()) return;
      std::map<uint32_t, ZVSMsgItem>& items = stash->second;
      auto it = started ? items.upper_bound(seen) : items.begin();
      if (it == items.end()) {
        if (items.empty()) stash_.erase(stash);
        break;
      }
      started = true;
      seen = it->first;
      const int result = checkMsg(it->second);
      if (result == kStash) continue;
      ZVSMsgItem item = std::move(it->second);
      items.erase(it);
      if (items.empty()) stash_.erase(stash);
      if (result == kDeliver) {
        recvMsgCallback(item);
        delivered = true;
      }
    }
  }
}

void KIVOMsgChannel::postNextCheckTask(uint32_t cmdId, uint64_t tinyId) {
  const Key key{cmdId, tinyId};
  auto stash = stash_.find(key);
  if (stash == stash_.end() || stash->second.empty()) return;
  const ZVSMsgItem& first = stash->second.begin()->second;
  // Counting 5050 ms from arrival puts the firing just past the 5000 ms expiry: a message held
  // since 1000 and looked at when the clock shows 3000 gets 3050 ms. The lowest held number sets
  // the time, even if another arrived earlier.
  const int64_t delay = static_cast<int64_t>(first.recvTime + kCheckDelayMs) -
                        static_cast<int64_t>(runner_->NowMs());
  std::weak_ptr<KIVOMsgChannel> weak = weak_from_this();
  const int id = runner_->PostDelayedTask(delay < 0 ? 0 : delay, [weak, cmdId, tinyId] {
    auto self = weak.lock();
    if (!self) return;
    self->check_tasks_.erase(Key{cmdId, tinyId});
    self->retryStashed(cmdId, tinyId);
    self->postNextCheckTask(cmdId, tinyId);
  });
  if (id >= 0) check_tasks_[key] = id;
}

void KIVOMsgChannel::cancelNextCheckTask(uint32_t cmdId, uint64_t tinyId) {
  auto it = check_tasks_.find(Key{cmdId, tinyId});
  if (it == check_tasks_.end()) return;
  if (runner_->IsAlive()) runner_->CancelDelayedTask(it->second);
  check_tasks_.erase(it);
}

void KIVOMsgChannel::touchKey(const Key& key) {
  const uint64_t now = runner_->NowMs();
  const bool known = key_used_.count(key) != 0;
  key_used_[key] = KeyUse{now, ++use_counter_};
  if (known) return;
  // Only a new key can push the count over: one scan then.
  std::vector<Key> idle;
  for (const auto& [k, used] : key_used_) {
    if (k != key && now >= used.ms && now - used.ms > kKeyIdleMs) idle.push_back(k);
  }
  for (const Key& k : idle) forgetKey(k);
  while (key_used_.size() > kMaxKeys) {
    auto oldest = key_used_.end();
    for (auto it = key_used_.begin(); it != key_used_.end(); ++it) {
      if (it->first == key) continue;
      // The counter decides rather than the time, since several keys may be used within one
      // millisecond.
      if (oldest == key_used_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == key_used_.end()) break;
    forgetKey(Key(oldest->first));
  }
}

void KIVOMsgChannel::forgetKey(const Key& key) {
  cancelNextCheckTask(key.first, key.second);
  last_delivered_.erase(key);
  received_.erase(key);
  stash_.erase(key);
  key_used_.erase(key);
}

void KIVOMsgChannel::clear() {
  last_delivered_.clear();
  received_.clear();
  stash_.clear();
  key_used_.clear();
}

}  // namespace zvmorvik

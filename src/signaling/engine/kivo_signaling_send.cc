// Send tasks: first send, the pending and serial queues, resend timers with
// the per-command back-off, and the time-out report of every command.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/log/zvc_log.h"
#include "signaling/engine/kivo_signaling_impl.h"
#include "signaling/engine/room_key_seq_store.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "telemetry/key_point_report.h"

// Carries a request from hand-over to its outcome on the work loop. onSendTaskToServer puts a task
// in pending_, where tasks run side by side, or in serial_, where only the head is in flight.
// onSendToServer then picks the channel and checks the room key's window, and a timer holding just
// the sequence number leads back to retrySend or retrySerialSend. Those resend until no retries
// are left, then post handleTimeout, which turns the command into an error callback. Taking a task
// out of its queue is what cancels it, since its timer then finds nothing.
#define ENGINE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {

namespace {

const char kTimeout[] = "Request Timeout";

// An address of either family will do, but a zero port makes the server unusable.
bool Usable(const JQ_Server& s) { return (s.ip != 0 || !s.IPv6.empty()) && s.port != 0; }

// Commands whose new request replaces a pending one.
bool Supersedes(uint32_t cmd) { return cmd == 0x2007 || cmd == 0x2015 || cmd == 0x2021; }

// Setting bit 1 folds 0x3001 onto 0x3003, so exactly these two commands match; 0x3002 stays 0x3002
// and does not.
bool IsInfoCommand(uint32_t cmd) { return (cmd | 2) == 0x3003; }

SendTaskList::iterator FindSeq(SendTaskList& list, uint32_t seq) {
  return std::find_if(list.begin(), list.end(),
                      [seq](const std::shared_ptr<SendTask>& t) { return SendTask::compare(t, seq); });
}

// The resend interval of `cmd` after a resend made with `retries` left.
uint32_t BackOff(uint32_t cmd, uint32_t interval, uint32_t retries) {
  // The result depends on the current interval, so the 500 and 100 steps happen once: 500 becomes
  // 1000 after the resend made with 4 left and then no longer matches.
  switch (cmd) {
    case 0x2001:
    case 0x2017:
    case 0x2019:
    case 0x3001:
      return interval == 500 && retries < 5 ? 1000 : interval;
    case 0x2005:
      // This one compounds: starting from 500, the resends made with 3, 2 and 1 left are followed
      // by waits of 500, 1000 and 2000.
      return retries < 3 ? interval * 2 : interval;
    case 0x2021:
      return interval == 100 && retries < 5 ? 200 : interval;
    default:
      return interval;
  }
}

// A non-empty IPv6 wins over ip. The port is converted to network order here, while ip is copied
// as it is and so must already be in network order.
sockaddr_storage ToSockaddr(const JQ_Server& server) {
  sockaddr_storage addr{};
  if (!server.IPv6.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(server.port));
    // At most 16 bytes are copied, so a longer string cannot overrun the field; a shorter one
    // leaves the rest zero from the initialisation above.
    std::memcpy(&in6->sin6_addr, server.IPv6.data(), std::min<size_t>(16, server.IPv6.size()));
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(server.port));
    in4->sin_addr.s_addr = server.ip;
  }
  return addr;
}

}  // namespace

void KIvoSignalingImpl::onSendToInfoServer(std::shared_ptr<SendTask> task) {
  if (task) onSendTaskToServer(std::move(task));
}

void KIvoSignalingImpl::onSendToACCServer(std::shared_ptr<SendTask> task) {
  if (!task) return;
  // The fallback address is stored in the task, so its resends keep going to this server even if
  // current_acc_ changes meanwhile. If current_acc_ is unusable too, onSendTaskToServer reports
  // the time-out.
  if (!Usable(task->getServerAddr())) task->setServerAddr(current_acc_);
  onSendTaskToServer(std::move(task));
}

void KIvoSignalingImpl::onSendToACCServer(const ZVCopyOnWriteBuffer& packet) {
  // Sent once; the command only selects the channel (never an info server).
  onSendToServer(packet, current_acc_, 0, 0);
}

void KIvoSignalingImpl::armRetry(uint32_t seq, uint32_t interval, bool serial) {
  // Each firing arms at most one successor, so a queued task has a single timer chain. The timer
  // does not keep the task alive.
  postTask(interval, [seq, serial](KIvoSignalingImpl& self) {
    if (serial) {
      self.retrySerialSend(seq);
    } else {
      self.retrySend(seq);
    }
  });
}

void KIvoSignalingImpl::onSendTaskToServer(std::shared_ptr<SendTask> task) {
  const uint32_t cmd = task->cmd();
  if (Supersedes(cmd)) {
    auto it = std::find_if(pending_->begin(), pending_->end(),
                           [cmd](const std::shared_ptr<SendTask>& t) { return SendTask::compareCmd(t, cmd); });
    // The replaced task gets no time-out report; its timer still fires but no longer finds the
    // sequence number.
    if (it != pending_->end()) pending_->erase(it);
  }
  uint32_t retries = task->retries();
  uint32_t interval = task->interval();
  // The protocol object may override the task's own values. They are written back because the
  // retry functions read them from the task.
  if (process_) process_->queryRetryInterval(cmd, retries, interval, 0);
  task->setRetries(retries);
  task->setInterval(interval);

  const JQ_Server dest = task->getServerAddr();
  if (!Usable(dest)) {
    ENGINE_LOG(kLevelError, "Signal: onSendTaskToServer ERROR: seq:%u, cmd:0x%x, %s", task->seq(), cmd,
               dest.toString().c_str());
    const SendTask::UserPara para = task->getUserPara();
    // Posted, so the caller gets control back before any callback runs. The task enters neither
    // queue, and the request is reported as timed out although nothing was sent.
    postTask(0, [cmd, dest, para](KIvoSignalingImpl& self) { self.handleTimeout(cmd, dest, para); });
    return;
  }

  if (task->getUserPara().text != kSerialTaskMark) {
    // The result of the send is not looked at: a packet held back by the room key check is still
    // queued, so its resends and final time-out take their course.
    onSendToServer(task->buffer(), dest, cmd, task->seq());
    // With 129 tasks waiting, the oldest goes first, so the push ends at 129 again. The dropped
    // task's timer ends without a report.
    if (pending_->size() >= kMaxPendingTasks) pending_->erase(pending_->begin());
    pending_->push_back(task);
    armRetry(task->seq(), task->interval(), false);
    return;
  }
  // Must be read before the push, after which the queue is never empty. A task that finds others
  // ahead is sent later by retrySerialSend.
  const bool idle = serial_->empty();
  serial_->push_back(task);
  if (idle) {
    onSendToServer(task->buffer(), dest, cmd, task->seq());
    armRetry(task->seq(), task->interval(), true);
    ENGINE_LOG(kLevelInfo, "mcu Signal: SendSerialTask: seq:%u cmd:0x%x", task->seq(), cmd);
  }
}

bool KIvoSignalingImpl::sendAllowedUnderRoomKey() {
  // Only the token's key protects the room channel here; a window counted
  // from the moment it was taken bounds every sequence number sealed under it.
  if (token_.str_token_key.empty()) return true;
  claimRoomKeySeq();
  // The unsigned difference stays right when the counter wraps: start 0xFFFFFF00 and counter 0x100
  // give 512. The window is 2097152 - 4096 = 2093056, so with start 1000 the first refusal comes
  // at 2094056.
  if (g_seq.load() - room_key_seq_start_ < kRoomKeySeqWindow) {
    reserveRoomKeySeq();
    return true;
  }
  if (force_token_invalid_ == 0) {
    ENGINE_LOG(kLevelError, "Signal: room key used for %u requests, a new token is needed",
               kRoomKeySeqWindow);
  }
  // Setting the flag also keeps the error above from being logged again for each further refused
  // packet.
  force_token_invalid_ = 1;
  return false;
}

// Runs once per first use of a key, guarded by room_key_used_. With a stored record the old start
// is kept, so the window spans runs: start 5000 and mark 7000 mean 2000 numbers count as spent,
// even if fewer were really used.
void KIvoSignalingImpl::claimRoomKeySeq() {
  if (room_key_used_ || token_.str_token_key.empty()) return;
  room_key_used_ = true;
  const std::optional<RoomKeySeqRecord> record = LoadRoomKeySeq(token_.uint64_tinyid, token_.str_token_key);
  if (record) {
    // A run before this one sealed numbers up to the mark under this key.
    raiseKIVOSignalSeq(record->mark);
    room_key_seq_start_ = record->start;
  } else {
    room_key_seq_start_ = getKIVOSignalSeq();
  }
  // Setting the mark to the current counter makes the remaining reserve 0, which forces the call
  // below to save a record at once.
  room_key_mark_ = g_seq.load();
  reserveRoomKeySeq();
}

void KIvoSignalingImpl::reserveRoomKeySeq() {
  const uint32_t next = g_seq.load();
  // Refills once 512 or fewer reserved numbers remain: with mark 2024 nothing happens at 1000, but
  // at 1512 the mark moves to 2536. The signed difference copes with wrap-around and with a
  // counter already past the mark. Refilling at half leaves numbers covered by the earlier record
  // while the new one is being stored.
  if (static_cast<int32_t>(room_key_mark_ - next) > static_cast<int32_t>(kRoomKeySeqReserve / 2)) return;
  room_key_mark_ = next + kRoomKeySeqReserve;
  SaveRoomKeySeqAsync(token_.uint64_tinyid, token_.str_token_key,
                      RoomKeySeqRecord{room_key_seq_start_, room_key_mark_});
}

void KIvoSignalingImpl::onSendToServer(const ZVCopyOnWriteBuffer& packet, const JQ_Server& server,
                                       uint32_t cmd, uint32_t seq) {
  std::shared_ptr<KIVOUDPChannel> channel;
  if (IsInfoCommand(cmd)) {
    channel = server.IPv6.empty() ? ch4_ : ch6_;
    // Queries under the cached token's key share its numbers.
    if (own_key_.empty() && room_key_used_) reserveRoomKeySeq();
  } else {
    channel = media_.lock();
    // The check comes after the channel lock, so a room channel that is gone neither claims the
    // key nor reserves numbers.
    if (channel && !sendAllowedUnderRoomKey()) return;
  }
  if (!channel || !Usable(server)) {
    ENGINE_LOG(kLevelError, "Signal: onSendToServer Error, chanel is Delete(%d). sever:%s", channel ? 0 : 1,
               server.toString().c_str());
    return;
  }
  const sockaddr_storage addr = ToSockaddr(server);
  // Placed after every early return, so the observer sees only packets that really go to a
  // channel.
  if (send_observer_) send_observer_(cmd, seq, packet, server);
  channel->Send(packet, 0, &addr);
}

// A task with N retries is sent N + 1 times and then waits one more interval. With 2 retries and a
// constant 500 ms, it goes out at 0, 500 and 1000 and times out at 1500.
void KIvoSignalingImpl::retrySend(uint32_t seq) {
  auto it = FindSeq(*pending_, seq);
  if (it == pending_->end()) return;
  std::shared_ptr<SendTask> task = *it;
  const JQ_Server dest = task->getServerAddr();
  const uint32_t cmd = task->cmd();
  if (task->retries() == 0) {
    const SendTask::UserPara para = task->getUserPara();
    const int32_t unsealed = task->unsealedCode();
    const std::string unsealed_msg = task->unsealedMsg();
    // Posted with copies of the task's data: a callback may queue new requests and change
    // pending_, which must not happen before the erase below has used the iterator.
    postTask(0, [cmd, dest, para, unsealed, unsealed_msg](KIvoSignalingImpl& self) {
      self.handleTimeout(cmd, dest, para, unsealed, unsealed_msg);
    });
    pending_->erase(it);
    return;
  }
  if (const SendTask::ReqGenerator& generator = task->getReqGenerator()) {
    // The body is sealed under a nonce taken from the head: a rebuilt packet
    // under the same sequence number may only be resent when it is the same.
    ZVCopyOnWriteBuffer rebuilt = task->buffer().clone(task->buffer().capacity());
    // The generator works on a clone, so it cannot alter the sealed buffer. Its output is only
    // compared; the bytes sent are always the task's own.
    generator(rebuilt);
    if (rebuilt != task->buffer()) {
      ENGINE_LOG(kLevelWarn, "Signal: retrySend seq:%u cmd:0x%x rebuilt packet differs, resent unchanged",
                 seq, cmd);
    }
  }
  onSendToServer(task->buffer(), dest, cmd, task->seq());
  uint32_t interval = BackOff(cmd, task->interval(), task->retries());
  uint32_t retries = task->retries();
  // Only the interval is taken over here. A change to the local retries is dropped, unlike at the
  // first send, so the countdown stays with the task.
  if (process_) process_->queryRetryInterval(cmd, retries, interval, task->retries());
  task->setInterval(interval);
  ENGINE_LOG(kLevelInfo, "Signal:  retrySend: seq:%u cmd:0x%x, %s, retry:%u,delay:%u", seq, cmd,
             dest.toString().c_str(), task->retries(), interval);
  armRetry(seq, interval, false);
  // Counted down last, because the back-off above is judged by the retries left before this
  // resend. The zero check at the top keeps the unsigned value from wrapping.
  task->setRetries(task->retries() - 1);
}

// Drives the head of serial_, the only serial task with a timer. Unlike retrySend it applies no
// BackOff, so the interval changes only if the protocol object changes it.
void KIvoSignalingImpl::retrySerialSend(uint32_t seq) {
  auto it = FindSeq(*serial_, seq);
  if (it == serial_->end()) return;
  std::shared_ptr<SendTask> task = *it;
  const JQ_Server dest = task->getServerAddr();
  const uint32_t cmd = task->cmd();
  if (task->retries() != 0) {
    uint32_t interval = task->interval();
    uint32_t retries = task->retries();
    if (process_) process_->queryRetryInterval(cmd, retries, interval, task->retries());
    task->setInterval(interval);
    onSendToServer(task->buffer(), dest, cmd, task->seq());
    ENGINE_LOG(kLevelInfo, "mcu Signal:  retrySend: seq:%u cmd:0x%x, %s, retry:%u,delay:%u", seq, cmd,
               dest.toString().c_str(), task->retries(), interval);
    armRetry(seq, interval, true);
    task->setRetries(task->retries() - 1);
    return;
  }
  const SendTask::UserPara para = task->getUserPara();
  // An answered task is recognised by its text and leaves the queue without a time-out report.
  if (para.text != kSerialTaskAnswered) {
    const int32_t unsealed = task->unsealedCode();
    const std::string unsealed_msg = task->unsealedMsg();
    postTask(0, [cmd, dest, para, unsealed, unsealed_msg](KIvoSignalingImpl& self) {
      self.handleTimeout(cmd, dest, para, unsealed, unsealed_msg);
    });
  }
  serial_->erase(it);
  if (serial_->empty()) return;
  // This is the next task's first transmission. Waiting in the queue used up none of its retries,
  // as no timer ran for it until now.
  std::shared_ptr<SendTask> next = serial_->front();
  onSendToServer(next->buffer(), dest, next->cmd(), next->seq());
  armRetry(next->seq(), next->interval(), true);
}

void KIvoSignalingImpl::handleTimeout(uint32_t cmd, const JQ_Server& server, const SendTask::UserPara& para,
                                      int32_t unsealedCode, const std::string& unsealedMsg) {
  ENGINE_LOG(kLevelError, "Signal: handleTimeout cmd 0x%x, server:%s", cmd, server.toString().c_str());
  if (unsealedCode != 0) {
    ENGINE_LOG(kLevelWarn, "Signal: handleTimeout cmd 0x%x saw the unsealed error %d", cmd, unsealedCode);
    // No sealed answer came: the unsealed error the request saw is its
    // outcome. For the access query and the enter it is only a note for
    // the room: the time-out below decides (they are retried while the
    // service may come back), so a forger cannot end an entry.
    if (cmd == 0x3001 || cmd == 0x2001) {
      // No return here: the note goes to the room first, and the switch below still reports the
      // time-out.
      if (auto sink = lockSink()) sink->onUnsealedEnterError(unsealedCode, unsealedMsg);
    } else if (process_) {
      // The answer's command is the request's plus one, so 0x2005 is handled as 0x2006. This
      // replaces the time-out report; without a protocol object the switch below reports it
      // instead.
      process_->handleACC_C2S_Rsp_Error(cmd + 1, unsealedCode, unsealedMsg, para, server);
      return;
    }
  }
  auto* report = ZVCKeyPointReportModule::getInstance();
  auto sink = lockSink();
  // Access, config, enter and quit time-outs go through the engine's own handlers; the others go
  // straight to the sink, which may be gone. Some codes serve two commands, such as -3321 for
  // 0x2021 and 0x2023, so the callback tells them apart, not the code.
  switch (cmd) {
    case 0x3001:
      report->setErrorCode(-3307);
      onRequestACCIP(-3307, kTimeout, nullptr, server);
      break;
    case 0x3003:
      onRequestQueryConfig(-4001, kTimeout, nullptr, server);
      break;
    case 0x2001:
      report->setErrorCode(-3308);
      onRequestEnterRoom(-3308, kTimeout, nullptr, server);
      break;
    case 0x2005:
      // The value given back to the room is the one kept in para.first when the task was made.
      if (sink) sink->onRequestVideoSeat(-3309, kTimeout, static_cast<uint32_t>(para.first));
      break;
    case 0x2007:
      report->setErrorCode(-3311);
      if (sink) sink->onRequestChangeAbility(-3311, kTimeout, nullptr);
      break;
    case 0x200D:
      onRequestQuitRoom(-3325, kTimeout);
      break;
    case 0x2011:
      if (sink) sink->onRequestStatusReport(-3312, kTimeout, nullptr);
      break;
    case 0x2013:
      if (sink) sink->onCloseVideo(-3313, kTimeout);
      break;
    case 0x2015:
      if (sink) sink->onSetVideoReceive(-3314, kTimeout);
      break;
    case 0x2017:
      report->setErrorCode(-3326);
      if (sink) sink->onRequestConnectOtherRoom(para.text, -3326, kTimeout);
      break;
    case 0x2019:
      if (sink) sink->onRequestDisconnectOtherRoom(-3327, kTimeout);
      break;
    case 0x201B:
      // Here the message is empty, not kTimeout; the request is identified by its text.
      if (sink) sink->onReceiveCustomJsonCMD(-3332, "", para.text);
      break;
    case 0x201D:
      report->setErrorCode(-3327);
      if (sink) sink->onRequestChangeRole(-3327, kTimeout);
      break;
    case 0x2021:
      report->setErrorCode(-3321);
      if (sink) sink->onRequestStartPublishCDN(-3321, kTimeout);
      break;
    case 0x2023:
      report->setErrorCode(-3321);
      if (sink) sink->onRequestStopPublishCDN(-3321, kTimeout);
      break;
    case 0x2025:
      report->setErrorCode(-3322);
      if (sink) sink->onRequestStartMCUMix(-3322, kTimeout);
      break;
    case 0x2027:
      report->setErrorCode(-3322);
      if (sink) sink->onRequestStopMCUMix(-3322, kTimeout);
      break;
    case 0x2029:
      report->setErrorCode(-3333);
      if (sink) sink->onRequestStartPublishing(-3333, kTimeout);
      break;
    case 0x202B:
      report->setErrorCode(-3335);
      if (sink) sink->onRequestStopPublishing(-3335, kTimeout);
      break;
    default:
      // A command with no case ends in this log line alone, so a new queued command needs its own
      // case if the room must learn of its time-out.
      ENGINE_LOG(kLevelError, "Signal: handleTimeout cmd 0x%x Timeout. Error", cmd);
      break;
  }
}

}  // namespace zvmorvik

// Answers to requests: matching to waiting tasks, the success and error
// reports, the enter and heartbeat timing, and the info-server answers.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/util/zvc_system_util.h"
#include "signaling/crypto/ecdh_key.h"
#include "signaling/protocol/kivo_protocol_env.h"
#include "signaling/protocol/kivo_protocol_log.h"
#include "signaling/protocol/kivo_protocol_process.h"
#include "telemetry/key_point_report.h"
#include "telemetry/online_log.h"
#include "transport/packet_info.h"

namespace zvmorvik {

namespace {

// A serial task keeps retrying while the server answers with this code.
constexpr int32_t kSerialBusy = -102078;
// Tag lengths a token may carry.
constexpr uint32_t kMinTokenTagLength = 8;
// Both bounds are inclusive: 8 and 16 are accepted, 7 and 17 refused.
constexpr uint32_t kMaxTokenTagLength = 16;

// Answer codes that count only while their request waits in pending_ or serial_; without a match
// handleACC_C2S_Response treats the answer as late. Codes left out, such as 0x200A, 0x200C and
// 0x2010, are dispatched without that match, and 0x2004 has its own list of outstanding sequence
// numbers. A code added here needs its request queued, or its answers never reach the sink.
bool InRepeatSet(uint32_t cmd) {
  switch (cmd) {
    case 0x2002: case 0x2006: case 0x2008: case 0x200E: case 0x2012: case 0x2014:
    case 0x2016: case 0x2018: case 0x201A: case 0x201C: case 0x201E: case 0x2022:
    case 0x2024: case 0x2026: case 0x2028: case 0x202A: case 0x202C: case 0x210D:
    case 0x2402: case 0x3002: case 0x3004:
      return true;
    default:
      return false;
  }
}

// The answers whose records change the session's state: their records must
// decode whole. Returns why an answer is unusable, or null.
const char* UnusableAnswer(uint32_t cmd, bool decoded, const JQ_GroupVideoBodyRes& body) {
  if (cmd != 0x2002 && cmd != 0x2004 && cmd != 0x210D) return nullptr;
  if (!decoded) return "answer body does not decode";
  // Tested after the decode check, because the room number means nothing in a half-read body.
  // Heartbeat and member-list answers need only the whole decode.
  if (cmd == 0x2002 && body.msg_create_room_and_in_res.uint32_roomnum == 0) return "enter answer names no room";
  return nullptr;
}

// The code an unusable answer is reported with: the request's time-out code
// where it has one (the enter moves on to the next access server and the
// session retries as after a time-out).
int32_t NoAnswerCode(uint32_t cmd) { return cmd == 0x2002 ? -3308 : -1; }

// Takes the address as it lies in memory, in network byte order: on a little-endian machine
// 0x0100007F gives 127.0.0.1. Should the conversion fail, the zeroed buffer yields an empty text.
std::string DottedIPv4(uint32_t in_addr_bytes) {
  in_addr addr{};
  addr.s_addr = in_addr_bytes;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr, text, sizeof(text));
  return text;
}

// The readable stamp is in the device's own time zone and loses the milliseconds, which is why the
// full value is printed again after it.
std::string NtpText(uint64_t ntp, uint64_t server_ts, int32_t rtt, uint64_t local) {
  const time_t seconds = static_cast<time_t>(ntp / 1000);
  tm parts{};
  localtime_r(&seconds, &parts);
  char stamp[64] = {0};
  strftime(stamp, sizeof(stamp), "server ntp time is %Y-%m-%d %H:%M:%S", &parts);
  char rest[160] = {0};
  snprintf(rest, sizeof(rest), " original server ts: %llu server_ts: %llu rtt: %d local_process_time: %llu",
           static_cast<unsigned long long>(ntp), static_cast<unsigned long long>(server_ts), rtt,
           static_cast<unsigned long long>(local));
  return std::string(stamp) + rest;
}

// A parsed info-server datagram: its head and a window on its body.
struct QueryPacket {
  JQ_GroupVideoQueryHead head;
  zv_pb_buffer_t body{};
};

// Splits the datagram without copying the body: the head runs from byte 9 up to the body offset
// (an offset of 40 gives 31 bytes), and out->body points into the packet's own bytes. The packet
// must therefore outlive the parsed result. A body capacity of 0 is what both callers take as the
// sign of an unsealed answer.
bool ParseQueryPacket(const ZVCopyOnWriteBuffer& packet, QueryPacket* out) {
  uint32_t body_length = 0;
  uint32_t body_offset = 0;
  if (ParsePacketInfo(packet, &body_length, &body_offset) != kPacketSignaling) return false;
  uint8_t* data = const_cast<uint8_t*>(packet.cdata());
  zv_pb_buffer_t head{data + 9, body_offset - 9, 0};
  out->head.DecodeStruct(&head);
  out->body = zv_pb_buffer_t{data + body_offset, body_length, 0};
  return true;
}

// Only the address field of the shared family is compared, so leftovers in the other field do not
// matter.
bool SameAddress(const JQ_Server& a, const JQ_Server& b) {
  if (a.addr_family != b.addr_family || a.port != b.port) return false;
  return a.addr_family == AF_INET ? a.ip == b.ip : a.IPv6 == b.IPv6;
}

// True when `task` went to `from`: its address, or (a query resent on the
// next polling port) that address on one of its polling ports.
bool SentTo(SendTask& task, const JQ_Server& from) {
  JQ_Server dest = task.getServerAddr();
  if (SameAddress(dest, from)) return true;
  const std::vector<uint32_t>& ports = task.getPollingPorts();
  if (std::find(ports.begin(), ports.end(), from.port) == ports.end()) return false;
  // dest is a local copy, so trying the answer's port on it leaves the task's own address as it
  // was.
  dest.port = from.port;
  return SameAddress(dest, from);
}

}  // namespace

// Looks in pending_ only; serial tasks are left to the caller. On a match the user parameters are
// copied out before the erase, which may destroy the task. If `from` is given and the task was not
// sent there, the result is false and the task stays queued, so an answer from elsewhere cannot
// end it.
bool KIVOProtocolProcess::takePendingTask(uint32_t seq, SendTask::UserPara* para, const JQ_Server* from) {
  auto it = std::find_if(pending_->begin(), pending_->end(),
                         [seq](const std::shared_ptr<SendTask>& t) { return SendTask::compare(t, seq); });
  if (it == pending_->end()) return false;
  if (from != nullptr && !SentTo(**it, *from)) return false;
  if (para != nullptr) *para = (*it)->getUserPara();
  pending_->erase(it);
  return true;
}

// Searches both queues and, unlike takePendingTask, removes nothing: the task goes on retrying and
// can still be ended by a sealed answer or its time-out.
std::shared_ptr<SendTask> KIVOProtocolProcess::waitingTaskFor(uint32_t seq, const JQ_Server& from) const {
  for (const SendTaskQueue& queue : {pending_, serial_}) {
    for (const std::shared_ptr<SendTask>& task : *queue) {
      if (SendTask::compare(task, seq) && SentTo(*task, from)) return task;
    }
  }
  return nullptr;
}

// Only commands in the repeat set are looked up, as only they must have a waiting task; for the
// others the error goes no further than the log. The code is stored even when the log line is held
// back by the limiter.
void KIVOProtocolProcess::noteUnsealedError(const JQ_AccessHeadRes& head, const JQ_Server& server) {
  const uint32_t seq = head.uint32_seq;
  const uint32_t cmd = head.uint32_sub_cmd;
  const int32_t code = static_cast<int32_t>(head.uint32_errcode);
  std::shared_ptr<SendTask> task = InRepeatSet(cmd) ? waitingTaskFor(seq, server) : nullptr;
  if (task) task->setUnsealedError(code, head.str_errmsg);
  if (uint32_t dropped = unsealed_log_.Take(clock_.tickMs())) {
    SIG_LOG(kLevelWarn,
            "Signal: handleACC_C2S_Response unsealed error %s, seq:%u, cmd:0x%x, errcode:%d, from:%s, "
            "dropped:%u",
            task ? "kept for the time-out" : "dropped", seq, cmd, code, server.toString().c_str(), dropped);
  }
}

void KIVOProtocolProcess::logTimeoutAnswer(const char* where, uint32_t seq, uint32_t cmd,
                                           const JQ_Server& server) {
  // Late copies are normal and replays cost an attacker nothing: one line a
  // second at most, with the count since the last.
  if (uint32_t dropped = stray_answer_log_.Take(clock_.tickMs())) {
    SIG_LOG(kLevelError, "Signal: %s Error, The Packet is Timeout, seq:%u, cmd:0x%x, from:%s, dropped:%u", where,
            seq, cmd, server.toString().c_str(), dropped);
  }
}

// An answer passes its checks in a fixed order: unsealed errors are split off, a heartbeat must be
// outstanding, a repeat-set command must match a waiting task, the code must be 0 and the body
// usable. Nothing reaches dispatchResponse earlier, so a copy of an answer cannot change the
// session twice through those matched commands. Returns 0 after a dispatch and also for a late
// answer, otherwise -1.
int KIVOProtocolProcess::handleACC_C2S_Response(ZVCBuffer& reader, const JQ_AccessHeadRes& head,
                                                uint32_t bodyLength, const JQ_Server& server) {
  const uint32_t cmd = head.uint32_sub_cmd;
  const uint32_t seq = head.uint32_seq;
  const int32_t code = static_cast<int32_t>(head.uint32_errcode);
  // Sealed answers are authenticated by the key; an error answer with an
  // empty body comes unsealed and anyone who saw the request could have sent
  // it. It ends nothing and changes no state: a request still waiting, sent
  // to the very address it came from, keeps it as the code to report should
  // no sealed answer come before its time-out.
  if (code != 0 && bodyLength == 0) {
    noteUnsealedError(head, server);
    return -1;
  }
  SendTask::UserPara para;
  if (cmd == 0x2004) {
    auto beat = std::find(outstanding_heartbeats_.begin(), outstanding_heartbeats_.end(), seq);
    if (beat == outstanding_heartbeats_.end()) {
      if (uint32_t dropped = stray_answer_log_.Take(clock_.tickMs())) {
        SIG_LOG(kLevelError, "Signal: handleACC_C2S_Rsp_HeartBeat not outstanding, seq:%u, from:%s, dropped:%u",
                seq, server.toString().c_str(), dropped);
      }
      return -1;
    }
    // Removing the number on its first answer makes a second copy fail the search above, so it
    // cannot disturb the round-trip figures. It is removed before the code is examined, so an
    // error answer uses it up too.
    outstanding_heartbeats_.erase(beat);
  }
  // No address is passed, so here the sequence number alone selects the task. The serial queue is
  // searched only when pending_ has no match, and then para keeps its defaults.
  if (InRepeatSet(cmd) && !takePendingTask(seq, &para)) {
    auto it = std::find_if(serial_->begin(), serial_->end(),
                           [&](const std::shared_ptr<SendTask>& t) { return SendTask::compare(t, seq); });
    if (it == serial_->end()) {
      logTimeoutAnswer("handleACC_C2S_Response", seq, cmd, server);
      return 0;
    }
    const bool retries_left = (*it)->retries() != 0;
    // The busy code is taken only when no retries are left; before that it is ignored and the task
    // goes on. Any other code, 0 included, is taken only while retries remain. Taking an answer
    // sets the count to 0, so a success arriving with 3 retries left is accepted and its repeat is
    // refused.
    const bool take = code == kSerialBusy ? !retries_left : retries_left;
    if (!take) return -1;
    (*it)->setRetries(0);
    (*it)->setUserPara(0, 0, kSerialTaskAnswered);
  }

  if (code != 0) {
    SIG_LOG(kLevelError,
            "Signal: handleACC_C2S_Response, Request Error, seq:%u, cmd:0x%x, errcode:%d, errmsg:%s",
            seq, cmd, code, head.str_errmsg.c_str());
    handleACC_C2S_Rsp_Error(cmd, code, head.str_errmsg, para, server);
    return -1;
  }

  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = cmd;
  zv_pb_buffer_t window = bodyWindow(reader, bodyLength);
  const bool decoded = body.DecodeStruct(&window);
  if (const char* fault = UnusableAnswer(cmd, decoded, body)) {
    // A record that drives state is taken whole or not at all: a half-read
    // enter answer would put the session in room 0, where every member-list
    // push is refused. It counts as no answer, with the time-out's rules.
    SIG_LOG(kLevelError, "Signal: handleACC_C2S_Response, unusable answer, seq:%u, cmd:0x%x, %s", seq, cmd,
            fault);
    handleACC_C2S_Rsp_Error(cmd, NoAnswerCode(cmd), fault, para, server);
    return -1;
  }
  dispatchResponse(head, body, para, server);  // other bodies: members decoded so far
  return 0;
}

// Runs only for code 0. The enter and heartbeat cases update the session's state even when the
// sink is gone and lock it themselves; the other cases do nothing without it. para carries what
// the request stored for its answer: the number in first for a video seat, the text for a room
// connection or a custom JSON command. A command without a case is ignored.
void KIVOProtocolProcess::dispatchResponse(const JQ_AccessHeadRes& head, JQ_GroupVideoBodyRes& body,
                                           const SendTask::UserPara& para, const JQ_Server& server) {
  const uint32_t seq = head.uint32_seq;
  const std::string ok = "OK";
  auto sink = lockSink();
  switch (head.uint32_sub_cmd) {
    case 0x2002:
      handleEnterRoomResponse(head, body.msg_create_room_and_in_res, server);
      return;
    case 0x2004:
      handleHeartBeatResponse(head, body.msg_heart_beat_res);
      return;
    case 0x2006:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_VideoSeat,seq:%d type:%d", seq,
              static_cast<int>(para.first));
      if (sink) sink->onRequestVideoSeat(0, ok, static_cast<uint32_t>(para.first));
      return;
    case 0x2008:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_ChangeAbility, seq:%u", seq);
      if (sink) sink->onRequestChangeAbility(0, ok, &body.msg_change_ability_res);
      return;
    case 0x200A:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_VideoData, seq:%u", seq);
      if (sink) sink->onRequestVideoData(0, ok);
      return;
    case 0x200C:
      // Two kinds of request share this answer code, and the type in the body tells which sink
      // method is due; any other type is dropped.
      if (body.msg_video_fast_ctrl_res.uint32_type == 1) {
        SIG_LOG(kLevelError, "Signal: handleACC_C2S requestIFrame seq:%d, errcode:%d, errmsg:%s", seq,
                static_cast<int32_t>(head.uint32_errcode), head.str_errmsg.c_str());
        if (sink) sink->onRequestIFrame(0, ok, {});
      } else if (body.msg_video_fast_ctrl_res.uint32_type == 2) {
        if (sink) sink->onRequestSendRpsAck(0, ok, {});
      }
      return;
    case 0x200E:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_QuitRoom, seq:%u", seq);
      if (sink) sink->onRequestQuitRoom(0, ok);
      return;
    case 0x2010:
      if (sink) sink->onRequestARQ(0, ok, &body.msg_reget_data_res.rpt_reget_data_result);
      return;
    case 0x2012:
      if (sink) sink->onRequestStatusReport(0, ok, &body.msg_status_report_res);
      return;
    case 0x2014:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_CloseVideo, seq:%u", seq);
      if (sink) sink->onCloseVideo(0, ok);
      return;
    case 0x2016:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_SetVideoReceive, seq:%u", seq);
      if (sink) sink->onSetVideoReceive(0, ok);
      return;
    case 0x2018:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_ConnectOtherRoom, seq:%u", seq);
      if (sink) sink->onRequestConnectOtherRoom(para.text, 0, ok);
      return;
    case 0x201A:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_DisconnectOtherRoom, seq:%u", seq);
      if (sink) sink->onRequestDisconnectOtherRoom(0, ok);
      return;
    case 0x201C:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_Send_Custom_JsonCMD, seq:%u, res:%s", seq,
              body.msg_abstract_cmd_res.str_res.c_str());
      if (sink) sink->onReceiveCustomJsonCMD(0, body.msg_abstract_cmd_res.str_res, para.text);
      return;
    case 0x201E:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Rsp_ChangeRole, seq:%u", seq);
      if (sink) sink->onRequestChangeRole(0, ok);
      return;
    case 0x2022:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Start_Publish_CDN, seq:%u", seq);
      if (sink) sink->onRequestStartPublishCDN(0, ok);
      return;
    case 0x2024:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Stop_Publish_CDN, seq:%u", seq);
      if (sink) sink->onRequestStopPublishCDN(0, ok);
      return;
    case 0x2026:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Start_MCU_MIX, seq:%u", seq);
      if (sink) sink->onRequestStartMCUMix(0, ok);
      return;
    case 0x2028:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Stop_MCU_MIX, seq:%u", seq);
      if (sink) sink->onRequestStopMCUMix(0, ok);
      return;
    case 0x202A:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Start_Publishing, seq:%u", seq);
      if (sink) sink->onRequestStartPublishing(0, ok);
      return;
    case 0x202C:
      SIG_LOG(kLevelInfo, "Signal: handleACC_C2S_Stop_Publishing, seq:%u", seq);
      if (sink) sink->onRequestStopPublishing(0, ok);
      return;
    case 0x210D:
      if (sink) sink->onRequestWholeSyncUserList(0, body.msg_c2s_whole_sync_room_res);
      return;
    default:
      return;
  }
}

// Address, room number, location and clock are all set before the sink is called, so whatever the
// sink starts from its callback already works with the new room.
void KIVOProtocolProcess::handleEnterRoomResponse(const JQ_AccessHeadRes& head,
                                                  const JQ_CreateRoomAndInRes& res,
                                                  const JQ_Server& server) {
  client_ip_ = head.uint32_client_ip;
  status_.setStringStatus(10002, DottedIPv4(client_ip_).c_str());
  ZVCKeyPointReportModule::getInstance()->setBasicInfo(50002, static_cast<int>(client_ip_));
  roomnum_ = res.uint32_roomnum;
  locationid_ = res.uint32_locationid;

  const JQ_TimeInfoRes& time = res.msg_time_info;
  // A server time of 0 means there is nothing to set the clock by; the enter itself still
  // succeeds.
  if (time.uint64_server_ts != 0) {
    const uint32_t arrival_low = static_cast<uint32_t>(head.uint64_recv_time);
    // Round trip without the server's own delay: arrival 10500, client time 10300 and delay 40
    // give 160 ms. Working on the low 32 bits is enough, because unsigned subtraction stays right
    // across a wrap: arrival 100 after client time 4294967246 is 150 ms.
    const int32_t rtt = static_cast<int32_t>(arrival_low - static_cast<uint32_t>(time.uint64_client_ts) -
                                             time.uint32_server_delay);
    // A negative result means the times do not fit together; the clock is then left alone rather
    // than set from them.
    if (rtt >= 0) {
      const uint64_t local = clock_.tickMs() - head.uint64_recv_time;
      // Half the round trip stands for the way back, and local is the time since the packet
      // arrived. With a round trip of 160 and 5 ms spent here, the clock is set to the server time
      // plus 85 ms.
      const uint64_t ntp = time.uint64_server_ts + static_cast<uint64_t>(rtt / 2) + local;
      clock_.initNtpTs(ntp);
      const std::string text = NtpText(ntp, time.uint64_server_ts, rtt, local);
      morvik::monitor::OnlineLog(kLevelInfo, text.c_str(), nullptr, 0, nullptr);
    }
  }

  JQ_Server me;
  me.ip = head.uint32_client_ip;
  me.port = head.uint32_client_port;
  SIG_LOG(kLevelInfo,
          "Signal: handleACC_C2S_Rsp_EnterRoom,seq:%d roomnum:%d, locationid:%u,account:%d, "
          "myIP:%s，server:%s",
          head.uint32_seq, roomnum_, locationid_, static_cast<int>(res.rpt_account_info.size()),
          me.toString().c_str(), server.toString().c_str());
  if (auto sink = lockSink()) sink->onRequestEnterRoom(0, "OK", &res, server);
}

void KIVOProtocolProcess::handleHeartBeatResponse(const JQ_AccessHeadRes& head,
                                                  const JQ_HeartBeatRes& res) {
  const JQ_TimeInfoRes& time = res.msg_time_info;
  const uint64_t arrival = head.uint64_recv_time;
  last_heartbeat_arrival_ = arrival;
  last_heartbeat_server_ts_ = time.uint64_server_ts;
  // The same sum as on entering, but a heartbeat must report some figure, so a negative one is
  // logged and replaced by 10. Arrival 5000, client time 4990 and delay 30 give -20, and the sink
  // is told 10 ms.
  int32_t rtt = static_cast<int32_t>(arrival - time.uint64_client_ts - time.uint32_server_delay);
  if (rtt < 0) {
    SIG_LOG(kLevelError,
            "Signal: handleACC_C2S_Rsp_HeartBeat error rtt:%d, arrive_time:%llu, server_delay:%u, "
            "last_ts:%llu",
            rtt, static_cast<unsigned long long>(arrival), time.uint32_server_delay,
            static_cast<unsigned long long>(time.uint64_client_ts));
    rtt = 10;
  }
  last_rtt_ = static_cast<uint32_t>(rtt);
  const uint64_t now = clock_.tickMs();
  // Time the answer waited between arrival and this point. From 20 ms of waiting or a 1000 ms
  // round trip a warning is logged; the reported value does not change.
  const uint64_t delay = now - arrival;
  if (delay > 19 || rtt > 999) {
    SIG_LOG(kLevelError,
            "Signal: RTT Serious Warning!!!!!! delay[%llu] rtt[%u] currTS[%llu] recvTS[%llu] "
            "svrDelayTime[%u] lastClientTS[%llu]",
            static_cast<unsigned long long>(delay), last_rtt_, static_cast<unsigned long long>(now),
            static_cast<unsigned long long>(arrival), time.uint32_server_delay,
            static_cast<unsigned long long>(time.uint64_client_ts));
  }
  if (auto sink = lockSink()) sink->onRequestHeartBeat(0, "OK", last_rtt_, &res);
}

// The one place where a failed request is turned into its sink call, used for coded errors,
// unusable bodies and info-server errors alike. answerCmd is the answer's code, so a failed 0x3001
// query is reported as 0x3002. channelHead is read for 0x2402 only: that result goes through the
// message channel, before the sink is looked at, and has no case below.
void KIVOProtocolProcess::handleACC_C2S_Rsp_Error(uint32_t answerCmd, int32_t code,
                                                  const std::string& msg,
                                                  const SendTask::UserPara& userPara,
                                                  const JQ_Server& server,
                                                  const JQ_ChannelHead* channelHead) {
  if (answerCmd == 0x2402 && channelHead != nullptr) {
    channel_->handleC2SSendCustomCmdMsgAck(channelHead->uint32_cmd_id, channelHead->uint32_msg_seq,
                                           channelHead->int32_result, channelHead->str_result_msg);
  }
  auto sink = lockSink();
  if (!sink) return;
  ZVCKeyPointReportModule::getInstance()->setErrorCode(code);
  // Result records are passed as null here, so a sink method must test the code before it touches
  // them. 0x210D takes its record by reference and gets an empty one instead.
  switch (answerCmd) {
    case 0x2002: sink->onRequestEnterRoom(code, msg, nullptr, server); break;
    case 0x2004: sink->onRequestHeartBeat(code, msg, 0, nullptr); break;
    case 0x2006: sink->onRequestVideoSeat(code, msg, static_cast<uint32_t>(userPara.first)); break;
    case 0x2008: sink->onRequestChangeAbility(code, msg, nullptr); break;
    case 0x2010: sink->onRequestARQ(code, msg, nullptr); break;
    case 0x2012: sink->onRequestStatusReport(code, msg, nullptr); break;
    case 0x200A: sink->onRequestVideoData(code, msg); break;
    case 0x200E: sink->onRequestQuitRoom(code, msg); break;
    case 0x2014: sink->onCloseVideo(code, msg); break;
    case 0x2016: sink->onSetVideoReceive(code, msg); break;
    case 0x2018: sink->onRequestConnectOtherRoom(userPara.text, code, msg); break;
    case 0x201A: sink->onRequestDisconnectOtherRoom(code, msg); break;
    case 0x201C: sink->onReceiveCustomJsonCMD(code, "", userPara.text); break;
    case 0x201E: sink->onRequestChangeRole(code, msg); break;
    case 0x2022: sink->onRequestStartPublishCDN(code, msg); break;
    case 0x2024: sink->onRequestStopPublishCDN(code, msg); break;
    case 0x2026: sink->onRequestStartMCUMix(code, msg); break;
    case 0x2028: sink->onRequestStopMCUMix(code, msg); break;
    case 0x202A: sink->onRequestStartPublishing(code, msg); break;
    case 0x202C: sink->onRequestStopPublishing(code, msg); break;
    case 0x210D: sink->onRequestWholeSyncUserList(code, JQ_C2SWholeSyncRoomRes()); break;
    case 0x3002: sink->onRequestACCIP(code, msg, nullptr, server); break;
    case 0x3004: sink->onRequestQueryConfig(code, msg, nullptr, server); break;
    default: break;
  }
}

// ---- info-server answers ----

int KIVOProtocolProcess::handleResponseACCIPandSign(const ZVCopyOnWriteBuffer& packet,
                                                    const JQ_Server& server) {
  // Handles an answer of the access query: the first sealed one that matches a waiting task
  // settles the whole group of parallel queries. A success is worked through in order: retry
  // settings, tinyid, token, then sign and access servers. The token step can end the method
  // before the sign is stored. Only a fully accepted answer returns 0.
  QueryPacket parsed;
  if (!ParseQueryPacket(packet, &parsed)) return -1;
  const JQ_GroupVideoQueryHead& head = parsed.head;
  SendTask::UserPara para;
  // An error answer with an empty body is not sealed: anyone who saw the
  // query could have sent it. It ends nothing and sets no overload wait; a
  // query still waiting, sent to that very address, keeps its code to report
  // should the whole attempt time out.
  const bool unsealed = parsed.body.capacity == 0;
  if (unsealed) {
    std::shared_ptr<SendTask> task = waitingTaskFor(head.uint32_seq, server);
    // An unsealed answer with code 0 carries neither a result nor an error worth keeping, so it is
    // treated like one without a waiting task.
    if (!task || head.int32_errcode == 0) {
      logTimeoutAnswer("handleResponseACCIPandSign", head.uint32_seq, head.uint32_sub_cmd, server);
      return -1;
    }
    task->setUnsealedError(head.int32_errcode, head.str_errmsg);
    if (uint32_t dropped = unsealed_log_.Take(clock_.tickMs())) {
      SIG_LOG(kLevelWarn,
              "Signal: handleResponseACCIPandSign, unsealed ERROR kept for the time-out: seq:%u, code:%d, "
              "msg:%s, from:%s, dropped:%u",
              head.uint32_seq, head.int32_errcode, head.str_errmsg.c_str(), server.toString().c_str(), dropped);
    }
    // The sink hears of the error at once through a separate callback, while the query stays
    // queued and may still succeed.
    if (auto sink = lockSink()) sink->onAdvisoryACCIPError(head.int32_errcode, head.str_errmsg, server);
    return -1;
  }
  if (!takePendingTask(head.uint32_seq, &para)) {
    logTimeoutAnswer("handleResponseACCIPandSign", head.uint32_seq, head.uint32_sub_cmd, server);
    return -1;
  }
  // The parallel queries to the other info servers are answered too.
  pending_->erase(std::remove_if(pending_->begin(), pending_->end(),
                                 [](const std::shared_ptr<SendTask>& t) {
                                   // Matched by command, not by sequence number, so an answer
                                   // arriving later from another server finds no task and ends in
                                   // the late-answer log.
                                   return SendTask::compareCmd(t, 0x3001);
                                 }),
                  pending_->end());
  // Both waits are reset before the code is examined; the overload codes below then set them anew,
  // so an old wait does not outlast a newer answer.
  setOverloadDeadline(20, 0);
  setOverloadDeadline(21, 0);

  if (head.int32_errcode != 0) {
    SIG_LOG(kLevelError,
            "Signal: handleResponseACCIPandSign, Acc ip ERROR: seq:%u, msg:%s, from:%s, tinyid:%llu",
            head.uint32_seq, head.str_errmsg.c_str(), server.toString().c_str(),
            static_cast<unsigned long long>(head.uint64_tinyid));
    handleACC_C2S_Rsp_Error(0x3002, head.int32_errcode, head.str_errmsg, para, server);
    // The server gives seconds and the deadline is wall-clock milliseconds: a value of 30 means
    // 30000 ms from now. Widening before the multiplication matters, since 5000000 seconds times
    // 1000 no longer fits in 32 bits. Codes -100020 and -100019 set both slots, -100022 only 21
    // and -100021 only 20; other errors impose no wait.
    const uint64_t wait = clock_.utcMs() + static_cast<uint64_t>(head.uint32_retry_after) * 1000;
    switch (head.int32_errcode) {
      case -100020:
      case -100019:
        setOverloadDeadline(20, wait);
        setOverloadDeadline(21, wait);
        break;
      case -100022:
        setOverloadDeadline(21, wait);
        break;
      case -100021:
        setOverloadDeadline(20, wait);
        break;
      default:
        break;
    }
    return -1;
  }

  JQ_GroupVideoQueryAccessBodyRes body;
  body.DecodeStruct(&parsed.body);
  ZVCKeyPointReportModule::getInstance()->setBasicInfo(50003, static_cast<int>(body.uint32_client_ip));
  retry_control_ = body.msg_cmd_request_control;
  for (const JQ_CmdRetryState& state : retry_control_.rpt_cmd_retry_state) {
    if (state.uint32_cmd == 0x3001) {
      // Only an interval from 100 to 10000 ms is saved; outside that range the earlier one stays.
      // The first 0x3001 entry ends the search either way.
      if (state.uint32_retry_ms >= 100 && state.uint32_retry_ms <= 10000) {
        saveQueryAccInterval(state.uint32_retry_ms);
      }
      break;
    }
  }
  // A zero leaves the known id in place. This comes before the token step, whose record is built
  // with tinyid_.
  if (head.uint64_tinyid != 0) tinyid_ = head.uint64_tinyid;

  auto sink = lockSink();
  // The tag length matters only when the answer offers both key and token; without them this step
  // is skipped and the sign is still handled. The test comes before token_ is assigned, so a
  // refusal keeps the earlier token.
  if (!body.str_token_key.empty() && !body.str_token.empty() &&
      (body.uint32_encrypt_param < kMinTokenTagLength || body.uint32_encrypt_param > kMaxTokenTagLength)) {
    // A short tag would make forged datagrams easy to pass: the key this
    // answer offers is not taken and the attempt fails like a failed key
    // agreement.
    SIG_LOG(kLevelError,
            "Signal: handleResponseACCIPandSign, token tag length %u refused (8 to 16 bytes), seq:%u, from:%s",
            body.uint32_encrypt_param, head.uint32_seq, server.toString().c_str());
    ZVCKeyPointReportModule::getInstance()->setErrorCode(kECDHComputeFailed);
    if (sink) sink->onRequestACCIP(kECDHComputeFailed, "key agreement failed", nullptr, server);
    return -1;
  }
  if (!body.str_token_key.empty() && !body.str_token.empty()) {
    std::string key = body.str_token_key;
    // The key arrives as hex text and is decoded in place, which leaves the bytes in the front
    // half: 32 characters become 16 bytes, and the resize cuts off the rest.
    Base16Decode(reinterpret_cast<uint8_t*>(key.data()), key.size());
    key.resize(key.size() / 2);
    token_ = body.str_token;
    // The expiry is absolute, in seconds: a clock of 1700000000000 ms and a validity of 7200 give
    // 1700007200. The sink receives this record before the access result further down.
    auto record = std::make_shared<JQ_NetworkResult>(
        sdkappid_, userid_, body.uint32_encrypt_param, tinyid_,
        clock_.utcMs() / 1000 + body.uint32_token_valid_seconds, key, token_,
        std::vector<JQ_Server>(), signaling_env::firstAccessIP());
    // The token is a credential: only its length reaches the log.
    SIG_LOG(kLevelInfo, "Signal: handleReponseToken Succ identifier:%s, tinyid:%lld, token length:%zu",
            userid_.c_str(), static_cast<long long>(tinyid_), token_.size());
    if (sink) sink->onRequestToken(0, "OK", record);
  }

  // An empty sign_ marks that no sign has been taken yet. Once it is set, a later answer can still
  // renew the token and the retry settings above, but sign, group id and access servers are not
  // taken again and the sink gets no second access result.
  if (sign_.empty()) {
    sign_ = body.str_sign;
    // The group id is taken from the server only when the room is named by text; otherwise the
    // present one stays.
    if (!room_text_id_.empty()) groupid_ = body.uint32_groupid;
    SIG_LOG(kLevelInfo,
            "Signal: handleResponseACCIPandSign, Acc ip SUCC: seq:%u, groupid:%d, size:%d, from:%s, "
            "type:%u, nocrypt:%u, tinyid:%llu",
            head.uint32_seq, groupid_, static_cast<int>(body.rpt_access_server.size()),
            server.toString().c_str(), body.uint32_access_point_type, body.uint32_nocrypt,
            static_cast<unsigned long long>(tinyid_));
    if (sink) sink->onRequestACCIP(0, "OK", &body, server);
  } else {
    SIG_LOG(kLevelInfo,
            "Signal: handleResponseACCIPandSign, has recieved Acc ip. SUCC: seq:%u, size:%d, "
            "from:%s, type:%u, nocrypt:%u, tinyid:%llu",
            head.uint32_seq, static_cast<int>(body.rpt_access_server.size()),
            server.toString().c_str(), body.uint32_access_point_type, body.uint32_nocrypt,
            static_cast<unsigned long long>(tinyid_));
  }
  return 0;
}

int KIVOProtocolProcess::handleResponseQueryConfig(const ZVCopyOnWriteBuffer& packet,
                                                   const JQ_Server& server) {
  // Follows the access query's steps with less to settle: one task is removed, no overload wait is
  // touched, and an unsealed error is stored on the task without telling the sink.
  QueryPacket parsed;
  if (!ParseQueryPacket(packet, &parsed)) return -1;
  const JQ_GroupVideoQueryHead& head = parsed.head;
  SendTask::UserPara para;
  if (parsed.body.capacity == 0) {
    // Unsealed: kept for the query's time-out, as for the access query.
    std::shared_ptr<SendTask> task = waitingTaskFor(head.uint32_seq, server);
    if (task && head.int32_errcode != 0) {
      task->setUnsealedError(head.int32_errcode, head.str_errmsg);
    } else {
      logTimeoutAnswer("handleResponseQueryConfig", head.uint32_seq, head.uint32_sub_cmd, server);
    }
    return -1;
  }
  if (!takePendingTask(head.uint32_seq, &para)) {
    logTimeoutAnswer("handleResponseQueryConfig", head.uint32_seq, head.uint32_sub_cmd, server);
    return -1;
  }
  if (head.int32_errcode != 0) {
    SIG_LOG(kLevelError, "Signal: handleResponseQueryConfig, Acc ip ERROR: seq:%u, msg:%s, from:%s",
            head.uint32_seq, head.str_errmsg.c_str(), server.toString().c_str());
    // Reported under the answer's code 0x3004, which is what the error switch is keyed by.
    handleACC_C2S_Rsp_Error(0x3004, head.int32_errcode, head.str_errmsg, para, server);
    return -1;
  }
  JQ_GroupVideoQueryConfigBodyRes body;
  body.DecodeStruct(&parsed.body);
  const JQ_SdklogUploadConfig& log = body.msg_log_upload_config;
  SIG_LOG(kLevelInfo,  // a success, not an error
          "Signal: handleResponseQueryConfig, SUCC: uint32_auto_upload:%u, uint32_frequency:%u, "
          "uint32_upload_interval:%u, uint32_max_upload_times:%u, uint32_max_log_size:%u",
          log.uint32_auto_upload, log.uint32_frequency, log.uint32_upload_interval,
          log.uint32_max_upload_times, log.uint32_max_log_size);
  // The record is a local passed by address, so the sink may use it only during the call and must
  // copy what it wants to keep.
  if (auto sink = lockSink()) sink->onRequestQueryConfig(0, "OK", &body, server);
  return 0;
}

}  // namespace zvmorvik

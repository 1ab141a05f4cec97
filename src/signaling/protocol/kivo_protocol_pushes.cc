// Server pushes with their answers, sub-packet joining and the packets of
// the custom-message channel.
#include <algorithm>

#include "signaling/protocol/kivo_protocol_log.h"
#include "signaling/protocol/kivo_protocol_process.h"

namespace zvmorvik {

// Builds and sends the answer to one push. The caller sets uint32_cmd and the answer's own fields
// first, because the head and the encoding both read the command from the body. The push's
// sequence number is echoed rather than a new one drawn, so the server can match the answer. Head,
// body and framing share the object's single set of buffers, so one answer must be finished before
// the next is begun.
void KIVOProtocolProcess::sendPushAnswer(uint32_t seq, JQ_GroupVideoBodyRes& body) {
  packetACCResPBHeader(seq, body.uint32_cmd);
  body.uint32_sdkappid = sdkappid_;
  encodeBody(body, body.uint32_cmd);
  sendOnce();
}

// The answer's command is the push's command plus one: 0x2100 is answered with 0x2101, and the
// builders below follow the same step.
void KIVOProtocolProcess::sendACC_S2C_Rsp_Qos_Push(uint32_t seq) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x2101;
  sendPushAnswer(seq, body);
}

void KIVOProtocolProcess::sendACC_S2C_Rsp_UserList_Push(uint32_t seq) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x2103;
  sendPushAnswer(seq, body);
}

// The type is written out because push 0x2104 comes in two kinds, and type 1 is the kind that gets
// an answer.
void KIVOProtocolProcess::sendACC_S2C_Rsp_IFrame_Push(uint32_t seq) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x2105;
  body.msg_s2c_video_fast_ctrl_res.uint32_type = 1;
  sendPushAnswer(seq, body);
}

void KIVOProtocolProcess::sendACC_S2C_Rsp_IncSyncUserStatus_Push(uint32_t seq) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x2109;
  sendPushAnswer(seq, body);
}

void KIVOProtocolProcess::sendACC_S2C_Rsp_KickOut_Push(uint32_t seq) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x210B;
  sendPushAnswer(seq, body);
}

void KIVOProtocolProcess::sendACC_S2C_Rsp_Ping_Push(uint32_t seq) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x210F;
  sendPushAnswer(seq, body);
}

// Echoes the group id and part index, so the server can tell which part of the group has arrived.
void KIVOProtocolProcess::sendACC_S2C_Rsp_SubPacket_Push(uint32_t seq, uint32_t gid,
                                                         uint32_t pindex) {
  JQ_GroupVideoBodyRes body;
  body.uint32_cmd = 0x2301;
  body.msg_sub_packet_res.uint32_gid = gid;
  body.msg_sub_packet_res.uint32_pindex = pindex;
  sendPushAnswer(seq, body);
}

// Does not go through sendPushAnswer, since a custom message needs the channel form of the head.
// The application id is therefore filled in here, and the command id and message sequence number
// go into both the head and the body.
void KIVOProtocolProcess::sendACC_S2C_Rsp_Custom_Cmd_Message_Push(const JQ_ChannelHead& head) {
  packetACCResPBChannelHeader(head.uint32_cmd_id, head.uint32_seq, head.uint32_msg_seq);
  JQ_GroupVideoBodyRes body;
  body.uint32_sdkappid = sdkappid_;
  body.uint32_cmd = 0x2404;
  body.msg_user_def_msg_ack.uint64_tinyid = head.uint64_tinyid;
  body.msg_user_def_msg_ack.uint32_cmd_id = head.uint32_cmd_id;
  body.msg_user_def_msg_ack.uint32_msg_seq = head.uint32_msg_seq;
  encodeBody(body, 0x2404);
  sendOnce();
}

// Asking also records the number, so call this once per push; a second call for the same push
// would report a replay. Each address has its own window, created empty on first use, so equal
// numbers from two servers do not collide. With 256 numbers held, a new one pushes out the oldest,
// which would then count as new again.
bool KIVOProtocolProcess::isReplayedPush(uint32_t seq, const JQ_Server& server) {
  std::deque<uint32_t>& seen = seen_pushes_[{server.ip, server.port}];
  if (std::find(seen.begin(), seen.end(), seq) != seen.end()) return true;
  seen.push_back(seq);
  if (seen.size() > kPushReplayWindow) seen.pop_front();
  return false;
}

// Decodes a push, sorts out repeats, reports it to the sink and then answers it under the push's
// own sequence number. A push that fails a check in its case below is logged and left without an
// answer.
void KIVOProtocolProcess::handleACC_S2C_Request(ZVCBuffer& reader, const JQ_S2CHeadReq& head,
                                                uint32_t bodyLength, const JQ_Server& server) {
  const uint32_t seq = head.uint32_seq;
  JQ_GroupVideoBodyReq body;
  body.uint32_cmd = head.uint32_sub_cmd;
  zv_pb_buffer_t window = bodyWindow(reader, bodyLength);
  body.DecodeStruct(&window);  // members decoded so far are still handled
  // Checked after decoding because the repeated answers need body fields: the type for 0x2104, the
  // group id and part index for 0x2300.
  if (isReplayedPush(seq, server)) {
    // Seen before: a resend whose answer was lost, or a replay. Answered
    // again, as the server waits for it, but reported only once.
    SIG_LOG(kLevelWarn, "Signal: handleACC_S2C_Request repeated push dropped, seq:%u, cmd:0x%x, from:%s",
            seq, head.uint32_sub_cmd, server.toString().c_str());
    switch (head.uint32_sub_cmd) {
      case 0x2100: sendACC_S2C_Rsp_Qos_Push(seq); break;
      case 0x2102: sendACC_S2C_Rsp_UserList_Push(seq); break;
      case 0x2104:
        if (body.msg_s2c_video_fast_ctrl_req.uint32_type == 1) sendACC_S2C_Rsp_IFrame_Push(seq);
        break;
      case 0x2108: sendACC_S2C_Rsp_IncSyncUserStatus_Push(seq); break;
      case 0x210A: sendACC_S2C_Rsp_KickOut_Push(seq); break;
      case 0x210E: sendACC_S2C_Rsp_Ping_Push(seq); break;
      case 0x2300:
        sendACC_S2C_Rsp_SubPacket_Push(seq, body.msg_sub_packet_req.uint32_gid,
                                       body.msg_sub_packet_req.uint32_pindex);
        break;
      default: break;
    }
    return;
  }
  // The strong reference keeps the sink alive through the callback. When the sink is already gone,
  // the report is skipped but the push is still answered.
  auto sink = lockSink();
  const std::string ok = "OK";

  switch (head.uint32_sub_cmd) {
    case 0x2100:
      if (sink) sink->onReceiveQosPush(0, ok, &body.msg_select_ability_req);
      sendACC_S2C_Rsp_Qos_Push(seq);
      break;
    case 0x2102:
      // A user list that belongs to another room instance must not replace the current one, so it
      // is neither reported nor answered.
      if (head.uint32_roomnum != roomnum_) {
        SIG_LOG(kLevelError,
                "Signal: handleACC_S2C_Req_UserList_Push, Error(room_num),seq:%d,roomnum:(%u,%u), "
                "groupid:%u,tinyid:%llu",
                seq, head.uint32_roomnum, roomnum_, head.uint32_groupid,
                static_cast<unsigned long long>(head.uint64_tinyid));
        break;
      }
      // The sink receives a pointer into the local body, here and in the other cases, so it is
      // valid only until this method returns.
      if (sink) sink->onReceiveUserListPush(0, ok, &body.msg_push_spec_userlist_req.rpt_account_info);
      sendACC_S2C_Rsp_UserList_Push(seq);
      break;
    case 0x2104: {
      const JQ_S2CVideoFastCtrlReq& ctrl = body.msg_s2c_video_fast_ctrl_req;
      if (ctrl.uint32_type == 1) {
        if (ctrl.rpt_fast_update.empty()) {
          SIG_LOG(kLevelError, "Signal: handleACC_S2C_Push requestIFrame seq:%d, size = 0, Error.", seq);
          break;
        }
        if (sink) sink->onReceiveIFramePush(0, ok, &ctrl.rpt_fast_update);
        sendACC_S2C_Rsp_IFrame_Push(seq);
      } else if (ctrl.uint32_type == 2) {
        // Type 2 carries RPS acknowledgements, which are reported but get no answer of their own.
        if (sink) sink->onReceiveRPSACKPush(0, ok, &ctrl.rpt_rps_report);
      }
      break;
    }
    case 0x2106:
      // Answered later by reponseARQPush with the results.
      if (sink) sink->onReceiveARQPush(0, ok, seq, &body.msg_s2c_reget_data_req.rpt_reget_data_info);
      break;
    case 0x2108: {
      const JQ_S2CIncSyncRoomReq& sync = body.msg_s2c_inc_sync_room_req;
      SIG_LOG(kLevelInfo, "Signal: handleACC_S2C_Req_IncSyncUserStatus_Push seq:%d, %s", seq,
              sync.msg_sync_user_state.toString().c_str());
      if (sink) {
        sink->onReceiveIncSyncUserStatusPush(0, ok, &sync.msg_sync_user_state, sync.uint32_sync_seq);
      }
      sendACC_S2C_Rsp_IncSyncUserStatus_Push(seq);
      break;
    }
    case 0x210A: {
      const JQ_S2CKickOutReq& kick = body.msg_s2c_kick_out_req;
      SIG_LOG(kLevelInfo, "Signal: handleACC_S2C_Req_KickOut_Push seq:%d, code:%d, reason:%s", seq,
              kick.uint32_code, kick.str_reason.c_str());
      if (sink) sink->onReceiveKickOutPush(head.uint32_roomnum, &kick);
      sendACC_S2C_Rsp_KickOut_Push(seq);
      break;
    }
    case 0x210E:
      if (sink) sink->onReceivePingPush(head.uint32_roomnum, &body.msg_s2c_push_ping_req);
      sendACC_S2C_Rsp_Ping_Push(seq);
      break;
    case 0x2300:
      sink.reset();  // joined packets lock the sink again themselves
      handleSubPacket(head, body.msg_sub_packet_req, server);
      break;
    default:
      SIG_LOG(kLevelError, "signal: receive S2C unsupported CMD:%d seq:%u", head.uint32_sub_cmd, seq);
      break;
  }
}

// Collects the parts of a packet the server had to split and, once the group is complete, feeds
// the joined bytes back in as if they had arrived as one datagram.
void KIVOProtocolProcess::handleSubPacket(const JQ_S2CHeadReq& head, const JQ_SubPacketReq& part,
                                          const JQ_Server& server) {
  const uint32_t seq = head.uint32_seq;
  SIG_LOG(kLevelInfo, "Signal: handleACC_S2C_Req_SubPacket_Push seq:%d, gid:%d, pindex:%d, total:%d.",
          seq, part.uint32_gid, part.uint32_pindex, part.uint32_total);
  // A part must name a sane group size and lie inside it, or one group could
  // collect parts without end.
  if (part.uint32_total == 0 || part.uint32_total > kMaxSubPacketParts ||
      part.uint32_pindex >= part.uint32_total) {
    SIG_LOG(kLevelError, "Signal: handleACC_S2C_Req_SubPacket_Push bad part, gid:%u, pindex:%u, total:%u",
            part.uint32_gid, part.uint32_pindex, part.uint32_total);
  } else {
    // The sender's address is part of the key, so two servers that use the same group id do not
    // mix their parts.
    const SubPacketKey key{part.uint32_gid, server.ip, server.port};
    auto it = sub_packets_.find(key);
    if (it == sub_packets_.end()) {
      // The creation time is set by the first part and not refreshed by later ones, so eviction
      // goes by how long a group has been open.
      it = sub_packets_.emplace(key, SubPacketGroup{clock_.utcMs(), {}}).first;
    }
    std::vector<JQ_SubPacketReq>& parts = it->second.parts;
    // A part resent under a new sequence number passes the replay check, so an equal part is
    // skipped here and does not count twice towards the total.
    if (std::find(parts.begin(), parts.end(), part) == parts.end()) {
      // Keeps the parts in index order whatever order they arrive in: with 0 and 2 stored, part 1
      // goes in before 2, so joining can simply walk the vector.
      auto at = std::upper_bound(parts.begin(), parts.end(), part.uint32_pindex,
                                 [](uint32_t index, const JQ_SubPacketReq& p) {
                                   return index < p.uint32_pindex;
                                 });
      parts.insert(at, part);
    }
    // Joined as soon as every part is there, a group of one included.
    if (parts.size() == part.uint32_total) {
      ZVCopyOnWriteBuffer joined;
      size_t size = 0;
      for (const JQ_SubPacketReq& p : parts) size += p.str_data.size();
      joined.EnsureCapacity(size);
      for (const JQ_SubPacketReq& p : parts) joined.AppendData(p.str_data.data(), p.str_data.size());
      // Erased before the joined packet is handled, because that packet may itself be a push that
      // changes the map. From here on neither the iterator nor the parts reference may be used.
      sub_packets_.erase(it);
      incommingFromACC(joined, server, head.uint64_recv_time);
    }
  }

  // Refused and duplicate parts are answered too. The answer comes after the joined packet is
  // handled, so any answer built in there has finished with the shared buffers.
  sendACC_S2C_Rsp_SubPacket_Push(seq, part.uint32_gid, part.uint32_pindex);

  // A call opens at most one group, so removing one is enough: the 33rd open group brings the
  // count back to 32.
  if (sub_packets_.size() > kMaxSubPacketGroups) {
    auto oldest = sub_packets_.begin();
    for (auto it = sub_packets_.begin(); it != sub_packets_.end(); ++it) {
      if (it->second.created < oldest->second.created) oldest = it;
    }
    SIG_LOG(kLevelInfo, "Signal: handleACC_S2C_Req_SubPacket_Push AA erase gid:%d, %llu",
            oldest->first.gid, static_cast<unsigned long long>(oldest->second.created));
    sub_packets_.erase(oldest);
  }
}

// Handles both directions of the custom-message channel: 0x2403 is a message from the server,
// 0x2402 the acknowledgement of one sent by requestSendCustomCmdMsg.
void KIVOProtocolProcess::handleACC_Custom_Cmd_Message(ZVCBuffer& reader, const JQ_ChannelHead& head,
                                                       uint32_t bodyLength, const JQ_Server& server) {
  switch (head.uint32_sub_cmd) {
    case 0x2403: {
      JQ_GroupVideoBodyReq body;
      body.uint32_cmd = 0x2403;
      zv_pb_buffer_t window = bodyWindow(reader, bodyLength);
      body.DecodeStruct(&window);
      channel_->handleS2CPushMsg(head, body.msg_user_def_msg_info);
      sendACC_S2C_Rsp_Custom_Cmd_Message_Push(head);
      break;
    }
    case 0x2402: {
      // Taking the task ends its wait for an answer. A second or late acknowledgement finds no
      // task and stops here, so the channel hears of each result once.
      if (!takePendingTask(head.uint32_seq, nullptr)) {
        SIG_LOG(kLevelError,
                "Signal: handleACC_C2S_Rsp_Custom_Cmd_Message Error, The Packet is Timeout or repeat "
                "recv, seq:%u, cmd:0x%x",
                head.uint32_seq, head.uint32_sub_cmd);
        break;
      }
      if (head.int32_result != 0) {
        SIG_LOG(kLevelError,
                "Signal: handleACC_C2S_Rsp_Msg, Request Error, seq:%u, cmd:0x%x, errcode:%d, errmsg:%s",
                head.uint32_seq, head.uint32_sub_cmd, head.int32_result, head.str_result_msg.c_str());
        // The user values are empty because a custom message is identified by its command id and
        // message sequence number, which the error path reads from the head passed along.
        handleACC_C2S_Rsp_Error(0x2402, head.int32_result, head.str_result_msg, SendTask::UserPara(),
                                server, &head);
        break;
      }
      JQ_GroupVideoBodyRes body;
      body.uint32_cmd = 0x2402;
      zv_pb_buffer_t window = bodyWindow(reader, bodyLength);
      body.DecodeStruct(&window);
      channel_->handleC2SSendCustomCmdMsgAck(head.uint32_cmd_id, head.uint32_msg_seq, 0,
                                             head.str_result_msg);
      break;
    }
    default:
      break;
  }
}

}  // namespace zvmorvik

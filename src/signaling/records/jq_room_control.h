// Room control records: video state, video request, key-frame and RPS
// acknowledgement, quit, close video, set receive, connect other room,
// custom command, change role, kick-out. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_enter_room.h"

namespace zvmorvik {

// Answers without fields: the decoder accepts any content without reading it.
struct JQ_GroupVideoChangeStateRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_VideoRequestRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_QuitRoomRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_CloseVideoRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_SetReceiveRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_ChangeRoleRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
// Request 0x2013 without fields: the wrapper writes field 18 with length 0.
struct JQ_CloseVideoReq { bool CodeStruct(zv_pb_buffer_t*) const { return true; } };
// The server's ping push 0x210E carries no body field.
struct JQ_S2CPushPingReq {};

// Command 0x2005.
struct JQ_GroupVideoChangeStateReq {
  uint32_t uint32_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_RecVideoInfo {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_rec_2 = 0;
  uint32_t uint32_rec_3 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x2009.
struct JQ_VideoRequestReq {
  bool bool_req_assist = false;
  std::vector<JQ_RecVideoInfo> rpt_rec_video_info;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_VideoFastUpdateMsg {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_RPSReportMsg {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  uint32_t uint32_rps_1 = 0;
  uint32_t uint32_rps_2 = 0;
  uint32_t uint32_rps_3 = 0;
  uint16_t rps_u16 = 0;  // field 6: two bytes, most significant first
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // A field 6 shorter than two bytes keeps the value; a longer one gives its first two.
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x200B: 1 key-frame request (field 2), 2 RPS acknowledgement (field 3).
struct JQ_VideoFastCtrlReq {
  uint32_t uint32_type = 0;
  std::vector<JQ_VideoFastUpdateMsg> rpt_fast_update;
  std::vector<JQ_RPSReportMsg> rpt_rps_report;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Answer 0x200C.
struct JQ_VideoFastCtrlRes {
  uint32_t uint32_type = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Push 0x2104.
struct JQ_S2CVideoFastCtrlReq {
  uint32_t uint32_type = 0;
  std::vector<JQ_VideoFastUpdateMsg> rpt_fast_update;
  std::vector<JQ_RPSReportMsg> rpt_rps_report;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// The client's answer 0x2105.
struct JQ_S2CVideoFastCtrlRes {
  uint32_t uint32_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Command 0x200D.
struct JQ_QuitRoomReq {
  uint32_t uint32_reason = 1;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Command 0x2015.
struct JQ_SetReceiveReq {
  std::vector<JQ_AccountInfo> rpt_account_info;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Command 0x2017.
struct JQ_ConnRoomReq {
  std::string str_roomid;
  std::string str_userid;
  std::string str_conn_ext;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Command 0x201B.
struct JQ_AbstractCmdReq {
  std::string str_json;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Answer 0x201C.
struct JQ_AbstractCmdRes {
  std::string str_res;  // at most 2048 bytes
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x201D.
struct JQ_ChangeRoleReq {
  uint32_t uint32_role = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Push 0x210A.
struct JQ_S2CKickOutReq {
  uint32_t uint32_code = 0;
  std::string str_reason;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik

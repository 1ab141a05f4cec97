// Retransmission (ARQ), sub-packet, custom-message and member-list records.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_enter_room.h"

namespace zvmorvik {

// One stream's lost packets.
struct JQ_RegetDataInfo {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  std::vector<uint32_t> rpt_uint32_seq;  // one field per number, never packed
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x200F.
struct JQ_RegetDataReq {
  std::vector<JQ_RegetDataInfo> rpt_reget_data_info;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Push 0x2106: another member asks for packets this client sent.
struct JQ_S2CRegetDataReq {
  std::vector<JQ_RegetDataInfo> rpt_reget_data_info;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_RegetPkgResult {
  uint32_t uint32_seq = 0;
  uint32_t uint32_pkg_result = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_RegetDataResult {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_stream_type = 0;
  std::vector<JQ_RegetPkgResult> rpt_pkg_result;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Answer 0x2010.
struct JQ_RegetDataRes {
  std::vector<JQ_RegetDataResult> rpt_reget_data_result;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// The client's answer 0x2107.
struct JQ_S2CRegetDataRes {
  std::vector<JQ_RegetDataResult> rpt_reget_data_result;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Push 0x2300: one piece of a packet too large for one datagram.
struct JQ_SubPacketReq {
  static constexpr uint32_t kMaxData = 1500;
  uint32_t uint32_gid = 0;
  uint32_t uint32_total = 0;
  uint32_t uint32_pindex = 0;
  std::string str_data;
  bool DecodeStruct(zv_pb_buffer_t* buf);
  // Same group and index: a repeated piece is not stored twice.
  bool operator==(const JQ_SubPacketReq& other) const {
    return uint32_gid == other.uint32_gid && uint32_pindex == other.uint32_pindex;
  }
};

// The client's answer 0x2301, one per piece.
struct JQ_SubPacketRes {
  uint32_t uint32_gid = 0;
  uint32_t uint32_pindex = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Custom message 0x2401 (sent) / 0x2403 (received).
struct JQ_UserDefMsgInfo {
  std::string str_data;  // at most 2048 bytes on decoding
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Acknowledgement 0x2402 (received) / 0x2404 (sent).
struct JQ_UserDefMsgAck {
  uint64_t uint64_tinyid = 0;
  uint32_t uint32_cmd_id = 0;
  uint32_t uint32_msg_seq = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Push 0x2102: the members that send media.
struct JQ_S2CPushSpecUserlistReq {
  std::vector<JQ_AccountInfo> rpt_account_info;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// The client's answer 0x2103: no fields.
struct JQ_S2CPushSpecUserlistRes {
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_SyncUserState {
  uint64_t uint64_tinyid = 0;
  uint32_t exit_reason = 0;
  std::string str_userid;  // at most 2048 bytes
  uint32_t uint32_role = 0;
  uint32_t uint32_action = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
  std::string toString() const;
};

// Push 0x2108.
struct JQ_S2CIncSyncRoomReq {
  JQ_SyncUserState msg_sync_user_state;
  uint32_t uint32_sync_seq = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x210C.
struct JQ_C2SWholeSyncRoomReq {
  uint32_t uint32_sync_seq = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Answer 0x210D.
struct JQ_C2SWholeSyncRoomRes {
  uint32_t uint32_sync_seq = 0;
  uint32_t uint32_sync_flag = 0;
  std::vector<JQ_SyncUserState> rpt_sync_user_state;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik

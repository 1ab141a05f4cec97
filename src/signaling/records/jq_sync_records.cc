/*
 * Converts retransmission, sub-packet, custom-message and member-sync records between plain
 * structs and protobuf fields. Where an encoder chains its put calls with &&, the first failure
 * ends the record and returns false, and nothing here takes back the fields written before it.
 * Decoders give jq::DecodeFields a callback that gets a field's number and wire type, then stores
 * the value or skips it. No decoder empties its record first, so a field absent from the input
 * keeps its earlier value: decode into a fresh record.
 */
#include "signaling/records/jq_sync_records.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_RegetDataInfo::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutU32(buf, 2, uint32_stream_type) &&
         jq::PutRepeatedU32(buf, 3, rpt_uint32_seq);
}

bool JQ_RegetDataInfo::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &uint32_stream_type);
      // The sequence numbers come as separate fields that share number 3, so the callback runs
      // once for each: 7 and then 9 fill an empty list with {7, 9}.
      case 3: return jq::AddU32(buf, &rpt_uint32_seq);
      // An unknown number must still be consumed, or the next tag would be read from inside this
      // field's value.
      default: return jq::Skip(buf, wire_type);
    }
  });
}

// This request and the pushed one below hold the same element type under number 1, so the
// element's CodeStruct and DecodeStruct must keep the same field numbers.
bool JQ_RegetDataReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutRepeated(buf, 1, rpt_reget_data_info);
}

bool JQ_S2CRegetDataReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    if (field == 1) return jq::AddMsg(buf, &rpt_reget_data_info);
    return jq::Skip(buf, wire_type);
  });
}

bool JQ_RegetPkgResult::CodeStruct(zv_pb_buffer_t* buf) const {
  // The list names no field numbers, so position alone tells the two values apart; DecodeStruct
  // must list them in the same order.
  return jq::PutU32Fields(buf, {uint32_seq, uint32_pkg_result});
}

bool JQ_RegetPkgResult::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&uint32_seq, &uint32_pkg_result});
}

bool JQ_RegetDataResult::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutU32(buf, 2, uint32_stream_type) &&
         jq::PutRepeated(buf, 3, rpt_pkg_result);
}

bool JQ_RegetDataResult::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &uint32_stream_type);
      case 3: return jq::AddMsg(buf, &rpt_pkg_result);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_RegetDataRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    if (field == 1) return jq::AddMsg(buf, &rpt_reget_data_result);
    return jq::Skip(buf, wire_type);
  });
}

bool JQ_S2CRegetDataRes::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutRepeated(buf, 1, rpt_reget_data_result);
}

bool JQ_SubPacketReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_gid);
      case 2: return jq::GetU32(buf, &uint32_total);
      case 3: return jq::GetU32(buf, &uint32_pindex);
      // The 1500-byte limit is for one piece, not for the packet the pieces make up.
      case 4: return jq::GetBytes(buf, &str_data, kMaxData);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_SubPacketRes::CodeStruct(zv_pb_buffer_t* buf) const {
  // Group and index are the pair that JQ_SubPacketReq compares in operator==, which is enough to
  // name one piece.
  return jq::PutU32Fields(buf, {uint32_gid, uint32_pindex});
}

bool JQ_UserDefMsgInfo::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutBytes(buf, 1, str_data); }

bool JQ_UserDefMsgInfo::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    // The limit covers received data; CodeStruct passes none, so the length of a sent message is
    // up to the caller.
    if (field == 1) return jq::GetBytes(buf, &str_data, 2048);
    return jq::Skip(buf, wire_type);
  });
}

bool JQ_UserDefMsgAck::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutU32(buf, 2, uint32_cmd_id) &&
         jq::PutU32(buf, 3, uint32_msg_seq);
}

bool JQ_UserDefMsgAck::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &uint32_cmd_id);
      case 3: return jq::GetU32(buf, &uint32_msg_seq);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_S2CPushSpecUserlistReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    if (field == 1) return jq::AddMsg(buf, &rpt_account_info);
    return jq::Skip(buf, wire_type);
  });
}

// An answer without fields is a valid empty record, so writing nothing still counts as success;
// false would read as an encoding failure.
bool JQ_S2CPushSpecUserlistRes::CodeStruct(zv_pb_buffer_t*) const { return true; }

// Decodes both the single change in JQ_S2CIncSyncRoomReq and the list entries in
// JQ_C2SWholeSyncRoomRes, so a field added here reaches both.
bool JQ_SyncUserState::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &exit_reason);
      case 3: return jq::GetBytes(buf, &str_userid, 2048);
      case 4: return jq::GetU32(buf, &uint32_role);
      case 5: return jq::GetU32(buf, &uint32_action);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

// A default record gives "SyncUserState:(uint64_tinyid:0 exit_reason:0 str_userid: uint32_role:0
// uint32_action:0)".
std::string JQ_SyncUserState::toString() const {
  return "SyncUserState:(uint64_tinyid:" + std::to_string(uint64_tinyid) +
         " exit_reason:" + std::to_string(exit_reason) + " str_userid:" + str_userid +
         " uint32_role:" + std::to_string(uint32_role) + " uint32_action:" + std::to_string(uint32_action) +
         ")";
}

bool JQ_S2CIncSyncRoomReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetMsg(buf, &msg_sync_user_state);
      case 2: return jq::GetU32(buf, &uint32_sync_seq);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_C2SWholeSyncRoomReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_sync_seq);
}

bool JQ_C2SWholeSyncRoomRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      // The sequence is number 1 here but number 2 in JQ_S2CIncSyncRoomReq, so the cases cannot be
      // copied between them.
      case 1: return jq::GetU32(buf, &uint32_sync_seq);
      case 2: return jq::GetU32(buf, &uint32_sync_flag);
      case 3: return jq::AddMsg(buf, &rpt_sync_user_state);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

}  // namespace zvmorvik

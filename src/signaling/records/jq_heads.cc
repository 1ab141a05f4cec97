/*
 * Encodes and decodes signaling packet heads. For access-server packets JQ_GroupVideoHead carries
 * a type number and at most one sub-head, which sits under field head_type + 1; the sub-heads of
 * types 1 and 4 are only written, those of 2 and 3 only read, and that of 5 goes both ways.
 * JQ_GroupVideoQueryHead stands alone, without sub-heads. Decoding overwrites just the members
 * whose fields arrive, so a reused head keeps earlier values for the rest.
 */
#include "signaling/records/jq_heads.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_AccessHeadReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_seq) && jq::PutU32(buf, 2, uint32_sub_cmd) &&
         jq::PutU64(buf, 3, uint64_tinyid) && jq::PutU32(buf, 4, uint32_groupid) &&
         jq::PutU32(buf, 5, uint32_roomnum) && jq::PutU32(buf, 6, uint32_locationid) &&
         jq::PutBytes(buf, 7, str_sign) && jq::PutBytes(buf, 8, str_token);
}

bool JQ_AccessHeadRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_seq);
      case 2: return jq::GetU32(buf, &uint32_sub_cmd);
      case 3: return jq::GetU64(buf, &uint64_tinyid);
      case 4: return jq::GetU32(buf, &uint32_errcode);
      case 5: return jq::GetBytes(buf, &str_errmsg);
      case 6: return jq::GetU32(buf, &uint32_client_ip);
      case 7: return jq::GetU32(buf, &uint32_client_port);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_S2CHeadReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_seq);
      case 2: return jq::GetU32(buf, &uint32_sub_cmd);
      case 3: return jq::GetU64(buf, &uint64_tinyid);
      case 4: return jq::GetU32(buf, &uint32_groupid);
      case 5: return jq::GetU32(buf, &uint32_roomnum);
      case 6: return jq::GetU32(buf, &uint32_s2c_ext);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

// Numbering is not shared with the push head: uint32_roomnum is field 4 here but field 5 in
// JQ_S2CHeadReq, where 4 is uint32_groupid.
bool JQ_S2CHeadRes::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_seq) && jq::PutU32(buf, 2, uint32_sub_cmd) &&
         jq::PutU64(buf, 3, uint64_tinyid) && jq::PutU32(buf, 4, uint32_roomnum) &&
         jq::PutU32(buf, 5, uint32_locationid) && jq::PutBytes(buf, 6, str_errmsg);
}

bool JQ_ChannelHead::CodeStruct(zv_pb_buffer_t* buf) const {
  // This write has to come before field 1 for lead_seq to land in the head's first bytes. With
  // lead_seq 5 and uint32_seq 9 the record starts with 10 05 in hex, and the second field 2
  // further on adds 10 09.
  if (lead_seq != 0 && !jq::PutU32(buf, 2, lead_seq)) return false;
  if (!(jq::PutU32(buf, 1, uint32_cmd_id) && jq::PutU32(buf, 2, uint32_seq) &&
        jq::PutU32(buf, 3, uint32_sub_cmd) && jq::PutU64(buf, 4, uint64_tinyid) &&
        jq::PutU32(buf, 5, uint32_groupid) && jq::PutU32(buf, 6, uint32_roomnum) &&
        jq::PutU32(buf, 7, uint32_locationid) && jq::PutBytes(buf, 8, str_head_ext) &&
        jq::PutBool(buf, 9, bool_reliable) && jq::PutBool(buf, 10, bool_ordered) &&
        jq::PutU32(buf, 11, uint32_msg_seq) && jq::PutI32(buf, 100, int32_result))) {
    return false;
  }
  return str_result_msg.empty() || jq::PutBytes(buf, 101, str_result_msg);
}

bool JQ_ChannelHead::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_cmd_id);
      // Runs twice when the sender used lead_seq; the later value overwrites the first, so 5
      // followed by 9 leaves 9. The lead_seq member itself is not set by decoding.
      case 2: return jq::GetU32(buf, &uint32_seq);
      case 3: return jq::GetU32(buf, &uint32_sub_cmd);
      case 4: return jq::GetU64(buf, &uint64_tinyid);
      case 5: return jq::GetU32(buf, &uint32_groupid);
      case 6: return jq::GetU32(buf, &uint32_roomnum);
      case 7: return jq::GetU32(buf, &uint32_locationid);
      case 8: return jq::GetBytes(buf, &str_head_ext);
      case 9: return jq::GetBool(buf, &bool_reliable);
      case 10: return jq::GetBool(buf, &bool_ordered);
      case 11: return jq::GetU32(buf, &uint32_msg_seq);
      case 100: return jq::GetI32(buf, &int32_result);
      case 101: return jq::GetBytes(buf, &str_result_msg);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_GroupVideoHead::CodeStruct(zv_pb_buffer_t* buf) const {
  // The type must precede the sub-head, because DecodeStruct picks the sub-head by the type it has
  // read so far.
  if (!jq::PutU32(buf, 1, head_type)) return false;
  switch (head_type) {
    case 1: return jq::PutMsg(buf, 2, msg_access_head_req);
    case 4: return jq::PutMsg(buf, 5, msg_s2c_head_res);
    case 5: return jq::PutMsg(buf, 6, msg_channel_head);
    // Other types, 2 and 3 included, produce a head with only the type number, and that counts as
    // success.
    default: return true;
  }
}

bool JQ_GroupVideoHead::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1:
        return jq::GetU32(buf, &head_type);
      case 3:
        // With head_type 2, field 3 is decoded here. With another type, or when field 3 comes
        // before field 1 in a fresh head, the break leads to Skip and the sub-head is passed over
        // by its wire type.
        if (head_type == 2) return jq::GetMsg(buf, &msg_access_head_res);
        break;
      case 4:
        if (head_type == 3) return jq::GetMsg(buf, &msg_s2c_head_req);
        break;
      case 6:
        if (head_type == 5) return jq::GetMsg(buf, &msg_channel_head);
        break;
      default:
        break;
    }
    return jq::Skip(buf, wire_type);
  });
}

bool JQ_GroupVideoQueryHead::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutU32(buf, 1, uint32_seq) || !jq::PutU32(buf, 2, uint32_sub_cmd)) return false;
  if (!str_token.empty() && !jq::PutBytes(buf, 3, str_token)) return false;
  if (!jq::PutU64(buf, 4, uint64_tinyid) || !jq::PutI32(buf, 5, int32_errcode) ||
      !jq::PutBytes(buf, 6, str_errmsg)) {
    return false;
  }
  return str_client_pubkey.empty() || jq::PutBytes(buf, 7, str_client_pubkey);
}

// A head that arrives without a token or public key leaves the previous strings in place, and so
// does one with an empty string, because GetBytes does not clear on length 0. Start from a fresh
// head where stale values would matter.
bool JQ_GroupVideoQueryHead::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_seq);
      case 2: return jq::GetU32(buf, &uint32_sub_cmd);
      case 3: return jq::GetBytes(buf, &str_token);
      case 4: return jq::GetU64(buf, &uint64_tinyid);
      case 5: return jq::GetI32(buf, &int32_errcode);
      case 6: return jq::GetBytes(buf, &str_errmsg);
      case 7: return jq::GetBytes(buf, &str_client_pubkey);
      case 8: return jq::GetU32(buf, &uint32_retry_after);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

}  // namespace zvmorvik

/*
 * Writes room-control requests and client answers into a caller's protobuf buffer, and reads
 * server answers and pushes back out of one. Each encoder chains its writes with &&, so the first
 * refused write ends the record with false, and nothing here takes back what was written before
 * it. Most decoders give jq::DecodeFields a lambda that picks a reader by field number and stores
 * straight into the members. The key-frame and RPS element records work in both directions,
 * because the client sends them in its request and receives them in the server's push.
 */
#include "signaling/records/jq_room_control.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_GroupVideoChangeStateReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_type);
}

bool JQ_RecVideoInfo::CodeStruct(zv_pb_buffer_t* buf) const {
  // These records have no presence flags, so a zero is handed to the writer like any other value.
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutU32(buf, 2, uint32_rec_2) &&
         jq::PutU32(buf, 3, uint32_rec_3);
}

// A field missing from the input keeps what the member held before, so decode into a fresh record
// unless old values should survive.
bool JQ_RecVideoInfo::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &uint32_rec_2);
      case 3: return jq::GetU32(buf, &uint32_rec_3);
      // An unlisted field still has to be consumed by its wire type, otherwise the next tag would
      // be read from the middle of its value.
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_VideoRequestReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutBool(buf, 1, bool_req_assist) && jq::PutRepeated(buf, 2, rpt_rec_video_info);
}

bool JQ_VideoFastUpdateMsg::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutU32(buf, 2, uint32_stream_type);
}

bool JQ_VideoFastUpdateMsg::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &uint32_stream_type);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_RPSReportMsg::CodeStruct(zv_pb_buffer_t* buf) const {
  // Splitting by shifts gives the same wire order on any host: 0x1234 becomes the bytes 0x12,
  // 0x34.
  const char be[2] = {static_cast<char>(rps_u16 >> 8), static_cast<char>(rps_u16 & 0xFF)};
  // The two bytes go out with an explicit length because either may be zero, and the encoder's
  // result is compared with 1 to turn it into a bool.
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutU32(buf, 2, uint32_stream_type) &&
         jq::PutU32(buf, 3, uint32_rps_1) && jq::PutU32(buf, 4, uint32_rps_2) &&
         jq::PutU32(buf, 5, uint32_rps_3) && zv_pb_encode_string(buf, 6, be, sizeof(be)) == 1;
}

bool JQ_RPSReportMsg::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetU32(buf, &uint32_stream_type);
      case 3: return jq::GetU32(buf, &uint32_rps_1);
      case 4: return jq::GetU32(buf, &uint32_rps_2);
      case 5: return jq::GetU32(buf, &uint32_rps_3);
      case 6: {
        std::string bytes;
        if (!jq::GetBytes(buf, &bytes)) return false;
        if (bytes.size() >= 2) {
          // The casts to uint8_t matter where char is signed: for bytes 12 F0 the result is
          // 0x12F0, while a sign-extended F0 would turn the high byte into FF.
          rps_u16 = static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]));
        }
        return true;
      }
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_VideoFastCtrlReq::CodeStruct(zv_pb_buffer_t* buf) const {
  // uint32_type does not choose which list is written; both are passed on, so the caller must fill
  // the list that matches the type.
  return jq::PutU32(buf, 1, uint32_type) && jq::PutRepeated(buf, 2, rpt_fast_update) &&
         jq::PutRepeated(buf, 3, rpt_rps_report);
}

bool JQ_VideoFastCtrlRes::DecodeStruct(zv_pb_buffer_t* buf) { return jq::GetU32Fields(buf, {&uint32_type}); }

bool JQ_S2CVideoFastCtrlReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    // Both lists are filled by field number whatever uint32_type says, and the fields may come in
    // any order; matching type and list is left to the receiver.
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_type);
      case 2: return jq::AddMsg(buf, &rpt_fast_update);
      case 3: return jq::AddMsg(buf, &rpt_rps_report);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_S2CVideoFastCtrlRes::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutU32(buf, 1, uint32_type); }

bool JQ_QuitRoomReq::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutU32(buf, 1, uint32_reason); }

bool JQ_SetReceiveReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutRepeated(buf, 1, rpt_account_info);
}

bool JQ_ConnRoomReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutBytes(buf, 1, str_roomid) && jq::PutBytes(buf, 2, str_userid) &&
         jq::PutBytes(buf, 3, str_conn_ext);
}

bool JQ_AbstractCmdReq::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutBytes(buf, 1, str_json); }

bool JQ_AbstractCmdRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    // This text is read with an explicit limit, unlike the kick-out reason below, which passes
    // none.
    if (field == 1) return jq::GetBytes(buf, &str_res, 2048);
    return jq::Skip(buf, wire_type);
  });
}

bool JQ_ChangeRoleReq::CodeStruct(zv_pb_buffer_t* buf) const { return jq::PutU32(buf, 1, uint32_role); }

bool JQ_S2CKickOutReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_code);
      case 2: return jq::GetBytes(buf, &str_reason);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

}  // namespace zvmorvik

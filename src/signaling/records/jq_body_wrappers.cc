/*
 * Turns the body of a signaling packet into wire bytes and back, in one wrapper for requests and
 * one for responses. Encoding writes the app id as field 1 and then at most one nested record;
 * decoding walks the fields and stores the app id plus the one record that matches. Both
 * directions switch on uint32_cmd, which decoding reads but does not set, so the caller must fill
 * it in first. Where a request and its response both have a case, the response number is the
 * request number plus one and the field number is the same: 0x2001 goes out in field 2, and 0x2002
 * comes back in field 2.
 */
#include "signaling/records/jq_body_wrappers.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

// Handles the commands that the client sends. The numbers that DecodeStruct accepts have no case
// here, so encoding with 0x2100, for instance, ends after field 1.
bool JQ_GroupVideoBodyReq::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutU32(buf, 1, uint32_sdkappid)) return false;
  switch (uint32_cmd) {
    case 0x2001: return jq::PutMsg(buf, 2, msg_create_room_and_in_req);
    case 0x2003: return jq::PutMsg(buf, 3, msg_heart_beat_req);
    case 0x2005: return jq::PutMsg(buf, 4, msg_change_state_req);
    case 0x2007: return jq::PutMsg(buf, 5, msg_change_ability_req);
    case 0x2009: return jq::PutMsg(buf, 6, msg_video_request_req);
    case 0x200B: return jq::PutMsg(buf, 7, msg_video_fast_ctrl_req);
    case 0x200D: return jq::PutMsg(buf, 8, msg_quit_room_req);
    case 0x200F: return jq::PutMsg(buf, 14, msg_reget_data_req);
    case 0x2011: return jq::PutMsg(buf, 16, msg_status_report);
    // Field 17 serves both directions: 0x2401 encodes this member, and 0x2403 decodes into the
    // same one.
    case 0x2401: return jq::PutMsg(buf, 17, msg_user_def_msg_info);
    case 0x2013: return jq::PutMsg(buf, 18, msg_close_video_req);
    case 0x2015: return jq::PutMsg(buf, 19, msg_set_receive_req);
    case 0x2017: return jq::PutMsg(buf, 21, msg_conn_room_req);
    // This command has no record, so an empty nested message in field 22 stands for it.
    case 0x2019: return jq::PutEmpty(buf, 22);
    case 0x201B: return jq::PutMsg(buf, 23, msg_abstract_cmd_req);
    case 0x201D: return jq::PutMsg(buf, 24, msg_change_role_req);
    case 0x2021: return jq::PutMsg(buf, 28, msg_start_publish_cdn_req);
    case 0x2023: return jq::PutMsg(buf, 29, msg_stop_publish_cdn_req);
    case 0x210C: return jq::PutMsg(buf, 30, msg_c2s_whole_sync_room_req);
    case 0x2025: return jq::PutMsg(buf, 32, msg_start_mcu_mix_req);
    case 0x2027: return jq::PutMsg(buf, 33, msg_stop_mcu_mix_req);
    case 0x2029: return jq::PutMsg(buf, 34, msg_start_publishing_req);
    case 0x202B: return jq::PutMsg(buf, 35, msg_stop_publishing_req);
    // An unlisted command is not an error; the body then ends after the field 1 step, and the
    // caller sees success.
    default: return true;
  }
}

// A record is read only when command and field number agree. With uint32_cmd 0x2102, field 10
// fills msg_push_spec_userlist_req, while field 9 is skipped.
bool JQ_GroupVideoBodyReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    if (field == 1) return jq::GetU32(buf, &uint32_sdkappid);
    switch (uint32_cmd) {
      case 0x2100: if (field == 9) return jq::GetMsg(buf, &msg_select_ability_req); break;
      case 0x2102: if (field == 10) return jq::GetMsg(buf, &msg_push_spec_userlist_req); break;
      case 0x2104: if (field == 11) return jq::GetMsg(buf, &msg_s2c_video_fast_ctrl_req); break;
      case 0x2300: if (field == 13) return jq::GetMsg(buf, &msg_sub_packet_req); break;
      case 0x2106: if (field == 15) return jq::GetMsg(buf, &msg_s2c_reget_data_req); break;
      case 0x2403: if (field == 17) return jq::GetMsg(buf, &msg_user_def_msg_info); break;
      case 0x2108: if (field == 20) return jq::GetMsg(buf, &msg_s2c_inc_sync_room_req); break;
      case 0x210A: if (field == 26) return jq::GetMsg(buf, &msg_s2c_kick_out_req); break;
      default: break;
    }
    // Reached for an unlisted command or a field that does not belong to the current one. Skipping
    // consumes the value, so the next read starts at a tag and unknown fields do not fail the
    // decode.
    return jq::Skip(buf, wire_type);
  });
}

// Encodes the client's answers to pushes, each in the field number its push arrived in: 0x2300 is
// read from field 13, and 0x2301 is written to field 13.
bool JQ_GroupVideoBodyRes::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutU32(buf, 1, uint32_sdkappid)) return false;
  switch (uint32_cmd) {
    case 0x2101: return jq::PutMsg(buf, 9, msg_select_ability_res);
    case 0x2103: return jq::PutMsg(buf, 10, msg_push_spec_userlist_res);
    case 0x2105: return jq::PutMsg(buf, 11, msg_s2c_video_fast_ctrl_res);
    case 0x2301: return jq::PutMsg(buf, 13, msg_sub_packet_res);
    case 0x2107: return jq::PutMsg(buf, 15, msg_s2c_reget_data_res);
    case 0x2404: return jq::PutMsg(buf, 17, msg_user_def_msg_ack);
    // This answer and 0x210B carry no data; the empty nested field is still written for each.
    case 0x2109: return jq::PutEmpty(buf, 20);
    case 0x210B: return jq::PutEmpty(buf, 26);
    default: return true;
  }
}

// Uses the same command and field pairing as the request decoder. 0x201E has no case, so only its
// field 1 is stored and msg_change_role_res keeps its defaults.
bool JQ_GroupVideoBodyRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    if (field == 1) return jq::GetU32(buf, &uint32_sdkappid);
    switch (uint32_cmd) {
      case 0x2002: if (field == 2) return jq::GetMsg(buf, &msg_create_room_and_in_res); break;
      case 0x2004: if (field == 3) return jq::GetMsg(buf, &msg_heart_beat_res); break;
      case 0x2006: if (field == 4) return jq::GetMsg(buf, &msg_change_state_res); break;
      case 0x2008: if (field == 5) return jq::GetMsg(buf, &msg_change_ability_res); break;
      case 0x200A: if (field == 6) return jq::GetMsg(buf, &msg_video_request_res); break;
      case 0x200C: if (field == 7) return jq::GetMsg(buf, &msg_video_fast_ctrl_res); break;
      case 0x200E: if (field == 8) return jq::GetMsg(buf, &msg_quit_room_res); break;
      case 0x2010: if (field == 14) return jq::GetMsg(buf, &msg_reget_data_res); break;
      case 0x2012: if (field == 16) return jq::GetMsg(buf, &msg_status_report_res); break;
      case 0x2402: if (field == 17) return jq::GetMsg(buf, &msg_user_def_msg_ack); break;
      case 0x2014: if (field == 18) return jq::GetMsg(buf, &msg_close_video_res); break;
      case 0x2016: if (field == 19) return jq::GetMsg(buf, &msg_set_receive_res); break;
      // For this answer and 0x201A the nested message is read but its content is dropped, as no
      // member exists to hold it.
      case 0x2018: if (field == 21) return jq::PassOver(buf); break;
      case 0x201A: if (field == 22) return jq::PassOver(buf); break;
      case 0x201C: if (field == 23) return jq::GetMsg(buf, &msg_abstract_cmd_res); break;
      case 0x2022: if (field == 28) return jq::GetMsg(buf, &msg_start_publish_cdn_res); break;
      case 0x2024: if (field == 29) return jq::GetMsg(buf, &msg_stop_publish_cdn_res); break;
      case 0x2026: if (field == 32) return jq::GetMsg(buf, &msg_start_mcu_mix_res); break;
      case 0x2028: if (field == 33) return jq::GetMsg(buf, &msg_stop_mcu_mix_res); break;
      case 0x202A: if (field == 34) return jq::GetMsg(buf, &msg_start_publishing_res); break;
      case 0x202C: if (field == 35) return jq::GetMsg(buf, &msg_stop_publishing_res); break;
      case 0x210D: if (field == 30) return jq::GetMsg(buf, &msg_c2s_whole_sync_room_res); break;
      default: break;
    }
    return jq::Skip(buf, wire_type);
  });
}

}  // namespace zvmorvik

/*
 * Puts the enter-room request on the wire and reads its answer back. EnterRoomPara only holds
 * parameters in memory and has no coder; the request record writes its own fields and nests the
 * client description, the ability record and, when one is set, the CDN parameters. The encoders
 * stop at the first write that does not fit and return false with earlier fields still in the
 * window, so the output of a failed call must not be used. The decoders take fields in whatever
 * order they arrive and leave the members of absent fields as they were.
 */
#include "signaling/records/jq_enter_room.h"

#include <utility>

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_SdkCommInfo::CodeStruct(zv_pb_buffer_t* buf) const {
  // The list position sets the field number: uint32_comm_1 becomes field 1 and uint32_comm_4 field
  // 4, so inserting a value in the middle renumbers those after it.
  if (!jq::PutU32Fields(buf, {uint32_comm_1, uint32_comm_2, uint32_comm_3, uint32_comm_4})) return false;
  if (!str_comm_ext1.empty() && !jq::PutBytes(buf, 5, str_comm_ext1)) return false;
  if (!str_comm_ext2.empty() && !jq::PutBytes(buf, 6, str_comm_ext2)) return false;
  return jq::PutU32(buf, 7, uint32_comm_7);
}

bool JQ_PublishCDNParam::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_appid) && jq::PutU32(buf, 2, uint32_bizid) &&
         jq::PutBytes(buf, 3, str_url) && jq::PutBytes(buf, 4, str_stream_type) &&
         jq::PutU64(buf, 5, uint64_request_time);
}

// Members missing from the list, such as str_user_sig, cdn and servers, keep their in-class
// defaults until they are assigned separately. The list follows declaration order, which is the
// order C++ initialises in, not parameter order.
EnterRoomPara::EnterRoomPara(uint32_t groupid, std::string groupid_text, uint32_t role,
                             uint32_t access_ext, uint32_t scene, std::string access_ext_text,
                             uint32_t v_mod, uint32_t share, std::string businfo, std::string uc_params,
                             uint32_t use_rps, std::string comm_ext1, std::string comm_ext2,
                             uint32_t solution, uint32_t ext_45)
    : uint32_groupid(groupid),
      uint32_access_ext(access_ext),
      str_access_ext(std::move(access_ext_text)),
      str_groupid(std::move(groupid_text)),
      uint32_role(role),
      uint32_v_mod(v_mod),
      uint32_share(share),
      str_businfo(std::move(businfo)),
      str_uc_params(std::move(uc_params)),
      uint32_scene(scene),
      uint32_use_rps(use_rps),
      str_comm_ext1(std::move(comm_ext1)),
      str_comm_ext2(std::move(comm_ext2)),
      uint32_solution(solution),
      uint32_ext_45(ext_45) {}

bool JQ_CreateRoomAndInReq::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!(jq::PutBytes(buf, 1, str_userid) && jq::PutMsg(buf, 2, msg_sdk_comm_info) &&
        jq::PutMsg(buf, 3, msg_ability) && jq::PutU32(buf, 4, uint32_v_mod) &&
        jq::PutU32(buf, 5, uint32_share))) {
    return false;
  }
  if (!str_businfo.empty() && !jq::PutBytes(buf, 6, str_businfo)) return false;
  if (!jq::PutBytes(buf, 7, str_groupid) || !jq::PutU32(buf, 8, uint32_use_rps)) return false;
  // The test sits here and not in JQ_PublishCDNParam::CodeStruct, which writes its five fields
  // even with uint32_appid 0.
  if (msg_publish_cdn.uint32_appid != 0 && !jq::PutMsg(buf, 9, msg_publish_cdn)) return false;
  return jq::PutU32(buf, 11, uint32_enter_reason) && jq::PutU32(buf, 45, uint32_ext_45) &&
         jq::PutU64(buf, 12, uint64_send_time);
}

bool JQ_AccountInfo::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU64(buf, 1, uint64_tinyid) && jq::PutBytes(buf, 2, str_userid) &&
         jq::PutU32(buf, 3, uint32_member_ext) && jq::PutU32(buf, 4, uint32_stream_bits);
}

bool JQ_AccountInfo::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &uint64_tinyid);
      case 2: return jq::GetBytes(buf, &str_userid);
      case 3: return jq::GetU32(buf, &uint32_member_ext);
      case 4: return jq::GetU32(buf, &uint32_stream_bits);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_CreateRoomAndInRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_res_1);
      case 2: return jq::GetU32(buf, &uint32_roomnum);
      case 3: return jq::GetU32(buf, &uint32_res_3);
      case 4: return jq::GetU32(buf, &uint32_locationid);
      case 5: return jq::GetU32(buf, &uint32_res_5);
      case 6: return jq::GetMsg(buf, &msg_ability_res);
      // Every occurrence of field 7 appends one member and nothing clears the vector first, so
      // decode into a fresh record: two answers of three members read into the same one would
      // leave six.
      case 7: return jq::AddMsg(buf, &rpt_account_info);
      case 8: return jq::GetU32(buf, &uint32_res_8);
      case 9: return jq::GetU32(buf, &uint32_res_9);
      case 10: return jq::GetU32(buf, &uint32_video_config);
      case 11: return jq::GetMsg(buf, &msg_time_info);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

}  // namespace zvmorvik

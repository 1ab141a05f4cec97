// Enter-room records: the parameters the room session hands to the signaling
// (EnterRoomPara, in memory only) and the 0x2001/0x2002 request and answer.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_qos_records.h"
#include "signaling/records/jq_server.h"

namespace zvmorvik {

// Client description; also the source of fields of the info-server requests.
struct JQ_SdkCommInfo {
  uint32_t uint32_comm_1 = 0;
  uint32_t uint32_comm_2 = 0;
  uint32_t uint32_comm_3 = 0;
  uint32_t uint32_comm_4 = 0;
  std::string str_comm_ext1;  // sent only when not empty
  std::string str_comm_ext2;  // sent only when not empty
  uint32_t uint32_comm_7 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// CDN relay parameters; uint32_appid 0 means no CDN publishing.
struct JQ_PublishCDNParam {
  uint32_t uint32_appid = 0;
  uint32_t uint32_bizid = 0;
  std::string str_url;
  std::string str_stream_type = "main";
  uint64_t uint64_request_time = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct EnterRoomPara {
  uint32_t uint32_groupid = 0;
  uint32_t uint32_access_ext = 0;
  std::string str_access_ext;
  std::string str_groupid;
  uint32_t uint32_role = 0;
  uint32_t uint32_v_mod = 0;
  uint32_t uint32_share = 0;
  std::string str_businfo;
  std::string str_user_sig;
  std::string str_uc_params;
  uint32_t uint32_scene = 1;
  JQ_AbilityOption ability;
  uint32_t uint32_reenter = 0;
  uint32_t uint32_use_rps = 1;
  JQ_PublishCDNParam cdn;
  std::string str_comm_ext1;
  std::string str_comm_ext2;
  uint32_t uint32_solution = 1;
  bool bool_flag_18 = false;
  uint32_t uint32_enter_reason = 1;
  uint32_t uint32_ext_45 = 0;
  std::vector<JQ_Server> servers;

  EnterRoomPara() = default;
  EnterRoomPara(uint32_t groupid, std::string groupid_text, uint32_t role, uint32_t access_ext,
                uint32_t scene, std::string access_ext_text, uint32_t v_mod, uint32_t share,
                std::string businfo, std::string uc_params, uint32_t use_rps, std::string comm_ext1,
                std::string comm_ext2, uint32_t solution, uint32_t ext_45);
};

// Command 0x2001. Writes fields 1..9, then 11, 45, 12.
struct JQ_CreateRoomAndInReq {
  std::string str_userid;
  JQ_SdkCommInfo msg_sdk_comm_info;
  JQ_AbilityOption msg_ability;
  uint32_t uint32_v_mod = 0;
  uint32_t uint32_share = 0;
  std::string str_businfo;  // sent only when not empty
  std::string str_groupid;  // always written
  uint32_t uint32_use_rps = 1;
  JQ_PublishCDNParam msg_publish_cdn;  // sent only when its uint32_appid is not 0
  uint32_t uint32_enter_reason = 1;
  uint32_t uint32_ext_45 = 0;
  uint64_t uint64_send_time = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// One room member.
struct JQ_AccountInfo {
  uint64_t uint64_tinyid = 0;
  std::string str_userid;
  uint32_t uint32_member_ext = 0;
  uint32_t uint32_stream_bits = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Answer 0x2002.
struct JQ_CreateRoomAndInRes {
  uint32_t uint32_res_1 = 0;
  uint32_t uint32_roomnum = 0;
  uint32_t uint32_res_3 = 0;
  uint32_t uint32_locationid = 0;
  uint32_t uint32_res_5 = 0;
  JQ_AbilityOptionRes msg_ability_res;
  std::vector<JQ_AccountInfo> rpt_account_info;
  uint32_t uint32_res_8 = 0;
  uint32_t uint32_res_9 = 0;
  uint32_t uint32_video_config = 0;
  JQ_TimeInfoRes msg_time_info;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik

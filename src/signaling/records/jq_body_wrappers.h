// Body wrappers of access-server packets: every command record as a member,
// and the command number (not on the wire) that selects the one nested field
// written or accepted. Set uint32_cmd before coding; built and coded once on
// the signaling loop.
#pragma once

#include <cstdint>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_enter_room.h"
#include "signaling/records/jq_publish_records.h"
#include "signaling/records/jq_qos_records.h"
#include "signaling/records/jq_room_control.h"
#include "signaling/records/jq_status_report.h"
#include "signaling/records/jq_sync_records.h"

namespace zvmorvik {

// Client requests (encoded) and server pushes (decoded).
struct JQ_GroupVideoBodyReq {
  uint32_t uint32_sdkappid = 0;  // field 1, always written first
  uint32_t uint32_cmd = 0;       // selector; not on the wire

  JQ_CreateRoomAndInReq msg_create_room_and_in_req;        // 2  0x2001
  JQ_HeartBeatReq msg_heart_beat_req;                      // 3  0x2003
  JQ_GroupVideoChangeStateReq msg_change_state_req;        // 4  0x2005
  JQ_ChangeAbilityReq msg_change_ability_req;              // 5  0x2007
  JQ_VideoRequestReq msg_video_request_req;                // 6  0x2009
  JQ_VideoFastCtrlReq msg_video_fast_ctrl_req;             // 7  0x200B
  JQ_QuitRoomReq msg_quit_room_req;                        // 8  0x200D
  JQ_SelectAbilityReq msg_select_ability_req;              // 9  0x2100 push
  JQ_S2CPushSpecUserlistReq msg_push_spec_userlist_req;    // 10 0x2102 push
  JQ_S2CVideoFastCtrlReq msg_s2c_video_fast_ctrl_req;      // 11 0x2104 push
  JQ_SubPacketReq msg_sub_packet_req;                      // 13 0x2300 push
  JQ_RegetDataReq msg_reget_data_req;                      // 14 0x200F
  JQ_S2CRegetDataReq msg_s2c_reget_data_req;               // 15 0x2106 push
  JQ_StatusReport msg_status_report;                       // 16 0x2011
  JQ_UserDefMsgInfo msg_user_def_msg_info;                 // 17 0x2401 / 0x2403 push
  JQ_CloseVideoReq msg_close_video_req;                    // 18 0x2013
  JQ_SetReceiveReq msg_set_receive_req;                    // 19 0x2015
  JQ_S2CIncSyncRoomReq msg_s2c_inc_sync_room_req;          // 20 0x2108 push
  JQ_ConnRoomReq msg_conn_room_req;                        // 21 0x2017
  JQ_AbstractCmdReq msg_abstract_cmd_req;                  // 23 0x201B
  JQ_ChangeRoleReq msg_change_role_req;                    // 24 0x201D
  JQ_S2CKickOutReq msg_s2c_kick_out_req;                   // 26 0x210A push
  JQ_StartPublishCDNReq msg_start_publish_cdn_req;         // 28 0x2021
  JQ_StopPublishCDNReq msg_stop_publish_cdn_req;           // 29 0x2023
  JQ_C2SWholeSyncRoomReq msg_c2s_whole_sync_room_req;      // 30 0x210C
  JQ_StartMcuMixReq msg_start_mcu_mix_req;                 // 32 0x2025
  JQ_StopMcuMixReq msg_stop_mcu_mix_req;                   // 33 0x2027
  JQ_StartPublishingReq msg_start_publishing_req;          // 34 0x2029
  JQ_StopPublishingReq msg_stop_publishing_req;            // 35 0x202B
  JQ_S2CPushPingReq msg_s2c_push_ping_req;                 // 0x210E push: no body field

  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Answers to client requests (decoded) and the client's answers to pushes (encoded).
struct JQ_GroupVideoBodyRes {
  uint32_t uint32_sdkappid = 0;  // field 1, always written first
  uint32_t uint32_cmd = 0;       // selector; not on the wire

  JQ_CreateRoomAndInRes msg_create_room_and_in_res;        // 2  0x2002
  JQ_HeartBeatRes msg_heart_beat_res;                      // 3  0x2004
  JQ_GroupVideoChangeStateRes msg_change_state_res;        // 4  0x2006
  JQ_ChangeAbilityRes msg_change_ability_res;              // 5  0x2008
  JQ_VideoRequestRes msg_video_request_res;                // 6  0x200A
  JQ_VideoFastCtrlRes msg_video_fast_ctrl_res;             // 7  0x200C
  JQ_QuitRoomRes msg_quit_room_res;                        // 8  0x200E
  JQ_SelectAbilityRes msg_select_ability_res;              // 9  0x2101
  JQ_S2CPushSpecUserlistRes msg_push_spec_userlist_res;    // 10 0x2103
  JQ_S2CVideoFastCtrlRes msg_s2c_video_fast_ctrl_res;      // 11 0x2105
  JQ_SubPacketRes msg_sub_packet_res;                      // 13 0x2301
  JQ_RegetDataRes msg_reget_data_res;                      // 14 0x2010
  JQ_S2CRegetDataRes msg_s2c_reget_data_res;               // 15 0x2107
  JQ_StatusReportRes msg_status_report_res;                // 16 0x2012
  JQ_UserDefMsgAck msg_user_def_msg_ack;                   // 17 0x2402 / 0x2404
  JQ_CloseVideoRes msg_close_video_res;                    // 18 0x2014
  JQ_SetReceiveRes msg_set_receive_res;                    // 19 0x2016
  JQ_AbstractCmdRes msg_abstract_cmd_res;                  // 23 0x201C
  JQ_ChangeRoleRes msg_change_role_res;                    // 0x201E: no accepted field
  JQ_StartPublishCDNRes msg_start_publish_cdn_res;         // 28 0x2022
  JQ_StopPublishCDNRes msg_stop_publish_cdn_res;           // 29 0x2024
  JQ_C2SWholeSyncRoomRes msg_c2s_whole_sync_room_res;      // 30 0x210D
  JQ_StartMcuMixRes msg_start_mcu_mix_res;                 // 32 0x2026
  JQ_StopMcuMixRes msg_stop_mcu_mix_res;                   // 33 0x2028
  JQ_StartPublishingRes msg_start_publishing_res;          // 34 0x202A
  JQ_StopPublishingRes msg_stop_publishing_res;            // 35 0x202C

  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik

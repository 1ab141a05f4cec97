// KeyPointReqBody: the key-point report of one stay in a room (content type
// 1001 of the report envelope): the local user, device facts, the enter and
// exit paths, first media and quality of every remote stream, the local
// statistics, the CDN steps and the error codes met. The key-point module
// keeps one, fills it and encodes it under its mutex; not synchronised here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "telemetry/key_point_records.h"
#include "telemetry/key_point_records_stats.h"

namespace zvmorvik {

// Fields before and after the CDN path (14), which has its own rule.
#define KP_REQ_BODY_FIELDS_HEAD(F, L)                                        \
  F(1, uint32_t, uint32_sdk_app_id, " sdk_appid:")                           \
  F(2, user_info, msg_user_info, " user_info:")                              \
  F(3, basic_info, msg_basic_info, " basic_info:")                           \
  F(4, uint32_t, uint32_acc_ip, " accIP:")                                   \
  F(5, uint32_t, uint32_client_ip, " clientIP:")                             \
  F(6, uint32_t, uint32_acc_port, " accPort:")                               \
  F(7, uint64_t, uint64_timestamp, " timestamp:")                            \
  F(8, uint32_t, uint32_seq, " seq:")                                        \
  F(9, path_enter_room, msg_path_enter_room, " path_enter_room:")            \
  F(10, path_exit_room, msg_path_exit_room, " path_exit_room:")              \
  L(11, ::zvmorvik::path_recv_video, path_recv_video, " path_recv_video:")   \
  L(12, ::zvmorvik::quality_statistics, quality_statistics, " quality_statistics:") \
  F(13, std::string, str_room_num, "")
#define KP_REQ_BODY_FIELDS_TAIL(F, L)                                        \
  L(15, ::zvmorvik::path_recv_audio, path_recv_audio, " path_recv_audio:")   \
  F(16, uint32_t, uint32_info_client_ip, "")                                 \
  L(17, int32_t, error_code, " error_code_list:")                            \
  F(18, local_statistics, msg_local_statistics, " local_statistics:")
#define KP_REQ_BODY_FIELDS(F, L) KP_REQ_BODY_FIELDS_HEAD(F, L) KP_REQ_BODY_FIELDS_TAIL(F, L)

struct KeyPointReqBody {
  JQ_REC_MEMBERS(KP_REQ_BODY_FIELDS)

  // The CDN path is written whenever its entry list is not empty, whatever
  // the flag says; the flag (set only by set_msg_path_publish_cdn) decides
  // whether the log text shows the path or "NULL". Entries the module
  // appends to the list directly are therefore sent but logged as "NULL".
  path_publish_cdn msg_path_publish_cdn;
  bool has_msg_path_publish_cdn = false;
  // Sets the flag and takes a copy of `value`'s entries (none when `value`
  // is this body's own path).
  void set_msg_path_publish_cdn(const path_publish_cdn& value);

  // True when the whole body fit; false leaves the bytes written so far.
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // "ReqBody:(" ... ")" then " error_code_list:" with " <code>" per code or
  // "NULL", then ")". The room number (13) and the client address of the
  // access query (16) are not logged.
  std::string toString() const;
};

}  // namespace zvmorvik

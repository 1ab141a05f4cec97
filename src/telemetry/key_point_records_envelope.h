// The reenter report body (content type 1003), the report envelope that
// carries any encoded body as opaque bytes, and the service's answer. Plain
// values, not synchronised; the key-point module fills and encodes them under
// its mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/pb/zv_pb.h"
#include "telemetry/key_point_records.h"

namespace zvmorvik {

// Content types of ReportContent.
inline constexpr uint32_t kKeyPointContentBody = 1001;         // KeyPointReqBody
inline constexpr uint32_t kKeyPointContentQualityTest = 1002;  // QualityTestResultReqBody
inline constexpr uint32_t kKeyPointContentReenter = 1003;      // ReenterRoomKeyPointReqBody

// Longest error text KeyPointReportRsp accepts.
inline constexpr uint32_t kKeyPointErrMsgLimit = 1024;

// One attempt to enter the room again (monotonic ms; results 0 for success).
#define KP_PATH_REENTER_ROOM_FIELDS(F, L)                                                \
  F(1, uint64_t, uint64_start_time, " start_time:")                                      \
  F(2, uint64_t, uint64_send_request_acc_ip_cmd_start_time, " acc_ip_cmd_start:")        \
  F(3, uint64_t, uint64_send_request_acc_ip_cmd_end_time, " acc_ip_cmd_end:")            \
  F(4, uint64_t, uint64_send_request_enter_room_cmd_start_time, " enter_room_cmd_start:") \
  F(5, uint64_t, uint64_send_request_enter_room_cmd_end_time, " enter_room_cmd_end:")    \
  F(6, uint64_t, uint64_end_time, " end_time:")                                          \
  F(7, int32_t, int32_send_request_acc_ip_cmd_ret, " acc_ip_cmd_ret:")                   \
  F(8, int32_t, int32_send_request_enter_room_cmd_ret, " enter_room_cmd_ret:")           \
  F(9, int32_t, int32_end_ret, " end_ret:")                                              \
  F(10, uint32_t, uint32_reenter_reason, " reenter_reason:")                             \
  F(11, uint32_t, uint32_client_ip, " clientIP:")                                        \
  F(12, uint32_t, uint32_acc_ip, " accIP:")                                              \
  F(13, uint32_t, uint32_acc_port, " accPort:")
struct PathReenterRoom {
  JQ_REC_MEMBERS(KP_PATH_REENTER_ROOM_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The reenter report: the attempts in the order they were added.
#define KP_REENTER_BODY_FIELDS(F, L)                          \
  F(1, uint32_t, uint32_sdk_app_id, " sdk_appid:")            \
  F(2, user_info, msg_user_info, " user_info:")               \
  F(3, basic_info, msg_basic_info, " basic_info:")            \
  F(4, uint64_t, uint64_timestamp, " timestamp:")             \
  F(5, uint32_t, uint32_seq, " seq:")                         \
  L(6, PathReenterRoom, reenter_paths, " reenter_paths:")
struct ReenterRoomKeyPointReqBody {
  JQ_REC_MEMBERS(KP_REENTER_BODY_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  // Fields 1-5, then " reenter_paths:(" with " <entry>" per attempt and " )",
  // or " reenter_paths:NULL"; then ")".
  std::string toString() const;
};

// The typed content of the envelope; both fields are always written (an
// empty body with length 0).
struct ReportContent {
  uint32_t uint32_content_type = 0;   // 1: kKeyPointContent*
  ZVCopyOnWriteBuffer bytes_content;  // 2: the encoded body
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// The request envelope; every field is always written (number 5 is unused).
struct KeyPointReportReq {
  uint32_t uint32_sdk_app_id = 0;  // 1
  uint64_t uint64_tinyid = 0;      // 2: the local user's tiny id
  uint32_t uint32_timestamp = 0;   // 3: the body's ms time stamp, low 32 bits
  uint32_t uint32_seq = 0;         // 4: the body's sequence number
  ReportContent msg_report_content;  // 6
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// The service's answer.
#define KP_REPORT_RSP_FIELDS(F, L)       \
  F(1, uint32_t, result, " result:")     \
  F(2, std::string, err_msg, " err_msg:")
struct KeyPointReportRsp {
  JQ_REC_MEMBERS(KP_REPORT_RSP_FIELDS)
  // The key-point decoder: result read as a uint32 varint, err_msg as a text
  // of at most kKeyPointErrMsgLimit bytes (longer fails; empty leaves it
  // unset), other fields skipped by wire type. True when read to the end.
  bool DecodeStruct(zv_pb_buffer_t* buf);
  // "RspBody:( result:… err_msg:…)".
  std::string toString() const;
};

}  // namespace zvmorvik

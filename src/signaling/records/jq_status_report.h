// The periodic status report of command 0x2011 (field 16 of the request
// body) and its answer 0x2012: the local device, the local streams, up to
// eight remote users per report and the events since the last report.
// Plain copyable values (see jq_record_model.h); built on the room session's
// work loop and copied into the signaling's request; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_record_model.h"

namespace zvmorvik {

class ZVCEventMsg;

// A user of the room.
#define JQ_USER_INFO_FIELDS(F, L)                   \
  F(1, std::string, identifier, " identifier:")     \
  F(2, uint64_t, tinyid, " tinyid:")
struct JQ_UserInfo {
  JQ_REC_MEMBERS(JQ_USER_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The local device. terminal_type is the client's terminal type; net_type
// 0 none, 1 Wi-Fi, 2 4G, 3 3G, 4 2G. Field 9 is not used.
#define JQ_DEVICE_INFO_FIELDS(F, L)                        \
  F(1, uint32_t, terminal_type, " terminal_type:")         \
  F(2, std::string, device_name, " device_name:")          \
  F(3, std::string, os_version, " os_version:")            \
  F(4, uint32_t, net_type, " net_type:")                   \
  F(5, uint32_t, app_cpu, " app_cpu:")                     \
  F(6, uint32_t, system_cpu, " system_cpu:")               \
  F(7, uint32_t, app_memory, " app_memory:")               \
  F(8, uint32_t, background, " background:")               \
  F(10, uint32_t, task_cost, " task_cost:")                \
  F(11, uint32_t, audio_capture_cost, " audio_capture_cost:") \
  F(12, uint32_t, audio_play_cost, " audio_play_cost:")
struct JQ_DeviceInfo {
  JQ_REC_MEMBERS(JQ_DEVICE_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// One audio stream, local or remote (bit rates in bit/s).
#define JQ_AUDIO_STATUS_FIELDS(F, L)                                        \
  F(3, uint32_t, audio_codec_bitrate, " audio_codec_bitrate:")              \
  F(4, uint32_t, audio_total_bitrate, " audio_total_bitrate:")              \
  F(6, uint32_t, audio_fec_ratio, " audio_fec_ratio:")                      \
  F(7, uint32_t, audio_fec_recover, " audio_fec_recover:")                  \
  F(9, uint32_t, audio_arq_recover, " audio_arq_recover:")                  \
  F(11, uint32_t, audio_receive, " audio_receive:")                         \
  F(12, uint32_t, audio_origin_lost, " audio_origin_lost:")                 \
  F(13, uint32_t, audio_final_lost, " audio_final_lost:")                   \
  F(14, uint32_t, audio_cache_ms, " audio_cache_ms:")                       \
  F(22, uint32_t, audio_quality, " audio_quality:")                         \
  F(24, uint32_t, audio_play_db, " audio_play_db:")                         \
  F(25, uint32_t, audio_block_cnt, " audio_block_cnt:")                     \
  F(26, uint32_t, audio_block_time, " audio_block_time:")                   \
  F(27, uint32_t, audio_capture_db, " audio_capture_db:")                   \
  F(30, uint32_t, audio_capture_energy, " audio_capture_energy:")           \
  F(31, uint32_t, audio_play_energy, " audio_play_energy:")                 \
  F(32, uint32_t, audio_device_detection, " audio_device_detection:")       \
  F(33, uint32_t, audio_capture_energy_after3a, " audio_capture_energy_after3a:")
struct JQ_AudioStatus {
  JQ_REC_MEMBERS(JQ_AUDIO_STATUS_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// One video stream, local or remote; video_stream_type 2 big, 3 small, 7 sub.
#define JQ_VIDEO_STATUS_FIELDS(F, L)                              \
  F(1, uint32_t, video_stream_type, " video_stream_type:")        \
  F(2, uint32_t, video_codec_fps, " video_codec_fps:")            \
  F(3, uint32_t, video_capture_fps, " video_capture_fps:")        \
  F(4, uint32_t, video_receive_fps, " video_receive_fps:")        \
  F(5, uint32_t, video_width, " video_width:")                    \
  F(6, uint32_t, video_height, " video_height:")                  \
  F(10, uint32_t, video_rps_interval, " video_rps_interval:")     \
  F(11, uint32_t, video_codec_bitrate, " video_codec_bitrate:")   \
  F(12, uint32_t, video_total_bitrate, " video_total_bitrate:")   \
  F(13, uint32_t, video_fec_ratio, " video_fec_ratio:")           \
  F(14, uint32_t, video_fec_recover, " video_fec_recover:")       \
  F(16, uint32_t, video_arq_recover, " video_arq_recover:")       \
  F(18, uint32_t, video_receive, " video_receive:")               \
  F(19, uint32_t, video_origin_lost, " video_origin_lost:")       \
  F(20, uint32_t, video_final_lost, " video_final_lost:")         \
  F(21, uint32_t, video_block_cnt, " video_block_cnt:")           \
  F(22, uint32_t, video_cache_ms, " video_cache_ms:")             \
  F(24, uint32_t, video_decode_frame, " video_decode_frame:")     \
  F(25, uint32_t, video_block_time, " video_block_time:")         \
  F(28, uint32_t, video_quality, " video_quality:")               \
  F(29, uint32_t, video_fec_bitrate, " video_fec_bitrate:")       \
  F(30, uint32_t, video_arq_bitrate, " video_arq_bitrate:")
struct JQ_VideoStatus {
  JQ_REC_MEMBERS(JQ_VIDEO_STATUS_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The network path of a user. The jitter (6) goes out before the gateway
// round trip (5): peers expect this order.
#define JQ_NETWORK_STAT_FIELDS(F, L)      \
  F(1, uint32_t, bitrate, " bitrate:")    \
  F(2, uint32_t, rtt, " rtt:")            \
  F(3, uint32_t, lost, " lost:")          \
  F(6, uint32_t, jitter, " jitter:")      \
  F(5, uint32_t, gateway_rtt, " gateway_rtt:")
struct JQ_NetworkStat {
  JQ_REC_MEMBERS(JQ_NETWORK_STAT_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The QoS decision for one local video stream.
#define JQ_QOS_FIELDS(F, L)                               \
  F(5, uint32_t, video_bitrate, " video_bitrate:")        \
  F(6, uint32_t, video_fec_ratio, " video_fec_ratio:")    \
  F(8, uint32_t, audio_bitrate, " audio_bitrate:")        \
  F(9, uint32_t, audio_fec_ratio, " audio_fec_ratio:")    \
  F(10, uint32_t, video_stream_type, " video_stream_type:")
struct JQ_QOS {
  JQ_REC_MEMBERS(JQ_QOS_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// A copy of one event message. The report time (field 2) is always written,
// 0 when the message never had one; the tiny id is kept but never written.
struct JQ_Event_Msg {
  std::string str_identifier;
  uint64_t tinyid = 0;
  uint64_t timestamp = 0;
  uint32_t video_stream_type = 0;
  uint32_t event_id = 0;
  uint32_t uint32_param1 = 0;
  uint32_t uint32_param2 = 0;
  std::string event_json;
  bool has_str_identifier = false;
  bool has_tinyid = false;
  bool has_video_stream_type = false;
  bool has_event_id = false;
  bool has_uint32_param1 = false;
  bool has_uint32_param2 = false;
  bool has_event_json = false;

  // Copies every field and flag of `msg`.
  void set_event_msg(const ZVCEventMsg& msg);
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The local user's streams.
#define JQ_UP_STREAM_INFO_FIELDS(F, L)                 \
  F(1, JQ_AudioStatus, audio_stat, " audio_stat:")     \
  L(2, JQ_VideoStatus, video_stat, " video_stat:")     \
  F(3, JQ_NetworkStat, network_stat, " network_stat:") \
  L(4, JQ_QOS, qos, " qos:")
struct JQ_UpStreamInfo {
  JQ_REC_MEMBERS(JQ_UP_STREAM_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// One remote user.
#define JQ_DOWN_STREAM_INFO_FIELDS(F, L)               \
  F(1, JQ_UserInfo, user_info, " user_info:")          \
  F(2, JQ_AudioStatus, audio_stat, " audio_stat:")     \
  L(3, JQ_VideoStatus, video_stat, " video_stat:")     \
  F(4, JQ_NetworkStat, network_stat, " network_stat:")
struct JQ_DownStreamInfo {
  JQ_REC_MEMBERS(JQ_DOWN_STREAM_INFO_FIELDS)
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The report. sdk_version (field 1) has no flag: it holds "NULL" until set
// and is always written.
#define JQ_STATUS_REPORT_FIELDS(F, L)                              \
  F(2, uint32_t, room_num, " room_num:")                           \
  F(3, uint64_t, datetime, " datetime:")                           \
  F(4, JQ_UserInfo, user_info, " user_info:")                      \
  F(5, JQ_DeviceInfo, device_info, " device_info:")                \
  F(6, JQ_UpStreamInfo, up_stream_info, " up_stream_info:")        \
  L(7, JQ_DownStreamInfo, down_stream_info, " down_stream_info:")  \
  L(8, JQ_Event_Msg, event_msg, " event_msg:")                     \
  F(9, std::string, acc_ip, " acc_ip:")                            \
  F(10, std::string, client_ip, " client_ip:")                     \
  F(11, std::string, string_room_num, " string_room_num:")
struct JQ_StatusReport {
  std::string sdk_version = "NULL";
  void set_sdk_version(const std::string& value) { sdk_version = value; }
  JQ_REC_MEMBERS(JQ_STATUS_REPORT_FIELDS)

  int get_down_stream_size() const { return static_cast<int>(down_stream_info.size()); }
  int get_event_msg_size() const { return static_cast<int>(event_msg.size()); }
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The service's answer; decoded only.
struct JQ_StatusReportRes {
  uint32_t timestamp = 0;             // 1: server time stamp
  uint32_t report_interval = 0;       // 2: seconds between reports
  uint32_t video_block_interval = 0;  // 3: video stall interval
  bool has_timestamp = false;
  bool has_report_interval = false;
  bool has_video_block_interval = false;
  // Reads fields 1-3 as varints whatever their wire type (peers send them
  // so) and skips the rest by wire type; false on a broken tag, a varint
  // past the end, a wire type 3, 4, 6 or 7, or a skip past the end. Fields
  // read before a fault keep their values and flags.
  bool DecodeStruct(zv_pb_buffer_t* buf);
  // False (out untouched) when the field was not in the answer.
  bool get_timestamp(uint32_t& out) const;
  bool get_report_interval(uint32_t& out) const;
  bool get_video_block_interval(uint32_t& out) const;
  std::string toString() const;
};

}  // namespace zvmorvik

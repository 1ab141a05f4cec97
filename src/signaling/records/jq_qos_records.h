// Heartbeat, statistics, time exchange, ability and QoS-push records. Plain
// values; the room session fills and reads them, the signaling only codes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"

namespace zvmorvik {

// Nested as field 2 of JQ_VideoStatReport. Members are coded in declaration order, so the suffix
// matches the field number.
struct JQ_VideoEncStat {
  uint32_t uint32_venc_1 = 0, uint32_venc_2 = 0, uint32_venc_3 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_VideoSendStat {
  uint32_t uint32_vsend_1 = 0, uint32_vsend_2 = 0, uint32_vsend_3 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// One entry of the heartbeat's video list. uint32_stream_type tells entries apart, since the list
// itself has no key.
struct JQ_VideoStatReport {
  uint32_t uint32_stream_type = 0;
  JQ_VideoEncStat msg_video_enc_stat;
  JQ_VideoSendStat msg_video_send_stat;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_AudioEncStat {
  uint32_t uint32_aenc_1 = 0, uint32_aenc_2 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_AudioSendStat {
  uint32_t uint32_asend_1 = 0, uint32_asend_2 = 0, uint32_asend_3 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Has no stream type, unlike the video report, because the heartbeat holds a single audio report
// and not a list.
struct JQ_AudioStatReport {
  JQ_AudioEncStat msg_audio_enc_stat;
  JQ_AudioSendStat msg_audio_send_stat;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_NetStatReport {
  uint32_t uint32_net_1 = 0;
  // Field 2 on the wire, by its place in the coder's list.
  uint32_t uint32_rtt = 0;
  uint32_t uint32_net_3 = 0, uint32_net_4 = 0, uint32_net_5 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_SystemLoadReport {
  uint32_t uint32_system_load = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// One of the few records here with both directions: JQ_HeartBeatReq sends it and JQ_HeartBeatRes
// receives it.
struct JQ_BandwidthEst {
  uint32_t uint32_bandwidth_est = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Must keep the same member names and integer widths as JQ_TimeInfoRes, because one pair of
// templates codes and decodes both types.
struct JQ_TimeInfoReq {
  uint64_t uint64_client_ts = 0;
  uint32_t uint32_server_delay = 0;
  uint64_t uint64_server_ts = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_TimeInfoRes {
  uint64_t uint64_client_ts = 0;
  uint32_t uint32_server_delay = 0;
  uint64_t uint64_server_ts = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x2003.
struct JQ_HeartBeatReq {
  // One entry per reported stream; it may stay empty.
  std::vector<JQ_VideoStatReport> rpt_video_stat_report;
  JQ_AudioStatReport msg_audio_stat_report;
  JQ_NetStatReport msg_net_stat_report;
  // Sent as field 4 here, whereas the answer carries its time record in field 2.
  JQ_TimeInfoReq msg_time_info;
  JQ_SystemLoadReport msg_system_load;
  JQ_BandwidthEst msg_bandwidth_est;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

struct JQ_AudioStat {
  uint32_t uint32_need_pkg = 0, uint32_recv_pkg = 0, uint32_fec_pkg = 0, uint32_arq_pkg = 0,
           uint32_audio_stat_5 = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Received inside the heartbeat answer, one for each occurrence of field 6. Members are declared
// in wire order, expect being field 1 and type field 7.
struct JQ_VideoStat {
  uint32_t expect = 0, real = 0, fec = 0, arq = 0, final_loss = 0, fps = 0, type = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
  std::string toString() const;
};

struct JQ_AbilityRes {
  uint32_t uint32_download_ability = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Answer 0x2004.
struct JQ_HeartBeatRes {
  // Read as raw bytes, so it may contain zero bytes; use its size and not a C string length.
  std::string str_heartbeat_res;
  JQ_TimeInfoRes msg_time_info;
  // Packet counts of the answer itself, in fields 3 and 4; the audio and video records below carry
  // their own counters.
  uint32_t uint32_expect_pkg = 0;
  uint32_t uint32_real_pkg = 0;
  JQ_AudioStat msg_audio_stat;
  std::vector<JQ_VideoStat> rpt_video_stat;
  JQ_BandwidthEst msg_bandwidth_est;
  JQ_AbilityRes msg_ability_res;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_AudioLimit {
  uint32_t codec = 0, sample = 0, interval = 0, bits = 0, channel = 0, inbandfec = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

struct JQ_VideoLimit {
  // expectVideoCodec is the one member here that does not start at 0, so a record nobody filled in
  // still sends 1 in field 5.
  uint32_t rps = 0, enc = 0, supportAdjustRes = 0, supportVideoCodec = 0, expectVideoCodec = 1;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// Goes out in a list, so a request can describe several video types at once, each told apart by
// type.
struct JQ_SpeciVidParam {
  uint32_t type = 0, bits = 0, fps = 0, w = 0, h = 0, minBits = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

struct JQ_SpeciAudParam {
  uint32_t codec = 0, sample = 0, interval = 0, bits = 0, channel = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// Groups the requested video and audio parameters with scene and qos_type, which apply to the
// record as a whole and not to one entry.
struct JQ_SpeciParam {
  std::vector<JQ_SpeciVidParam> rpt_speci_vid_param;
  JQ_SpeciAudParam msg_speci_aud_param;
  uint32_t scene = 0;
  uint32_t qos_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// The complete ability description carried by JQ_ChangeAbilityReq. Audio limits form a list, but
// there is one video limit record.
struct JQ_AbilityOption {
  std::vector<JQ_AudioLimit> rpt_audio_limit;
  JQ_VideoLimit msg_video_limit;
  JQ_SpeciParam msg_speci_param;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// No fields.
struct JQ_AbilityOptionRes {
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Command 0x2007.
struct JQ_ChangeAbilityReq {
  // Field 1 of the request. Its toString is the way to print what is being sent, as the request
  // has none of its own.
  JQ_AbilityOption msg_ability;
  uint32_t uint32_change_ability_2 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Answer 0x2008.
struct JQ_ChangeAbilityRes {
  // Holds no data, so after decoding only the returned bool tells the caller anything.
  JQ_AbilityOptionRes msg_ability_res;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Decoded by position from fields 1 to 6, so the declaration order doubles as the wire order. A
// field that does not arrive leaves its member at 0, which looks the same as a received 0.
struct JQ_AudioControl {
  uint32_t uint32_actrl_1 = 0, uint32_audio_target_bitrate = 0, uint32_actrl_3 = 0,
           uint32_audio_fec = 0, uint32_actrl_5 = 0, uint32_actrl_6 = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_VideoControl {
  uint32_t stream_type = 1;  // an entry without field 1 applies to stream 1
  // Fields 2 to 9 in this order. A 0 can mean either that the field was missing or that 0 was
  // sent.
  uint32_t bitrate = 0, fps = 0, fec = 0, arq_max_bitrate = 0, uint32_rps = 0, width = 0,
           height = 0, rps_nearest_mode = 0;
  uint32_t enable_hevc_enc = 0;  // field 20
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// QoS push 0x2100.
struct JQ_SelectAbilityReq {
  JQ_AudioControl msg_audio_control;
  // One entry per controlled stream, kept in arrival order; duplicates of a stream_type are not
  // merged by the decoder.
  std::vector<JQ_VideoControl> rpt_video_control;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// The client's answer 0x2101: no fields.
struct JQ_SelectAbilityRes {
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

}  // namespace zvmorvik

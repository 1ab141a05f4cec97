/*
 * Writes heartbeat, statistics, ability and quality-control records as numbered protobuf-style
 * fields into a zv_pb_buffer_t, and reads the peer's records back. A record hands its nested
 * records to the jq helpers, so one call on the outermost record covers the whole tree. Coders
 * with several writes join them with &&, so the first failure skips the rest and the caller sees
 * only false. Decoders start from whatever the record already holds, since none of them resets it.
 * The toString methods turn some of the same records into one-line text. Records share no state;
 * only the buffer passes between them.
 */
#include "signaling/records/jq_qos_records.h"

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

namespace {
// The number must become a std::string before the addition, because adding an integer to a const
// char* would move the pointer instead. Num(" fps:", 30) gives " fps:30"; the space at the start
// of most labels is the only separator between values.
std::string Num(const char* label, uint32_t v) { return label + std::to_string(v); }
}  // namespace

bool JQ_VideoEncStat::CodeStruct(zv_pb_buffer_t* buf) const {
  // The list carries no field numbers, so a value's position decides its field: the first is field
  // 1, the second field 2. Inserting or reordering entries changes the wire format.
  return jq::PutU32Fields(buf, {uint32_venc_1, uint32_venc_2, uint32_venc_3});
}

bool JQ_VideoSendStat::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {uint32_vsend_1, uint32_vsend_2, uint32_vsend_3});
}

bool JQ_VideoStatReport::CodeStruct(zv_pb_buffer_t* buf) const {
  // The stream type goes first as field 1, and the two nested records follow under their own
  // numbers. Each nested record counts its fields from 1 again.
  return jq::PutU32(buf, 1, uint32_stream_type) && jq::PutMsg(buf, 2, msg_video_enc_stat) &&
         jq::PutMsg(buf, 3, msg_video_send_stat);
}

bool JQ_AudioEncStat::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {uint32_aenc_1, uint32_aenc_2});
}

bool JQ_AudioSendStat::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {uint32_asend_1, uint32_asend_2, uint32_asend_3});
}

bool JQ_AudioStatReport::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutMsg(buf, 1, msg_audio_enc_stat) && jq::PutMsg(buf, 2, msg_audio_send_stat);
}

bool JQ_NetStatReport::CodeStruct(zv_pb_buffer_t* buf) const {
  // uint32_rtt is second in the list and therefore travels as field 2; moving it would swap it
  // with a neighbour without a compile error.
  return jq::PutU32Fields(buf, {uint32_net_1, uint32_rtt, uint32_net_3, uint32_net_4, uint32_net_5});
}

bool JQ_SystemLoadReport::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_system_load);
}

bool JQ_BandwidthEst::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_bandwidth_est);
}

bool JQ_BandwidthEst::DecodeStruct(zv_pb_buffer_t* buf) {
  // The one-entry list reads the same field 1 that CodeStruct writes by explicit number. Both
  // directions must agree, since the heartbeat request carries this record out and the heartbeat
  // answer brings it back.
  return jq::GetU32Fields(buf, {&uint32_bandwidth_est});
}

namespace {
// Serves both time records, which are separate types with no common base. It relies only on the
// three member names being the same in each, so renaming one of them in a single struct breaks the
// build.
template <class T>
bool CodeTimeInfo(const T& t, zv_pb_buffer_t* buf) {
  return jq::PutU64(buf, 1, t.uint64_client_ts) && jq::PutU32(buf, 2, t.uint32_server_delay) &&
         jq::PutU64(buf, 3, t.uint64_server_ts);
}

template <class T>
bool DecodeTimeInfo(T* t, zv_pb_buffer_t* buf) {
  // Mirror of CodeTimeInfo. The switch is needed because field 2 is 32-bit while fields 1 and 3
  // are 64-bit, which a list of uint32_t pointers cannot express.
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU64(buf, &t->uint64_client_ts);
      case 2: return jq::GetU32(buf, &t->uint32_server_delay);
      case 3: return jq::GetU64(buf, &t->uint64_server_ts);
      // A field with an unknown number still has to be consumed according to its wire type;
      // otherwise the next read would start in the middle of its value.
      default: return jq::Skip(buf, wire_type);
    }
  });
}
}  // namespace

bool JQ_TimeInfoReq::CodeStruct(zv_pb_buffer_t* buf) const { return CodeTimeInfo(*this, buf); }
bool JQ_TimeInfoReq::DecodeStruct(zv_pb_buffer_t* buf) { return DecodeTimeInfo(this, buf); }
bool JQ_TimeInfoRes::CodeStruct(zv_pb_buffer_t* buf) const { return CodeTimeInfo(*this, buf); }
bool JQ_TimeInfoRes::DecodeStruct(zv_pb_buffer_t* buf) { return DecodeTimeInfo(this, buf); }

bool JQ_HeartBeatReq::CodeStruct(zv_pb_buffer_t* buf) const {
  // Field 1 is repeated, one entry for each video stream report; the other five are single nested
  // records that are handed over even when they still hold their defaults.
  return jq::PutRepeated(buf, 1, rpt_video_stat_report) && jq::PutMsg(buf, 2, msg_audio_stat_report) &&
         jq::PutMsg(buf, 3, msg_net_stat_report) && jq::PutMsg(buf, 4, msg_time_info) &&
         jq::PutMsg(buf, 5, msg_system_load) && jq::PutMsg(buf, 6, msg_bandwidth_est);
}

bool JQ_AudioStat::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&uint32_need_pkg, &uint32_recv_pkg, &uint32_fec_pkg, &uint32_arq_pkg,
                                &uint32_audio_stat_5});
}

bool JQ_VideoStat::DecodeStruct(zv_pb_buffer_t* buf) {
  // The order here is the wire order, so type is field 7 although toString prints it first.
  return jq::GetU32Fields(buf, {&expect, &real, &fec, &arq, &final_loss, &fps, &type});
}

std::string JQ_VideoStat::toString() const {
  // With expect 100 and real 97 this gives 3. With expect 10 and real 12 it gives 4294967294, so a
  // huge raw_loss in the text means that real exceeded expect.
  const uint32_t raw_loss = expect - real;  // wraps like the 32-bit counters it reports
  return "Video:(" + Num("type:", type) + Num(" raw_loss:", raw_loss) + Num(" fec:", fec) +
         Num(" arq:", arq) + Num(" final_loss:", final_loss) + Num(" fps:", fps) +
         Num(" expect:", expect) + Num(" real:", real) + ")";
}

bool JQ_AbilityRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&uint32_download_ability});
}

bool JQ_HeartBeatRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetBytes(buf, &str_heartbeat_res);
      case 2: return jq::GetMsg(buf, &msg_time_info);
      case 3: return jq::GetU32(buf, &uint32_expect_pkg);
      case 4: return jq::GetU32(buf, &uint32_real_pkg);
      case 5: return jq::GetMsg(buf, &msg_audio_stat);
      // Field 6 may occur several times, and each occurrence becomes another list entry. Nothing
      // here empties the list, so use a fresh record for each answer.
      case 6: return jq::AddMsg(buf, &rpt_video_stat);
      case 7: return jq::GetMsg(buf, &msg_bandwidth_est);
      case 8: return jq::GetMsg(buf, &msg_ability_res);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_AudioLimit::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {codec, sample, interval, bits, channel, inbandfec});
}

std::string JQ_AudioLimit::toString() const {
  return "ALimit:(" + Num("codec:", codec) + Num(" sample:", sample) + Num(" interval:", interval) +
         Num(" bits:", bits) + Num(" channel:", channel) + Num(" inbandfec:", inbandfec) + ")";
}

bool JQ_VideoLimit::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {rps, enc, supportAdjustRes, supportVideoCodec, expectVideoCodec});
}

std::string JQ_VideoLimit::toString() const {
  return "VLimit:(" + Num("rps:", rps) + Num(" enc:", enc) + Num(" supportAdjustRes:", supportAdjustRes) +
         Num(" supportVideoCodec:", supportVideoCodec) + Num(" expectVideoCodec:", expectVideoCodec) + ")";
}

bool JQ_SpeciVidParam::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {type, bits, fps, w, h, minBits});
}

std::string JQ_SpeciVidParam::toString() const {
  return "SpeciV:(" + Num("type:", type) + Num(" bits:", bits) + Num(" fps:", fps) + Num(" w:", w) +
         Num(" h:", h) + Num(" minBits:", minBits) + ")";
}

bool JQ_SpeciAudParam::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32Fields(buf, {codec, sample, interval, bits, channel});
}

std::string JQ_SpeciAudParam::toString() const {
  return "SpeciA:(" + Num("codec:", codec) + Num(" sample:", sample) + Num(" interval:", interval) +
         Num(" bits:", bits) + Num(" channel:", channel) + ")";
}

bool JQ_SpeciParam::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutRepeated(buf, 1, rpt_speci_vid_param) && jq::PutMsg(buf, 2, msg_speci_aud_param) &&
         jq::PutU32(buf, 3, scene) && jq::PutU32(buf, 4, qos_type);
}

// Joins the parts without a separator or an enclosing bracket. With an empty video list and
// default values the result is "SpeciA:(codec:0 sample:0 interval:0 bits:0 channel:0) scene:0
// qos_type:0".
std::string JQ_SpeciParam::toString() const {
  std::string out;
  for (const auto& v : rpt_speci_vid_param) out += v.toString();
  out += msg_speci_aud_param.toString();
  return out + Num(" scene:", scene) + Num(" qos_type:", qos_type);
}

bool JQ_AbilityOption::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutRepeated(buf, 1, rpt_audio_limit) && jq::PutMsg(buf, 2, msg_video_limit) &&
         jq::PutMsg(buf, 3, msg_speci_param);
}

// Each audio limit adds its own "ALimit:(...)" group directly after the prefix. With no audio
// limits the text goes straight from "Ability:" to "VLimit:(".
std::string JQ_AbilityOption::toString() const {
  std::string out = "Ability:";
  for (const auto& a : rpt_audio_limit) out += a.toString();
  return out + msg_video_limit.toString() + msg_speci_param.toString();
}

// The record has no members to fill, so it reports success without touching the buffer.
// JQ_ChangeAbilityRes names it as the target of its field 1.
bool JQ_AbilityOptionRes::DecodeStruct(zv_pb_buffer_t*) { return true; }

bool JQ_ChangeAbilityReq::CodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutMsg(buf, 1, msg_ability) && jq::PutU32(buf, 2, uint32_change_ability_2);
}

bool JQ_ChangeAbilityRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    if (field == 1) return jq::GetMsg(buf, &msg_ability_res);
    return jq::Skip(buf, wire_type);
  });
}

bool JQ_AudioControl::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&uint32_actrl_1, &uint32_audio_target_bitrate, &uint32_actrl_3,
                                &uint32_audio_fec, &uint32_actrl_5, &uint32_actrl_6});
}

bool JQ_VideoControl::DecodeStruct(zv_pb_buffer_t* buf) {
  // Field numbers jump from 9 to 20, which a list numbered by position cannot express, so each
  // number is spelled out. Fields 10 to 19 go to Skip.
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &stream_type);
      case 2: return jq::GetU32(buf, &bitrate);
      case 3: return jq::GetU32(buf, &fps);
      case 4: return jq::GetU32(buf, &fec);
      case 5: return jq::GetU32(buf, &arq_max_bitrate);
      case 6: return jq::GetU32(buf, &uint32_rps);
      case 7: return jq::GetU32(buf, &width);
      case 8: return jq::GetU32(buf, &height);
      case 9: return jq::GetU32(buf, &rps_nearest_mode);
      case 20: return jq::GetU32(buf, &enable_hevc_enc);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_SelectAbilityReq::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetMsg(buf, &msg_audio_control);
      // Audio has one control record, while field 2 adds one JQ_VideoControl for each occurrence.
      // Entries stay separate, and each is matched to a stream by its own stream_type.
      case 2: return jq::AddMsg(buf, &rpt_video_control);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

// Writes nothing and succeeds: in protobuf encoding a message without fields is zero bytes long.
bool JQ_SelectAbilityRes::CodeStruct(zv_pb_buffer_t*) const { return true; }

}  // namespace zvmorvik

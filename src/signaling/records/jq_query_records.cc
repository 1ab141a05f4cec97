/*
 * Codes the access and configuration queries, decodes their answers, and converts the token record
 * in both directions. Requests go out field by field in ascending order, and a few text fields are
 * left out when empty. Answers are read by field number, so arrival order does not matter, unknown
 * fields are skipped, and a member whose field is missing keeps its default. Nested answers such
 * as the ping policy and the audio settings are decoded through their own DecodeStruct from the
 * enclosing record. No decoder clears its record first, so a reused one would mix old and new
 * values.
 */
#include "signaling/records/jq_query_records.h"

#include <utility>

#include "signaling/records/jq_coding.h"

namespace zvmorvik {

bool JQ_GroupVideoQueryAccessBodyReq::CodeStruct(zv_pb_buffer_t* buf) const {
  // These twelve fields are passed on even when zero or empty. The && chain stops at the first
  // failed write, and the negation turns that into an early return; fields already written are not
  // taken back, so a buffer must be discarded after false.
  if (!(jq::PutU32(buf, 1, uint32_sdkappid) && jq::PutU32(buf, 2, uint32_groupid) &&
        jq::PutU32(buf, 3, uint32_access_ext) && jq::PutBytes(buf, 4, str_access_ext) &&
        jq::PutU32(buf, 5, uint32_comm_1) && jq::PutU32(buf, 6, uint32_access_6) &&
        jq::PutU32(buf, 7, uint32_comm_2) && jq::PutBytes(buf, 8, str_uc_params) &&
        jq::PutBytes(buf, 9, str_groupid) && jq::PutU32(buf, 10, uint32_role) &&
        jq::PutBytes(buf, 11, str_userid) && jq::PutU32(buf, 12, uint32_scene))) {
    return false;
  }
  // Returns false only when there is a signature and writing it fails. An empty signature is not
  // an error: field 13 is left out and coding goes on with field 14.
  if (!str_user_sig.empty() && !jq::PutBytes(buf, 13, str_user_sig)) return false;
  if (!jq::PutU32(buf, 14, uint32_solution)) return false;
  if (!str_comm_ext1.empty() && !jq::PutBytes(buf, 15, str_comm_ext1)) return false;
  // Reached whether or not fields 13 and 15 were written. The numbers are fixed, so leaving those
  // out does not shift the later ones: with both strings empty, the sequence is 12, 14, 16.
  return jq::PutU32(buf, 16, uint32_access_16) && jq::PutU32(buf, 17, uint32_access_17) &&
         jq::PutU32(buf, 18, uint32_flag_18) && jq::PutU32(buf, 19, uint32_ext_45) &&
         jq::PutU32(buf, 20, uint32_proxy);
}

bool JQ_CmdRetryState::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_cmd);
      case 2: return jq::GetU32(buf, &uint32_retry_ms);
      // Field 3 is repeated and collects into a list, while field 2 is a single value; both are
      // kept and no preference between them is applied here.
      case 3: return jq::AddU32(buf, &rpt_retry_ms);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_CmdRequestControl::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_default_retry_ms);
      // One entry per command. Entries are stored as they arrive, without checking for two with
      // the same uint32_cmd.
      case 2: return jq::AddMsg(buf, &rpt_cmd_retry_state);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_SDKPingPolicy::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_ping_flag);
      // The braces are required: without them the later case labels would jump past the
      // initialisation of target, which C++ forbids.
      case 2: {
        std::string target;
        // The target is read into a local string first so that it can be examined before it is
        // stored. kMaxTarget goes along as the limit for this read, and a failed read fails the
        // policy's decoding.
        if (!jq::GetBytes(buf, &target, kMaxTarget)) return false;
        // An empty target has been consumed but is dropped, and decoding continues. Receiving "a",
        // "" and "b" leaves two entries, so list positions need not match positions in the
        // message.
        if (!target.empty()) rpt_ping_ip.push_back(std::move(target));
        return true;
      }
      case 3: return jq::GetU32(buf, &uint32_payload_size);
      case 4: return jq::GetU32(buf, &uint32_request_interval_ms);
      case 5: return jq::GetU32(buf, &uint32_requests_per_target);
      case 6: return jq::GetU32(buf, &uint32_sweep_spacing_ms);
      case 7: return jq::GetU32(buf, &uint32_ping_7);
      case 8: return jq::GetU32(buf, &uint32_weak_quality);
      case 9: return jq::GetU32(buf, &uint32_weak_count);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_GroupVideoQueryAccessBodyRes::DecodeStruct(zv_pb_buffer_t* buf) {
  // Strings, numbers, lists and nested records are mixed here, so each field names its own reader.
  // A number must stay with its type: reading a text field as an integer would misplace everything
  // after it.
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetBytes(buf, &str_sign);
      // Each occurrence adds one server, so an answer without field 2 leaves the list empty and
      // still decodes successfully.
      case 2: return jq::AddMsg(buf, &rpt_access_server);
      case 3: return jq::GetU32(buf, &uint32_groupid);
      case 4: return jq::GetU32(buf, &uint32_access_point_type);
      case 5: return jq::GetU32(buf, &uint32_nocrypt);
      case 6: return jq::GetBytes(buf, &str_token_key);
      case 7: return jq::GetU32(buf, &uint32_encrypt_param);
      case 8: return jq::GetBytes(buf, &str_token);
      case 9: return jq::GetU32(buf, &uint32_token_valid_seconds);
      // Nested records decode into members that already hold defaults. If field 10 or 13 is
      // missing, those defaults stay in force.
      case 10: return jq::GetMsg(buf, &msg_cmd_request_control);
      case 11: return jq::GetU32(buf, &uint32_client_ip);
      case 12: return jq::GetU32(buf, &uint32_res_12);
      case 13: return jq::GetMsg(buf, &msg_ping_policy);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

// Strings and the server list are taken by value and moved into the members, so a caller that
// passes temporaries or uses std::move pays for no copy. Members are initialised in declaration
// order, which this list follows.
JQ_NetworkResult::JQ_NetworkResult(uint32_t sdkappid, std::string identifier, uint32_t encrypt_param,
                                   uint64_t tinyid, uint64_t expire_time, std::string token_key,
                                   std::string token, std::vector<JQ_Server> servers,
                                   std::string access_ip)
    : uint32_sdkappid(sdkappid),
      str_identifier(std::move(identifier)),
      uint32_encrypt_param(encrypt_param),
      uint64_tinyid(tinyid),
      uint64_expire_time(expire_time),
      str_token_key(std::move(token_key)),
      str_token(std::move(token)),
      rpt_servers(std::move(servers)),
      str_access_ip(std::move(access_ip)) {}

// Writes the form that DecodeStruct reads back. Since the encoding is kept as a cached token,
// numbers and types have to stay stable, or records stored earlier would be misread.
bool JQ_NetworkResult::EncodeStruct(zv_pb_buffer_t* buf) const {
  return jq::PutU32(buf, 1, uint32_sdkappid) && jq::PutBytes(buf, 2, str_identifier) &&
         jq::PutU32(buf, 3, uint32_encrypt_param) && jq::PutU64(buf, 4, uint64_tinyid) &&
         jq::PutU64(buf, 5, uint64_expire_time) && jq::PutBytes(buf, 6, str_token_key) &&
         jq::PutBytes(buf, 7, str_token) && jq::PutRepeated(buf, 8, rpt_servers) &&
         jq::PutBytes(buf, 10, str_access_ip);
}

bool JQ_NetworkResult::DecodeStruct(zv_pb_buffer_t* buf) {
  // Field for field the inverse of EncodeStruct, including the 64-bit reads for fields 4 and 5. A
  // record that lacks a field still decodes, so success does not prove that the token or key is
  // present; callers must check for themselves.
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &uint32_sdkappid);
      case 2: return jq::GetBytes(buf, &str_identifier);
      case 3: return jq::GetU32(buf, &uint32_encrypt_param);
      case 4: return jq::GetU64(buf, &uint64_tinyid);
      case 5: return jq::GetU64(buf, &uint64_expire_time);
      case 6: return jq::GetBytes(buf, &str_token_key);
      case 7: return jq::GetBytes(buf, &str_token);
      case 8: return jq::AddMsg(buf, &rpt_servers);
      case 10: return jq::GetBytes(buf, &str_access_ip);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_GroupVideoQueryConfigBodyReq::CodeStruct(zv_pb_buffer_t* buf) const {
  if (!jq::PutU32(buf, 1, uint32_sdkappid) || !jq::PutU32(buf, 2, uint32_groupid)) return false;
  // Without a user id field 3 is left out, and the numeric fields still start at 4.
  if (!str_userid.empty() && !jq::PutBytes(buf, 3, str_userid)) return false;
  if (!(jq::PutU32(buf, 4, uint32_comm_1) && jq::PutU32(buf, 5, uint32_comm_2) &&
        jq::PutU32(buf, 6, uint32_scene) && jq::PutU32(buf, 7, uint32_role) &&
        jq::PutU32(buf, 8, uint32_solution))) {
    return false;
  }
  if (!str_comm_ext1.empty() && !jq::PutBytes(buf, 9, str_comm_ext1)) return false;
  // An empty string counts as success without a write; otherwise the result of the last write is
  // returned. With only str_comm_ext1 set, the fields sent are 1, 2, 4 to 8 and 9.
  return str_comm_ext2.empty() || jq::PutBytes(buf, 10, str_comm_ext2);
}

bool JQ_SdklogUploadConfig::DecodeStruct(zv_pb_buffer_t* buf) {
  // Filled by position: the first pointer takes field 1, the sixth field 6. A field that is
  // missing leaves its default, for instance 10 for uint32_max_upload_times.
  return jq::GetU32Fields(buf, {&uint32_auto_upload, &uint32_frequency, &uint32_upload_interval,
                                &uint32_max_upload_times, &uint32_max_log_size, &uint32_log_upload_6});
}

bool JQ_PlayConfig::DecodeStruct(zv_pb_buffer_t* buf) {
  // Fourteen pointers of the same type, so a swapped pair would compile and silently exchange two
  // settings. expired_duration is seventh and thus reads field 7.
  return jq::GetU32Fields(
      buf, {&uint32_play_1, &uint32_play_2, &cache_frame_count_high, &cache_frame_count_low, &audio_block,
            &video_block, &expired_duration, &peak_factor, &keep_factor, &limit_probability,
            &audio_anchor_min_cache, &audio_anchor_max_cache, &audio_audience_min_cache,
            &audio_audience_max_cache});
}

bool JQ_VideoConfig::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&android_hw_vui, &video_max_capture_fps, &ios_using_low_complexity_beauty});
}

bool JQ_WinAudioConfig::DecodeStruct(zv_pb_buffer_t* buf) {
  // Runs on the nested record in field 15 of JQ_AudioConfig, with its own numbering from 1. An
  // answer that carries only field 3 changes agc_max_gain and leaves agc_init_gain at 12.
  return jq::GetU32Fields(
      buf, {&agc_strategy, &agc_init_gain, &agc_max_gain, &engine_solution, &device_switch_strategy});
}

bool JQ_AndroidAudioConfig::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&uint32_android_audio_1});
}

bool JQ_AudioQuality::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::GetU32Fields(buf, {&uint32_audio_samplerate, &uint32_audio_channel, &uint32_audio_bitrate,
                                &uint32_encode_mode, &uint32_system_volume_type});
}

bool JQ_AudioConfig::DecodeStruct(zv_pb_buffer_t* buf) {
  // A positional list of uint32_t pointers does not fit here, because field 11 is 64-bit and
  // fields 15, 22 and 23 are nested records.
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      case 1: return jq::GetU32(buf, &audiounit_iobuffer_duration_factor);
      case 2: return jq::GetU32(buf, &aec_level);
      case 3: return jq::GetU32(buf, &ans_level);
      case 4: return jq::GetU32(buf, &agc_level);
      case 5: return jq::GetU32(buf, &enable_opensles);
      case 6: return jq::GetU32(buf, &enable_auto_restart_device);
      case 7: return jq::GetU32(buf, &device_auto_restart_interval);
      case 8: return jq::GetU32(buf, &audio_16k_package_strategy);
      case 9: return jq::GetU32(buf, &audio_max_selected_play_streams);
      case 10: return jq::GetU32(buf, &support_low_latency_samplerate);
      // The one 64-bit value in this record; its reader has to match the width of the member.
      case 11: return jq::GetU64(buf, &low_latency_samplerate_block_time);
      case 12: return jq::GetU32(buf, &enable_sync_3A);
      case 13: return jq::GetU32(buf, &enable_inbandfec);
      case 14: return jq::GetU32(buf, &enable_inactivate_audio_session);
      case 15: return jq::GetMsg(buf, &win_audio_config);
      case 16: return jq::GetU32(buf, &enable_audio_device_blacklist);
      case 17: return jq::GetU32(buf, &enable_audio_device_3A_control);
      case 18: return jq::GetU32(buf, &enable_obra);
      case 19: return jq::GetU32(buf, &enable_audio_abnormal_detection);
      case 20: return jq::GetU32(buf, &force_voip_when_capture_only);
      case 21: return jq::GetU32(buf, &enable_hook_audio_session);
      case 22: return jq::GetMsg(buf, &android_audio_config);
      case 23: return jq::GetMsg(buf, &msg_force_audio_quality);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

bool JQ_GroupVideoQueryConfigBodyRes::DecodeStruct(zv_pb_buffer_t* buf) {
  return jq::DecodeFields(buf, [&](uint32_t field, uint32_t wire_type) {
    switch (field) {
      // Each section is optional. If only field 4 arrives, the log, play and video sections keep
      // the defaults set in their structs.
      case 1: return jq::GetMsg(buf, &msg_log_upload_config);
      case 2: return jq::GetMsg(buf, &msg_play_config);
      case 3: return jq::GetMsg(buf, &msg_video_config);
      case 4: return jq::GetMsg(buf, &msg_audio_config);
      default: return jq::Skip(buf, wire_type);
    }
  });
}

}  // namespace zvmorvik

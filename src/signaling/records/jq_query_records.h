// Info-server query records: access addresses and token (0x3001/0x3002),
// configuration (0x3003/0x3004) and the cached token record. Answer records
// start from the defaults below; decoding overwrites only fields present.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_server.h"

namespace zvmorvik {

// Body of 0x3001.
struct JQ_GroupVideoQueryAccessBodyReq {
  // Fields 1 to 20 follow the declaration order. The numbers are written out in CodeStruct, so a
  // new member placed here is not sent until it is added there.
  uint32_t uint32_sdkappid = 0;
  uint32_t uint32_groupid = 0;
  uint32_t uint32_access_ext = 0;
  std::string str_access_ext;
  uint32_t uint32_comm_1 = 0;
  // Sent as 4 unless the caller changes it, unlike the other numeric members, which start at 0.
  uint32_t uint32_access_6 = 4;
  uint32_t uint32_comm_2 = 0;
  std::string str_uc_params;
  // Text form of the group, sent as field 9 beside the number in field 2. Both are passed to the
  // coder, whichever of them the caller has filled.
  std::string str_groupid;
  uint32_t uint32_role = 0;
  std::string str_userid;
  uint32_t uint32_scene = 0;
  std::string str_user_sig;  // sent only when not empty
  uint32_t uint32_solution = 0;
  std::string str_comm_ext1;  // sent only when not empty
  uint32_t uint32_access_16 = 0;
  uint32_t uint32_access_17 = 0;
  uint32_t uint32_flag_18 = 0;
  // Travels as field 19; the number in the member name is not its field number.
  uint32_t uint32_ext_45 = 0;
  uint32_t uint32_proxy = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Retry settings for one command, carrying a single time as well as a list of times. The list may
// be empty even if the single time is set.
struct JQ_CmdRetryState {
  uint32_t uint32_cmd = 0;
  uint32_t uint32_retry_ms = 0;
  std::vector<uint32_t> rpt_retry_ms;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// A default plus entries for individual commands. This record only stores them; matching a command
// to its entry is left to the reader.
struct JQ_CmdRequestControl {
  uint32_t uint32_default_retry_ms = 0;
  std::vector<JQ_CmdRetryState> rpt_cmd_retry_state;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_SDKPingPolicy {
  // Passed to the read of each ping target, so the bound applies to a single entry and not to the
  // number of entries.
  static constexpr uint32_t kMaxTarget = 256;
  // Starts at 3, so an answer without a ping policy leaves a nonzero flag. A received 0 does
  // overwrite it.
  uint32_t uint32_ping_flag = 3;
  std::vector<std::string> rpt_ping_ip;  // empty entries are not added
  uint32_t uint32_payload_size = 0;
  uint32_t uint32_request_interval_ms = 0;
  uint32_t uint32_requests_per_target = 0;
  uint32_t uint32_sweep_spacing_ms = 0;
  uint32_t uint32_ping_7 = 0;
  // This and the count below keep 3 and 10 when the answer has no fields 8 and 9.
  uint32_t uint32_weak_quality = 3;
  uint32_t uint32_weak_count = 10;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Body of 0x3002.
struct JQ_GroupVideoQueryAccessBodyRes {
  std::string str_sign;
  // Kept in the order received; decoding neither sorts nor removes duplicates.
  std::vector<JQ_Server> rpt_access_server;
  uint32_t uint32_groupid = 0;
  uint32_t uint32_access_point_type = 0;
  uint32_t uint32_nocrypt = 0;
  // JQ_NetworkResult holds the key in binary, so the text has to be converted before it goes
  // there: 32 hexadecimal digits stand for 16 bytes.
  std::string str_token_key;  // hexadecimal text
  uint32_t uint32_encrypt_param = 0;
  std::string str_token;
  uint32_t uint32_token_valid_seconds = 0;
  JQ_CmdRequestControl msg_cmd_request_control;
  uint32_t uint32_client_ip = 0;
  uint32_t uint32_res_12 = 0;
  JQ_SDKPingPolicy msg_ping_policy;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// The token record; the room session stores its encoding as the cached token.
struct JQ_NetworkResult {
  uint32_t uint32_sdkappid = 0;
  std::string str_identifier;
  uint32_t uint32_encrypt_param = 0;
  uint64_t uint64_tinyid = 0;
  uint64_t uint64_expire_time = 0;  // UTC seconds
  std::string str_token_key;        // binary key
  std::string str_token;
  std::vector<JQ_Server> rpt_servers;
  std::string str_access_ip;  // field 10

  // Has to be declared because the constructor below suppresses the implicit one. It gives
  // DecodeStruct an empty record to fill.
  JQ_NetworkResult() = default;
  // Stores its arguments unchanged and checks nothing. token_key has to be the binary key, and
  // expire_time an absolute UTC time in seconds.
  JQ_NetworkResult(uint32_t sdkappid, std::string identifier, uint32_t encrypt_param, uint64_t tinyid,
                   uint64_t expire_time, std::string token_key, std::string token,
                   std::vector<JQ_Server> servers, std::string access_ip);

  bool EncodeStruct(zv_pb_buffer_t* buf) const;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Body of 0x3003.
struct JQ_GroupVideoQueryConfigBodyReq {
  uint32_t uint32_sdkappid = 0;
  uint32_t uint32_groupid = 0;
  std::string str_userid;  // sent only when not empty
  uint32_t uint32_comm_1 = 0;
  uint32_t uint32_comm_2 = 0;
  uint32_t uint32_scene = 0;
  uint32_t uint32_role = 0;
  uint32_t uint32_solution = 0;
  std::string str_comm_ext1;  // sent only when not empty
  std::string str_comm_ext2;  // sent only when not empty
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Three members start above zero, so an answer without this section still yields limits of 10 and
// 10485760 (10 * 1024 * 1024), with the last value at 1.
struct JQ_SdklogUploadConfig {
  uint32_t uint32_auto_upload = 0;
  uint32_t uint32_frequency = 0;
  uint32_t uint32_upload_interval = 0;
  uint32_t uint32_max_upload_times = 10;
  uint32_t uint32_max_log_size = 10485760;
  uint32_t uint32_log_upload_6 = 1;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// 0xFFFFFFFF means not set.
struct JQ_PlayConfig {
  uint32_t uint32_play_1 = 0;
  uint32_t uint32_play_2 = 0;
  uint32_t cache_frame_count_high = 0;
  uint32_t cache_frame_count_low = 0;
  uint32_t audio_block = 0;
  uint32_t video_block = 0;
  // For these four members a received 0 is distinguishable from a missing field. The members that
  // start at 0 do not allow that distinction.
  uint32_t expired_duration = 0xFFFFFFFF;
  uint32_t peak_factor = 0xFFFFFFFF;
  uint32_t keep_factor = 0xFFFFFFFF;
  uint32_t limit_probability = 0xFFFFFFFF;
  uint32_t audio_anchor_min_cache = 0;
  uint32_t audio_anchor_max_cache = 0;
  uint32_t audio_audience_min_cache = 0;
  uint32_t audio_audience_max_cache = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_VideoConfig {
  // Starts as all ones, so that 0 remains usable as a real setting from the server.
  uint32_t android_hw_vui = 0xFFFFFFFF;
  uint32_t video_max_capture_fps = 0;
  uint32_t ios_using_low_complexity_beauty = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_WinAudioConfig {
  uint32_t agc_strategy = 0;
  // Both gains have nonzero defaults, which apply when the answer has no section for this record
  // or omits these fields.
  uint32_t agc_init_gain = 12;
  uint32_t agc_max_gain = 25;
  uint32_t engine_solution = 0;
  uint32_t device_switch_strategy = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_AndroidAudioConfig {
  uint32_t uint32_android_audio_1 = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Forced audio quality; 0 means not forced.
struct JQ_AudioQuality {
  uint32_t uint32_audio_samplerate = 0;
  uint32_t uint32_audio_channel = 0;
  uint32_t uint32_audio_bitrate = 0;
  uint32_t uint32_encode_mode = 0;
  uint32_t uint32_system_volume_type = 0;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

struct JQ_AudioConfig {
  uint32_t audiounit_iobuffer_duration_factor = 0;
  // These four start at 0xFFFFFFFF rather than 0, so a level or switch sent as 0 is not mistaken
  // for one that was never received.
  uint32_t aec_level = 0xFFFFFFFF;
  uint32_t ans_level = 0xFFFFFFFF;
  uint32_t agc_level = 0xFFFFFFFF;
  uint32_t enable_opensles = 0xFFFFFFFF;
  // Stays 1 unless the answer carries field 6, so turning it off takes an explicit 0. The other
  // members that default to 1 behave the same way.
  uint32_t enable_auto_restart_device = 1;
  uint32_t device_auto_restart_interval = 5000;
  uint32_t audio_16k_package_strategy = 0;
  uint32_t audio_max_selected_play_streams = 0;
  uint32_t support_low_latency_samplerate = 0;
  uint64_t low_latency_samplerate_block_time = 604800;
  uint32_t enable_sync_3A = 1;
  uint32_t enable_inbandfec = 0;
  uint32_t enable_inactivate_audio_session = 1;
  JQ_WinAudioConfig win_audio_config;
  uint32_t enable_audio_device_blacklist = 0;
  uint32_t enable_audio_device_3A_control = 1;
  uint32_t enable_obra = 0;
  uint32_t enable_audio_abnormal_detection = 1;
  uint32_t force_voip_when_capture_only = 0;
  uint32_t enable_hook_audio_session = 0;
  JQ_AndroidAudioConfig android_audio_config;
  // Zero-valued members leave the corresponding quality unforced, so a missing field 23 forces
  // nothing.
  JQ_AudioQuality msg_force_audio_quality;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

// Body of 0x3004.
struct JQ_GroupVideoQueryConfigBodyRes {
  // All four sections exist from construction with their defaults, so readers need no presence
  // check, but they also cannot tell whether a section arrived.
  JQ_SdklogUploadConfig msg_log_upload_config;
  JQ_PlayConfig msg_play_config;
  JQ_VideoConfig msg_video_config;
  JQ_AudioConfig msg_audio_config;
  bool DecodeStruct(zv_pb_buffer_t* buf);
};

}  // namespace zvmorvik

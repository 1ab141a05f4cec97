// Records the room session exchanges with the API layer for switching room,
// for the CDN relay and for the server's audio and video settings. Plain values: whoever
// holds an instance guards it; the delegate receives them on
// "KivoWorkThread".
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

// Filled by the API layer for KIVONetwork::startPublishCDNStream: where the
// local main stream is relayed. The URL may carry push credentials in its
// query: log it without the query (UrlWithoutQuery).
struct KIVOPublishCDNParamInternal {
  uint32_t appId = 0;  // 0: no relay
  uint32_t bizId = 0;
  std::string url;
};

// Filled by the API layer for KIVONetwork::SwitchRoom.
struct SwitchRoomConfig {
  uint32_t roomId = 0;  // 0 and 4294967295: strRoomId names the room
  std::string strRoomId;
  std::string userSig;        // empty keeps the current signature
  std::string privateMapKey;  // empty keeps the current key
};

// A change of the server's video settings for one local stream.
struct ZVVideoConfig {
  uint32_t stream_type = 0;  // KivoStreamType
  uint32_t enable_rps = 0;   // non-zero: reference picture selection allowed
};

// The video settings of the server configuration answer.
struct KIVOVideoServerConfig {
  uint32_t android_hw_vui = 0;
  uint32_t video_max_capture_fps = 0;
  uint32_t ios_using_low_complexity_beauty = 0;
};

// The audio settings of the server configuration answer, in the answer's
// order; `android_audio_config` is the only value of its Android group.
struct KIVOAudioServerConfig {
  uint32_t audiounit_iobuffer_duration_factor = 0;
  uint32_t enable_sync_3A = 0;
  uint32_t aec_level = 0;
  uint32_t ans_level = 0;
  uint32_t agc_level = 0;
  uint32_t enable_opensles = 0;
  uint32_t enable_auto_restart_device = 0;
  uint32_t device_auto_restart_interval = 0;
  uint32_t audio_16k_package_strategy = 0;
  uint32_t audio_max_selected_play_streams = 0;
  uint32_t support_low_latency_samplerate = 0;
  uint64_t low_latency_samplerate_block_time = 0;
  uint32_t enable_inbandfec = 0;  // 0 whenever custom media encryption is on
  uint32_t enable_inactivate_audio_session = 0;
  struct WinAudioConfig {
    uint32_t agc_strategy = 0;
    uint32_t agc_init_gain = 0;
    uint32_t agc_max_gain = 0;
    uint32_t engine_solution = 0;
    uint32_t device_switch_strategy = 0;
  } win_audio_config;
  uint32_t enable_audio_device_blacklist = 0;
  uint32_t enable_audio_device_3A_control = 0;
  uint32_t enable_obra = 0;
  uint32_t enable_audio_abnormal_detection = 0;
  uint32_t force_voip_when_capture_only = 0;
  uint32_t android_audio_config = 0;
  uint32_t enable_hook_audio_session = 0;
  // 0: not forced.
  struct ForceAudioQuality {
    uint32_t uint32_audio_samplerate = 0;
    uint32_t uint32_audio_channel = 0;
    uint32_t uint32_audio_bitrate = 0;
    uint32_t uint32_encode_mode = 0;
    uint32_t uint32_system_volume_type = 0;
  } msg_force_audio_quality;
};

}  // namespace zvmorvik

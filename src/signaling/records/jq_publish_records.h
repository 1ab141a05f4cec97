// CDN relay, cloud-mix and publishing requests (0x2021..0x202B) with their
// empty answers. Plain values filled by the room session; not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/pb/zv_pb.h"
#include "signaling/records/jq_enter_room.h"

namespace zvmorvik {

// Command 0x2021.
struct JQ_StartPublishCDNReq {
  JQ_PublishCDNParam msg_publish_cdn;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Command 0x2023.
struct JQ_StopPublishCDNReq {
  JQ_PublishCDNParam msg_publish_cdn;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Fields 3..8 and 14 only when width × height (32-bit product) is not 0.
struct JQ_OutputStreamParam {
  std::string output_stream_id;
  uint32_t output_stream_type = 0;
  uint32_t output_stream_width = 0;
  uint32_t output_stream_height = 0;
  uint32_t output_stream_framerate = 0;
  uint32_t output_stream_bitrate_kbps = 0;
  uint32_t output_stream_gop = 0;
  uint32_t output_stream_background_color = 0;
  uint32_t uint32_output_ext14 = 2;
  std::string output_stream_background_image;
  uint32_t output_stream_audio_samplerate = 0;
  uint32_t output_stream_audio_bitrate_kbps = 0;
  uint32_t output_stream_audio_channels = 0;
  std::string output_stream_extra_info;
  uint32_t uint32_output_ext15 = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Fields 3..7 only when image_width × image_height is not 0 and input_type is not 4.
struct JQ_InputStreamParam {
  std::string str_roomid;
  std::string str_userid;
  uint32_t stream_type = 0;
  uint32_t image_width = 0;
  uint32_t image_height = 0;
  uint32_t location_x = 0;
  uint32_t location_y = 0;
  uint32_t image_zorder = 0;
  uint32_t input_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
};

// Command 0x2025.
struct JQ_StartMcuMixReq {
  uint64_t uint64_request_time = 0;
  std::string output_session_id;
  JQ_OutputStreamParam msg_output_stream;
  std::vector<JQ_InputStreamParam> rpt_input_stream;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// Command 0x2027.
struct JQ_StopMcuMixReq {
  uint64_t uint64_request_time = 0;
  std::string uint64_session_id;  // the session id as text
  uint32_t output_stream_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// Command 0x2029.
struct JQ_StartPublishingReq {
  uint64_t uint64_request_time = 0;
  std::string str_session_id;
  std::string str_stream_id;
  uint32_t stream_type = 0;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// Command 0x202B.
struct JQ_StopPublishingReq {
  uint64_t uint64_request_time = 0;
  std::string str_session_id;
  bool CodeStruct(zv_pb_buffer_t* buf) const;
  std::string toString() const;
};

// Answers without fields: the decoder returns true without reading.
struct JQ_StartPublishCDNRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_StopPublishCDNRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_StartMcuMixRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_StopMcuMixRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_StartPublishingRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };
struct JQ_StopPublishingRes { bool DecodeStruct(zv_pb_buffer_t*) { return true; } };

}  // namespace zvmorvik

// QosBitrateStatis: the send statistics of one heartbeat answer, handed to
// the QoS facade. A plain value; rates in bits per second.
#pragma once

#include <cstdint>

namespace zvmorvik {

struct QosBitrateStatis {
  uint32_t video_fps = 0;
  uint32_t reserved = 0;
  uint32_t video_encode_bitrate = 0;
  uint32_t audio_encode_bitrate = 0;
  uint32_t video_send_bitrate = 0;
  uint32_t video_fec_bitrate = 0;
  uint32_t video_arq_bitrate = 0;
  uint32_t audio_send_bitrate = 0;
  uint32_t audio_fec_bitrate = 0;
  uint32_t audio_arq_bitrate = 0;
  uint32_t channel_send_bitrate = 0;
  uint32_t signaling_send_bitrate = 0;
};

}  // namespace zvmorvik

// VideoQosPara and AudioQosPara: the decisions of the QoS control for the
// local streams, handed up by the room session to the room object, which
// applies them to its stream controllers. Plain values of 32-bit fields in
// the order the QoS control fills them.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

struct VideoQosPara {
  int32_t fps = 0;
  uint32_t bitrate = 0;           // encoder bitrate, kbps
  uint32_t fec = 0;               // video redundancy percentage
  uint32_t arq_max_bitrate = 0;   // ceiling of video retransmissions, bps
  uint32_t rps_nearest_mode = 0;  // 0 to 3
  uint32_t total_bitrate = 0;     // whole video budget, kbps
  int32_t stream_type = 0;        // KivoStreamType: 2 big, 3 small, 7 sub
  uint32_t width = 0;             // encode size, capture orientation
  uint32_t height = 0;
  int32_t video_gop = 0;          // key-frame interval, s
  uint32_t enable_hevc_enc = 0;   // non-zero: H.265 encoding allowed

  // "VideoQosPara:  fps:15 bitrate:585 ..." for log lines.
  std::string toString() const;
};

struct AudioQosPara {
  uint32_t frame_len = 0;        // ms, 20 or 40
  uint32_t bitrate = 0;          // encoder bitrate, bps
  uint32_t fec = 0;              // redundancy percentage
  uint32_t reserved = 0;         // set to 4 by the strategies; unread
  uint32_t arq_max_bitrate = 0;  // ceiling of audio retransmissions, bps
};

}  // namespace zvmorvik

// Server-controlled QoS of the room service: the controls of one push 0x2100
// and the builder of its record. Plain values, no state; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "room-service/pb_message.h"

namespace testroom {

inline constexpr uint32_t kPushQos = 0x2100;
inline constexpr uint32_t kPushQosAnswer = 0x2101;

// The audio encoder's settings (the record's fields 2 to 6).
struct QosAudioControl {
  uint32_t bitrate = 0;       // bps
  uint32_t frame_length = 0;  // ms
  uint32_t fec = 0;           // percent
  uint32_t fourth = 0;
  uint32_t arq_max_bitrate = 0;  // bps
};

// One video stream's settings (fields 1 to 9 and 20).
struct QosVideoControl {
  uint32_t type = 0;  // 2 big, 3 small, 7 sub
  uint32_t bitrate = 0;  // bps
  uint32_t fps = 0;
  uint32_t fec = 0;
  uint32_t arq_max_bitrate = 0;  // bps
  uint32_t rps = 0;              // RPS allowed
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t nearest_mode = 0;
  uint32_t hevc = 0;
};

// The push body's field 9: {1 audio control, 2 one video control per entry}.
PbWriter BuildQosPushRecord(const QosAudioControl& audio, const std::vector<QosVideoControl>& video);

}  // namespace testroom

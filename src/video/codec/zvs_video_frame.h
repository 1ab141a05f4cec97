// ZVSVideoFrame: one encoded (send side) or reassembled (receive side) video
// frame as the room core, the up and down streams and the jitter buffers
// pass it around. A plain value: copying copies every field and shares the
// data buffer copy-on-write, so a copy may cross threads cheaply; a copy
// is owned by whoever holds it (no locking inside).
#pragma once

#include <cstdint>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

struct ZVSVideoFrame {
  // Frame types: 0 IDR and 8 other intra (the key frames), 17 an SEI
  // message frame, 65535 an empty frame; anything else is a non-key frame.
  static constexpr int32_t kFrameTypeEmpty = 65535;

  ZVSVideoFrame() = default;
  ZVSVideoFrame(const ZVSVideoFrame&) = default;
  ZVSVideoFrame& operator=(const ZVSVideoFrame&) = default;
  ZVSVideoFrame(ZVSVideoFrame&&) noexcept = default;
  ZVSVideoFrame& operator=(ZVSVideoFrame&&) noexcept = default;
  virtual ~ZVSVideoFrame() = default;

  static bool IsKeyFrameType(int32_t frameType) { return (frameType | 8) == 8; }

  int32_t stream_type = 0;   // KivoStreamType: 2 big, 3 small, 7 sub video
  int32_t profile_type = 0;  // 1..3 H.264, 11..13 the same with RPS, 14 H.265
  int32_t frame_type = kFrameTypeEmpty;
  ZVCopyOnWriteBuffer data;  // Annex B
  int32_t rotation = 0;
  uint32_t gop_index = 0;
  int64_t gop_frame_index = 0;
  int64_t ref_frame_index = 0;
  uint32_t pts = 0;              // ms, low 32 bits
  uint32_t dts = 0;              // ms, same clock
  uint32_t seq = 0;              // packet id: the stream sequence of the first packet
  int64_t receive_time_ms = 0;   // 0 on the send side
  uint64_t pid = 0;              // frame id, set on the receive side
  uint8_t codec_id = 0;          // 0 H.264, 1 H.265
};

}  // namespace zvmorvik

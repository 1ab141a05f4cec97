// ZVSNALPacket: one encoded video frame as an encoder hands it out (Annex B
// bytes and the frame's GOP bookkeeping). A plain value that may be copied;
// whoever holds a copy owns it (no locking inside).
#pragma once

#include <cstdint>
#include <vector>

namespace zvmorvik {

struct ZVSNALPacket {
  int32_t nalType = 0;           // frame type: 0 IDR, 8 other intra, else non-key
  std::vector<uint8_t> nalData;  // the encoded frame
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t frameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;  // ms
  uint64_t dts = 0;  // ms
  uint32_t codecId = 0;  // 1 H.265, else H.264
  uint32_t streamType = 0;
  uint32_t rotation = 0;
};

}  // namespace zvmorvik

// ZVSNALPacket: one encoded video frame as an encoder hands it out (Annex B
// bytes, or 4-byte length prefixes, and the frame's GOP bookkeeping).
// Encoders create it and pass it on held by std::shared_ptr; no locking
// inside, so one packet is used by one thread at a time. Copying makes a
// new packet with its own copy of the bytes (nothing is shared).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zvmorvik {

struct ZVSNALPacket {
  int32_t nalType = -1;          // frame type: 0 and 8 key frames, else non-key
  uint32_t codecId = 0;          // 0 H.264, 1 H.265
  uint32_t streamType = 2;       // KivoStreamType
  uint32_t rotation = 0;
  std::vector<uint8_t> nalData;  // the encoded frame, owned by this packet
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t frameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;  // ms
  uint64_t dts = 0;  // ms

  // A new packet with equal properties and a private copy of the bytes.
  std::shared_ptr<ZVSNALPacket> copy() const { return std::make_shared<ZVSNALPacket>(*this); }
};

using ZVSNALPacketPtr = std::shared_ptr<ZVSNALPacket>;

}  // namespace zvmorvik

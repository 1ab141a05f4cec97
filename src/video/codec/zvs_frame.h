// ZVSFrame: an encoded frame as the decoder front hands it to a concrete
// decoder, and the conversions between the three frame records. Held by
// std::shared_ptr; no locking inside (one thread at a time). frameData
// shares its storage with the jitter buffer's frame (copy-on-write).
#pragma once

#include <cstdint>
#include <memory>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "video/codec/zvs_nal_packet.h"
#include "video/codec/zvs_video_frame.h"

namespace zvmorvik {

struct ZVSFrame {
  int32_t frameType = 0;  // 0 for a frame of type 0, 1 for every other frame
  uint32_t codecId = 0;   // 0 H.264, 1 H.265
  uint32_t streamType = 0;
  uint32_t rotation = 0;
  uint64_t gopIndex = 0;
  uint64_t gopFrameIndex = 0;
  uint64_t refFrameIndex = 0;
  uint64_t pts = 0;  // ms
  uint64_t dts = 0;  // ms
  bool rpsOpen = false;  // the sender uses reference-picture selection
  ZVCopyOnWriteBuffer frameData;
};

using ZVSFramePtr = std::shared_ptr<ZVSFrame>;

// The room core's frame for an encoder's packet: profile 14 for H.265, else
// 1; the bytes are copied; gop index, pts and dts keep their low 32 bits;
// rotation, seq, receive time and pid stay 0.
ZVSVideoFrame ConvertNALPacketToVideoFrame(const ZVSNALPacket& packet);

// The decoder's frame for a jitter-buffer frame (the bytes are shared).
// rpsOpen is set for profiles 11..13.
ZVSFramePtr ConvertVideoFrameToZVSFrame(const ZVSVideoFrame& frame);

}  // namespace zvmorvik

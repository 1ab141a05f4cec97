// KivoFramePriority: how much a lost packet of a frame hurts, used by the
// packet sender to decide which video resends to hold back under a tight
// resend budget. Pure functions; any thread.
#pragma once

#include <cstdint>

namespace zvmorvik {

enum KivoFramePriority : uint32_t {
  KivoFramePriorityKey = 0,   // key frames (types 0 and 8) and audio packets
  KivoFramePriorityHigh = 1,  // other frames early in their group of pictures
  KivoFramePriorityLow = 2,   // other frames with a GOP frame index above 7
};

inline bool IsKeyFrameClass(int32_t frameType) { return frameType == 0 || frameType == 8; }

inline KivoFramePriority FramePriorityOf(int32_t frameType, int64_t gopFrameIndex) {
  if (IsKeyFrameClass(frameType)) return KivoFramePriorityKey;
  return gopFrameIndex > 7 ? KivoFramePriorityLow : KivoFramePriorityHigh;
}

}  // namespace zvmorvik

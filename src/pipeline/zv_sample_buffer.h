// ZVSampleBuffer: one buffer of media samples as the host hands it over: an
// optional stream description, the bytes (absent when the buffer carries no
// data block) and a presentation time (a rational time, compared exactly).
// A plain value; whoever holds it owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/core_media.h"

namespace zvmorvik {

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;

// The description of linear PCM in a sample buffer.
struct ZVAudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
};

struct ZVSampleBuffer {
  std::optional<ZVAudioStreamBasicDescription> description;
  std::optional<std::vector<uint8_t>> bytes;  // none: no data block
  kivo::platform::CMTime presentationTime;  // invalid unless set
};

}  // namespace zvmorvik

// ZVSampleBuffer: one buffer of media samples as the host hands it over: an
// optional stream description, the bytes (absent when the buffer carries no
// data block) and a presentation time. A plain value; whoever holds it owns
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zvmorvik {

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
  int64_t presentationTimeMs = 0;
};

}  // namespace zvmorvik

// ZVCVideoCodecUtils: what the device's video codecs can do, as capability
// bits announced to the room service: 1 and 2 (H.264) always, 4 when H.265
// encoding is supported, 8 when H.265 decoding is supported. Class methods
// only; callable from any thread.
//
// This build has no H.265 codec yet, so both H.265 answers are false until
// the video codecs report otherwise.
#pragma once

#include <cstdint>

namespace zvmorvik {

class ZVCVideoCodecUtils {
 public:
  static uint64_t currentVidcodecSupportState();
  // `options` without bit number `bit` (only bits 0..3 can be cleared).
  static uint64_t disableVideoOptionsBit(uint32_t bit, uint64_t options);
  static bool isSupportEncodeH265();
  static bool isSupportDecodeH265();
};

}  // namespace zvmorvik

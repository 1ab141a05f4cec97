// ZVCVideoCodecUtils: what the device's video codecs can do, as capability
// bits announced to the room service: 1 and 2 (H.264) always, 4 when H.265
// encoding is supported, 8 when H.265 decoding is supported; and the H.265
// black lists of the server configuration ("Global" -> "HEVCConfig" ->
// "Encoder"/"Decoder" -> "BlackConfig" -> "InfoList"), matched against the
// machine name and the system version (the kernel release). Class methods
// only; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

class ZVCVideoCodecUtils {
 public:
  static uint64_t currentVidcodecSupportState();
  // `options` without bit number `bit` (only bits 0..3 can be cleared).
  static uint64_t disableVideoOptionsBit(uint32_t bit, uint64_t options);
  // Announced (off until the room layer takes H.265 encoding; see the
  // testing header), not black-listed, and libavcodec has the libx265
  // encoder (read once).
  static bool isSupportEncodeH265();
  // Not black-listed, and the decompression session decodes 'hvc1'.
  static bool isSupportDecodeH265();
  // `type` is "Encoder" or "Decoder".
  static bool isInH265BlackList(const std::string& type);
  // Compares dotted versions component by component as numbers; the empty
  // text is below every version. <0, 0, >0.
  static int compareVersion(const std::string& a, const std::string& b);
  // Test hooks: zvc_video_codec_utils_testing.h.
};

}  // namespace zvmorvik

#include "video/codec/zvc_video_codec_utils.h"

namespace zvmorvik {

uint64_t ZVCVideoCodecUtils::currentVidcodecSupportState() {
  uint64_t bits = 1 | 2;
  if (isSupportEncodeH265()) bits |= 4;
  if (isSupportDecodeH265()) bits |= 8;
  return bits;
}

uint64_t ZVCVideoCodecUtils::disableVideoOptionsBit(uint32_t bit, uint64_t options) {
  if (bit < 4) options &= ~(uint64_t{1} << bit);
  return options;
}

bool ZVCVideoCodecUtils::isSupportEncodeH265() { return false; }

bool ZVCVideoCodecUtils::isSupportDecodeH265() { return false; }

}  // namespace zvmorvik

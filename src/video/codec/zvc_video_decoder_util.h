// ZVCVideoDecoderUtil: splits an Annex-B frame (NAL units each after a
// 00 00 01 or 00 00 00 01 start code) into its NAL units and classifies
// them. Nothing is copied: every pointer points into the caller's bytes,
// and no scan reads outside [data, data + len). Class methods only; any
// thread.
#pragma once

#include <cstdint>
#include <functional>

#include "video/codec/zvs_frame.h"

namespace zvmorvik {

class ZVCVideoDecoderUtil {
 public:
  // NAL kinds reported by the walk.
  static constexpr int32_t kNalKeySlice = 0;
  static constexpr int32_t kNalSlice = 1;
  static constexpr int32_t kNalSps = 3;
  static constexpr int32_t kNalPps = 4;
  static constexpr int32_t kNalVps = 5;
  static constexpr int32_t kNalOther = -1;

  using NalHandler = std::function<void(const uint8_t* nal, int64_t len, int32_t kind)>;

  // The first byte after the first start code, or null (also for fewer
  // than 4 bytes). `startCodeLen` (may be null) gets 3 or 4.
  static const uint8_t* getNalPtr(const uint8_t* data, int64_t len, int32_t* startCodeLen);
  // The first NAL unit: its first byte, its length up to the next start
  // code (or the end), its kind and its start code's length. Out arguments
  // may be null.
  static const uint8_t* getFirstNalu(const uint8_t* data, int64_t len, int64_t* outNalLen, int32_t* outNalType,
                                     int32_t* startCodeLen, bool isHEVC);
  // Calls `handler` for every NAL unit of non-zero length, in order; kind -1
  // is reported as the frame's own type (0 key, 1 other).
  static void enumAllNal(const ZVSFrame& frame, const NalHandler& handler);
  static int32_t Convert264NalTypeValueToEnum(int32_t nalType);
  // `header` is the first header byte of an H.265 NAL unit.
  static int32_t Convert265NalTypeValueToEnum(int32_t header);
};

}  // namespace zvmorvik

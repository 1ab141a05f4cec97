/*
 * Walks a buffer of start-code-separated NAL units in place. enumAllNal drives the walk: it asks
 * getFirstNalu for one unit, hands it to the handler and resumes at that unit's end, which is
 * where the next start code begins. getFirstNalu calls getNalPtr twice, once for the unit's first
 * byte and once for the start code that ends it. No state is kept between calls.
 */
#include "video/codec/zvc_video_decoder_util.h"

namespace zvmorvik {

const uint8_t* ZVCVideoDecoderUtil::getNalPtr(const uint8_t* data, int64_t len, int32_t* startCodeLen) {
  if (!data || len < 4) return nullptr;
  if (startCodeLen) *startCodeLen = 0;
  for (int64_t i = 0; i < len - 2;) {
    if (data[i + 2] > 1) {  // no start code can begin at i, i+1 or i+2... except at i+3
      i += 3;
      continue;
    }
    if (data[i] == 0 && data[i + 1] == 0) {
      if (data[i + 2] == 1) {
        if (startCodeLen) *startCodeLen = 3;
        return data + i + 3;
      }
      // 00 00 00: a 4-byte start code when the next byte is 01.
      if (i < len - 3) {
        if (data[i + 3] == 1) {
          if (startCodeLen) *startCodeLen = 4;
          return data + i + 4;
        }
      } else {
        // Here i is len - 3 and the last three bytes are zero, so no 01 can follow.
        return nullptr;
      }
    }
    ++i;
  }
  return nullptr;
}

const uint8_t* ZVCVideoDecoderUtil::getFirstNalu(const uint8_t* data, int64_t len, int64_t* outNalLen,
                                                 int32_t* outNalType, int32_t* startCodeLen, bool isHEVC) {
  if (!data || len < 4) return nullptr;
  int32_t scLen = 0;
  const uint8_t* nal = getNalPtr(data, len, &scLen);
  if (!nal) return nullptr;
  const int64_t rest = len - (nal - data);
  int32_t kind = kNalOther;
  if (rest > 0) {
    kind = isHEVC ? Convert265NalTypeValueToEnum(nal[0]) : Convert264NalTypeValueToEnum(nal[0] & 31);
  }
  if (outNalType) *outNalType = kind;
  if (startCodeLen) *startCodeLen = scLen;
  int64_t nalLen = rest;
  int32_t nextLen = 0;
  // next lies just past the next start code, so that code's 3 or 4 bytes come off: 67 00 00 01 65
  // gives 4 - 3 = 1.
  if (const uint8_t* next = getNalPtr(nal, rest, &nextLen)) nalLen = (next - nal) - nextLen;
  if (outNalLen) *outNalLen = nalLen;
  return nal;
}

void ZVCVideoDecoderUtil::enumAllNal(const ZVSFrame& frame, const NalHandler& handler) {
  const uint8_t* data = frame.frameData.cdata();
  const int64_t size = static_cast<int64_t>(frame.frameData.size());
  if (!handler || !data || size <= 0) return;
  const bool hevc = frame.codecId == 1;
  const uint8_t* cur = data;
  int64_t remain = size;
  for (;;) {
    int64_t nalLen = 0;
    int32_t kind = kNalOther;
    const uint8_t* nal = getFirstNalu(cur, remain, &nalLen, &kind, nullptr, hevc);
    if (!nal) break;
    // Unlisted types, H.265 slices among them, take the frame's own type.
    if (kind == kNalOther) kind = frame.frameType;
    if (nalLen > 0) handler(nal, nalLen, kind);
    // A zero-length unit is not reported, but the walk still advances, because nal lies at least
    // three bytes past cur.
    const uint8_t* end = nal + nalLen;
    remain = size - (end - data);
    cur = end;
    if (remain <= 0) break;
  }
}

int32_t ZVCVideoDecoderUtil::Convert264NalTypeValueToEnum(int32_t nalType) {
  switch (nalType) {
    case 5: return kNalKeySlice;
    case 1: return kNalSlice;
    case 7: return kNalSps;
    case 8: return kNalPps;
    default: return kNalOther;
  }
}

int32_t ZVCVideoDecoderUtil::Convert265NalTypeValueToEnum(int32_t header) {
  // The type sits in bits 1 to 6: 0x42 >> 1 is 33, an SPS.
  switch ((header >> 1) & 63) {
    case 32: return kNalVps;
    case 33: return kNalSps;
    case 34: return kNalPps;
    default: return kNalOther;
  }
}

}  // namespace zvmorvik

// ZVSVideoEncoderParam: the one record every video encoder is started with.
// A plain value passed by address to startWith(); encoders copy what they
// keep. Field order is the encoders' contract; the unnamed fields are kept
// as reserved members that no encoder reads.
#pragma once

#include <cstdint>

namespace zvmorvik {

struct ZVSVideoEncoderParam {
  uint32_t width = 0;   // pixels; 0 is rejected
  uint32_t height = 0;  // pixels; 0 is rejected
  uint32_t fps = 0;     // 0 is rejected
  uint32_t bitrate = 0;  // kbps; printed in the start line only
  uint32_t gop = 0;     // key-frame interval in seconds; 0 is rejected
  int32_t minQP = 0;    // software codec
  int32_t maxQP = 0;    // software codec
  int32_t profile = 0;  // 1 Baseline, 2 Main, 3 High
  int32_t rcMethod = 0;  // 1 CBR, 2 VBR
  bool enableBFrame = false;
  bool realtimeMode = false;
  bool isAnnexB = false;  // 4-byte start codes instead of 4-byte big-endian lengths
  bool keyFrameOnly = false;
  bool enableNalCallback = false;
  bool enableRPS = false;
  bool rpsOption = false;
  uint32_t firstFrameIndex = 0;
  bool reserved0 = false;          // read by no encoder; callers set 0
  void* reservedCallback = nullptr;  // read by no encoder; callers set null
  int32_t streamType = 0;          // 2 big, 3 small, 7 sub
  uint64_t firstGopIndex = 0;
  bool enableEncodeCache = false;  // hardware encoder only
  uint32_t reserved1 = 0;          // read by no encoder; callers set 0
  bool enableHEVC = false;         // hardware encoder only
};

}  // namespace zvmorvik

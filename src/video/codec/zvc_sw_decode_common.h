// What the two software decoders (H.264 on the CPU, H.265 through the app's
// decoder) share: the picture stage that writes a decoded 4:2:0 or 4:2:2
// picture once into a 4:2:0 pixel buffer and wraps it in a sample buffer,
// and the paced failure report to the event recorder.
//
// Threading: MakeDecodedSample runs on the thread that reports the picture;
// a ZVCDecodeFailReport belongs to one decoder and is used on its decode
// queue only.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/media/core_media.h"
#include "video/codec/ff_h264_decoder.h"

namespace zvmorvik {

// The output layout of a picture: full range gives '420f' (outFormat not
// 0, two planes) or 'f420' (outFormat 0, three planes); video range '420v'
// or 'y420'.
kivo::platform::OSType DecodedPictureFormat(const tagDecInfoParam& info, int32_t outFormat);

using PixelBufferMaker = std::function<kivo::platform::CVPixelBufferRef(int width, int height,
                                                                        kivo::platform::OSType format)>;

// The picture as a sample buffer with `timing`, written into a buffer from
// `makeBuffer`; null when the picture has no planes or size, or a buffer,
// its lock or its format description cannot be had. 4:2:2 chroma is taken
// from the even rows.
kivo::platform::CMSampleBufferRef MakeDecodedSample(const tagDecInfoParam& info, int32_t outFormat,
                                                    const PixelBufferMaker& makeBuffer,
                                                    const kivo::platform::CMSampleTimingInfo& timing);

// Counts decode failures and sends event 4013 (all users, param2 the count
// since the last report) at most once per 3001 ms.
class ZVCDecodeFailReport {
 public:
  static constexpr uint64_t kIntervalMs = 3001;
  void reset();
  void onFailure();

 private:
  uint32_t decodeFailCount_ = 0;
  uint64_t lastDecodeFailReportTime_ = 0;
};

}  // namespace zvmorvik

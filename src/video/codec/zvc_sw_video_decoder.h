// ZVCSWVideoDecoder: the software H.264 decoder of decoder type 2. Frames
// go to an FFH264Decoder (libavcodec); each picture is written once into a
// new pixel buffer ('420f'/'420v' for NV12 output, 'f420'/'y420' for I420)
// and handed to the base class with the picture's pts as pts and dts.
// H.265 is refused (the front makes ZVCSWH265VideoDecoder for it).
//
// Threading: start, stop and pushNal run on the front's serial decode
// queue; pictures are delivered on that queue, inside pushNal.
#pragma once

#include <cstdint>

#include "platform/media/core_media.h"
#include "video/codec/ff_h264_decoder.h"
#include "video/codec/zvc_sw_decode_common.h"
#include "video/codec/zvi_video_decoder.h"

namespace zvmorvik {

class ZVCSWVideoDecoder : public ZVIVideoDecoder {
 public:
  ZVCSWVideoDecoder();
  ~ZVCSWVideoDecoder() override;

  // H.265: event 2109 and 10010001. H.264: opens the library (event 2022,
  // or 2109 when it cannot be opened) and returns 0.
  int32_t start(bool isH265) override;
  int32_t stop() override;
  // Always 0; failures reach the delegate as error results.
  int32_t pushNal(const ZVSFramePtr& frame) override;
  void releaseDecoder(bool all);
  void clearData(bool /*all*/) {}

  void callDecodeResult(tagDecInfoParam* info, int32_t size);
  void callDecodeError(uint64_t code, uint64_t index);
  static kivo::platform::CVPixelBufferRef createPixelBuffer(int width, int height, kivo::platform::OSType format);

  // Test hooks (decode queue).
  const FFH264Decoder& ffDecoderForTesting() const { return ff264Decoder; }
  uint64_t frameIndexForTesting() const { return frameIndex; }
  bool rpsOpenForTesting() const { return rpsOpen; }

 private:
  static constexpr int32_t def_InputType_YUVJ420 = tagDecInfoParam::kFormatJ420;

  // The adaptor outlives the library decoder that calls it.
  CFF264DecoderListenerAdpt ff264DecListenerAdpt;
  FFH264Decoder ff264Decoder;
  uint64_t frameIndex = 0;
  bool rpsOpen = false;
  ZVCDecodeFailReport failReport_;
};

}  // namespace zvmorvik

// The software H.264 decoder on remote bytes: the first byte chooses frame
// threading (bit 1), the output layout (bit 2) and aborting on minor errors
// (bit 3); the rest is cut into frames at 0xFF 0xFE 0xFD markers and pushed
// in order through the padded copy, libavcodec and the picture stage.
// Nothing is read outside a frame or a picture (the sanitizers check), and
// the count of packets held by the library stays within its bound.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/video_fuzz_frames.h"
#include "video/codec/zvc_sw_video_decoder.h"

using kivo::fuzz::CountingDelegate;

KIVO_FUZZ_TARGET(sw_video_decode) {
  if (size < 1) return 0;
  auto delegate = std::make_shared<CountingDelegate>();
  size_t pushed = 0;
  zvmorvik::ZVCSWVideoDecoder decoder;
  decoder.setDelegate(delegate);
  decoder.needSortFrame = (data[0] & 2) != 0;
  decoder.outFormat = (data[0] & 4) ? 0 : 3;
  const bool abortOnMinor = (data[0] & 8) != 0;
  decoder.start(false);
  kivo::fuzz::ForEachFrame(data, size, [&](const std::shared_ptr<zvmorvik::ZVSFrame>& frame) {
    frame->rpsOpen = abortOnMinor;
    decoder.pushNal(frame);
    ++pushed;
    const int held = decoder.ffDecoderForTesting().GetCacheCount();
    FUZZ_CHECK(held >= 0 && held <= 64);
    // Every push is answered by a picture or an error, or still held by the
    // library (reordering, frame threading).
    FUZZ_CHECK(delegate->answers + static_cast<size_t>(held) >= pushed);
  });
  decoder.stop();
  FUZZ_CHECK(decoder.ffDecoderForTesting().GetCacheCount() == 0);
  return 0;
}

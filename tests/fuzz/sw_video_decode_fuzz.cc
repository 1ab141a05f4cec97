// The software H.264 decoder on remote bytes: the first byte chooses frame
// threading (bit 1), the output layout (bit 2) and aborting on minor errors
// (bit 3); the rest is cut into frames at 0xFF 0xFE 0xFD markers and pushed
// in order through the padded copy, libavcodec and the picture stage.
// Nothing is read outside a frame or a picture (the sanitizers check), and
// the count of packets held by the library stays within its bound.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "video/codec/zvc_sw_video_decoder.h"

namespace {

class CountingDelegate : public zvmorvik::ZVIVideoDecoderDelegate {
 public:
  void onDecodeFrame(const kivo::platform::CMSampleBufferRef&, int64_t, int64_t, uint64_t, uint64_t, uint64_t, uint8_t,
                     uint64_t) override {
    ++answers;
  }
  size_t answers = 0;
};

}  // namespace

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
  size_t begin = 1;
  for (size_t i = 1; i <= size; ++i) {
    const bool cut = i + 3 <= size && data[i] == 0xFF && data[i + 1] == 0xFE && data[i + 2] == 0xFD;
    if (!cut && i != size) continue;
    auto frame = std::make_shared<zvmorvik::ZVSFrame>();
    frame->frameType = pushed == 0 ? 0 : 1;
    frame->rpsOpen = abortOnMinor;
    frame->pts = 40 * pushed;
    frame->dts = 40 * pushed;
    frame->frameData = zvmorvik::ZVCopyOnWriteBuffer(data + begin, i - begin);
    decoder.pushNal(frame);
    ++pushed;
    const int held = decoder.ffDecoderForTesting().GetCacheCount();
    FUZZ_CHECK(held >= 0 && held <= 64);
    // Every push is answered by a picture or an error, or still held by the
    // library (reordering, frame threading).
    FUZZ_CHECK(delegate->answers + static_cast<size_t>(held) >= pushed);
    begin = i + 3;
    i += 2;
  }
  decoder.stop();
  FUZZ_CHECK(decoder.ffDecoderForTesting().GetCacheCount() == 0);
  return 0;
}

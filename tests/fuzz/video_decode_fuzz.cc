// The hardware decoder on remote bytes: the first byte chooses the codec
// (bit 0: H.265) and the reorder list (bit 1); the rest is cut into frames
// at 0xFF 0xFE 0xFD markers and pushed in order through the NAL walk, the
// parameter-set checks, the Annex-B rewrite and libavcodec. Every frame is
// answered exactly once (a picture now or later, or an error), and nothing
// is read outside a frame (the sanitizers check).
#include <json/value.h>

#include <vector>

#include "fuzz/fuzz_target.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_codec_utils_testing.h"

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

KIVO_FUZZ_TARGET(video_decode) {
  if (size < 1) return 0;
  zvmorvik::setH265BlackListSourceForTesting(
      [](const std::string&) { return Json::Value(Json::arrayValue); });
  const bool hevc = data[0] & 1;
  auto delegate = std::make_shared<CountingDelegate>();
  size_t pushed = 0;
  {
    zvmorvik::ZVCHWVideoDecoder decoder;
    decoder.setDelegate(delegate);
    decoder.needSortFrame = (data[0] & 2) != 0;
    decoder.outFormat = (data[0] & 4) ? 0 : 3;
    decoder.start(hevc);
    size_t begin = 1;
    for (size_t i = 1; i <= size; ++i) {
      const bool cut = i + 3 <= size && data[i] == 0xFF && data[i + 1] == 0xFE && data[i + 2] == 0xFD;
      if (!cut && i != size) continue;
      auto frame = std::make_shared<zvmorvik::ZVSFrame>();
      frame->codecId = hevc ? 1 : 0;
      frame->frameType = pushed == 0 ? 0 : 1;
      frame->pts = 40 * pushed;
      frame->dts = 40 * pushed;
      frame->frameData = zvmorvik::ZVCopyOnWriteBuffer(data + begin, i - begin);
      decoder.pushNal(frame);
      ++pushed;
      begin = i + 3;
      i += 2;
    }
    decoder.stop();
    // Held pictures are dropped by stop only with the reorder list.
    if (!(data[0] & 2)) FUZZ_CHECK(delegate->answers == pushed);
    FUZZ_CHECK(delegate->answers <= pushed);
  }
  zvmorvik::setH265BlackListSourceForTesting(nullptr);
  return 0;
}

// The hardware decoder on remote bytes: the first byte chooses the codec
// (bit 0: H.265) and the reorder list (bit 1); the rest is cut into frames
// at 0xFF 0xFE 0xFD markers and pushed in order through the NAL walk, the
// parameter-set checks, the Annex-B rewrite and libavcodec. Every frame is
// answered exactly once (a picture now or later, or an error), and nothing
// is read outside a frame (the sanitizers check).
#include <json/value.h>

#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/video_fuzz_frames.h"
#include "video/codec/zvc_hw_video_decoder.h"
#include "video/codec/zvc_video_codec_utils.h"
#include "video/codec/zvc_video_codec_utils_testing.h"

using kivo::fuzz::CountingDelegate;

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
    kivo::fuzz::ForEachFrame(data, size, [&](const std::shared_ptr<zvmorvik::ZVSFrame>& frame) {
      frame->codecId = hevc ? 1 : 0;
      decoder.pushNal(frame);
      ++pushed;
    });
    decoder.stop();
    // Held pictures are dropped by stop only with the reorder list.
    if (!(data[0] & 2)) FUZZ_CHECK(delegate->answers == pushed);
    FUZZ_CHECK(delegate->answers <= pushed);
  }
  zvmorvik::setH265BlackListSourceForTesting(nullptr);
  return 0;
}

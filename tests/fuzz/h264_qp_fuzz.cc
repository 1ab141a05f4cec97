// The frame QP reader on remote bytes: the input is cut into frames at
// 0xFF 0xFE 0xFD markers and read in order with one context, as a stream
// would be. Nothing is read outside the frame (the sanitizers check), and
// every answer is -1 (no data) or a QP the deepest luma allows.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "video/codec/h264_qp_parser.h"

KIVO_FUZZ_TARGET(h264_qp) {
  zvmorvik::H264Context ctx;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    const bool cut = i + 3 <= size && data[i] == 0xFF && data[i + 1] == 0xFE && data[i + 2] == 0xFD;
    if (!cut && i != size) continue;
    // An exact-size copy, so that a read past the frame is a finding.
    std::vector<uint8_t> frame(data + start, data + i);
    const int32_t before = ctx.qp;
    const int32_t qp = zvmorvik::GetFrameQp(0, frame.empty() ? nullptr : frame.data(), frame.size(), &ctx);
    if (frame.empty()) {
      FUZZ_CHECK(qp == -1);
      FUZZ_CHECK(ctx.qp == before);
    } else {
      FUZZ_CHECK(qp == ctx.qp);
      FUZZ_CHECK(qp <= 51 + 6 * 4);
    }
    start = i + 3;
    i += 2;
  }
  return 0;
}

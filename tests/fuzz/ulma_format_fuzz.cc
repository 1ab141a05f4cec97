// The ULMA header reader (every version): every payload it hands out lies
// inside the packet, and the payload iteration ends.
#include <vector>

#include "audio/format/ulma_format.h"
#include "fuzz/fuzz_target.h"

using namespace zvmorvik;

KIVO_FUZZ_TARGET(ulma_format) {
  std::vector<uint8_t> packet(data, data + size);
  frame_s frame;
  if (fmt_decode(packet.data(), static_cast<int>(packet.size()), &frame) != FMT_OK) return 0;
  const uint8_t* begin = packet.data();
  const uint8_t* end = begin + packet.size();
  (void)fmt_is_audio(&frame);
  (void)fmt_is_fec(&frame);
  (void)fmt_is_merge(&frame);
  (void)fmt_is_eos(&frame);
  (void)fmt_ts_100n(&frame, frame.timestamp);
  const int count = fmt_payload_cnt(&frame);
  FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) <= packet.size() + 1);
  for (size_t guard = 0; guard <= packet.size() + 1; ++guard) {
    const uint8_t* payload = nullptr;
    int length = 0;
    const int r = fmt_payload(&frame, &payload, &length);
    if (r != 0) break;
    FUZZ_CHECK(length >= 0);
    if (length > 0) FUZZ_CHECK(payload >= begin && payload + length <= end);
    FUZZ_CHECK(guard <= packet.size());  // each payload consumes at least one byte
  }
  const uint8_t* payload = nullptr;
  int length = 0;
  (void)fmt_dec_end(&frame, &payload, &length);
  return 0;
}

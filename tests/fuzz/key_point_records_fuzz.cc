// The key-point report decoders (the user and device records, the service's
// answer): the first byte picks the decoder, the rest is its input, copied
// into a window of exactly its size. A user or device record that decodes
// must decode to the same values after re-encoding; an answer never holds a
// text over its limit.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "telemetry/key_point_records.h"
#include "telemetry/key_point_records_envelope.h"

namespace {

template <class R>
void DecodeTwice(const std::vector<uint8_t>& input) {
  std::vector<uint8_t> copy(input);
  zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
  R record;
  const bool ok = record.DecodeStruct(&buf);
  FUZZ_CHECK(buf.position <= buf.capacity);
  if (!ok) return;
  std::vector<uint8_t> again(copy.size() + 64);
  zv_pb_buffer_t out{again.data(), static_cast<uint32_t>(again.size()), 0};
  FUZZ_CHECK(record.CodeStruct(&out));
  zv_pb_buffer_t in{again.data(), out.position, 0};
  R back;
  FUZZ_CHECK(back.DecodeStruct(&in));
  FUZZ_CHECK(back.toString() == record.toString());
}

}  // namespace

KIVO_FUZZ_TARGET(key_point_records) {
  if (size == 0) return 0;
  const std::vector<uint8_t> input(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      DecodeTwice<zvmorvik::user_info>(input);
      break;
    case 1:
      DecodeTwice<zvmorvik::basic_info>(input);
      break;
    default: {
      std::vector<uint8_t> copy(input);
      zv_pb_buffer_t buf{copy.data(), static_cast<uint32_t>(copy.size()), 0};
      zvmorvik::KeyPointReportRsp answer;
      (void)answer.DecodeStruct(&buf);
      FUZZ_CHECK(buf.position <= buf.capacity);
      FUZZ_CHECK(answer.err_msg.size() <= zvmorvik::kKeyPointErrMsgLimit);
      FUZZ_CHECK(!answer.has_err_msg || !answer.err_msg.empty());
      break;
    }
  }
  return 0;
}

/*
 * Converts an encoder's timestamps and format description into millisecond times, rising decode
 * times and prefixed parameter sets. ParameterSetBytes returns exactly the number of bytes
 * AppendParameterSets adds in either format.
 */
#include "video/codec/zvc_encoder_output.h"

namespace zvmorvik {

using namespace kivo::platform;

// The 128-bit product keeps value * 1000 from overflowing.
int64_t SampleMilliseconds(const CMTime& t) {
  if (!CMTimeIsValid(t) || t.timescale <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(t.value) * 1000 / t.timescale);
}

// The result always exceeds lastDts. With pts 1000 and no decode time the candidate is 890: it is
// returned after 880, but after 890 the result is 891.
uint64_t EncoderDecodeTime(int64_t ptsMs, const CMTime& decodeTime, bool decodeTimeKnown, uint64_t lastDts) {
  const bool real = decodeTimeKnown && CMTimeIsValid(decodeTime) && SampleMilliseconds(decodeTime) != 0;
  const int64_t candidate = real ? SampleMilliseconds(decodeTime) : ptsMs;
  int64_t d = candidate - 110;
  if (d < 0) d = real ? 0 : ptsMs;
  return d > 0 && static_cast<uint64_t>(d) > lastDts ? static_cast<uint64_t>(d) : lastDts + 1;
}

size_t ParameterSetBytes(const CMVideoFormatDescriptionRef& format) {
  size_t n = 0;
  if (format) {
    for (const auto& set : format->parameterSets) n += 4 + set.size();
  }
  return n;
}

void AppendParameterSets(std::vector<uint8_t>* out, const CMVideoFormatDescriptionRef& format, bool annexB) {
  if (!format) return;
  for (const auto& set : format->parameterSets) {
    const size_t n = set.size();
    if (annexB) {
      out->insert(out->end(), {0, 0, 0, 1});
    } else {
      // Big-endian length: a 300-byte set is prefixed with 0, 0, 1, 44.
      out->insert(out->end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out->insert(out->end(), set.begin(), set.end());
  }
}

}  // namespace zvmorvik

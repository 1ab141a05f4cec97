// The Reed-Solomon group decoder. Mode 0: a group coded by the project's
// encoder loses the packets the input names; any N survivors must give the
// sources back byte for byte. Mode 1: headers and slots straight from the
// input (inconsistent groups) must be refused or decoded, never crash.
#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/engine/fec/rs_code.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

using namespace zvmorvik;

namespace {

// Copies what the input had left (possibly nothing) into a slot.
void Fill(uint8_t* slot, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) std::memcpy(slot, bytes.data(), bytes.size());
}

}  // namespace

KIVO_FUZZ_TARGET(fec_rs) {
  kivo::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.U8() & 1;
  std::vector<uint8_t> slots(static_cast<size_t>(kRSMaxSources) * kRSSlotBytes);
  std::vector<uint8_t> out(static_cast<size_t>(kRSMaxSources) * kRSSlotBytes);
  FECHeader headers[kRSMaxSources];
  CRSDecoder decoder;
  if (mode == 1) {
    FECHeader group;
    group.length = in.U16();
    group.source_count = in.U8();
    group.repair_count = in.U8();
    group.index = in.U8();
    group.type = 1;
    for (int i = 0; i < kRSMaxSources; ++i) {
      headers[i] = group;
      headers[i].index = in.U8();
      headers[i].type = in.U8() & 1;
      Fill(slots.data() + i * kRSSlotBytes, in.Bytes(in.U8()));
    }
    (void)decoder.enRSDecodeProcess(&group, headers, slots.data(), out.data());
    return 0;
  }

  const int n = static_cast<int>(in.Range(1, kRSMaxSources));
  // The decoder takes groups of at most kRSMaxIndex packets (n + m - 1 <
  // kRSMaxIndex), so none larger is asked of it.
  const int m = static_cast<int>(in.Range(1, std::min(kRSMaxRepairs, kRSMaxIndex - n)));
  const int length = static_cast<int>(in.Range(1, 96));
  uint32_t survivors = in.U32();
  std::vector<uint8_t> sources(static_cast<size_t>(n) * kRSSlotBytes);
  for (int k = 0; k < n; ++k) {
    Fill(sources.data() + k * kRSSlotBytes, in.Bytes(static_cast<size_t>(length)));
  }
  std::vector<uint8_t> repairs(static_cast<size_t>(m) * kRSSlotBytes);
  CRSEncoder encoder;
  FUZZ_CHECK(encoder.enRSEncodeProcess(sources.data(), repairs.data(), n, m, length) == kRSOk);

  FECHeader group;
  group.length = static_cast<uint16_t>(length);
  group.source_count = static_cast<uint8_t>(n);
  group.repair_count = static_cast<uint8_t>(m);
  group.type = 1;
  int given = 0;
  for (int i = 0; i < n + m && given < n; ++i) {
    // Keep a packet when its bit is set, or when the rest are just enough.
    const bool keep = (survivors & 1u) != 0 || (n + m - i) <= (n - given);
    survivors = (survivors >> 1) | (survivors << 31);
    if (!keep) continue;
    headers[given] = group;
    headers[given].index = static_cast<uint8_t>(i);
    const uint8_t* from = i < n ? sources.data() + i * kRSSlotBytes : repairs.data() + (i - n) * kRSSlotBytes;
    std::memcpy(slots.data() + given * kRSSlotBytes, from, static_cast<size_t>(length));
    ++given;
  }
  FUZZ_CHECK(given == n);
  FUZZ_CHECK(decoder.enRSDecodeProcess(&group, headers, slots.data(), out.data()) == kRSOk);
  for (int k = 0; k < n; ++k) {
    FUZZ_CHECK(std::memcmp(out.data() + k * length, sources.data() + k * kRSSlotBytes,
                           static_cast<size_t>(length)) == 0);
  }
  return 0;
}

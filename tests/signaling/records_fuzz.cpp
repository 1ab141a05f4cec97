// libFuzzer target over every signaling record decoder (built with clang only;
// run with -max_len=6144).
#include <cstddef>
#include <cstdint>

#include "signaling/records_decode_all.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo::test::DecodeAllRecords(data, size);
  return 0;
}

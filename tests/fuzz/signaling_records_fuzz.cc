// Every signaling record decoder over one input (run with -max_len=6144, the
// largest datagram body the packet layer accepts).
#include "fuzz/fuzz_target.h"
#include "signaling/records_decode_all.h"

KIVO_FUZZ_TARGET(signaling_records) {
  kivo::test::DecodeAllRecords(data, size);
  return 0;
}

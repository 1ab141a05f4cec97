// Log cache recovery: the appender's memory-mapped cache file holds whatever
// a crash (or a damaged disk) left. The buffer adopts a valid block or
// starts a fresh one, takes a new line and flushes what it holds; nothing
// is read outside the cache and a flush never gives more than the cache and
// the line could hold.
#include <cstring>
#include <vector>

#include "base/logfile/zvc_auto_buffer.h"
#include "base/logfile/zvc_log_buffer.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_target.h"

KIVO_FUZZ_TARGET(log_cache) {
  kivo::fuzz::FuzzInput in(data, size);
  const bool compress = in.U8() & 1;
  const std::vector<uint8_t> line = in.Piece();
  const std::vector<uint8_t> leftover = in.Rest();
  // The cache is at least a few blocks long, like the appender's.
  std::vector<uint8_t> cache(std::max<size_t>(leftover.size(), 16 * 1024), 0);
  if (!leftover.empty()) std::memcpy(cache.data(), leftover.data(), leftover.size());
  ZVCAutoBuffer out;
  {
    ZVCLogBuffer buffer(cache.data(), cache.size(), compress);
    if (!line.empty()) (void)buffer.Write(line.data(), line.size());
    buffer.Flush(out);
    FUZZ_CHECK(out.Length() <= cache.size() + 2 * line.size() + 1024);
    // After a flush the cache holds no block: a second flush adds nothing.
    const size_t flushed = out.Length();
    buffer.Flush(out);
    FUZZ_CHECK(out.Length() == flushed);
  }
  return 0;
}

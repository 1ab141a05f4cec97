// The log call of the signaling packet layer.
#pragma once

#include "base/log/zvc_log.h"

#define SIG_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

#include <cstdint>

namespace zvmorvik {

// Paces one log line written for datagrams anyone can send: Take() returns
// how many events the line stands for (this one and those skipped since the
// last line) when the line may be written now, at most once per interval,
// and 0 otherwise. Used on one thread.
class LogPacer {
 public:
  static constexpr uint64_t kIntervalMs = 1000;
  uint32_t Take(uint64_t nowMs) {
    ++events_;
    if (written_ && nowMs - last_ms_ < kIntervalMs) return 0;
    written_ = true;
    last_ms_ = nowMs;
    const uint32_t count = events_;
    events_ = 0;
    return count;
  }

 private:
  bool written_ = false;
  uint64_t last_ms_ = 0;
  uint32_t events_ = 0;
};

}  // namespace zvmorvik

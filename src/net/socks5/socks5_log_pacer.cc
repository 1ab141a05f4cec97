/*
 * Limits how often a message site logs: racing callers swap the same stamp and one wins, while 0
 * is kept to mean no call yet.
 */
#include "net/socks5/socks5_log_pacer.h"

#include "base/time/zvc_time.h"

namespace zvmorvik::network {

bool PaceLog(std::atomic<uint64_t>& last_ms, uint64_t interval_ms, bool first_logs) {
  const uint64_t now = zvf_gettickcount();
  uint64_t last = last_ms.load();
  if (last == 0) {
    return last_ms.compare_exchange_strong(last, now == 0 ? 1 : now) && first_logs;
  }
  if (now - last <= interval_ms) return false;
  return last_ms.compare_exchange_strong(last, now);
}

}  // namespace zvmorvik::network

// A log limiter: one process-wide time stamp per message site, read and
// written atomically, so any thread may ask.
#ifndef KIVO_NET_SOCKS5_SOCKS5_LOG_PACER_H_
#define KIVO_NET_SOCKS5_SOCKS5_LOG_PACER_H_

#include <atomic>
#include <cstdint>

namespace zvmorvik::network {

// True when a line may be written now: more than `interval_ms` passed since
// the last one. With `first_logs` false the very first occurrence only
// starts the interval.
bool PaceLog(std::atomic<uint64_t>& last_ms, uint64_t interval_ms, bool first_logs);

}  // namespace zvmorvik::network

#endif  // KIVO_NET_SOCKS5_SOCKS5_LOG_PACER_H_

/*
 * Ranks the rate of each closed datagram window among the two largest, and lets the reader publish
 * the second-largest and start the ranking afresh.
 */
#include "transport/bbr_bandwidth_est.h"

#include "base/time/zvc_time.h"

namespace zvmorvik {

void BbrBandwidthEst::onRecvPacket(uint64_t timeMs, uint16_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (timeMs == 0 || size == 0 || timeMs < window_start_ms_) return;
  if (window_start_ms_ == 0) window_start_ms_ = timeMs;
  ++packets_;
  bytes_ += size;
  // A window also needs elapsed time, or the division below would be by zero.
  if (packets_ < kWindowPackets || timeMs == window_start_ms_) return;
  // Whole bytes per millisecond times 8000: 3600 bytes in 7 ms give 514 x 8000 = 4112000.
  const uint64_t rate64 = (bytes_ / (timeMs - window_start_ms_)) * 8000ull;
  const uint32_t rate = rate64 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rate64);
  if (rate >= max_rate_) {
    second_rate_ = max_rate_;
    max_rate_ = rate;
  } else if (rate >= second_rate_) {
    second_rate_ = rate;
  }
  window_start_ms_ = timeMs;
  packets_ = 0;
  bytes_ = 0;
}

uint32_t BbrBandwidthEst::getDownloadBandwidthEst() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  if (reset_ms_ == 0) reset_ms_ = now;
  // The first window only fills max_rate_, so publishing takes at least two.
  if (second_rate_ != 0 && now > reset_ms_ + kPublishIntervalMs) {
    published_ = second_rate_;
    max_rate_ = 0;
    second_rate_ = 0;
    reset_ms_ = now;
  }
  return published_;
}

uint32_t BbrBandwidthEst::maxRateForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_rate_;
}

uint32_t BbrBandwidthEst::secondRateForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return second_rate_;
}

}  // namespace zvmorvik

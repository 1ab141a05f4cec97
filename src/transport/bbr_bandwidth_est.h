// BbrBandwidthEst: the download rate measured from arriving media
// datagrams. Windows of 3 datagrams give a rate each; the second-largest
// rate seen since the last publication is published at most every 900 ms.
// Threads: fed on the network loop, read on the work loop; every call takes
// the estimator's mutex, so results are those of the calls one at a time.
#pragma once

#include <cstdint>
#include <mutex>

namespace zvmorvik {

class BbrBandwidthEst {
 public:
  static constexpr uint32_t kWindowPackets = 3;
  static constexpr uint64_t kPublishIntervalMs = 900;

  BbrBandwidthEst() = default;
  BbrBandwidthEst(const BbrBandwidthEst&) = delete;
  BbrBandwidthEst& operator=(const BbrBandwidthEst&) = delete;

  // One datagram of `size` bytes received at `timeMs`; a time or size of 0,
  // or a time before the window start, is ignored.
  void onRecvPacket(uint64_t timeMs, uint16_t size);
  // The published estimate in bits per second (0 until the first one).
  uint32_t getDownloadBandwidthEst();
  // The largest and second-largest window rates since the last publication.
  uint32_t maxRateForTesting();
  uint32_t secondRateForTesting();

 private:
  std::mutex mutex_;
  uint32_t packets_ = 0;
  uint32_t bytes_ = 0;
  uint64_t window_start_ms_ = 0;
  uint32_t max_rate_ = 0;
  uint32_t second_rate_ = 0;
  uint32_t published_ = 0;
  uint64_t reset_ms_ = 0;
};

}  // namespace zvmorvik

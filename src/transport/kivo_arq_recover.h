// KIVOARQRecover: the loss list of one remote video stream and the schedule
// of its retransmission requests. The down stream feeds it the packet
// sequence of every raw, resent and FEC-rebuilt packet; a gap records the
// missing sequences, and a 10 ms scan on the stream's loop asks for each one
// about 10 ms after the loss was noticed, then once per RTT but never
// sooner than kMinRepeatMs after the previous request, until it arrives, was
// asked for 10 times (5 above 300 ms RTT) or is 2000 ms old.
// One gap adds at most 2001 entries and the list holds at most 10001.
// Threads: everything runs on the stream's loop except UpdateRTT (an atomic
// store) and Stop (a task cancellation), which any thread may call. Always
// owned by a std::shared_ptr; the scan task holds it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "transport/kivo_down_stream_callback.h"

namespace zvmorvik {

class ZVCIOLooper;

class KIVOARQRecover : public std::enable_shared_from_this<KIVOARQRecover> {
 public:
  static constexpr int kScanPeriodMs = 10;
  static constexpr uint64_t kFirstRequestDelayMs = 10;
  static constexpr uint64_t kExpiryMs = 2000;
  static constexpr uint32_t kMaxGapEntries = 2001;
  static constexpr uint32_t kMaxEntries = 10001;
  static constexpr uint32_t kLogEntryLimit = 10000;
  static constexpr uint32_t kRequestLimit = 10;
  static constexpr uint32_t kRequestLimitHighRtt = 5;
  static constexpr uint32_t kHighRttMs = 300;
  // A resend answered at once still needs more than the signaling RTT to be
  // seen here: the request waits up to one scan (10 ms), the resent packet
  // up to one drain of the down stream's receive batch (20 ms), plus the
  // relay both ways. Repeating sooner (on a 1 ms loopback RTT, every scan)
  // only asks again for packets already on their way: the sender holds
  // such repeats back once its resend budget is half used, and the ten
  // requests were spent within 200 ms, long before the 2000 ms window.
  static constexpr uint32_t kMinRepeatMs = 50;

  struct LossPkgInfo {
    uint32_t seq = 0;
    uint64_t loss_time = 0;
    uint64_t last_request_time = 0;  // 0: due at once
    uint32_t request_count = 0;
  };

  explicit KIVOARQRecover(std::shared_ptr<ZVCIOLooper> looper);
  ~KIVOARQRecover();
  KIVOARQRecover(const KIVOARQRecover&) = delete;
  KIVOARQRecover& operator=(const KIVOARQRecover&) = delete;

  void SetCallback(std::weak_ptr<IKIVOARQRecoverCallback> callback) { callback_ = std::move(callback); }
  void UpdateRTT(const uint32_t& ms) { rtt_ms_.store(ms); }
  uint32_t rtt() const { return rtt_ms_.load(); }
  // The time between two requests for one sequence: the RTT, at least
  // kMinRepeatMs.
  uint32_t RepeatIntervalMs() const;

  // A packet with this packet sequence arrived (also one rebuilt by FEC).
  void ReceiveUdtPkg(const uint32_t& seq);
  // Records from, from + 1, ..., to - 1 (32-bit wrap) as lost.
  void AddLossUdtPkg(uint32_t from, uint32_t to);
  void RemoveLossUdtPkg(const uint32_t& seq);
  // Forgets every sequence not above `seq` (plain unsigned order).
  void ClearLossUdtPkgToSeq(const uint32_t& seq);
  // The scan: appends the sequences due now and drops expired entries.
  void GetLossUdtPkgList(std::vector<uint32_t>& out);
  // Cancels the scan task; the loss list stays.
  void Stop();

  // Read-outs for tests and benchmarks (loop).
  size_t LossCount() const { return loss_.size(); }
  bool HasLoss(uint32_t seq) const { return loss_.count(seq) != 0; }
  bool ScanRunning() const { return scan_task_id_.load() >= 0; }
  const std::shared_ptr<ZVCIOLooper>& looper() const { return looper_; }

 private:
  void StartScan();
  void Scan();

  const std::shared_ptr<ZVCIOLooper> looper_;
  std::weak_ptr<IKIVOARQRecoverCallback> callback_;  // loop
  std::map<uint32_t, LossPkgInfo> loss_;              // loop
  std::atomic<uint32_t> rtt_ms_{100};
  uint32_t newest_seq_ = 0;                           // loop; 0 = none yet
  std::atomic<int> scan_task_id_{-1};
};

}  // namespace zvmorvik

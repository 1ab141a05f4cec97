/*
 * Counts loss and repair of one packet stream from four kinds of input that share one unwrapper,
 * so a retransmitted or rebuilt packet can be matched with the gap it fills. Two pairs of sets
 * take turns: one collects while the other, filled a period earlier, waits for its repairs. Each
 * input is recorded and then runs the analysis, so without input there is no analysis and the
 * getter keeps returning the last counters.
 */
#include "transport/net_statistics.h"

#include "base/time/zvc_time.h"

namespace zvmorvik {

NetStatistics::NetStatistics() = default;

void NetStatistics::AddRAWReceivePacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  received_[collecting_].insert(unwrapper_.Unwrap(seq));
  AnalyseLocked(zvf_gettickcount());
}

void NetStatistics::AddARQRequestPacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  requested_[collecting_].insert(unwrapper_.Unwrap(seq));
  AnalyseLocked(zvf_gettickcount());
}

void NetStatistics::AddARQReceivePacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  arq_received_[unwrapper_.Unwrap(seq)] = now;
  AnalyseLocked(now);
}

void NetStatistics::AddFECRecoverPacket(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  fec_recovered_[unwrapper_.Unwrap(seq)] = now;
  AnalyseLocked(now);
}

void NetStatistics::GetNetStatisticInfo(int* expected, int* lost, int* fecRecovered, int* arqRecovered,
                                        int* requested, int* answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (expected) *expected = expected_;
  if (lost) *lost = lost_;
  if (fecRecovered) *fecRecovered = fec_;
  if (arqRecovered) *arqRecovered = arq_;
  if (requested) *requested = requested_count_;
  if (answered) *answered = answered_;
}

void NetStatistics::AnalyseLocked(uint64_t now) {
  if (last_analysis_ms_ == 0) last_analysis_ms_ = now;
  if (now < last_analysis_ms_ + kAnalysisPeriodMs) return;
  const int previous = 1 - collecting_;
  std::set<uint64_t>& received = received_[previous];
  std::set<uint64_t>& requested = requested_[previous];
  if (!received.empty()) {
    // Packets of this period that came reordered past its end wait in the
    // collecting set: they arrived, they were not lost. Numbers up to the
    // last analysed period's highest were counted there (late arrivals
    // would otherwise stretch this period back over that one's packets).
    std::set<uint64_t>& collecting = received_[collecting_];
    // With {11, 13} to analyse and {12, 14} collecting, 12 moves over and 14 stays, which gives
    // expected 3 and lost 0.
    const auto late_end = collecting.upper_bound(*received.rbegin());
    received.insert(collecting.begin(), late_end);
    collecting.erase(collecting.begin(), late_end);
    // The flag is needed because analysed_max_ starts at 0, and sequence number 0 would otherwise
    // be dropped from the first analysed period.
    if (analysed_any_) received.erase(received.begin(), received.upper_bound(analysed_max_));
  }
  if (!received.empty()) {
    const uint64_t min = *received.begin();
    const uint64_t max = *received.rbegin();
    const int expected = static_cast<int>(max - min + 1);
    // Taken before the loops below add repaired packets to the set, so this is the loss before
    // repair.
    const int lost = expected - static_cast<int>(received.size());
    int fec = 0;
    int arq = 0;
    int answered = 0;
    for (auto it = fec_recovered_.begin(); it != fec_recovered_.end();) {
      if (now > it->second + kRepairRecordKeepMs) {
        it = fec_recovered_.erase(it);
        continue;
      }
      if (it->first > min && it->first < max && received.insert(it->first).second) ++fec;
      ++it;
    }
    for (auto it = arq_received_.begin(); it != arq_received_.end();) {
      if (now > it->second + kRepairRecordKeepMs) {
        it = arq_received_.erase(it);
        continue;
      }
      // A number enters the set once, so a packet both rebuilt and retransmitted counts for FEC
      // alone, as that loop runs first.
      if (it->first > min && it->first < max && received.insert(it->first).second) ++arq;
      if (requested.count(it->first) != 0) ++answered;
      ++it;
    }
    analysed_any_ = true;
    analysed_max_ = max;
    expected_ = expected;
    lost_ = lost;
    fec_ = fec;
    arq_ = arq;
    requested_count_ = static_cast<int>(requested.size());
    answered_ = answered;
    received.clear();
    requested.clear();
  }
  // The set just analysed starts collecting. If it held no packets to analyse, the counters keep
  // their earlier values.
  collecting_ = previous;
  last_analysis_ms_ = now;
}

}  // namespace zvmorvik

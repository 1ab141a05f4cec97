// NetStatistics: which media packets of one remote video stream arrived,
// were asked for again, came back by retransmission or were rebuilt by FEC.
// Every 2 s it condenses the period before last into six counters (expected,
// lost before repair, FEC-recovered, retransmission-recovered, requested,
// answered), so late repairs of that period still count, and packets of
// it that arrive reordered into the next period count as received.
// Threads: every method may be called from any thread; one mutex guards all
// state (the down stream's loop writes, its statistics refresh reads).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "base/util/seq_num_unwrapper.h"

namespace zvmorvik {

class NetStatistics {
 public:
  static constexpr uint64_t kAnalysisPeriodMs = 2000;
  static constexpr uint64_t kRepairRecordKeepMs = 5000;

  NetStatistics();
  NetStatistics(const NetStatistics&) = delete;
  NetStatistics& operator=(const NetStatistics&) = delete;

  // Each input is recorded at the current tick count and ends with the
  // analysis (which runs only once 2000 ms have passed since the last one).
  void AddRAWReceivePacket(uint32_t seq);
  void AddARQRequestPacket(uint32_t seq);
  void AddARQReceivePacket(uint32_t seq);
  void AddFECRecoverPacket(uint32_t seq);
  // The six counters of the last analysis; null pointers are skipped.
  void GetNetStatisticInfo(int* expected, int* lost, int* fecRecovered, int* arqRecovered, int* requested,
                           int* answered);

 private:
  void AnalyseLocked(uint64_t now);

  std::mutex mutex_;
  std::set<uint64_t> received_[2];   // guarded by mutex_
  std::set<uint64_t> requested_[2];  // guarded by mutex_
  int collecting_ = 0;               // index of the sets that collect now
  std::map<uint64_t, uint64_t> arq_received_;   // seq -> arrival ms
  std::map<uint64_t, uint64_t> fec_recovered_;  // seq -> rebuild ms
  uint64_t last_analysis_ms_ = 0;
  bool analysed_any_ = false;   // a period with packets was analysed
  uint64_t analysed_max_ = 0;   // its highest sequence number
  SeqNumUnwrapper unwrapper_{0, 0xFFFFFFFFull};
  int expected_ = 0, lost_ = 0, fec_ = 0, arq_ = 0, requested_count_ = 0, answered_ = 0;
};

}  // namespace zvmorvik

// UdtPkgCountInfo: packets received against packets expected of one
// stream, by sender sequence, in intervals closed by FreshUdtPkgInfo.
// Threads: any; one mutex guards the record (the down stream's loop
// writes, the room session reads and refreshes).
#pragma once

#include <cstdint>
#include <mutex>

#include "base/util/seq_num_unwrapper.h"

namespace zvmorvik {

class UdtPkgCountInfo {
 public:
  UdtPkgCountInfo() = default;
  UdtPkgCountInfo(const UdtPkgCountInfo&) = delete;
  UdtPkgCountInfo& operator=(const UdtPkgCountInfo&) = delete;

  void UpdateUdtPkgIndex(uint32_t seq);
  // Closes the interval: expected = span of sequences seen (0 when none),
  // received = packets counted, capped at expected.
  void FreshUdtPkgInfo();
  // The last closed interval.
  void GetPkgRecvInfo(int& received, int& expected);

 private:
  std::mutex mutex_;
  SeqNumUnwrapper unwrapper_{0, 0xFFFFFFFFull};
  uint64_t smallest_ = 0;
  uint64_t largest_ = 0;
  int32_t received_count_ = 0;
  int32_t expected_ = 0;
  int32_t received_last_ = 0;
};

}  // namespace zvmorvik

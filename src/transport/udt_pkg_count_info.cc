/*
 * Measures loss per interval: unwrapped sequences widen a smallest-to-largest span, and closing
 * the interval turns span and count into the figures handed out.
 */
#include "transport/udt_pkg_count_info.h"

#include <algorithm>

namespace zvmorvik {

void UdtPkgCountInfo::UpdateUdtPkgIndex(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t index = unwrapper_.Unwrap(seq);
  if (smallest_ == 0 && largest_ == 0) {
    smallest_ = largest_ = index;
  } else if (index > largest_) {
    largest_ = index;
  } else if (index < smallest_) {
    smallest_ = index;
  }
  ++received_count_;
}

void UdtPkgCountInfo::FreshUdtPkgInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sequences 10, 11 and 14 give 14 - 10 + 1 = 5 expected, 3 received.
  expected_ = received_count_ == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(largest_ - smallest_ + 1));
  // Duplicates are counted too, hence the cap.
  received_last_ = std::min(received_count_, expected_);
  smallest_ = 0;
  largest_ = 0;
  received_count_ = 0;
}

void UdtPkgCountInfo::GetPkgRecvInfo(int& received, int& expected) {
  std::lock_guard<std::mutex> lock(mutex_);
  received = received_last_;
  expected = expected_;
}

}  // namespace zvmorvik

#include "transport/replay_window.h"

namespace zvmorvik {

void MediaReplayWindow::Restart() {
  any_ = false;
  originals_.reset();
  copies_.reset();
  run_length_ = 0;
}

bool MediaReplayWindow::CountFarPacket(uint32_t senderSeq, uint64_t nowMs) {
  const uint32_t step = senderSeq - run_last_;
  if (run_length_ > 0 && step >= 1 && step <= kRunStep) {
    ++run_length_;
  } else {
    run_length_ = 1;
  }
  run_last_ = senderSeq;
  if (run_length_ < kRestartRun || nowMs < last_taken_ms_ + kQuietMs) return false;
  Restart();
  return true;
}

bool MediaReplayWindow::Accept(uint32_t senderSeq, bool copy, uint64_t nowMs) {
  // Distance from the mark on the 32-bit circle: the numbers wrap.
  const int64_t ahead = static_cast<int32_t>(senderSeq - highest_);
  const bool far = any_ && (ahead >= static_cast<int64_t>(kWidth) || -ahead >= static_cast<int64_t>(kWidth));
  if (far) {
    // A copy repeats a number already sent: it never starts a numbering.
    if (copy || !CountFarPacket(senderSeq, nowMs)) return false;
  }
  if (!any_) {
    any_ = true;
    highest_ = senderSeq;
  } else if (ahead > 0) {
    // The window moves on: the numbers it leaves behind are forgotten and
    // the ones it enters start unseen.
    for (uint32_t s = highest_ + 1; s != senderSeq + 1; ++s) {
      originals_.reset(s % kWidth);
      copies_.reset(s % kWidth);
    }
    highest_ = senderSeq;
  }
  std::bitset<kWidth>& seen = copy ? copies_ : originals_;
  const size_t slot = senderSeq % kWidth;
  if (seen.test(slot)) return false;
  seen.set(slot);
  run_length_ = 0;
  last_taken_ms_ = nowMs;
  return true;
}

}  // namespace zvmorvik

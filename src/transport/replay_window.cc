#include "transport/replay_window.h"

namespace zvmorvik {
namespace {

// True when `seq` lies in [low - kWidth, high] on the 32-bit circle: the
// numbers a stay took, and the ones just below its first that were sent
// before the receiver took any.
bool InRange(uint32_t seq, uint32_t low, uint32_t high) {
  const uint32_t from = low - MediaReplayWindow::kWidth;
  return seq - from <= high - from;
}

}  // namespace

void MediaReplayWindow::Restart() {
  if (any_) {
    ranges_[range_next_] = Range{lowest_, highest_};
    range_next_ = (range_next_ + 1) % kKeptRanges;
    if (range_count_ < kKeptRanges) ++range_count_;
  }
  any_ = false;
  originals_.reset();
  copies_.reset();
  run_length_ = 0;
}

bool MediaReplayWindow::InUsedRange(uint32_t senderSeq) const {
  if (any_ && InRange(senderSeq, lowest_, highest_)) return true;
  for (size_t i = 0; i < range_count_; ++i) {
    if (InRange(senderSeq, ranges_[i].low, ranges_[i].high)) return true;
  }
  return false;
}

bool MediaReplayWindow::CountFarPacket(uint32_t senderSeq, uint64_t nowMs) {
  if (InUsedRange(senderSeq)) {
    // Sent in an earlier stay or long ago in this one: a replay, which
    // also breaks any run under way.
    run_length_ = 0;
    return false;
  }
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
    // A new stay never starts inside a range an earlier one used.
    if (InUsedRange(senderSeq)) return false;
    any_ = true;
    lowest_ = senderSeq;
    highest_ = senderSeq;
  } else if (ahead > 0) {
    // The window moves on: the numbers it leaves behind are forgotten and
    // the ones it enters start unseen.
    for (uint32_t s = highest_ + 1; s != senderSeq + 1; ++s) {
      originals_.reset(s % kWidth);
      copies_.reset(s % kWidth);
    }
    highest_ = senderSeq;
  } else if (static_cast<int32_t>(senderSeq - lowest_) < 0) {
    lowest_ = senderSeq;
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

#include "transport/replay_window.h"

namespace zvmorvik {

bool MediaReplayWindow::Accept(uint32_t senderSeq, bool copy) {
  const uint64_t seq = unwrapper_.Unwrap(senderSeq);
  if (!any_) {
    any_ = true;
    highest_ = seq;
  } else if (seq > highest_) {
    // The window moves on: the numbers it leaves behind are forgotten and
    // the ones it enters start unseen.
    if (seq - highest_ >= kWidth) {
      originals_.reset();
      copies_.reset();
    } else {
      for (uint64_t s = highest_ + 1; s <= seq; ++s) {
        originals_.reset(s % kWidth);
        copies_.reset(s % kWidth);
      }
    }
    highest_ = seq;
  } else if (highest_ - seq >= kWidth) {
    return false;  // older than the window
  }
  std::bitset<kWidth>& seen = copy ? copies_ : originals_;
  const size_t slot = static_cast<size_t>(seq % kWidth);
  if (seen.test(slot)) return false;
  seen.set(slot);
  return true;
}

}  // namespace zvmorvik

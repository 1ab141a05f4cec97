// PictureRateMeter: the rate pictures really arrive at, read from their
// capture time stamps. Encoders budget each picture by the frame rate they
// were opened with; a source that delivers far fewer pictures (a slow
// machine, a dim camera) must be told apart from one that merely jitters.
//
// Threading: not thread-safe; its owner calls it from one thread or under
// its own lock.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zvmorvik {

class PictureRateMeter {
 public:
  // Gaps longer than this are pauses, not a rate.
  static constexpr int64_t kLongestGapMs = 2000;

  // Takes the capture pts (ms) of the next picture. Gaps that go backwards,
  // repeat or span a pause are left out.
  void Add(int64_t ptsMs) {
    const int64_t gap = ptsMs - lastPts_;
    if (hasLast_ && gap > 0 && gap <= kLongestGapMs) {
      ema_ = gaps_ == 0 ? static_cast<double>(gap) : ema_ + (static_cast<double>(gap) - ema_) / 8.0;
      ++gaps_;
      spanMs_ += gap;
    }
    lastPts_ = ptsMs;
    hasLast_ = true;
  }
  // Forgets the gaps measured so far (the last pts stays, so the next
  // picture's gap still counts).
  void Restart() {
    gaps_ = 0;
    spanMs_ = 0;
  }
  // Smoothed pictures per second, no higher than `highest` (shorter gaps are
  // capture jitter or made-up stamps); 0 until two gaps were measured.
  double Fps(double highest) const {
    if (gaps_ < 2 || ema_ <= 0) return 0;
    return std::clamp(1000.0 / ema_, 1.0, std::max(1.0, highest));
  }
  // True once a second of pictures (at least 4 gaps) has been measured.
  bool Settled() const { return gaps_ >= 4 && spanMs_ >= 1000; }
  // True when `fps` is a third or more off `opened`: worth reopening an
  // encoder for.
  static bool FarOff(double fps, double opened) { return fps < 0.75 * opened || fps > 1.33 * opened; }

 private:
  double ema_ = 0;
  int gaps_ = 0;
  int64_t spanMs_ = 0;
  int64_t lastPts_ = 0;
  bool hasLast_ = false;
};

}  // namespace zvmorvik

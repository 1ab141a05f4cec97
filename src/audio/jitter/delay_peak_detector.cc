/*
 * Decides whether large gaps between packet arrivals come back regularly. Update compares a gap
 * with the target level and stores its height with the time since the previous large gap;
 * CheckPeakConditions then turns the stored list and the running stopwatch into peak_found_.
 * Before changing either, Update saves a copy of both, which ForgetLatestPeak can put back.
 * Without a tick timer no stopwatch starts, so no peak is stored or found.
 */
#include "audio/jitter/delay_peak_detector.h"

#include <algorithm>

namespace zvmorvik {

DelayPeakDetector::DelayPeakDetector(const TickTimer* tick_timer) : tick_timer_(tick_timer) {}

DelayPeakDetector::~DelayPeakDetector() = default;

void DelayPeakDetector::Reset() {
  peak_period_stopwatch_.reset();
  peak_found_ = false;
  peak_history_.clear();
  before_latest_ = Before();
}

void DelayPeakDetector::SetSensitivityFactor(float peak_height_factor, float peak_period_factor) {
  if (peak_height_factor >= 0.2f && peak_height_factor <= 5.0f) peak_height_factor_ = peak_height_factor;
  if (peak_period_factor >= 0.2f && peak_period_factor <= 5.0f) peak_period_factor_ = peak_period_factor;
}

void DelayPeakDetector::SetPacketAudioLength(int length_ms) {
  // Integer division: 20 ms packets give 3, and lengths above 78 ms give 0.
  if (length_ms >= 1) peak_detection_threshold_ = 78 / length_ms;
}

int DelayPeakDetector::MaxPeakHeight() const {
  int max_height = -1;
  for (const Peak& p : peak_history_) max_height = std::max(max_height, p.peak_height_packets);
  return static_cast<int>(peak_height_factor_ * static_cast<float>(max_height));
}

uint64_t DelayPeakDetector::MaxPeakPeriod() const {
  uint64_t max_period = 0;
  for (const Peak& p : peak_history_) max_period = std::max(max_period, p.period_ms);
  return max_period;
}

bool DelayPeakDetector::Update(int inter_arrival_time, int target_level) {
  if (inter_arrival_time > 2 * target_level ||
      inter_arrival_time > peak_detection_threshold_ + target_level) {
    // Gaps that follow within a second belong to the same burst: the state
    // before the first of them is what a take-back returns to.
    if (tick_timer_ && (!before_latest_.valid || (tick_timer_->ticks() - before_latest_.tick) *
                                                         static_cast<uint64_t>(tick_timer_->ms_per_tick()) >
                                                     kBurstMs)) {
      // Copied before the code below changes them. The tick stays that of the burst's first gap,
      // so later gaps do not extend the kBurstMs window.
      before_latest_.valid = true;
      before_latest_.tick = tick_timer_->ticks();
      before_latest_.history = peak_history_;
      before_latest_.stopwatch =
          peak_period_stopwatch_ ? std::make_unique<TickTimer::Stopwatch>(*peak_period_stopwatch_) : nullptr;
    }
    if (!peak_period_stopwatch_) {
      if (tick_timer_) peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
    } else {
      const uint64_t elapsed = peak_period_stopwatch_->ElapsedMs();
      // A second large gap within the same tick neither adds a peak nor restarts the stopwatch.
      if (elapsed > 0) {
        if (elapsed <= kMaxPeakPeriodMs) {
          peak_history_.push_back({elapsed, inter_arrival_time});
          while (peak_history_.size() > kMaxNumPeaks) peak_history_.pop_front();
          peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
        } else if (elapsed <= 2 * kMaxPeakPeriodMs) {
          // Between 10 and 20 seconds is too long for a period: timing restarts, but the stored
          // peaks stay.
          peak_period_stopwatch_ = tick_timer_->GetNewStopwatch();
        } else {
          // No peak for a long time: the network has changed.
          Reset();
        }
      }
    }
  }
  return CheckPeakConditions();
}

bool DelayPeakDetector::ForgetLatestPeak(uint64_t max_age_ms) {
  if (!before_latest_.valid || !tick_timer_) return false;
  // Used up even when the age test below fails, so further calls return false until Update saves a
  // new copy.
  before_latest_.valid = false;
  const uint64_t age_ms = (tick_timer_->ticks() - before_latest_.tick) * static_cast<uint64_t>(tick_timer_->ms_per_tick());
  if (age_ms > max_age_ms) return false;
  peak_history_ = std::move(before_latest_.history);
  peak_period_stopwatch_ = std::move(before_latest_.stopwatch);
  CheckPeakConditions();
  return true;
}

bool DelayPeakDetector::CheckPeakConditions() {
  // With periods of 3000 and 4000 ms and the default factor 2.0, the flag can hold until the
  // stopwatch passes 8000 ms.
  peak_found_ = peak_history_.size() >= 2 && peak_period_stopwatch_ &&
                peak_period_stopwatch_->ElapsedMs() <=
                    static_cast<uint64_t>(peak_period_factor_ * static_cast<float>(MaxPeakPeriod()));
  return peak_found_;
}

}  // namespace zvmorvik

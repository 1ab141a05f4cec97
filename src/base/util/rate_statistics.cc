/*
 * Keeps running totals over a ring of one-millisecond buckets, so a rate is read from two totals
 * instead of a scan of the window. Update, Rate and SetWindowSize call EraseOldLocked to move the
 * window's start forward and subtract what fell out. The limiter holds its own mutex while it
 * calls into the base, which then takes the second one; code that takes both must keep this order
 * or it can deadlock.
 */
#include "base/util/rate_statistics.h"

#include <cstring>

#include "base/time/zvc_time.h"

namespace zvmorvik {

namespace {
// A zero or negative maximum window would leave no bucket to index.
int64_t SaneWindow(int64_t ms) { return ms < 1 ? 1 : ms; }
}  // namespace

RateStatistics::RateStatistics(int64_t max_window_ms, float scale)
    : max_window_ms_(SaneWindow(max_window_ms)),
      buckets_(new Bucket[static_cast<size_t>(max_window_ms_)]()),
      oldest_time_(-max_window_ms_),
      scale_(scale),
      current_window_ms_(max_window_ms_) {}

RateStatistics::~RateStatistics() = default;

void RateStatistics::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  accumulated_count_ = 0;
  num_samples_ = 0;
  oldest_time_ = -max_window_ms_;
  oldest_index_ = 0;
  current_window_ms_ = max_window_ms_;
  memset(buckets_.get(), 0, sizeof(Bucket) * static_cast<size_t>(max_window_ms_));
}

void RateStatistics::Update(size_t count, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now_ms < oldest_time_) return;
  EraseOldLocked(now_ms);
  // The window starts at the first sample, so an early rate is divided by the time really covered,
  // not by the whole window.
  if (!IsInitializedLocked()) oldest_time_ = now_ms;
  uint32_t offset = static_cast<uint32_t>(now_ms - oldest_time_);
  uint64_t index = static_cast<uint64_t>(oldest_index_) + offset;
  // After erasing, the offset is below the window and so below the ring size: one subtraction is
  // enough. With 1000 buckets, start index 990 and offset 15, 1005 becomes 5.
  if (index >= static_cast<uint64_t>(max_window_ms_)) index -= static_cast<uint64_t>(max_window_ms_);
  buckets_[index].sum += count;
  buckets_[index].samples += 1;
  accumulated_count_ += count;
  num_samples_ += 1;
}

void RateStatistics::UpdateUdtPkg(size_t count, int64_t now_ms) {
  Update(count + kUdtPkgOverhead, now_ms);
}

uint32_t RateStatistics::Rate(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  EraseOldLocked(now_ms);
  const int64_t span = now_ms - oldest_time_ + 1;
  // A query before the oldest bucket has no span to divide by.
  if (num_samples_ == 0 || span <= 0 || span < current_window_ms_ / 2) return 0;
  // At scale 8000, 125000 bytes over a span of 1000 ms give 1000000 bits/s. The 0.5 turns the
  // later truncation into rounding.
  const float rate = scale_ / static_cast<float>(span) * static_cast<float>(accumulated_count_) + 0.5f;
  // Casting a float beyond the range of uint32 is undefined: saturate.
  if (!(rate < 4294967296.0f)) return rate > 0 ? 4294967295u : 0;
  return rate > 0 ? static_cast<uint32_t>(rate) : 0;
}

bool RateStatistics::SetWindowSize(int64_t window_ms, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_ms < 1 || window_ms > max_window_ms_) return false;
  current_window_ms_ = window_ms;
  // A smaller window drops old buckets at once. A larger one keeps the start, so Rate may return 0
  // until the span reaches half the new size.
  EraseOldLocked(now_ms);
  return true;
}

bool RateStatistics::IsInitialized() {
  std::lock_guard<std::mutex> lock(mutex_);
  return IsInitializedLocked();
}

void RateStatistics::EraseOldLocked(int64_t now_ms) {
  if (!IsInitializedLocked()) return;
  const int64_t new_oldest = now_ms - current_window_ms_;
  if (new_oldest < oldest_time_) return;
  // Stops once no samples remain, so a long silence is not stepped through millisecond by
  // millisecond. Every bucket is zero by then, so the ring index may stay where it is while the
  // start time jumps.
  while (num_samples_ != 0 && oldest_time_ <= new_oldest) {
    Bucket& bucket = buckets_[oldest_index_];
    accumulated_count_ -= bucket.sum;
    num_samples_ -= bucket.samples;
    bucket = Bucket{0, 0};
    if (++oldest_index_ >= static_cast<uint64_t>(max_window_ms_)) oldest_index_ = 0;
    ++oldest_time_;
  }
  oldest_time_ = new_oldest + 1;
}

RateLimiter::RateLimiter(int64_t window_ms) : RateStatistics(window_ms, 8000.0f), window_size_ms_(window_ms) {}

bool RateLimiter::TryUseRate(size_t count, float& usage) {
  std::lock_guard<std::mutex> lock(limiter_mutex_);
  if (max_rate_ == 0) return false;
  const uint32_t rate = Rate(static_cast<int64_t>(zvf_gettickcount()));
  if (rate == 0) return true;
  const uint64_t share = window_size_ms_ == 0
                             ? 0
                             : static_cast<uint64_t>(count) * 8000u / static_cast<uint64_t>(window_size_ms_);
  // With a 1000 ms window, a ceiling of 1000000 and a measured 900000, 10000 bytes add 80000 and
  // give 0.98, which fits; 12500 bytes give exactly 1.0 and are refused.
  usage = (static_cast<float>(rate) + static_cast<float>(share)) / static_cast<float>(max_rate_);
  return usage < 1.0f;
}

int RateLimiter::UpdateRate(size_t count) {
  Update(count, static_cast<int64_t>(zvf_gettickcount()));
  return 0;
}

void RateLimiter::SetMaxRate(uint32_t max_rate_bps) {
  std::lock_guard<std::mutex> lock(limiter_mutex_);
  max_rate_ = max_rate_bps;
}

bool RateLimiter::SetWindowSize(int64_t window_ms) {
  std::lock_guard<std::mutex> lock(limiter_mutex_);
  window_size_ms_ = window_ms;
  return RateStatistics::SetWindowSize(window_ms, static_cast<int64_t>(zvf_gettickcount()));
}

}  // namespace zvmorvik

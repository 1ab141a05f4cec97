// RateStatistics: a rate over a sliding window of one-millisecond buckets
// (bytes, packets, frames). RateLimiter: the same with a ceiling, asked
// before an optional send. Every method takes the object's mutex, so one
// thread may update while another reads; times are caller-given ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zvmorvik {

class RateStatistics {
 public:
  // `max_window_ms` is fixed for the object's life (below 1 counts as 1);
  // `scale` multiplies the per-ms rate (8000 turns bytes into bits/s).
  RateStatistics(int64_t max_window_ms, float scale);
  virtual ~RateStatistics();
  RateStatistics(const RateStatistics&) = delete;
  RateStatistics& operator=(const RateStatistics&) = delete;

  // Back to the constructed state, the window size included.
  void Reset();
  // Adds one sample; a sample older than the window's oldest bucket is
  // ignored.
  void Update(size_t count, int64_t now_ms);
  // Update with the 36-byte header overhead of a media packet added.
  void UpdateUdtPkg(size_t count, int64_t now_ms);
  // The rate over the window up to now_ms; 0 without samples or while the
  // active span is shorter than half the window.
  uint32_t Rate(int64_t now_ms);
  // False (window unchanged) unless 1 <= window_ms <= the maximum window.
  bool SetWindowSize(int64_t window_ms, int64_t now_ms);
  bool IsInitialized();

  static constexpr size_t kUdtPkgOverhead = 36;

 private:
  struct Bucket {
    uint64_t sum;
    uint64_t samples;
  };

  void EraseOldLocked(int64_t now_ms);
  bool IsInitializedLocked() const { return oldest_time_ + max_window_ms_ != 0; }

  const int64_t max_window_ms_;
  const std::unique_ptr<Bucket[]> buckets_;
  uint64_t accumulated_count_ = 0;
  uint64_t num_samples_ = 0;
  int64_t oldest_time_;
  uint32_t oldest_index_ = 0;
  const float scale_;
  int64_t current_window_ms_;
  std::mutex mutex_;
};

class RateLimiter : public RateStatistics {
 public:
  // Statistics over `window_ms` (bits/s); no ceiling until SetMaxRate.
  explicit RateLimiter(int64_t window_ms);

  // Whether `count` more bytes fit under the ceiling now. False when the
  // ceiling is 0; true, with `usage` untouched, while nothing is measured.
  // Otherwise `usage` = (rate + count's share of the window) / ceiling.
  bool TryUseRate(size_t count, float& usage);
  // Records `count` bytes sent now; returns 0.
  int UpdateRate(size_t count);
  void SetMaxRate(uint32_t max_rate_bps);
  // Keeps `window_ms` for TryUseRate even when the statistics refuse it;
  // returns the statistics' answer.
  bool SetWindowSize(int64_t window_ms);

 private:
  int64_t window_size_ms_;
  uint32_t max_rate_ = 4294967295u;
  std::mutex limiter_mutex_;
};

}  // namespace zvmorvik

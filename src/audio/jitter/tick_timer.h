// TickTimer: the clock of a jitter buffer, one tick per 10 ms output pass.
// Stopwatch and Countdown read it. No locking: the owning buffer advances
// and reads it under its own mutex; a stopwatch must not outlive its timer.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace zvmorvik {

class TickTimer {
 public:
  class Stopwatch {
   public:
    explicit Stopwatch(const TickTimer& timer) : timer_(timer), start_(timer.ticks()) {}
    // Counts from now again (what a new stopwatch would, without allocating
    // one on the read path).
    void Restart() { start_ = timer_.ticks(); }
    uint64_t ElapsedTicks() const { return timer_.ticks() - start_; }
    // Saturates at the largest 64-bit value.
    uint64_t ElapsedMs() const {
      const uint64_t ticks = ElapsedTicks();
      const uint64_t ms = static_cast<uint64_t>(timer_.ms_per_tick());
      if (ms != 0 && ticks > std::numeric_limits<uint64_t>::max() / ms) {
        return std::numeric_limits<uint64_t>::max();
      }
      return ticks * ms;
    }

   private:
    const TickTimer& timer_;
    uint64_t start_;
  };

  class Countdown {
   public:
    Countdown(const TickTimer& timer, uint64_t ticks_to_count) : stopwatch_(timer), duration_(ticks_to_count) {}
    bool Finished() const { return stopwatch_.ElapsedTicks() >= duration_; }
    // Counts `ticks_to_count` from now, as a new countdown would.
    void Restart(uint64_t ticks_to_count) {
      stopwatch_.Restart();
      duration_ = ticks_to_count;
    }

   private:
    Stopwatch stopwatch_;
    uint64_t duration_;
  };

  explicit TickTimer(int ms_per_tick = 10) : ms_per_tick_(ms_per_tick) {}
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  void Increment() { ++ticks_; }
  void Increment(uint64_t n) { ticks_ += n; }
  uint64_t ticks() const { return ticks_; }
  int ms_per_tick() const { return ms_per_tick_; }

  std::unique_ptr<Stopwatch> GetNewStopwatch() const { return std::make_unique<Stopwatch>(*this); }
  std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks) const {
    return std::make_unique<Countdown>(*this, ticks);
  }

 private:
  uint64_t ticks_ = 0;
  const int ms_per_tick_;
};

}  // namespace zvmorvik

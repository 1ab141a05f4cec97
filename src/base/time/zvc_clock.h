// The clock source every time function reads, and a manually stepped clock
// for tests. Installing a clock is a test-only operation: do it before the
// code under test runs; the installed object must outlive its installation.
#ifndef KIVO_BASE_TIME_ZVC_CLOCK_H_
#define KIVO_BASE_TIME_ZVC_CLOCK_H_

#include <atomic>
#include <cstdint>

namespace zvmorvik {

class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual int64_t SteadyNs() const = 0;   // monotonic
  virtual int64_t SystemUs() const = 0;   // wall clock, µs since the epoch
};

// Makes every clock function read `clock` (null restores the system clocks)
// and rebases ZVCTickCount so that it reads 2,000,000,000 at installation.
void SetClockSourceForTesting(const ClockSource* clock);

// Forgets the once-per-process time state (app start tick and its warning,
// start PTS, NTP pair) so that a test can act as a fresh process.
void ResetTimeStateForTesting();

// A clock that moves only when told. Its steady clock starts at
// 2,000,000,000 ms (never 0: several rules compare against a stored 0).
// Safe to read and step from any thread.
class FakeClock : public ClockSource {
 public:
  static constexpr int64_t kStartSteadyMs = 2000000000;
  static constexpr int64_t kStartUtcMs = 1700000000000;  // 2023-11-14 22:13:20 UTC

  int64_t SteadyNs() const override { return steady_ns_.load(); }
  int64_t SystemUs() const override { return system_us_.load(); }

  // Moves both clocks forward by `ms`.
  void AdvanceMs(int64_t ms) {
    steady_ns_ += ms * 1000000;
    system_us_ += ms * 1000;
  }
  // Sets the wall clock alone (the steady clock never jumps).
  void SetUtcMs(int64_t ms) { system_us_ = ms * 1000; }
  int64_t SteadyMs() const { return steady_ns_.load() / 1000000; }
  int64_t UtcMs() const { return system_us_.load() / 1000; }

 private:
  std::atomic<int64_t> steady_ns_{kStartSteadyMs * 1000000};
  std::atomic<int64_t> system_us_{kStartUtcMs * 1000};
};

}  // namespace zvmorvik

#endif  // KIVO_BASE_TIME_ZVC_CLOCK_H_

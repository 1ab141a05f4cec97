// DelayPeakDetector: recognises recurring inter-arrival peaks so that the
// delay manager can keep the target up across them. No locking: the owning
// jitter buffer calls it under its mutex. The tick timer is not owned.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "audio/jitter/tick_timer.h"

namespace zvmorvik {

class DelayPeakDetector {
 public:
  explicit DelayPeakDetector(const TickTimer* tick_timer);
  virtual ~DelayPeakDetector();
  DelayPeakDetector(const DelayPeakDetector&) = delete;
  DelayPeakDetector& operator=(const DelayPeakDetector&) = delete;

  // Drops the period stopwatch and the history.
  virtual void Reset();
  // Each factor is taken only within [0.2, 5.0].
  virtual void SetSensitivityFactor(float peak_height_factor, float peak_period_factor);
  // Threshold = 78 / ms packets (ms >= 1).
  virtual void SetPacketAudioLength(int length_ms);
  virtual bool peak_found() const { return peak_found_; }
  // Height factor x the largest height of the history (-factor when empty).
  virtual int MaxPeakHeight() const;
  // The largest period of the history in ms, 0 when empty.
  virtual uint64_t MaxPeakPeriod() const;
  // Records a peak when iat_packets is well above the target; returns
  // whether peaks recur often enough to count as found.
  virtual bool Update(int inter_arrival_time, int target_level);
  // Takes back what the latest peak-sized gaps did (the peaks they recorded
  // and the period stopwatch they started; gaps less than kBurstMs apart
  // count as one burst), when the first of them was seen at most
  // `max_age_ms` ago; true when something was taken back. For gaps that
  // turned out to be no network peak (the backlog behind them was dropped
  // as stale). Only the latest burst can be taken back, once.
  virtual bool ForgetLatestPeak(uint64_t max_age_ms);
  static constexpr uint64_t kBurstMs = 1000;

  static constexpr size_t kMaxNumPeaks = 8;
  static constexpr uint64_t kMaxPeakPeriodMs = 10000;

 private:
  struct Peak {
    uint64_t period_ms;
    int peak_height_packets;
  };
  bool CheckPeakConditions();

  // The state before the latest peak-sized gap, for ForgetLatestPeak.
  struct Before {
    bool valid = false;
    uint64_t tick = 0;  // when the gap was seen
    std::list<Peak> history;
    std::unique_ptr<TickTimer::Stopwatch> stopwatch;
  };

  std::list<Peak> peak_history_;
  Before before_latest_;
  bool peak_found_ = false;
  int peak_detection_threshold_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
  float peak_height_factor_ = 1.0f;
  float peak_period_factor_ = 2.0f;
};

}  // namespace zvmorvik

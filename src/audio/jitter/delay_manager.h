// DelayManager: learns the inter-arrival time (IAT) of a stream's packets in
// a forgetting histogram and derives the target buffer level (Q8 packets):
// the IAT exceeded only with the limit probability, raised across recurring
// delay peaks, bounded by the owner's minimum/maximum delay and three
// quarters of the buffer, plus the audio/video sync delay.
// No locking: the owning jitter buffer calls it under its mutex. The peak
// detector and tick timer are not owned and must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/jitter/tick_timer.h"

namespace zvmorvik {

class DelayPeakDetector;

class DelayManager {
 public:
  using IATVector = std::vector<int>;
  static constexpr int kMaxIat = 64;
  static constexpr int kDefaultLimitQ30 = 53687091;  // 1/20

  // `peak_detector` is required (a null one aborts construction in debug
  // builds and leaves peak handling off otherwise).
  DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector, const TickTimer* tick_timer);
  virtual ~DelayManager();
  DelayManager(const DelayManager&) = delete;
  DelayManager& operator=(const DelayManager&) = delete;

  virtual const IATVector& iat_vector() const { return iat_vector_; }
  // Learns from one arrival: -1 for a sample rate <= 0, else 0.
  virtual int Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate);
  // Target level (Q8) from the histogram and the peak detector for this IAT.
  virtual int CalculateTargetLevel(int iat_packets);
  // -1 for ms <= 0; 0 otherwise (unchanged when equal to the stored one).
  virtual int SetPacketAudioLength(int length_ms);
  // Accepted only within (0.5, 0.995); refusals are logged.
  virtual void SetLimitProbability(float probability);
  virtual void Reset();
  virtual double EstimatedClockDriftPpm() const;
  virtual bool PeakFound() const;
  virtual void ResetPacketIatCount();
  // Time since the last packet counted, ms.
  uint64_t PacketIatElapsedMs() const { return packet_iat_stopwatch_ ? packet_iat_stopwatch_->ElapsedMs() : 0; }
  // Lower and higher decision limits in Q8 packets.
  virtual void BufferLimits(int* lower_limit, int* higher_limit) const;
  // With the sync delay (Q8).
  virtual int TargetLevel() const { return target_level_; }
  // Without the sync delay (Q8).
  virtual int NetTargetLevel() const { return net_target_level_; }
  virtual void RegisterEmptyPacket() { ++last_seq_no_; }
  // The backlog behind the latest long arrival gap was dropped as stale:
  // the gap measured a stall (a relay or sender stopped for seconds), not
  // the network, so the delay peak it counted is taken back and the target
  // follows at once. A gap seen more than a second ago stays counted.
  void ForgetStallGap();
  virtual bool SetMinimumDelay(int delay_ms);
  virtual bool SetMaximumDelay(int delay_ms);
  virtual void SetAVSyncDelay(int delay_ms) { av_sync_delay_ms_ = delay_ms; }
  virtual int least_required_delay_ms() const { return least_required_delay_ms_; }
  virtual int base_target_level() const { return base_target_level_; }

  // Stored when 0 <= ms <= maximum delay x 4/5.
  void SetExpiredDuration(int ms);
  // The expiry horizon, shortened while delay peaks recur.
  int GetExpiredDuration() const;
  // Maps a minimum target level to a minimum delay (80 ... 350 ms).
  void ResetMinTargetLevel(int level);

  int packet_len_ms() const { return packet_len_ms_; }
  size_t max_packets_in_buffer() const { return max_packets_in_buffer_; }
  int minimum_delay_ms() const { return minimum_delay_ms_; }
  int maximum_delay_ms() const { return maximum_delay_ms_; }
  int expired_duration_ms() const { return expired_duration_ms_; }

 private:
  void ResetHistogram();
  void UpdateHistogram(size_t iat_packets);
  void LimitTargetLevel();
  // Divisor that softens a peak of height h over level b.
  static float PeakDivisor(int h, int b);
  // The target (Q8) for the histogram level `index`, raised across peaks
  // when the detector found them.
  int TargetWithPeaks(int index, bool peak_found) const;

  bool first_packet_received_ = false;
  size_t max_packets_in_buffer_;
  IATVector iat_vector_;
  int iat_factor_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> packet_iat_stopwatch_;
  int base_target_level_ = 4;
  int net_target_level_ = 4;
  int target_level_ = 1024;
  int packet_len_ms_ = 0;
  uint16_t last_seq_no_ = 0;
  uint32_t last_timestamp_ = 0;
  int minimum_delay_ms_ = 0;
  int least_required_delay_ms_ = 1024;
  int maximum_delay_ms_ = 1024;
  int expired_duration_ms_ = 300;
  DelayPeakDetector* peak_detector_;
  int av_sync_delay_ms_ = 0;
  float limit_probability_ = 0.0f;
  int last_min_target_level_ = 0;
};

}  // namespace zvmorvik

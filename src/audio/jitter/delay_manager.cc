/*
 * Turns packet arrivals into a target buffer level. Update converts the time since the previous
 * arrival into whole packet lengths, corrects it for lost or reordered packets, ages the histogram
 * and reads a new level from it. The peak detector may raise that level, and LimitTargetLevel then
 * bounds it and adds the sync delay. The packet length set by the owner drives the millisecond
 * bounds, while Update derives its own from timestamps where it can. Changed delay bounds reach
 * the target at the next recalculation.
 */
#include "audio/jitter/delay_manager.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "audio/jitter/delay_peak_detector.h"
#include "audio/jitter/packet.h"
#include "base/log/zvc_log.h"

namespace zvmorvik {

namespace {
constexpr int kIatFactorTarget = 32748;  // the forgetting factor settles at 32745
}  // namespace

DelayManager::DelayManager(size_t max_packets_in_buffer, DelayPeakDetector* peak_detector,
                           const TickTimer* tick_timer)
    : max_packets_in_buffer_(max_packets_in_buffer),
      iat_vector_(kMaxIat + 1, 0),
      tick_timer_(tick_timer),
      peak_detector_(peak_detector) {
  assert(peak_detector_ != nullptr);
  assert(tick_timer_ != nullptr);
  Reset();
}

DelayManager::~DelayManager() = default;

void DelayManager::ResetHistogram() {
  // The bins halve from 8193 down to 1, then 0. The extra 2 makes them add up to 16384, which is
  // exactly 1 in Q30 after the shift by 16.
  int temp_prob = 16386;  // 1/2 in Q15, plus a little
  for (int& bin : iat_vector_) {
    temp_prob >>= 1;
    bin = temp_prob << 16;
  }
  base_target_level_ = 4;
  target_level_ = base_target_level_ << 8;
}

void DelayManager::Reset() {
  packet_len_ms_ = 0;
  if (peak_detector_) peak_detector_->Reset();
  ResetHistogram();
  net_target_level_ = 4;
  iat_factor_ = 0;
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
}

int DelayManager::Update(uint16_t sequence_number, uint32_t timestamp, int sample_rate) {
  if (sample_rate <= 0) return -1;
  // The first packet has no predecessor to measure against, so it only sets the reference.
  if (!first_packet_received_) {
    packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
    last_seq_no_ = sequence_number;
    last_timestamp_ = timestamp;
    first_packet_received_ = true;
    return 0;
  }
  int packet_len_ms = packet_len_ms_;
  // Only a packet newer in both fields gives a usable length, and that also keeps seq_diff from
  // being zero. A step of 1920 ticks over 2 packets at 48000 Hz gives 20 ms. Other packets use the
  // stored length.
  if (IsNewerUint32(timestamp, last_timestamp_) && IsNewerUint16(sequence_number, last_seq_no_)) {
    const uint32_t ts_diff = timestamp - last_timestamp_;
    const uint16_t seq_diff = static_cast<uint16_t>(sequence_number - last_seq_no_);
    packet_len_ms = static_cast<int>(static_cast<uint64_t>(ts_diff / seq_diff) * 1000 /
                                     static_cast<uint64_t>(sample_rate));
  }
  if (packet_len_ms >= 1) {
    int64_t iat_packets = static_cast<int64_t>(packet_iat_stopwatch_->ElapsedMs() /
                                               static_cast<uint64_t>(packet_len_ms));
    if (IsNewerUint16(sequence_number, static_cast<uint16_t>(last_seq_no_ + 1))) {
      // Time spent on missing packets is not delay: 65 ms at 20 ms per packet is 3, and one
      // skipped sequence number makes it 2.
      iat_packets -= static_cast<uint16_t>(sequence_number - last_seq_no_ - 1);
      iat_packets = std::max<int64_t>(iat_packets, 0);
    } else if (!IsNewerUint16(sequence_number, last_seq_no_)) {
      // A late packet is charged for how far it fell behind: number 9 after 10 adds 2.
      iat_packets += static_cast<uint16_t>(last_seq_no_ + 1 - sequence_number);
    }
    iat_packets = std::min<int64_t>(iat_packets, kMaxIat);
    UpdateHistogram(static_cast<size_t>(iat_packets));
    target_level_ = CalculateTargetLevel(static_cast<int>(iat_packets));
    LimitTargetLevel();
  }
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  last_seq_no_ = sequence_number;
  last_timestamp_ = timestamp;
  return 0;
}

void DelayManager::UpdateHistogram(size_t iat_packets) {
  int64_t vector_sum = 0;
  for (int& bin : iat_vector_) {
    // The factor starts at 0, so the first update wipes the initial shape and puts the full weight
    // on the observed bin. Later factors approach 1 and the histogram changes more slowly.
    bin = static_cast<int>((static_cast<int64_t>(bin) * iat_factor_) >> 15);
    vector_sum += bin;
  }
  iat_vector_[iat_packets] += (32768 - iat_factor_) << 15;
  // The bins should again sum to 1 in Q30; rounding leaves a small deviation
  // that the first bins absorb, at most 1/16 of each.
  int64_t deviation = vector_sum - (static_cast<int64_t>(iat_factor_) << 15);
  for (size_t i = 0; i < iat_vector_.size() && deviation != 0; ++i) {
    const int64_t step = std::min<int64_t>(std::llabs(deviation), iat_vector_[i] >> 4);
    if (deviation > 0) {
      iat_vector_[i] -= static_cast<int>(step);
      deviation -= step;
    } else {
      iat_vector_[i] += static_cast<int>(step);
      deviation += step;
    }
  }
  iat_factor_ += (kIatFactorTarget - iat_factor_) >> 2;
}

float DelayManager::PeakDivisor(int h, int b) {
  // With b = 4, h = 10 is more than double and gives 1.5. With b = 8, h = 14 passes only the
  // second test and gives 1.25.
  if (h > 2 * b || h > b + 8) return 1.5f;
  if (h > b + 5) return 1.25f;
  return 1.0f;
}

int DelayManager::CalculateTargetLevel(int iat_packets) {
  int64_t limit = kDefaultLimitQ30;
  if (limit_probability_ > 0.0f && limit_probability_ < 1.0f) {
    limit = static_cast<int64_t>((1.0f - limit_probability_) * static_cast<float>(1 << 30));
  }
  int index = 0;
  // The sum is the probability of an IAT above index. Bins are taken off until it drops to the
  // limit, so the result is at least 1. With all weight in bin 3 the loop stops at index 3.
  int64_t sum = (int64_t{1} << 30) - iat_vector_[0];
  do {
    ++index;
    sum -= iat_vector_[index];
  } while (sum > limit && index < kMaxIat);
  base_target_level_ = index;
  // This call also feeds the detector, so it should run once per arrival.
  return TargetWithPeaks(index, peak_detector_ && peak_detector_->Update(iat_packets, index));
}

int DelayManager::TargetWithPeaks(int index, bool peak_found) const {
  int target = index;
  if (peak_found) {
    const int h = peak_detector_->MaxPeakHeight();
    if (h > index) {
      // Only part of the excess is added: a peak of 10 over level 4 gives 4 + 6 / 1.5 = 8 packets.
      target = index + static_cast<int>(static_cast<float>(h - index) / PeakDivisor(h, index));
    }
  }
  return std::max(target, 1) << 8;
}

void DelayManager::ForgetStallGap() {
  // The backlog is dropped on the first read after it arrived; a second
  // leaves room for a read that came late.
  constexpr uint64_t kStallGapAgeMs = 1000;
  if (!peak_detector_ || !peak_detector_->ForgetLatestPeak(kStallGapAgeMs)) return;
  // Rebuilt from the stored base level; the histogram keeps the gap's IAT.
  target_level_ = TargetWithPeaks(base_target_level_, peak_detector_->peak_found());
  LimitTargetLevel();
}

// Expects target_level_ to hold a freshly computed value. It writes the result back with the sync
// delay included, so running it twice in a row would add that delay twice.
void DelayManager::LimitTargetLevel() {
  least_required_delay_ms_ = (packet_len_ms_ * target_level_) >> 8;
  int target = target_level_;
  if (packet_len_ms_ > 0) {
    // The order sets the priority: the maximum overrides the minimum, the buffer share overrides
    // both, and the floor of one packet (256) wins over all. An 80 ms minimum with 20 ms packets
    // is 1024, or 4 packets.
    if (minimum_delay_ms_ > 0) target = std::max(target, (minimum_delay_ms_ << 8) / packet_len_ms_);
    if (maximum_delay_ms_ > 0) target = std::min(target, (maximum_delay_ms_ << 8) / packet_len_ms_);
  }
  const int three_quarters = static_cast<int>(max_packets_in_buffer_ * 3 * 256 / 4);
  target = std::min(target, three_quarters);
  target = std::max(target, 256);
  net_target_level_ = target;
  if (av_sync_delay_ms_ > 0 && packet_len_ms_ > 0) {
    int t = net_target_level_ + (av_sync_delay_ms_ << 8) / packet_len_ms_;
    if (maximum_delay_ms_ > 0) t = std::min(t, (maximum_delay_ms_ << 8) / packet_len_ms_);
    if (three_quarters > 0) t = std::min(t, three_quarters);
    target_level_ = std::max(net_target_level_, t);
  } else {
    target_level_ = net_target_level_;
  }
}

int DelayManager::SetPacketAudioLength(int length_ms) {
  if (length_ms <= 0) return -1;
  if (length_ms == packet_len_ms_) return 0;
  packet_len_ms_ = length_ms;
  if (peak_detector_) peak_detector_->SetPacketAudioLength(length_ms);
  packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch();
  // The capacity follows the maximum delay once the length is known: 1024 ms at 20 ms per packet
  // gives 51 packets, replacing the constructor's value.
  if (maximum_delay_ms_ > 0) max_packets_in_buffer_ = static_cast<size_t>(maximum_delay_ms_ / length_ms);
  return 0;
}

void DelayManager::SetLimitProbability(float probability) {
  if (probability > 0.5f && probability < 0.995f) {
    limit_probability_ = probability;
    return;
  }
  zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, " %s set limit probability with invalid %f range[0.5,0.995]",
          "AudioEngine:", static_cast<double>(probability));
}

double DelayManager::EstimatedClockDriftPpm() const {
  double sum = 0.0;
  for (size_t i = 0; i < iat_vector_.size(); ++i) {
    // The sum is the mean IAT in packets. A steady stream has a mean of 1, and a mean of 1.001
    // reads as 1000 ppm.
    sum += static_cast<double>(i) * static_cast<double>(iat_vector_[i]) / static_cast<double>(1 << 30);
  }
  return (sum - 1.0) * 1e6;
}

bool DelayManager::PeakFound() const { return peak_detector_ && peak_detector_->peak_found(); }

void DelayManager::ResetPacketIatCount() { packet_iat_stopwatch_ = tick_timer_->GetNewStopwatch(); }

void DelayManager::BufferLimits(int* lower_limit, int* higher_limit) const {
  if (!lower_limit || !higher_limit) return;
  // The window is 20 ms in Q8 packets. For 10 ms packets and a target of 1024 the limits are 768
  // and 1280, which leaves a band where playout stays normal.
  const int window = packet_len_ms_ > 0 ? (20 << 8) / packet_len_ms_ : 32767;
  *lower_limit = (target_level_ * 3) / 4;
  *higher_limit = std::max(target_level_, *lower_limit + window);
}

bool DelayManager::SetMinimumDelay(int delay_ms) {
  if ((maximum_delay_ms_ > 0 && delay_ms > maximum_delay_ms_) ||
      (packet_len_ms_ > 0 &&
       static_cast<int64_t>(delay_ms) >
           static_cast<int64_t>(packet_len_ms_) * static_cast<int64_t>(max_packets_in_buffer_) * 3 / 4)) {
    return false;
  }
  minimum_delay_ms_ = delay_ms;
  return true;
}

bool DelayManager::SetMaximumDelay(int delay_ms) {
  // Zero lifts the bound but leaves the packet capacity as it was.
  if (delay_ms == 0) {
    maximum_delay_ms_ = 0;
    return true;
  }
  if (delay_ms < minimum_delay_ms_ || delay_ms < packet_len_ms_) return false;
  maximum_delay_ms_ = delay_ms;
  if (packet_len_ms_ > 0) max_packets_in_buffer_ = static_cast<size_t>(delay_ms / packet_len_ms_);
  return true;
}

void DelayManager::SetExpiredDuration(int ms) {
  if (ms >= 0 && ms <= maximum_delay_ms_ * 4 / 5) expired_duration_ms_ = ms;
}

int DelayManager::GetExpiredDuration() const {
  int result = expired_duration_ms_;
  if (PeakFound()) {
    const int h = peak_detector_->MaxPeakHeight();
    const int b = base_target_level_;
    // A peak of 10 over level 4 with 20 ms packets shortens the horizon by 120 / 1.5 = 80 ms, so
    // 300 becomes 220. It never goes below zero.
    const int extra = static_cast<int>(static_cast<float>((h - b) * packet_len_ms_) / PeakDivisor(h, b));
    if (extra > 0) result = std::max(result - extra, 0);
  }
  return result;
}

void DelayManager::ResetMinTargetLevel(int level) {
  // A repeated level changes nothing, so a minimum delay set directly in the meantime stays.
  if (level == last_min_target_level_) return;
  last_min_target_level_ = level;
  int ms;
  if (level < 2) {
    ms = 80;
  } else if (level < 10) {
    ms = 110;
  } else if (level < 20) {
    ms = 150;
  } else if (level < 30) {
    ms = 200;
  } else if (level < 40) {
    ms = 250;
  } else if (level < 50) {
    ms = 300;
  } else {
    ms = 350;
  }
  SetMinimumDelay(ms);
}

}  // namespace zvmorvik

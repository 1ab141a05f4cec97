/*
 * Gathers one remote user's reception, loss, buffer and stall figures and publishes them interval
 * by interval. Receive and playout calls add to running counters; GetStatus closes an interval by
 * copying them into bucket_ and then clearing the interval part. GetNetworkStats reads the loss
 * figures back from that bucket, so it sees the last closed interval and not the one in progress.
 * Stall totals follow another clock: they run on across intervals until ResetStatistics, which
 * also starts a warm-up in which RTCBlockCalculate counts nothing.
 */
#include <algorithm>
#include <mutex>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/pcm_utils.h"
#include "audio/jitter/packet.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {
namespace {

constexpr uint64_t kWarmUpMs = 5000;
// A gap this long or longer is not measured as a stall at all.
constexpr uint64_t kDataGapHorizonMs = 10000;
// Extra time granted to a gap when the reader reports low energy.
constexpr uint64_t kLowEnergyAllowanceMs = 350;
constexpr uint64_t kLightGapWindowMs = 1000;
constexpr uint64_t kLightGapsPerBlock = 3;
// Limits what one block adds to the capped total; the uncapped total takes its full length.
constexpr uint64_t kBlockCapMs = 5000;
constexpr uint64_t kEnergyStaleMs = 4000;

uint32_t Mean(uint64_t sum, uint64_t count) {
  return count == 0 ? 0 : static_cast<uint32_t>(sum / count);
}

// span - counted, never below 0: duplicates or the first batch of a stream
// must not turn into 65535 lost packets.
uint32_t Shortfall(uint32_t span, uint32_t counted) {
  return counted >= span ? 0 : static_cast<uint16_t>(span - counted);
}

}  // namespace

RemoteAudioStatistics::RemoteAudioStatistics(const std::string& user_id) : user_id_(user_id) {
  // Set here and not in ResetStatistics, so a value from SetBlockThreshold survives later resets.
  block_threshold_ = default_block_threshold_;
  ResetStatistics();
}

RemoteAudioStatistics::~RemoteAudioStatistics() = default;

void RemoteAudioStatistics::ResetStatistics() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  ResetStatisticsInternal(now);
  // A non-zero tick marks the warm-up as running; RTCBlockCalculate sets it to 0 when the warm-up
  // ends.
  block_start_tick_ = now;
  ZeroBlockCounters();
  decode_calls_ = 0;
  decode_fec_calls_ = 0;
  inband_fec_ = false;
}

// Clears only what belongs to one interval. The last cache and jitter values, the lifetime cache
// mean, the stall totals and the live counters carry on. The caller holds the mutex.
void RemoteAudioStatistics::ResetStatisticsInternal(uint64_t now) {
  interval_start_ = now;
  interval_len_ = 0;
  cache_count_ = cache_sum_ = 0;
  jitter_count_ = jitter_sum_ = 0;
  operation_calls_ = operation_sum_ = 0;
  bytes_received_ = bytes_extracted_ = 0;
  // The next batch sets a new sequence base, so no span is measured across the interval boundary.
  first_extract_ = true;
  interval_block_time_ = 0;
  interval_block_count_ = 0;
  play_energy_ = 0;
  expected_ = raw_ = lost_after_ = lost_before_ = expired_ = late_ = 0;
  fec_ratio_ = fec_packets_ = arq_requests_ = arq_received_ = arq_extracted_ = 0;
}

void RemoteAudioStatistics::ZeroBlockCounters() {
  block_count_ = block_time_ = block_time_capped_ = block_longest_ = 0;
  light_window_start_ = light_count_ = light_sum_ = light_longest_ = 0;
  gap100_count_ = gap100_sum_ = gap250_count_ = gap250_sum_ = gap1000_count_ = gap1000_sum_ = 0;
  interval_block_time_ = 0;
  interval_block_count_ = 0;
}

void RemoteAudioStatistics::SetOriginSampleRate(unsigned v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  origin_sample_rate_ = v;
}
void RemoteAudioStatistics::SetOriginChannels(unsigned v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  origin_channels_ = v;
}
void RemoteAudioStatistics::SetOriginFrameLen(unsigned v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  origin_frame_len_ = v;
}
void RemoteAudioStatistics::SetHWDecodeEnabled(bool v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  hw_decode_ = v;
}
void RemoteAudioStatistics::SetInbandFECEnabled(bool v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  inband_fec_ = v;
}
void RemoteAudioStatistics::SetFECRatio(unsigned v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  fec_ratio_ = v;
}
void RemoteAudioStatistics::SetBlockThreshold(unsigned ms) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  block_threshold_ = ms;
}
void RemoteAudioStatistics::SetBlanceThreshold(unsigned v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  balance_threshold_ = v;
}
void RemoteAudioStatistics::LiveDecodeDataFailStatistics(int v) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // The value replaces the stored count and is not added to it.
  live_decode_failures_ = static_cast<uint32_t>(v);
}

void RemoteAudioStatistics::SetCacheDuration(unsigned ms) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  cache_last_ = ms;
  cache_sum_ += ms;
  ++cache_count_;
  // These two totals are not cleared with the interval; they feed the long-run mean under key
  // 10112, beside the interval mean under 10106.
  cache_total_sum_ += ms;
  ++cache_total_count_;
}

void RemoteAudioStatistics::SetJitter(unsigned value) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  jitter_last_ = value;
  jitter_sum_ += value;
  ++jitter_count_;
}

void RemoteAudioStatistics::SetOperation(int operation) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  ++operation_calls_;
  operation_sum_ += static_cast<uint32_t>(operation);
}

void RemoteAudioStatistics::SetPlayEnergy(unsigned value) {
  play_energy_ = value;
  play_energy_tick_ = zvf_gettickcount();
}

void RemoteAudioStatistics::ReceivePacket(const AudioFrame& frame) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // A negative length counts as no bytes, since the cast would otherwise turn it into a huge
  // number.
  bytes_received_ += static_cast<uint32_t>(frame.length > 0 ? frame.length : 0);
  if (frame.packet_type == 3) ++arq_received_;
}

void RemoteAudioStatistics::ExtractPackets(const std::list<Packet>& packets) {
  if (packets.empty()) return;
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (first_extract_) {
    // There is no earlier sequence number to measure from, so the front packet becomes the base,
    // and a lone packet has no span to account for.
    last_extract_seq_ = packets.front().frame.seq;
    first_extract_ = false;
    if (packets.size() == 1) return;
  }
  const Packet& last = packets.back();
  if (IsNewerUint16(last.frame.seq, last_extract_seq_)) {
    // The 16-bit cast keeps the span right across the wrap: from 65534 to 1 it is 3.
    const uint32_t span = static_cast<uint16_t>(last.frame.seq - last_extract_seq_);
    uint32_t fec = 0, arq = 0, raw = 0;
    for (const Packet& p : packets) {
      bytes_extracted_ += static_cast<uint32_t>(p.frame.length > 0 ? p.frame.length : 0);
      if (p.frame.packet_type == 2) ++fec;
      if (p.frame.packet_type == 3) ++arq;
      if (p.frame.packet_type == 1) ++raw;
    }
    expected_ += span;
    raw_ += raw;
    fec_packets_ += fec;
    arq_extracted_ += arq;
    // Example: after sequence 100, a batch of 101 and 103 of type 1 with 102 of type 2 has span 3
    // and raw 2, so one packet is lost before recovery and none after it.
    lost_before_ += Shortfall(span, raw);
    lost_after_ += Shortfall(span, raw + fec + arq);
  } else {
    zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
            "statistics error, seq go back!! seq[%u|%u] type[%d]",
            static_cast<unsigned>(last_extract_seq_), static_cast<unsigned>(last.frame.seq),
            static_cast<int>(last.frame.packet_type));
  }
  // The base moves even when the sequence went back, so the following batch is measured from the
  // new position.
  last_extract_seq_ = last.frame.seq;
}

void RemoteAudioStatistics::DiscardExpiredPackets(unsigned count) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  expired_ += count;
}

void RemoteAudioStatistics::LatePacketArrived(uint64_t played_ms) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // The loss was booked in the interval in which the slot played, so the correction goes there
  // too. With intervals starting at 10000 and 20000, a slot played at 15000 corrects the written
  // one. Anything older is ignored because its figures have been replaced.
  if (played_ms >= interval_start_) {
    ++late_;
  } else if (played_ms >= written_interval_start_) {
    ++written_late_;
  }
}

void RemoteAudioStatistics::RequestARQ(const std::vector<uint16_t>& seqs) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  arq_requests_ += static_cast<uint32_t>(seqs.size());
}

void RemoteAudioStatistics::SetDecodeType(uint16_t /*seq*/, int decode_type) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  ++decode_calls_;
  // Types 2 and 3 count as FEC decodes; their share of all decodes is reported in parts per
  // million.
  if (decode_type == 2 || decode_type == 3) ++decode_fec_calls_;
}

// Adds one stall to both the running totals and the interval counters; the caller holds the mutex.
// A length of 7000 adds 7000 to block_time_ but 5000 to block_time_capped_.
void RemoteAudioStatistics::CountBlock(uint64_t length) {
  ++block_count_;
  block_time_ += length;
  block_time_capped_ += std::min(length, kBlockCapMs);
  block_longest_ = std::max(block_longest_, length);
  interval_block_time_ += length;
  ++interval_block_count_;
}

// Measures a stall when data returns, not while the buffer is empty: an empty read leaves
// last_data_tick_ alone, so one stall is counted once, with its whole length.
void RemoteAudioStatistics::RTCBlockCalculate(bool buffer_empty, bool low_energy, bool muted) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  if (block_start_tick_ != 0) {
    if (now - block_start_tick_ <= kWarmUpMs) {
      // Neither read tick moves during the warm-up, so after a reset in mid-stream the pause shows
      // in since_previous as well as in the gap and is cancelled by the allowance.
      ZeroBlockCounters();
      return;
    }
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s after start, begin block statistics!",
            "AudioEngine:");
    block_start_tick_ = 0;
  }
  // Time since the reader last called. It is part of the allowance, so a reader that itself came
  // late does not make the buffer look stalled.
  const uint64_t since_previous = last_read_tick_ == 0 ? 0 : now - last_read_tick_;
  last_read_tick_ = now;

  if (!buffer_empty) {
    if (last_data_tick_ != 0 && now - last_data_tick_ < kDataGapHorizonMs && !muted && !sender_muted_ &&
        !receiver_muted_) {
      const uint64_t gap = now - last_data_tick_;
      const uint64_t allowance = since_previous + (low_energy ? kLowEnergyAllowanceMs : 0);
      // The classes exclude each other, longest first. With reads 20 ms apart, a gap of 300
      // exceeds 20 + 250 and lands in the middle class; at low energy the allowance is 370 and the
      // same gap is not counted.
      if (gap > allowance + long_gap_ms_) {
        ++gap1000_count_;
        gap1000_sum_ += gap;
      } else if (gap > allowance + medium_gap_ms_) {
        ++gap250_count_;
        gap250_sum_ += gap;
      } else if (gap > allowance + light_gap_ms_) {
        ++gap100_count_;
        gap100_sum_ += gap;
      }
      // This test is separate from the classes because block_threshold_ can be changed: at 400,
      // the gap of 300 is still in the middle class but counts as light here.
      if (gap > allowance + block_threshold_) {
        CountBlock(gap);
      } else if (gap > allowance + light_gap_ms_) {
        ++light_count_;
        light_sum_ += gap;
        light_longest_ = std::max(light_longest_, gap);
      }
    }
    // This moves on during mute too, so muted reads do not lengthen the next measured gap.
    last_data_tick_ = now;
  }

  if (light_window_start_ == 0) {
    light_window_start_ = now;
    return;
  }
  if (now - light_window_start_ <= kLightGapWindowMs) return;
  // Several light gaps close together count as one block with their summed length: 150, 160 and
  // 170 in one window make a block of 480. Fewer than three are dropped with the window.
  if (light_count_ >= kLightGapsPerBlock) CountBlock(light_sum_);
  light_count_ = light_sum_ = light_longest_ = 0;
  light_window_start_ = now;
}

void RemoteAudioStatistics::SetSenderMuted(bool muted) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  SetMutedLocked(sender_muted_, muted);
}

void RemoteAudioStatistics::SetReceiverMuted(bool muted) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  SetMutedLocked(receiver_muted_, muted);
}

bool RemoteAudioStatistics::ReceiverMutedForTesting() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return receiver_muted_;
}

void RemoteAudioStatistics::SetMutedLocked(bool& flag, bool muted) {
  // Repeating the current state must not clear the ticks below, or a real gap in progress would go
  // unmeasured.
  if (flag == muted) return;
  flag = muted;
  // Zero means no earlier data, so the next read with data only sets the tick. Light gaps gathered
  // so far go as well, and a new window starts.
  last_data_tick_ = 0;
  light_count_ = light_sum_ = light_longest_ = 0;
  light_window_start_ = 0;
}

void RemoteAudioStatistics::LiveBeginLoading(uint64_t tick) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  live_loading_start_ = tick;
}

void RemoteAudioStatistics::LiveEndLoading(uint64_t tick) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // Relies on LiveBeginLoading having set the start for this loading; the whole span counts as one
  // block, with no threshold.
  CountBlock(tick - live_loading_start_);
}

void RemoteAudioStatistics::LiveSpeedStatistics() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  ++live_speed_count_;
}

void RemoteAudioStatistics::LiveLightBlockStatistics() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  ++live_light_blocks_;
}

// Must run before ResetStatisticsInternal, which clears the counters read here. The interval start
// and late count are saved with the bucket so that late arrivals can still be matched to it. The
// caller holds the mutex.
void RemoteAudioStatistics::WriteInterval(uint64_t now) {
  written_interval_start_ = interval_start_;
  written_late_ = late_;
  interval_len_ = now - interval_start_;
  total_interval_len_ += interval_len_;
  if (now - play_energy_tick_.load() > kEnergyStaleMs) play_energy_ = 0;
  const uint32_t energy = play_energy_.load();
  const uint64_t len = interval_len_;
  auto u32 = [this](int key, uint64_t value) {
    bucket_.SetUint32Status(user_id_, key, static_cast<unsigned>(value));
  };
  u32(10100, origin_sample_rate_);
  u32(10101, origin_channels_);
  u32(10102, origin_frame_len_);
  // Bits per millisecond equal kbit/s: 30000 bytes in 2000 ms give 120.
  u32(10103, len == 0 ? 0 : 8ull * bytes_received_ / len);
  // When no extracted bytes were counted, the received bytes stand in for them.
  const uint32_t decoded_bytes = bytes_extracted_ != 0 ? bytes_extracted_ : bytes_received_;
  u32(10104, len == 0 ? 0 : 8ull * decoded_bytes / len);
  u32(10105, cache_last_);
  u32(10106, Mean(cache_sum_, cache_count_));
  u32(10107, jitter_last_);
  u32(10108, Mean(jitter_sum_, jitter_count_));
  u32(10109, balance_threshold_);
  u32(10110, interval_block_time_);
  u32(10111, interval_block_count_);
  u32(10112, Mean(cache_total_sum_, cache_total_count_));
  u32(10113, total_interval_len_);
  // Running total since the warm-up, unlike keys 10110 and 10111, which cover this interval alone.
  u32(10114, block_time_);
  u32(10115, block_count_);
  u32(10116, hw_decode_ ? 1 : 0);
  u32(10117, block_time_capped_);
  // The mean operation times 100, to keep two decimals in an integer: operations 0, 1 and 1 give
  // 66.
  u32(10200, operation_calls_ == 0 ? 0 : 100ull * operation_sum_ / operation_calls_);
  u32(10201, static_cast<uint64_t>(PcmToDB(static_cast<uint16_t>(energy))));
  u32(10202, expected_);
  u32(10203, lost_before_);
  u32(10204, fec_ratio_);
  u32(10205, expired_);
  u32(10206, lost_after_);
  u32(10207, fec_packets_);
  u32(10208, arq_requests_);
  u32(10209, arq_extracted_);
  u32(10210, inband_fec_ ? 1 : 0);
  u32(10211, decode_calls_ == 0 ? 0 : 1000000ull * decode_fec_calls_ / decode_calls_);
  u32(10212, gap100_count_);
  u32(10213, gap250_count_);
  u32(10214, gap1000_count_);
  u32(10215, gap100_sum_);
  u32(10216, gap250_sum_);
  u32(10217, gap1000_sum_);
  u32(10219, energy);
  u32(10300, live_speed_count_);
  u32(10301, live_light_blocks_);
  u32(10302, live_decode_failures_);
  u32(10303, expired_);
}

std::shared_ptr<basic::StatusBucket> RemoteAudioStatistics::GetStatus(unsigned interval_seconds) {
  auto bucket = std::make_shared<basic::StatusBucket>();
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t now = zvf_gettickcount();
  // Intervals close only when this is polled, so one may run longer than asked. With an interval
  // of 2, a call at 2000 ms returns the old values and one at 2001 ms writes new ones. The same
  // tick ends one interval and starts the next, leaving no hole between them.
  if (interval_start_ != 0 && now - interval_start_ > static_cast<uint64_t>(interval_seconds) * 1000) {
    WriteInterval(now);
    ResetStatisticsInternal(now);
  }
  bucket->Merge(&bucket_);
  return bucket;
}

uint64_t RemoteAudioStatistics::LastIntervalStartMs() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return written_interval_start_;
}

void RemoteAudioStatistics::GetNetworkStats(unsigned& loss_rate, unsigned& final_loss_rate,
                                            unsigned& expired) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  const uint64_t expected = bucket_.GetUint32Status(user_id_, 10202);
  const uint64_t lost = bucket_.GetUint32Status(user_id_, 10203);
  const uint64_t lost_after = bucket_.GetUint32Status(user_id_, 10206);
  expired = bucket_.GetUint32Status(user_id_, 10205);
  // A late packet's slot was concealed, but the link lost nothing.
  const uint64_t lost_on_link = lost > written_late_ ? lost - written_late_ : 0;
  // The floor at 0 matters because late packets are counted separately and may outnumber the
  // losses.
  const uint64_t lost_on_link_after = lost_after > written_late_ ? lost_after - written_late_ : 0;
  // With 200 expected, 30 lost and 10 late, the rate is 100 * 20 / 200 = 10 percent. Before the
  // first written interval nothing is expected, and the test avoids a division by zero.
  loss_rate = expected == 0 || expected <= lost_on_link ? 0 : static_cast<unsigned>(100 * lost_on_link / expected);
  final_loss_rate = expected == 0 || expected <= lost_on_link_after
                        ? 0
                        : static_cast<unsigned>(100 * lost_on_link_after / expected);
}

}  // namespace zvmorvik::audio

/*
 * Keeps an ordered list of sequence numbers skipped by a packet stream and decides which to
 * request again. Each received packet removes its own entry, marks older gaps as missing and adds
 * the numbers it jumped over. Each decoded packet removes the gaps it has passed and moves the
 * reference from which play times are computed. Gaps passed this way wait in a second, bounded
 * list until they arrive or count as lost. All sequence comparisons respect 16-bit wrap-around.
 */
#include "audio/jitter/nack_tracker.h"

#include <algorithm>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik {

NackTracker* NackTracker::Create(int nack_threshold_packets) { return new NackTracker(nack_threshold_packets); }

NackTracker::NackTracker(int nack_threshold_packets) : nack_threshold_packets_(nack_threshold_packets) {
  // Filled on the audio I/O thread's decode path, which must not allocate.
  played_over_.reserve(kMaxPlayedOver);
}

NackTracker::~NackTracker() = default;

// Whole kilohertz only, so 44100 becomes 44. Zero makes TimeToPlay return 0, and such entries are
// not requested.
void NackTracker::UpdateSampleRate(int sample_rate_hz) { sample_rate_khz_ = sample_rate_hz / 1000; }

void NackTracker::UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp) {
  if (!any_received_) {
    sequence_num_last_received_ = sequence_number;
    timestamp_last_received_ = timestamp;
    any_received_ = true;
    // The first packet also serves as the decode reference, so play times have a base before
    // anything is decoded. any_decoded_ stays false, so AddToList does not yet filter by decode
    // position.
    if (!any_decoded_) {
      sequence_num_last_decoded_ = sequence_number;
      timestamp_last_decoded_ = timestamp;
    }
    return;
  }
  if (sequence_number == sequence_num_last_received_) return;
  // Done before the late check, so that a repaired or reordered packet also leaves the list.
  nack_list_.erase(sequence_number);
  // A gap already played over is lost once kPlayedOverLostAfter newer
  // packets arrived without it; it arriving itself makes it only late.
  const uint16_t missing_from =
      static_cast<uint16_t>(sequence_number - std::max(nack_threshold_packets_, kPlayedOverLostAfter) + 1);
  // With a threshold of 2 and packet 110, missing_from is 106. Gap 105 then counts as lost, since
  // the five numbers 106 to 110 lie after it, while 106 still waits.
  for (auto it = played_over_.begin(); it != played_over_.end();) {
    if (*it == sequence_number) {
      it = played_over_.erase(it);
    } else if (IsNewerUint16(missing_from, *it)) {
      ++losses_played_over_;
      it = played_over_.erase(it);
    } else {
      ++it;
    }
  }
  if (IsNewerUint16(sequence_num_last_received_, sequence_number)) return;  // late: nothing else changes

  // Going from packet 100 to 103 with timestamps 2880 apart gives 960 samples per packet. Unsigned
  // subtraction keeps both differences right across a wrap.
  const uint16_t seq_diff = static_cast<uint16_t>(sequence_number - sequence_num_last_received_);
  const uint32_t ts_diff = timestamp - timestamp_last_received_;
  samples_per_packet_ = seq_diff != 0 ? static_cast<int>(ts_diff / seq_diff) : 0;

  // Must run after samples_per_packet_ is updated and before the last received values move,
  // because the new gaps and their timestamps are counted from the previous packet.
  UpdateList(sequence_number);
  sequence_num_last_received_ = sequence_number;
  timestamp_last_received_ = timestamp;
  LimitNackListSize();
}

void NackTracker::UpdateList(uint16_t sequence_number_current_received) {
  ChangeFromLateToMissing(sequence_number_current_received);
  // Only a jump of more than one leaves a gap; the direct successor adds nothing.
  if (IsNewerUint16(sequence_number_current_received, static_cast<uint16_t>(sequence_num_last_received_ + 1))) {
    AddToList(sequence_number_current_received);
  }
}

void NackTracker::ChangeFromLateToMissing(uint16_t sequence_number_current_received) {
  // With a threshold of 2 and packet 110 the limit is 108, so entries up to 107 become missing.
  // The list is ordered oldest first, so the first entry that is not older ends the loop.
  const uint16_t limit = static_cast<uint16_t>(sequence_number_current_received - nack_threshold_packets_);
  for (auto& [seq, element] : nack_list_) {
    if (!IsNewerUint16(limit, seq)) break;
    element.is_missing = true;
  }
}

void NackTracker::AddToList(uint16_t sequence_number_current_received) {
  // Gaps before a packet that is already behind the decoder could not be played any more.
  if (any_decoded_ && !IsNewerUint16(sequence_number_current_received, sequence_num_last_decoded_)) return;
  const uint16_t missing_limit =
      static_cast<uint16_t>(sequence_number_current_received - nack_threshold_packets_);
  // The counter wraps like the sequence numbers: after 65534, packet 1 adds 65535 and 0.
  for (uint16_t n = static_cast<uint16_t>(sequence_num_last_received_ + 1);
       IsNewerUint16(sequence_number_current_received, n); ++n) {
    if (nack_list_.count(n) != 0) continue;
    const uint32_t ts = EstimateTimestamp(n);
    nack_list_.emplace(n, NackElement{TimeToPlay(ts), ts, IsNewerUint16(missing_limit, n), -1, 0});
  }
}

void NackTracker::LimitNackListSize() {
  // The bound is on age, not on the number of entries. With last packet 1000 and a size of 500,
  // the limit is 499 and entries from 500 on stay.
  const uint16_t limit =
      static_cast<uint16_t>(sequence_num_last_received_ - static_cast<uint16_t>(max_nack_list_size_) - 1);
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    if (IsNewerUint16(it->first, limit)) break;
    it = nack_list_.erase(it);
  }
}

void NackTracker::UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp) {
  // The decode position only moves forward; a repeated or older packet changes nothing.
  if (any_decoded_ && !IsNewerUint16(sequence_number, sequence_num_last_decoded_)) return;
  sequence_num_last_decoded_ = sequence_number;
  timestamp_last_decoded_ = timestamp;
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    if (IsNewerUint16(it->first, sequence_number)) break;
    // Missing or not, a gap decoded past may still come, only late (a
    // jittery link reorders by more than the list's threshold): it is a
    // loss once kPlayedOverLostAfter newer packets came without it.
    if (played_over_.size() < kMaxPlayedOver) {
      // The cap keeps the vector within its reserved capacity. When it is full, a missing gap is
      // counted as lost at once and one not yet missing is dropped uncounted.
      played_over_.push_back(it->first);
    } else if (it->second.is_missing) {
      ++losses_played_over_;
    }
    it = nack_list_.erase(it);
  }
  // Recomputed from the new decode reference, which replaces whatever the 10 ms countdown had
  // left.
  for (auto& [seq, element] : nack_list_) element.time_to_play_ms = TimeToPlay(element.estimated_timestamp);
  any_decoded_ = true;
}

std::vector<uint32_t> NackTracker::GetNackList(int64_t round_trip_time_ms) {
  // A repair must be able to arrive before its play time, so the limit is the round trip with a
  // small floor, or 50 ms when the round trip is unknown (0).
  const int64_t least = catching_up_ ? kCatchingUpMarginMs : kLeastMarginMs;
  const int64_t limit = round_trip_time_ms == 0 ? 50 : std::max(round_trip_time_ms, least);
  const int64_t now = static_cast<int64_t>(zvf_gettickcount());
  // Pacing is compared in double: tick counts are far beyond the range in
  // which single precision still resolves milliseconds.
  const double pace = static_cast<double>(limit) * 0.6;
  std::vector<uint32_t> result;
  for (auto& [seq, element] : nack_list_) {
    if ((!element.is_missing && !catching_up_) || element.time_to_play_ms <= limit ||
        element.num_requests >= kMaxRequestsPerPacket) {
      continue;
    }
    // A repeat waits for 60 percent of the limit. With a limit of 100 ms, a packet requested at
    // tick 1000 is due again from 1061.
    if (element.last_request_ms != -1 &&
        !(pace + static_cast<double>(element.last_request_ms) < static_cast<double>(now))) {
      continue;
    }
    result.push_back(seq);
    ++element.num_requests;
    element.last_request_ms = now;
  }
  return result;
}

void NackTracker::ForgetUpTo(uint16_t sequence_number) {
  // Entries are erased without going through played_over_, so they never reach the loss count.
  for (auto it = nack_list_.begin(); it != nack_list_.end();) {
    if (IsNewerUint16(it->first, sequence_number)) break;
    it = nack_list_.erase(it);
  }
  played_over_.erase(std::remove_if(played_over_.begin(), played_over_.end(),
                                    [&](uint16_t seq) { return !IsNewerUint16(seq, sequence_number); }),
                     played_over_.end());
}

size_t NackTracker::TakeLossesPlayedOver() {
  const size_t n = losses_played_over_;
  losses_played_over_ = 0;
  return n;
}

void NackTracker::SetMaxNackListSize(size_t max_nack_list_size) {
  max_nack_list_size_ = max_nack_list_size;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s set nack list max size to %zu", "AudioEngine:",
          max_nack_list_size);
  // Trimming is relative to the last received packet, so a smaller size takes effect without
  // waiting for the next one.
  LimitNackListSize();
}

// The maximum list size and the catching-up flag survive. The sample rate returns to 48 kHz, so a
// stream at another rate has to set it again.
void NackTracker::Reset() {
  nack_list_.clear();
  played_over_.clear();
  losses_played_over_ = 0;
  sequence_num_last_received_ = 0;
  timestamp_last_received_ = 0;
  any_received_ = false;
  sequence_num_last_decoded_ = 0;
  timestamp_last_decoded_ = 0;
  any_decoded_ = false;
  sample_rate_khz_ = 48;
  samples_per_packet_ = 960;
}

void NackTracker::UpdateEstimatedPlayoutTimeBy10ms() {
  // Entries due within this tick can no longer be repaired in time. They are removed without being
  // counted as losses.
  while (!nack_list_.empty() && nack_list_.begin()->second.time_to_play_ms <= 10) {
    nack_list_.erase(nack_list_.begin());
  }
  for (auto& [seq, element] : nack_list_) element.time_to_play_ms -= 10;
}

// Extrapolates forward from the last received packet, so the number must lie after it. With packet
// 100 at 96000 and 960 samples per packet, 102 is placed at 97920.
uint32_t NackTracker::EstimateTimestamp(uint16_t sequence_number) const {
  const uint16_t diff = static_cast<uint16_t>(sequence_number - sequence_num_last_received_);
  return timestamp_last_received_ + static_cast<uint32_t>(samples_per_packet_) * diff;
}

// Milliseconds from the last decoded timestamp: 2880 samples at 48 kHz are 60 ms. The difference
// is unsigned, so the timestamp must not precede the decoded one.
int64_t NackTracker::TimeToPlay(uint32_t timestamp) const {
  if (sample_rate_khz_ <= 0) return 0;
  return static_cast<int64_t>((timestamp - timestamp_last_decoded_) / static_cast<uint32_t>(sample_rate_khz_));
}

}  // namespace zvmorvik

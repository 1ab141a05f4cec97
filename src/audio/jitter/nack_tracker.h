// NackTracker: the packets of one real-time stream that have not arrived
// and may still be asked for again. Learns from packets received and
// packets decoded, estimates when each missing packet would play and hands
// out the sequence numbers worth requesting now, paced by the round trip.
// No locking: the owning jitter buffer calls it under its mutex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "audio/jitter/packet.h"

namespace zvmorvik {

class NackTracker {
 public:
  struct NackElement {
    int64_t time_to_play_ms;
    uint32_t estimated_timestamp;
    bool is_missing;
    int64_t last_request_ms;  // -1: never requested
    int num_requests;
  };
  // Oldest first in the 16-bit wrap-around order.
  struct NackListCompare {
    bool operator()(uint16_t a, uint16_t b) const { return IsNewerUint16(b, a); }
  };
  using NackList = std::map<uint16_t, NackElement, NackListCompare>;

  static constexpr size_t kDefaultMaxListSize = 500;
  static constexpr int kMaxRequestsPerPacket = 10;

  // A new tracker; the caller owns it. A gap counts as missing once
  // `nack_threshold_packets` newer packets have arrived.
  static NackTracker* Create(int nack_threshold_packets);
  virtual ~NackTracker();
  NackTracker(const NackTracker&) = delete;
  NackTracker& operator=(const NackTracker&) = delete;

  void UpdateSampleRate(int sample_rate_hz);
  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
  void UpdateLastDecodedPacket(uint16_t sequence_number, uint32_t timestamp);
  // The sequence numbers to request now, oldest first; marks them requested.
  // Pacing reads zvf_gettickcount().
  std::vector<uint32_t> GetNackList(int64_t round_trip_time_ms);
  // Any value is stored; the list is trimmed at once.
  void SetMaxNackListSize(size_t max_nack_list_size);
  void Reset();

  const NackList& GetNackList() const { return nack_list_; }
  void UpdateEstimatedPlayoutTimeBy10ms();
  uint32_t EstimateTimestamp(uint16_t sequence_number) const;
  int64_t TimeToPlay(uint32_t timestamp) const;
  size_t max_nack_list_size() const { return max_nack_list_size_; }

  // While the owner's buffer is far below its target delay (the start of a
  // stream, before the delay has grown to what repairs need), a gap is asked
  // for as soon as it appears rather than once it counts as missing, and up
  // to kCatchingUpMarginMs before it plays rather than 20 ms: at such a
  // delay a lost packet otherwise plays before it could ever be asked for.
  static constexpr int64_t kLeastMarginMs = 20;
  static constexpr int64_t kCatchingUpMarginMs = 5;
  void SetCatchingUp(bool catching_up) { catching_up_ = catching_up; }
  // Gaps that were decoded past, and whose packet then did not come by the
  // time kPlayedOverLostAfter newer packets arrived: losses the list no
  // longer shows. A gap's packet that comes after it was decoded past is
  // late, not lost. Returns the count since the last call and clears it.
  // The wait is longer than the list's threshold: a packet of a jittery
  // link (bursts from the sender, 20-60 ms on the way) can come more than
  // two packets late, and that is no loss.
  static constexpr int kPlayedOverLostAfter = 5;
  size_t TakeLossesPlayedOver();
  // Whether `sequence_number` is a gap decoded past that has not come yet
  // (and is not yet counted as lost).
  bool WasPlayedOver(uint16_t sequence_number) const {
    return std::find(played_over_.begin(), played_over_.end(), sequence_number) != played_over_.end();
  }
  // Forgets every gap up to `sequence_number` (included) without counting
  // it as lost: the owner dropped the audio around it unplayed (a stall's
  // backlog), so no repair of it could be played either.
  void ForgetUpTo(uint16_t sequence_number);

 private:
  explicit NackTracker(int nack_threshold_packets);
  void UpdateList(uint16_t sequence_number_current_received);
  void AddToList(uint16_t sequence_number_current_received);
  void ChangeFromLateToMissing(uint16_t sequence_number_current_received);
  void LimitNackListSize();

  const int nack_threshold_packets_;
  uint16_t sequence_num_last_received_ = 0;
  uint32_t timestamp_last_received_ = 0;
  bool any_received_ = false;
  uint16_t sequence_num_last_decoded_ = 0;
  uint32_t timestamp_last_decoded_ = 0;
  bool any_decoded_ = false;
  int sample_rate_khz_ = 48;
  int samples_per_packet_ = 960;
  NackList nack_list_;
  size_t max_nack_list_size_ = kDefaultMaxListSize;
  bool catching_up_ = false;
  // Gaps decoded past while not yet missing (oldest first, at most
  // kMaxPlayedOver), and the losses found among them or among missing ones
  // decoded past.
  static constexpr size_t kMaxPlayedOver = 16;
  std::vector<uint16_t> played_over_;
  size_t losses_played_over_ = 0;
};

}  // namespace zvmorvik

// Audio quality figures handed out as status buckets. LocalAudioStatistics
// is written by the local stream's capture and encoding threads,
// RemoteAudioStatistics by one remote user's receive and audio I/O threads;
// both are read by the report thread through GetStatus. Every operation
// takes the object's mutex except where noted; energy ticks are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status/status_bucket.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik {
class AudioFrame;
class Packet;
}  // namespace zvmorvik

namespace zvmorvik::audio {

// The id of the local user in audio status buckets.
inline constexpr const char* kLocalAudioUserId = "18446744073709551615";

class LocalAudioStatistics {
 public:
  LocalAudioStatistics();
  LocalAudioStatistics(const LocalAudioStatistics&) = delete;
  LocalAudioStatistics& operator=(const LocalAudioStatistics&) = delete;

  void SetRouteStatus(bool value);
  void SetBackgroundStatus(bool value);
  void SetOtherAppPlayingStatus(bool value);
  void SetCaptureSampleRate(unsigned value);
  void SetEncodeOneFrameCostTime(unsigned value);
  void SetFECRatio(unsigned value);
  void SetCaptureLowEnergyTime(unsigned value);
  void SetCaptureSilentTime(unsigned value);
  // Stores the energy and the current tick.
  void SetCaptureEnergy(unsigned value);
  void SetCaptureFrame(const AudioFrame& frame);
  void SetEncodeInputFrame(const AudioFrame& frame);
  // Adds encoded bytes; each closed second stores its rate in kbit/s
  // (1024-bit units) over the second's real elapsed time.
  void SetEncodedSize(unsigned bytes);
  // Mean of the last `seconds` closed seconds (0 when none).
  unsigned GetBitRate(unsigned seconds);
  // A new bucket under kLocalAudioUserId (keys 10000-10018, 10404-10409).
  std::shared_ptr<basic::StatusBucket> GetStatus(unsigned interval_seconds);

 private:
  unsigned GetBitRateLocked(unsigned seconds) const;

  ZVCMutex mutex_;
  uint32_t second_start_tick_ = 0;
  uint32_t second_bytes_ = 0;
  uint32_t second_counter_ = 0;
  std::map<uint32_t, uint32_t> rates_;
  bool route_status_ = false;
  bool background_ = false;
  bool other_app_playing_ = false;
  uint32_t capture_sample_rate_ = 0;
  uint32_t encode_time_ = 0;
  uint32_t capture_energy_ = 0;
  uint32_t fec_ratio_ = 0;
  std::string user_id_ = kLocalAudioUserId;
  uint32_t window_seconds_ = 10;
  std::atomic<uint64_t> capture_energy_tick_{0};
  uint32_t capture_low_energy_time_ = 0;
  uint32_t capture_silent_time_ = 0;
};

class RemoteAudioStatistics {
 public:
  explicit RemoteAudioStatistics(const std::string& user_id);
  virtual ~RemoteAudioStatistics();
  RemoteAudioStatistics(const RemoteAudioStatistics&) = delete;
  RemoteAudioStatistics& operator=(const RemoteAudioStatistics&) = delete;

  // Interval counters, block statistics (with a new 5 s warm-up), gap and
  // decode counters; the in-band FEC flag is cleared.
  void ResetStatistics();

  void SetOriginSampleRate(unsigned value);
  void SetOriginChannels(unsigned value);
  void SetOriginFrameLen(unsigned value);
  void SetHWDecodeEnabled(bool value);
  void SetInbandFECEnabled(bool value);
  void SetFECRatio(unsigned value);
  void SetBlockThreshold(unsigned ms);
  void SetBlanceThreshold(unsigned value);
  void LiveDecodeDataFailStatistics(int value);
  void SetCacheDuration(unsigned ms);
  void SetJitter(unsigned value);
  // A playout operation (0 to 5).
  void SetOperation(int operation);
  // No mutex: energy and tick are atomics.
  void SetPlayEnergy(unsigned value);
  void ReceivePacket(const AudioFrame& frame);
  // Loss accounting over the packets about to be decoded, oldest first.
  void ExtractPackets(const std::list<Packet>& packets);
  void DiscardExpiredPackets(unsigned count);
  // A packet whose slot played at `played_ms` (tick ms) without it, counted
  // as lost then, has come late: the loss figures the buffer adapts to
  // (GetNetworkStats) leave it out.
  void LatePacketArrived(uint64_t played_ms);
  void RequestARQ(const std::vector<uint16_t>& seqs);
  void SetDecodeType(uint16_t seq, int decode_type);
  // Stall detection on every read of a real-time jitter buffer.
  void RTCBlockCalculate(bool buffer_empty, bool low_energy, bool muted);
  // The sender muted (or unmuted) its audio, or the receiver muted (or
  // unmuted) the sender's stream and stopped taking it: the silence in
  // between is no stall, so the gap across either change is not measured.
  void SetSenderMuted(bool muted);
  void SetReceiverMuted(bool muted);
  bool ReceiverMutedForTesting();

  // The live buffer's figures, written from its reading thread; each takes
  // the mutex so the report thread reads whole values.
  void LiveBeginLoading(uint64_t tick);
  void LiveEndLoading(uint64_t tick);
  void LiveSpeedStatistics();
  void LiveLightBlockStatistics();

  // Writes the closed interval into the own bucket when more than the
  // interval has passed; returns a copy of the last written values.
  std::shared_ptr<basic::StatusBucket> GetStatus(unsigned interval_seconds);
  // Percent lost before and after recovery, and the expired count, of the
  // last written interval.
  void GetNetworkStats(unsigned& loss_rate, unsigned& final_loss_rate, unsigned& expired);
  // When the last written interval began (tick ms; 0 before the first).
  uint64_t LastIntervalStartMs();

 private:
  void ResetStatisticsInternal(uint64_t now);
  void ZeroBlockCounters();
  // One mute flag changes: the gap across it is not measured.
  void SetMutedLocked(bool& flag, bool muted);
  void CountBlock(uint64_t length);
  void WriteInterval(uint64_t now);

  // Gap class thresholds (ms).
  uint32_t default_block_threshold_ = 250;
  uint32_t light_gap_ms_ = 100;
  uint32_t medium_gap_ms_ = 250;
  uint32_t long_gap_ms_ = 1000;
  basic::StatusBucket bucket_;
  ZVCMutex mutex_;
  std::string user_id_;
  uint64_t interval_start_ = 0;
  uint64_t written_interval_start_ = 0;
  uint64_t interval_len_ = 0;
  uint32_t origin_sample_rate_ = 48000;
  uint32_t origin_channels_ = 2;
  uint32_t origin_frame_len_ = 21;
  bool hw_decode_ = false;
  uint32_t cache_last_ = 0;
  uint32_t cache_count_ = 0;
  uint32_t cache_sum_ = 0;
  uint64_t cache_total_sum_ = 0;
  uint64_t cache_total_count_ = 0;
  uint32_t jitter_last_ = 0;
  uint32_t jitter_count_ = 0;
  uint32_t jitter_sum_ = 0;
  uint32_t balance_threshold_ = 0;
  uint32_t operation_calls_ = 0;
  uint32_t operation_sum_ = 0;
  std::atomic<uint32_t> play_energy_{0};
  std::atomic<uint64_t> play_energy_tick_{0};
  uint32_t bytes_received_ = 0;
  uint32_t bytes_extracted_ = 0;
  bool first_extract_ = true;
  uint16_t last_extract_seq_ = 0;
  uint32_t expected_ = 0;
  uint32_t raw_ = 0;
  uint32_t lost_after_ = 0;
  uint32_t lost_before_ = 0;
  uint32_t expired_ = 0;
  // Late packets (LatePacketArrived) of the current and of the last
  // written interval.
  uint32_t late_ = 0;
  uint32_t written_late_ = 0;
  uint32_t fec_ratio_ = 0;
  uint32_t fec_packets_ = 0;
  uint32_t arq_requests_ = 0;
  uint32_t arq_received_ = 0;
  uint32_t arq_extracted_ = 0;
  uint32_t block_threshold_ = 250;
  uint64_t block_start_tick_ = 0;
  uint64_t last_read_tick_ = 0;
  uint64_t last_data_tick_ = 0;
  bool sender_muted_ = false;
  bool receiver_muted_ = false;
  uint64_t block_count_ = 0;
  uint64_t block_time_ = 0;
  uint64_t block_time_capped_ = 0;
  uint64_t block_longest_ = 0;
  uint64_t total_interval_len_ = 0;
  uint64_t light_window_start_ = 0;
  uint64_t light_count_ = 0;
  uint64_t light_sum_ = 0;
  uint64_t light_longest_ = 0;
  uint64_t gap100_count_ = 0, gap100_sum_ = 0;
  uint64_t gap250_count_ = 0, gap250_sum_ = 0;
  uint64_t gap1000_count_ = 0, gap1000_sum_ = 0;
  uint64_t interval_block_time_ = 0;
  uint32_t interval_block_count_ = 0;
  uint32_t live_speed_count_ = 0;
  uint64_t live_loading_start_ = 0;
  uint32_t live_light_blocks_ = 0;
  uint32_t live_decode_failures_ = 0;
  bool inband_fec_ = false;
  uint64_t decode_calls_ = 0;
  uint64_t decode_fec_calls_ = 0;
};

}  // namespace zvmorvik::audio

// RTCAudioJitterBuffer: the adaptive jitter buffer of one remote user in a
// real-time room. WriteData (the user's receive thread) checks, numbers and
// stores packets, recovering lost ones from packet FEC and in-band Opus FEC
// and asking for retransmissions; ReadData (the audio I/O thread) decodes
// and time-stretches them into a continuous stream of 10 ms passes.
// Threads: every operation takes the buffer's one non-recursive mutex,
// except GetSyncInfo (atomics). OnRequestNack is called with the mutex held
// (listeners only post); OnAudioFirstPlay after it is released. After
// InitDecision no pass allocates.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/codec/audio_decoder_interface.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"
#include "audio/engine/formatted_data_callbackers.h"
#include "audio/engine/silk_resampler.h"
#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "audio/jitter/audio_mute_monitor.h"
#include "audio/jitter/neteq_audio_frame.h"
#include "audio/jitter/neteq_modes.h"
#include "audio/jitter/operations.h"
#include "audio/jitter/packet.h"
#include "audio/jitter/post_decode_vad.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/tick_timer.h"
#include "audio/jitter/timestamp_scaler.h"
#include "base/util/seq_num_unwrapper.h"

namespace zvmorvik {
class Accelerate;
class AudioMultiVector;
class BackgroundNoise;
class BufferLevelFilter;
class DecisionLogic;
class DelayManager;
class DelayPeakDetector;
class Expand;
class Merge;
class NackTracker;
class Normal;
class PacketBuffer;
class PreemptiveExpand;
class SyncBuffer;
class ZVCUlmaParser;
}  // namespace zvmorvik

namespace zvmorvik::audio {

class StreamSelector;

class RTCAudioJitterBuffer : public AudioJitterBufferInterface {
 public:
  static constexpr int kDefaultMaxCacheMs = 1200;
  static constexpr int kDefaultMinCacheMs = 200;
  static constexpr int kTrackBytes = 51200;
  // Packets this far behind the playout point are dropped on arrival (the
  // read path discards the nearer old ones), seconds.
  static constexpr int kObsoleteHorizonSeconds = 5;
  // Only such packets for this long (10 ms ticks) restart the stream on them.
  static constexpr uint64_t kRestartAfterStaleTicks = 100;
  // A backlog this far above the target delay, arriving while the output
  // was concealing, is caught up by dropping its oldest packets down to
  // kCatchUpKeepMs above the target, ms.
  static constexpr int kCatchUpExcessMs = 250;
  static constexpr int kCatchUpKeepMs = 40;
  // Passes of concealment before a backlog counts as late (100 ms).
  static constexpr int kCatchUpAfterDryPasses = 10;
  // Passes after a long dry run in which what arrives still counts as the
  // stall's backlog: a relay that reseals packet by packet spreads the
  // burst, and the first packets end the dry run before the rest are in.
  static constexpr uint64_t kStallBurstPasses = 10;
  // How far ahead of what plays a packet is decoded, ms (one pass).
  static constexpr int kDecodeAheadMs = 10;
  // A gap between arrivals this long is a stall, not jitter, ms.
  static constexpr int kStallGapMs = 1000;
  // Reads this far apart: the reading side stalled (a frozen process), and
  // what arrived meanwhile is a stall's backlog, ms.
  static constexpr uint64_t kReadStallMs = 300;
  // The least delay the loss rules give a retransmission, ms (see
  // RepairTimeLocked).
  static constexpr int kMinRepairTimeMs = 100;
  // The expired figure of the loss rules stops here: from 6 expired packets
  // on they give the same additions.
  static constexpr unsigned kExpiredFigureCap = 6;
  // The least ceiling of a round-trip sample once one is known, ms (see
  // SetRTTAndUpdateNetEQ).
  static constexpr int kRttSampleCeilingMinMs = 200;
  // Buffered audio this far below the target delay asks for gaps early
  // (NackTracker::SetCatchingUp), ms.
  static constexpr int kCatchingUpBelowMs = 40;
  // How long the merge past a gap waits for a repair just asked for, ms.
  static constexpr int64_t kRepairWaitMs = 12;
  // After a receiver's unmute, the first gap that closes this soon is the
  // mute's (the relay follows the unmute a little later), ms.
  static constexpr uint64_t kMuteGapWindowMs = 1000;

  // `hardware_decoder` goes to the decoder factory. `selector` defaults to
  // the process's StreamSelector; it must outlive the buffer.
  explicit RTCAudioJitterBuffer(bool hardware_decoder, StreamSelector* selector = nullptr);
  ~RTCAudioJitterBuffer() override;
  RTCAudioJitterBuffer(const RTCAudioJitterBuffer&) = delete;
  RTCAudioJitterBuffer& operator=(const RTCAudioJitterBuffer&) = delete;

  void SetId(const std::string& user_id) override;
  void SetCallback(std::weak_ptr<AudioJitterBufferCallback> callback) override;
  void SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> callback) override;
  void SetDataCallbackFormat(const DataCallbackFormat& format) override;
  void SetAudioCodecDataProcessingCallbackParams(
      const morvik::basic::AudioCodecDataProcessingCallbackParams& params) override;
  int ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) override;
  int WriteData(AudioFrame* packet) override;
  void SetCacheParams(const AudioCacheParams& params) override;
  void SetCustomCacheParams(int min_ms, int max_ms) override;
  void SetNetEQParams(const AudioNetEQParams& params) override;
  void SetBlockThreshold(int ms) override;
  void SetAVSyncDelay(int ms) override;
  void SetRTTAndUpdateNetEQ(int rtt_ms) override;
  void GetSyncInfo(AudioSyncInfo& info) override;
  void ResetObsoleteStatus() override;
  void SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) override;
  void MuteAudio(bool mute) override;
  void MuteAudioInSpeaker(bool mute) override;
  void SetPlayVolume(int volume) override;
  int GetAudioVolume() override;
  int GetAudioVolumeLevel() override;

  int GetCacheDuration();
  int GetEstimatedDelay();
  int GetMaxCacheDuration();
  int GetMinCacheDuration();
  int GetFrameLenInMS();
  static bool IsSupport(int sample_rate);
  std::vector<uint32_t> GetNackList(int64_t rtt_ms);

  // Read-only views for tests and diagnostics (take the mutex).
  struct State {
    Modes last_mode;
    uint32_t playout_timestamp;
    int sample_rate, channels;
    bool nack_enabled, local_numbering, fec_recovery, rollback_check, eos_mode, has_decoder;
    size_t packets;
    int delay_floor_addition_ms, expiry_addition_ms;
    int minimum_delay_ms, maximum_delay_ms, expired_duration_ms;
    uint64_t ticks;
  };
  State GetState();

 protected:
  // The loss figures of the last statistics interval; false without
  // statistics. Virtual so that tests can steer network adaptation.
  virtual bool FetchNetworkStats(unsigned& loss_rate, unsigned& final_loss_rate, unsigned& expired);

  // What a derived buffer changes on the shared write path (and on the
  // decode loop it reuses); the defaults are this buffer's behaviour.
  struct WritePathOptions {
    bool check_data_type = true;         // refuse data_type 1 frames
    bool select_on_write = true;         // consult the stream selector per packet
    bool rollback_log_type = false;      // rollback log names the packet type
    bool placeholders_ignore_hook = false;  // in-band FEC placeholders even with a will-decode hook
    bool report_inband_fec = true;       // statistics see the real in-band FEC answer
    bool report_insert_drops = true;     // packets dropped on insert reach the statistics
    bool update_delay_statistics = true;  // delay manager learns arrivals
    bool use_timestamp_scaler = true;
    bool mark_recovered_ulma = false;    // FEC-rebuilt packets are marked as ULMA packets
    bool plain_decode = false;           // decoded audio is neither resampled nor mute-monitored
    // A gap that closes after the output concealed for a while (see
    // AfterStallLocked) is an outage's: a buffer that plays within a pass
    // of arrival could not play its repairs in time.
    bool dry_gap_is_outage = false;
    int fixed_frame_len_ms = 0;          // > 0: the stored frame length, whatever packets say
    const char* name = "RTCAudioJitterBuffer";
    const char* custom_cache_log_prefix = "";  // starts the SetCustomCacheParams log line
  };

  // Hooks with this buffer's behaviour as the default (mutex held).
  virtual uint32_t FrameLenInSamples() const;
  virtual int FrameLenInMsLocked() const;
  virtual void ApplyCacheBounds();
  virtual void UpdateSyncTargets();
  // The first packet after a reset restarts the stream's timeline.
  virtual void OnStreamRestart(const Packet& packet);
  // Called before each taken packet is decoded.
  virtual void OnDecodingPacket(const Packet& /*packet*/) {}

  // Write path (mutex held).
  bool CheckAndFix(AudioFrame* frame);
  bool RollbackDetected(AudioFrame* frame);
  bool ParseUlmaHeader(AudioFrame* frame);
  bool EosCheck(AudioFrame* frame);
  bool CreateOrCheckDecoder(AudioFrame* frame);
  void Process(AudioFrame* frame);
  void Save(AudioFrame* frame);
  void Append(AudioFrame* frame);
  void InsertPlaceholders(const Packet& real, int count);
  // True when `packet` lies beyond the horizon behind the playout point and
  // is to be dropped; restarts the stream on it when nothing else came.
  bool IsBeyondHorizonLocked(const Packet& packet);
  // A receiver's mute of the stream begins (`mute`) or ends: the gap it
  // leaves is marked by MarkOutageGapLocked.
  void NoteReceiverMuteLocked(bool mute);
  // The first-sent packet `seq` closes a gap of the stream that no repair
  // serves (the sender, the relay or the link stopped, or the receiver had
  // the relay stop): its gaps are not asked for, the statistics interval
  // that counts them is no loss reading, and what is still buffered before
  // it is a stall's backlog.
  void MarkOutageGapLocked(uint16_t seq);
  void ResetInternalStatus();
  int EffectiveMaxCache() const { return custom_max_cache_ms_ >= 0 ? custom_max_cache_ms_ : default_max_cache_ms_; }
  int EffectiveMinCache() const { return custom_min_cache_ms_ >= 0 ? custom_min_cache_ms_ : default_min_cache_ms_; }

  // Read path (mutex held).
  // What ReadData of either kind does around its passes: whether the read
  // plays at all (not in EOS mode, and audio buffered or the user
  // selected; one that does not reports a full block and no energy) ...
  bool PlaysLocked(RemoteAudioStatistics* stats);
  // A read begins: notes whether the reads stalled before it.
  void NoteReadLocked();
  // No read for kReadStallMs (a frozen reader, a stopped device), or none
  // yet that long after the first packet.
  bool ReadStalledLocked(uint64_t now_ms) const;
  // ... the staging frame's `length` bytes of output-format PCM into the
  // playout track ...
  void WriteStagingToTrackLocked(uint32_t frame_len_ms);
  // ... `out` read from the track and stamped (bytes, at least 0) ...
  int ReadTrackLocked(AudioFrame* out);
  // Notes the age of the audio the read hands to the device.
  void MarkPlayedOutLocked(const AudioFrame& out, int bytes);
  // ... the read's cache, balance and energy report ...
  void ReportReadLocked(RemoteAudioStatistics& stats, unsigned balance_threshold);
  // ... and the first-play notice, taken under the mutex and delivered
  // after it.
  struct FirstPlayNotice {
    bool due = false;
    std::string user_id;
    std::weak_ptr<AudioJitterBufferCallback> callback;
    void Deliver() const;
  };
  FirstPlayNotice TakeFirstPlayLocked(int result);
  void InitDecision(int sample_rate, int channels);
  int ReadPCMData(uint8_t* destination, int bytes);
  int RunOnePass(NetEQAudioFrame* frame);
  void SendNackIfDue();
  // A packet of the stream is missing (the NACK list counts it as lost):
  // the adaptive buffer raises its delay floor so that a repair can arrive.
  virtual void OnLossSeenLocked();
  // The delay a retransmission needs to arrive in time, ms.
  int RepairTimeLocked() const;
  // Hands the loss additions to the delay manager.
  void ApplyNetworkAdditionsLocked();
  int GetDecision(Operations* operation);
  int ExtractPackets(size_t required_samples);
  // packet_list_ through the spare nodes.
  void AppendToPacketList(Packet&& packet);
  void ClearPacketList();
  int Decode(Operations* operation, int* decoded_length, bool* took_packets);
  int DecodeLoop(int* decoded_length);
  int RunOperation(Operations operation, int decoded_length);
  int DoAccelerate(size_t decoded_length);
  int DoPreemptiveExpand(size_t decoded_length);
  // True while the output has run dry for kCatchUpAfterDryPasses or more,
  // or did so at most kStallBurstPasses ago: what arrives is a stall's
  // backlog.
  bool AfterStallLocked() const;
  // Where an arriving packet lies against what already played.
  enum class PastPlayout {
    kNo,                 // still to play
    kBeforeFirstPlayed,  // older than the stream's first played packet
    kAgain,              // its slot played: a copy of what played
    kLate,               // its slot was concealed; the packet was late
    kRepairTooLate,      // a repair that came after its slot was concealed
  };
  PastPlayout PastPlayoutLocked(const Packet& packet) const;
  void OnPacketPastPlayoutLocked(const Packet& packet, PastPlayout past);
  // The delay manager learns an arrival (not a retransmission's).
  void UpdateDelayStatisticsLocked(int packet_type, uint16_t internal_seq, uint32_t ts);
  // Drops the oldest packets of a late backlog (kCatchUpExcessMs).
  void CatchUpLocked();
  // Drops the oldest packets until `keep_ms` (at least one packet) is left;
  // what they leave out is not asked for. Returns how many went.
  unsigned DropBacklogLocked(size_t keep_ms);
  // Packets and decoded audio still to play, ms.
  int64_t BufferedMsLocked() const;
  void UpdatePlayoutTimestamp(NetEQAudioFrame* frame);

  WritePathOptions write_options_;
  std::mutex mutex_;
  std::string user_id_;
  std::weak_ptr<AudioJitterBufferCallback> callback_;
  StreamSelector* selector_;
  FormattedRemoteStreamDataCallbacker data_callbacker_;
  AudioTrackBase track_{kTrackBytes};
  TickTimer tick_timer_;

  // Stream format.
  int sample_rate_ = 48000;
  int channels_ = 2;
  int frame_len_ms_ = 21;
  const bool hardware_decoder_;
  std::unique_ptr<AudioDecoderInterface> decoder_;
  uint32_t codec_format_ = 0;
  SilkResampler resampler_;

  int default_max_cache_ms_ = kDefaultMaxCacheMs;
  int default_min_cache_ms_ = kDefaultMinCacheMs;
  int custom_min_cache_ms_ = -1;
  int custom_max_cache_ms_ = -1;

  std::unique_ptr<PacketBuffer> packet_buffer_;
  std::unique_ptr<NackTracker> nack_;
  bool nack_enabled_ = false;
  bool nack_initialised_ = false;
  std::unique_ptr<TickTimer::Stopwatch> nack_stopwatch_;
  std::unique_ptr<DecisionLogic> decision_logic_;
  std::unique_ptr<DelayPeakDetector> peak_detector_;
  std::unique_ptr<DelayManager> delay_manager_;
  std::unique_ptr<BufferLevelFilter> buffer_level_filter_;
  TimestampScaler timestamp_scaler_;
  bool timestamp_scaler_initialised_ = false;
  std::unique_ptr<ZVCUlmaParser> ulma_parser_;

  // Signal state of the read path, sized by InitDecision.
  std::unique_ptr<SyncBuffer> sync_buffer_;
  std::unique_ptr<AudioMultiVector> algorithm_buffer_;
  std::unique_ptr<BackgroundNoise> background_noise_;
  std::unique_ptr<Expand> expand_;
  std::unique_ptr<Merge> merge_;
  std::unique_ptr<Normal> normal_;
  std::unique_ptr<Accelerate> accelerate_;
  std::unique_ptr<PreemptiveExpand> preemptive_expand_;
  PostDecodeVad post_decode_vad_;
  RandomVector random_vector_;
  std::vector<int16_t> mute_factors_;
  std::vector<int16_t> decoded_buffer_;
  int output_rate_ = 48000;
  int output_channels_ = 2;
  int fs_mult_ = 6;
  size_t output_size_samples_ = 480;
  size_t decoder_frame_length_ = 1440;
  int bytes_per_pass_ = 0;
  Modes last_mode_ = kModeNormal;
  std::list<Packet> packet_list_;
  // Emptied list nodes kept for the next packets, so that a read pass does
  // not allocate one per packet on the audio I/O thread.
  std::list<Packet> spare_packets_;

  // Output staging: one pass of PCM and how much of it was read.
  std::vector<uint8_t> pass_bytes_;
  int pass_length_ = 0;
  int pass_offset_ = 0;
  NetEQAudioFrame pass_frame_;
  AudioFrame staging_frame_;
  AudioFrame decoded_frame_;
  AudioFrame resampled_frame_;
  AudioFrame last_decoded_info_;

  ZVCAudioMuteMonitor mute_monitor_;

  // Process configuration, fixed by the first frame.
  bool config_created_ = false;
  bool config_nack_ = false;
  bool config_rollback_ = false;
  bool config_fec_ = false;
  bool config_local_numbering_ = false;

  bool first_packet_received_ = false;
  bool new_stream_reset_pending_ = false;
  bool raw_packet_seen_ = false;
  bool eos_mode_ = false;
  bool stream_selected_ = true;
  bool first_play_pending_ = true;
  bool hook_set_ = false;
  bool muted_ = false;
  // Until when (tick ms) a gap that closes is the receiver's mute's: no
  // end while muted, kMuteGapWindowMs after the unmute, 0 once it closed.
  uint64_t mute_gap_until_ms_ = 0;
  bool inband_fec_logged_ = false;

  uint16_t next_seq_ = 0;
  uint32_t next_timestamp_ = 0;

  SeqNumUnwrapper timestamp_unwrapper_{0, 0xFFFFFFFFull};
  uint64_t current_unwrapped_ts_ = 0;
  uint64_t last_unwrapped_ts_ = 0;
  uint32_t last_raw_timestamp_ms_ = 0;
  uint16_t last_seq_ = 0;
  uint64_t last_eos_unwrapped_ts_ = 0;
  uint64_t stale_since_tick_ = 0;  // 0: the last packet was not beyond the horizon
  int dry_passes_ = 0;  // passes in a row that followed a concealed one
  // The last pass that ended a dry run of kCatchUpAfterDryPasses or more
  // (tick count; 0: none): a stall's backlog may come over a few passes.
  uint64_t long_dry_tick_ = 0;
  // When ReadData last ran (tick ms; 0: never), and whether the reads
  // stalled before the coming pass.
  uint64_t last_read_ms_ = 0;
  bool read_stall_pending_ = false;
  // When the buffer took its first packet (tick ms; 0: none yet).
  uint64_t first_write_ms_ = 0;
  // When repairs were last asked for while catching up (ms of
  // zvf_gettickcount, -1: none pending) and the oldest of them.
  int64_t repair_asked_ms_ = -1;
  uint16_t oldest_asked_seq_ = 0;
  // The newest first-sent packet so far; an older one arriving after it
  // shows a link that reorders.
  uint16_t newest_raw_seq_ = 0;
  uint32_t newest_raw_timestamp_ = 0;
  bool raw_seq_known_ = false;
  bool reorder_seen_ = false;
  // The stream's first played packet (since its restart): what was sent
  // before it never had a slot to miss.
  uint32_t first_played_timestamp_ = 0;
  bool first_played_known_ = false;
  // The buffered audio reached the target delay since the stream began.
  bool target_reached_ = false;

  AudioSyncInfo sync_info_;
  uint32_t stream_timestamp_ = 0;
  uint32_t playout_timestamp_ = 0;

  // Network adaptation.
  int smoothed_rtt_ms_ = 0;
  bool rtt_measured_ = false;  // a round trip was given: 0 then means under 1 ms
  int smoothed_loss_ = 0;
  unsigned final_loss_ = 0;
  unsigned expired_figure_ = 0;
  int delay_floor_addition_ms_ = 0;
  // When a stall's backlog was last caught up, or a stall's gap seen
  // (tick ms; 0: never).
  uint64_t stall_caught_up_ms_ = 0;
  int expiry_addition_ms_ = 0;
  uint64_t last_adjust_ms_ = 0;
  int base_expiry_ms_ = 0;

  std::weak_ptr<RemoteAudioStatistics> statistics_;
  std::weak_ptr<morvik::basic::ZVCodecDataProcessingCallback> hook_;
  std::string hook_user_id_;
  uint32_t parse_fail_logs_ = 0;
};

}  // namespace zvmorvik::audio

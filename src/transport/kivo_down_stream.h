// KIVODownStream: the receive path of one remote stream (audio, big, small
// or sub video of one remote user). The room session makes one per
// (tiny id, stream type) on that user's receive loop ("KIVODownStreamThread",
// shared by all of the user's streams) and hands it every UDT packet.
// Audio packets are parsed and handed one by one to the audio engine on the
// receiving thread (a hand-off to the loop cost more). Video packets wait
// in a pending list (at most 1000) that the loop drains every 20 ms, then
// pass loss tracking (KIVOARQRecover), frame assembly with FEC
// (KIVOPkgJoiner) and the reference check (KIVORefFinder) into the video
// jitter buffer, whose listener calls are always posted back to the loop.
// Threads: ReceiveUdtPkg, the setters, SetCommonPlayConfig, Start/Stop and
// the read-outs may be called from any thread; packet processing, the period
// tasks and the callbacks to the room session run on the loop (audio
// packets on the caller's thread); facet 5 is called on
// the audio side's thread and only posts. One recursive mutex guards the
// pending list, the period-task ids and the play configuration copy.
// Always owned by a std::shared_ptr; posted tasks and the sink registration
// hold it weakly and do nothing once it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/status/zvc_status_module.h"
#include "base/util/rate_statistics.h"
#include "transport/kivo_pkg_joiner.h"
#include "transport/kivo_ref_finder.h"
#include "transport/net_statistics.h"
#include "transport/udt_pkg_count_info.h"
#include "transport/kivo_down_stream_callback.h"
#include "transport/kivo_play_config.h"

namespace zvmorvik {

class ZVCIOLooper;
class KIVOARQRecover;
class ZVCRTCVideoJitterBuffer;
struct UdtParsedPacket;

class KIVODownStream : public IKIVOARQRecoverCallback,
                       public IKIVOPkgJoinerCallback,
                       public OnRefFinderCallback,
                       public ZVIVideoJitterBufferListener,
                       public IAudioSendARQRequest,
                       public std::enable_shared_from_this<KIVODownStream> {
 public:
  static constexpr size_t kMaxPendingPackets = 1000;
  static constexpr int kDrainPeriodMs = 20;
  static constexpr int kJoinerCleanPeriodMs = 500;
  static constexpr size_t kLargeDrainLog = 301;
  // Malformed-packet log lines of one stream: at most one per kind per second.
  static constexpr uint64_t kBadPacketLogIntervalMs = 1000;
  // No video resend requests at this frame rate or more above this RTT.
  static constexpr uint32_t kNoArqMinFps = 6;
  static constexpr uint32_t kNoArqAboveRttMs = 1000;

  // `streamKey` is passed back in every callback.
  KIVODownStream(std::string streamKey, std::shared_ptr<ZVCIOLooper> looper);
  ~KIVODownStream() override;
  KIVODownStream(const KIVODownStream&) = delete;
  KIVODownStream& operator=(const KIVODownStream&) = delete;

  void SetCallback(std::weak_ptr<IKIVODownStreamCallback> callback);
  // Stream type and tiny id; the third argument is not used.
  void SetCommonInfo(int streamType, uint64_t tinyId, uint32_t roomNum);
  // Audio: registers facet 5 under SINK_AUDIO_SEND_ARQ_REQUEST for
  // (tiny-id text, 1). Stop removes it and cancels the period tasks; a
  // later packet restarts them.
  void Start();
  void Stop();

  void ReceiveUdtPkg(ZVCopyOnWriteBuffer packet, uint64_t receiveMs);
  void UpdateRTT(const uint32_t& ms);
  void EnableARQ(bool audio, bool video);
  void ReceiveAudioARQResponse(const std::vector<uint32_t>&) {}
  // On the loop: the service answered these sequences; stop asking.
  void ReceiveVideoARQResponse(const std::vector<uint32_t>& seqs);
  // Copies the record at once; the audio-engine calls run on the loop.
  void SetCommonPlayConfig(const _KIVOCommonPlayConfigParam& param, bool accDecode);
  void SetVideoCodecDataProcessingCallbackParams(const morvik::basic::VideoCodecDataProcessingCallbackParams& params);
  void SetAVSyncPlayAudioSource(const std::string& user);
  void ResetHasReportRecvFirstIFrame();
  // Clears the pending list; on the loop, replaces the loss tracker and the
  // frame joiner (video) or resets the audio engine's obsolete state of
  // this user (audio).
  void cleanPkgJoinner();
  uint64_t GetTotalRecvBytes() const { return total_bytes_.load(); }

  // ---- receive statistics (any thread; the room session's refresh) ----
  // The last closed interval of the audio / video packet-count record.
  void GetAudioPkgRecvInfo(int& received, int& expected);
  void GetVideoPkgRecvInfo(int& received, int& expected);
  // Video receive and output rates now, bits per second.
  void GetVideoBitrate(int& receive, int& output);
  // Status values 18001 and 18002 of this user (kbit/s) shifted left by 10.
  void GetAudioBitrate(int& total, int& codec);
  // Status value 18008 and the frame joiner's FEC ratio (0 without one).
  void GetFECRatio(int& audio, int& video);
  void GetVideoStatisticInfo(int& total, int& lossRate, int& lossOrigin, int& lossFinal, int& fecRecovered,
                             int& arqRecovered, int& arqRequests, int& arqAnswered);
  // Closes the packet-count interval and writes this stream's status values.
  void FreshStatisticInfo();
  // Zeroes this stream's status values (Stop and destruction).
  void resetStatisticInfo();
  // True when the video jitter buffer holds more than 29 frames, or at
  // least 3000 ms in at least 20 frames.
  bool VideoJitterBufferCacheTooMuch() const;
  static bool IsVideoCacheTooMuch(uint64_t frames, uint32_t durationMs) {
    return frames > 29 || (durationMs >= 3000 && frames >= 20);
  }
  // One-way delay of a packet whose TLV 10003 carried `sent16`, given the
  // server-synchronised time `ntpNow` at local tick `now`; false when the
  // sample is to be ignored (clock before the packet, or above 3000 ms).
  static bool ComputeOneWayDelay(uint64_t ntpNow, uint64_t now, uint64_t receiveMs, uint16_t sent16,
                                 uint32_t* delay);
  static constexpr uint32_t kMaxOneWayDelayMs = 3000;
  // Averages of the one-way delay samples (0 when none) and the audio
  // jitter deviation of the current interval; tests and benchmarks.
  uint64_t averageDelayForTesting(bool audio) const;
  uint32_t audioJitterForTesting() const { return audio_jitter_max_.load(); }

  // Facet 1 (loss tracker, loop).
  void OnSendARQRequest(const std::vector<uint32_t>& seqs) override;
  // Facet 5 (audio side's thread): posts the request to the loop.
  void OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) override;
  // Facet 2 (joiner, loop).
  void OnNotifyUdtPkgSeqsRecoveredByFEC(const std::vector<uint64_t>& seqs) override;
  void OnNetworkReceiveVideoFrame(const ZVSVideoFrame& frame) override;
  // Facet 3 (reference finder, loop).
  void OnCompleteFrame(ZVSVideoFrame& frame) override;
  void onRequestKeyFrame() override;
  // Facet 4 (video jitter buffer's thread).
  void OnNotifyFrameOut(ZVSVideoFrame& frame) override;
  void OnGetRemoteAudioSyncInfo(const std::string& user, audio::AudioSyncInfo& info) override;
  void OnNotifyRemoteAudioSyncDelay(const std::string& user, uint32_t ms) override;
  void OnNotifyFrameDrop() override;
  void OnNotifyJitterReset() override;

  // Read-outs (any thread).
  const std::string& streamKey() const { return stream_key_; }
  int streamType() const { return stream_type_.load(); }
  std::string tinyIdText() const;
  size_t pendingPackets();
  bool periodTasksRunning();
  bool lowLatency() const { return low_latency_.load(); }
  _KIVOCommonPlayConfigParam playConfig();
  // The video repair stages (tests; the joiner and loss tracker are
  // replaced by cleanPkgJoinner).
  std::shared_ptr<KIVOPkgJoiner> joinerForTesting() { return Joiner(); }
  std::shared_ptr<KIVOARQRecover> lossTrackerForTesting() { return LossTracker(); }
  const std::shared_ptr<ZVCRTCVideoJitterBuffer>& jitterBufferForTesting() const { return jitter_; }

 private:
  // Runs `task` with the stream on the loop: at once on the loop thread,
  // else posted holding the stream weakly.
  void RunOnLoop(std::function<void(KIVODownStream&)> task);
  // Always posts, holding the stream weakly (the jitter buffer's calls).
  void PostToLoop(std::function<void(KIVODownStream&)> task);
  void ProcessCache();
  void ReceiveUdtPkgInternal(const ZVCopyOnWriteBuffer& packet, uint64_t receiveMs);
  void ProcessAudio(const ZVCopyOnWriteBuffer& packet, const UdtParsedPacket& parsed, uint64_t receiveMs,
                    ZVCopyOnWriteBuffer extra);
  void ApplyPlayConfig(const _KIVOCommonPlayConfigParam& param, bool accDecode);
  void RequestKeyFrame();
  std::shared_ptr<IKIVODownStreamCallback> LockCallback();
  // Paced log of malformed packets, one clock per kind.
  bool AllowBadPacketLog(size_t kind);
  // Statistics of one parsed packet (loop, or the caller in low-latency mode).
  void CountAudioPacket(const UdtParsedPacket& parsed, size_t size, uint64_t receiveMs);
  void CountVideoPacket(const UdtParsedPacket& parsed, size_t size, uint64_t receiveMs);
  void RecordOneWayDelay(uint16_t sent16, uint64_t receiveMs, bool audio);
  void ProcessVideo(const UdtParsedPacket& parsed, uint64_t receiveMs);
  // New loss tracker and joiner wired to this stream's facets (loop).
  void WireRepairStages(std::shared_ptr<KIVOARQRecover> tracker, std::shared_ptr<KIVOPkgJoiner> joiner);
  std::shared_ptr<KIVOPkgJoiner> Joiner() const;
  std::shared_ptr<KIVOARQRecover> LossTracker() const;

  const std::shared_ptr<ZVCIOLooper> looper_;
  const std::string stream_key_;

  mutable std::mutex callback_mutex_;
  std::weak_ptr<IKIVODownStreamCallback> callback_;  // guarded by callback_mutex_
  std::string tiny_id_text_;                         // guarded by callback_mutex_
  ZVCStatusModule status_;

  std::atomic<bool> low_latency_{false};
  std::atomic<int> stream_type_{0};
  std::atomic<bool> audio_arq_{true};
  std::atomic<bool> video_arq_{true};
  std::atomic<bool> first_packet_reported_{false};
  std::atomic<bool> first_key_frame_reported_{false};
  std::atomic<bool> key_frame_reported_since_reset_{false};
  std::atomic<uint32_t> rtt_ms_{0};
  std::atomic<bool> sink_registered_{false};

  std::recursive_mutex mutex_;
  std::list<std::pair<ZVCopyOnWriteBuffer, uint64_t>> pending_;  // guarded by mutex_
  _KIVOCommonPlayConfigParam play_config_;                      // guarded by mutex_
  int drain_task_id_ = -1;                                       // guarded by mutex_
  int clean_task_id_ = -1;                                       // guarded by mutex_
  morvik::basic::VideoCodecDataProcessingCallbackParams video_codec_params_;  // loop
  std::string av_sync_audio_source_;                                         // loop

  std::atomic<uint64_t> total_bytes_{0};

  // Video repair. The loop replaces the tracker and the joiner under
  // repair_mutex_; other threads copy the pointers under it.
  mutable std::mutex repair_mutex_;
  std::shared_ptr<KIVOARQRecover> loss_tracker_;  // guarded by repair_mutex_
  std::shared_ptr<KIVOPkgJoiner> joiner_;         // guarded by repair_mutex_
  KIVORefFinder ref_finder_{this};                // loop
  std::vector<ZVSVideoFrame> sei_frames_;         // loop: the current frame's messages
  const std::shared_ptr<ZVCRTCVideoJitterBuffer> jitter_;
  std::atomic<bool> jitter_started_{false};

  // Receive statistics: the records and rate counters lock themselves; the
  // jitter and delay fields are written on the loop and read by the refresh.
  UdtPkgCountInfo audio_count_;
  UdtPkgCountInfo video_count_;
  RateStatistics video_receive_rate_{1000, 8000};
  RateStatistics video_output_rate_{1000, 8000};
  RateStatistics video_fec_rate_{1000, 8000};
  RateStatistics video_arq_rate_{1000, 8000};
  RateStatistics audio_fec_rate_{1000, 8000};
  RateStatistics audio_arq_rate_{1000, 8000};
  NetStatistics net_statistics_;
  std::atomic<uint32_t> audio_interval_ms_{20};
  std::atomic<uint64_t> last_audio_recv_ms_{0};
  std::atomic<uint32_t> audio_jitter_max_{0};
  std::atomic<uint64_t> audio_delay_sum_{0};
  std::atomic<uint64_t> audio_delay_count_{0};
  std::atomic<uint64_t> video_delay_sum_{0};
  std::atomic<uint64_t> video_delay_count_{0};
  static constexpr size_t kBadPacketLogKinds = 12;
  std::atomic<uint64_t> bad_log_ms_[kBadPacketLogKinds] = {};
};

}  // namespace zvmorvik

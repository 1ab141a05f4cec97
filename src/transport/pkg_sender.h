// KIVOPkgSender: the last step of a local stream's send path. Sends each
// finished UDT packet on the room's UDP channel, sends extra copies of raw
// packets by the duplication ratio (copies carry type 1013), keeps raw
// packets for 2000 ms (cleaned every 500 ms on the send loop) and answers
// retransmission requests from that cache under a resend-rate ceiling.
// Threads: SendUdtPkg runs on the owning up stream's send loop; the ARQ
// request handlers, the rate getters and the setters may run on any
// thread. Each cache has its own mutex, never held while sending; the
// limiters lock themselves; the video resend history is touched only by
// ReceiveVideoARQRequest (callers serialise it, as the room core does).
// Always owned by a std::shared_ptr (the clean-up task holds it weakly).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/buffer/zv_copy_on_write_buffer.h"
#include "base/util/rate_statistics.h"
#include "transport/frame_priority.h"

namespace zvmorvik {

class ZVCIOLooper;
class KIVOUDPChannel;

struct KIVOVideoArqCache {
  uint64_t send_ms = 0;
  uint32_t priority = 0;
  ZVCopyOnWriteBuffer packet;
};

// The video resend ceiling (bits/s) a stream starts with, before any QoS
// decision, for a configured bitrate in kbps (low 22 bits). The stream
// starts without FEC, so resends alone repair the loss: x % loss takes
// x / (100 - x) of the media rate in resends (43 % at 30 % loss), and the
// media rate on the wire runs above the configured one (packet heads,
// encoder overshoot). A ceiling of half the configured rate refused almost
// half the requests at 30 % loss, and packets refused on all their
// requests broke their pictures until the next key picture; the whole
// configured rate carries resends up to about 45 % loss.
uint32_t StartVideoResendCeiling(uint32_t bitrateKbps);

class KIVOPkgSender : public std::enable_shared_from_this<KIVOPkgSender> {
 public:
  // Where packets leave; empty means "no channel" (sending is a no-op).
  using Output = std::function<void(ZVCopyOnWriteBuffer)>;

  static constexpr uint64_t kCacheMs = 2000;
  static constexpr int kCleanPeriodMs = 500;
  static constexpr size_t kSpareCapacity = 50;  // room for the channel's seal

  KIVOPkgSender(std::weak_ptr<ZVCIOLooper> looper, std::shared_ptr<KIVOUDPChannel> channel);
  // Tests and benchmarks: packets go to `output`.
  KIVOPkgSender(std::weak_ptr<ZVCIOLooper> looper, Output output);
  ~KIVOPkgSender();
  KIVOPkgSender(const KIVOPkgSender&) = delete;
  KIVOPkgSender& operator=(const KIVOPkgSender&) = delete;

  void SendUdtPkg(KivoFramePriority priority, bool audio, bool raw, uint32_t pkgSeq, const uint8_t* data,
                  size_t size);
  void EnableARQ(bool audio, bool video);
  void SetARQMaxBitrate(uint32_t audioBps, uint32_t videoBps, uint32_t loss);
  void SetAudioRawRedundancyRatio(int percent) { audio_dup_ratio_ = percent; }
  void SetVideoRawRedundancyRatio(int percent) { video_dup_ratio_ = percent; }
  int GetAudioRawRedundancyRatio() const { return audio_dup_ratio_; }
  int GetVideoRawRedundancyRatio() const { return video_dup_ratio_; }
  uint32_t GetAudioARQMaxBitrate() const { return audio_arq_max_; }
  uint32_t GetVideoARQMaxBitrate() const { return video_arq_max_; }
  uint32_t GetLoss() const { return loss_; }
  void ReceiveAudioARQRequest(const std::vector<uint32_t>& seqs, std::vector<uint32_t>& notFound);
  void ReceiveVideoARQRequest(const std::vector<uint32_t>& seqs, std::vector<uint32_t>& notFound);
  void GetAudioSendBitrate(uint32_t* total, uint32_t* raw, uint32_t* fec, uint32_t* resent);
  void GetVideoSendBitrate(uint32_t* total, uint32_t* raw, uint32_t* fec, uint32_t* resent);
  void GetARQRetransmitPkgCnt(uint32_t& audio, uint32_t& video) const;
  void ClearExpiredUdtPkg();

  size_t audioCacheSizeForTesting();
  size_t videoCacheSizeForTesting();

 private:
  void Emit(const ZVCopyOnWriteBuffer& packet);
  void ResendVideo(const KIVOVideoArqCache& entry, uint32_t seq, uint64_t now);

  std::weak_ptr<ZVCIOLooper> looper_;
  Output output_;

  std::mutex audio_mutex_;
  std::map<uint32_t, std::pair<uint64_t, ZVCopyOnWriteBuffer>> audio_cache_;  // guarded by audio_mutex_
  std::mutex video_mutex_;
  std::map<uint32_t, KIVOVideoArqCache> video_cache_;  // guarded by video_mutex_

  std::atomic<bool> audio_arq_{true};
  std::atomic<bool> video_arq_{true};
  std::atomic<uint32_t> audio_arq_max_{0xFFFFFFFFu};
  std::atomic<uint32_t> video_arq_max_{0xFFFFFFFFu};
  std::atomic<uint32_t> audio_resent_{0};
  std::atomic<uint32_t> video_resent_{0};
  RateLimiter audio_limiter_{1000};
  RateLimiter video_limiter_{1000};
  RateStatistics audio_total_{1000, 8000};
  RateStatistics video_total_{1000, 8000};
  RateStatistics audio_raw_{1000, 8000};
  RateStatistics audio_fec_{1000, 8000};
  RateStatistics audio_resend_{1000, 8000};
  RateStatistics video_raw_{1000, 8000};
  RateStatistics video_fec_{1000, 8000};
  RateStatistics video_resend_{1000, 8000};
  std::atomic<int> clean_task_id_{-1};  // send loop
  // Video request path only.
  std::map<uint32_t, std::pair<uint64_t, uint32_t>> resend_history_;
  uint64_t last_limited_ms_ = 0;
  uint64_t last_key_limited_ms_ = 0;
  std::atomic<int> video_dup_ratio_{0};
  std::atomic<int> audio_dup_ratio_{0};
  std::atomic<uint32_t> loss_{0};
};

}  // namespace zvmorvik

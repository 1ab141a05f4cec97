// KIVOUpStream: the send path of one local stream (audio, or one of big,
// small and sub video). Encoded frames arrive on any thread and become UDT
// packets: an audio frame at once on the caller's thread, through the
// stream's own writer; video frames cross to the send loop ("KivoUpThread")
// as record copies sharing their bytes and go through the stream's splitter
// (with FEC) there. Every packet goes to the stream's packet sender. A
// backlog drops frames (audio at 51 frames being packed at once; video
// from 30 pending on the loop until 5 or fewer, asking the encoder for one
// key frame per backlog).
// Threads: SendAudioFrame/SendVideoFrame from any thread; the setters,
// getters and FreshStatisticInfo from the room core's work loop; audio
// packing on SendAudioFrame's caller, splitting on the send loop. One mutex
// guards the audio writer and the splitter (held while packing and by the
// setters).
// Always owned by a std::shared_ptr; posted work holds it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event/kivo_stream_type.h"
#include "base/status/zvc_status_module.h"
#include "base/util/rate_statistics.h"
#include "transport/pkg_sender.h"
#include "transport/kivo_sei_message.h"
#include "transport/pkg_splitter.h"
#include "transport/udt_pack_helper.h"

namespace zvmorvik {

class ZVCIOLooper;
class KIVOUDPChannel;
class ZVSAudioFrame;
struct ZVSVideoFrame;

class KIVOUpStream : public IKIVOPkgSplitterCallback, public std::enable_shared_from_this<KIVOUpStream> {
 public:
  static constexpr int kMaxPendingAudio = 51;
  static constexpr int kVideoBacklogStart = 30;
  static constexpr int kVideoBacklogEnd = 5;

  // `name` (the 10-byte stream key) is not kept.
  KIVOUpStream(const std::string& name, std::shared_ptr<ZVCIOLooper> looper,
               std::shared_ptr<KIVOUDPChannel> channel);
  // Tests and benchmarks: packets leave through `output`.
  KIVOUpStream(const std::string& name, std::shared_ptr<ZVCIOLooper> looper, KIVOPkgSender::Output output);
  ~KIVOUpStream() override;
  KIVOUpStream(const KIVOUpStream&) = delete;
  KIVOUpStream& operator=(const KIVOUpStream&) = delete;

  // Must come before the first frame. For video it makes a new splitter;
  // a later call hands the previous splitter's three counters on, so the
  // stream never repeats a sender sequence (the packet nonce) or a packet id.
  void SetCommonInfo(KivoStreamType type, uint64_t tinyid, uint32_t roomNum, uint32_t location);
  void SetSenderSequence(uint64_t seq);
  uint64_t GetSenderSequence();
  void SetDwSequence(uint64_t seq);
  uint64_t GetDwSequence();
  void SetFecDwSequence(uint64_t seq);
  uint64_t GetFecDwSequence();

  void SetVideoRedundancyRatio(int ratio);
  void SetAudioRedundancyRatio(int ratio);
  int GetVideoRedundancyRatio() const { return video_ratio_; }
  int GetAudioRedundancyRatio() const { return audio_ratio_; }
  void EnableLowLatencyMode(bool enable) { low_latency_ = enable; }
  void EnableARQ(bool audio, bool video) { sender_->EnableARQ(audio, video); }
  void SetARQMaxBitrate(uint32_t audioBps, uint32_t videoBps, uint32_t loss) {
    sender_->SetARQMaxBitrate(audioBps, videoBps, loss);
  }
  void ReceiveAudioARQRequest(const std::vector<uint32_t>& seqs, std::vector<uint32_t>& notFound) {
    sender_->ReceiveAudioARQRequest(seqs, notFound);
  }
  void ReceiveVideoARQRequest(const std::vector<uint32_t>& seqs, std::vector<uint32_t>& notFound) {
    sender_->ReceiveVideoARQRequest(seqs, notFound);
  }
  void GetARQRetransmitPkgCnt(uint32_t& audio, uint32_t& video) { sender_->GetARQRetransmitPkgCnt(audio, video); }
  void GetAudioSendBitrate(uint32_t* total, uint32_t* raw, uint32_t* fec, uint32_t* resent) {
    sender_->GetAudioSendBitrate(total, raw, fec, resent);
  }
  void GetVideoSendBitrate(uint32_t* total, uint32_t* raw, uint32_t* fec, uint32_t* resent) {
    sender_->GetVideoSendBitrate(total, raw, fec, resent);
  }
  uint32_t GetAudioInputBitrate();
  uint32_t GetVideoInputBitrate();
  void UpdateRTT(uint32_t) {}

  // Queues a custom message for the next frames (see KIVOSEIMessageSender);
  // 0, or -1 when refused. Any thread.
  int sendSEIMessage(const ZVCopyOnWriteBuffer& message, int repeatCount) {
    return sei_sender_.sendSEIMessage(message, repeatCount);
  }
  size_t queuedSEIMessages() { return sei_sender_.queuedCount(); }
  void SendAudioFrame(const ZVSAudioFrame& frame);
  void SendVideoFrame(const ZVSVideoFrame& frame);
  void FreshStatisticInfo();

  // IKIVOPkgSplitterCallback (send loop).
  void OnSendUdtPkg(KivoFramePriority priority, int kind, uint32_t pkgSeq, const uint8_t* data,
                    size_t size) override;

  KivoStreamType streamType() const { return stream_type_.load(); }
  const std::shared_ptr<KIVOPkgSender>& sender() const { return sender_; }
  int pendingFrames() const { return pending_.load(); }
  bool droppingVideo() const { return dropping_.load(); }
  // Packets handed to the sender so far: audio, raw video, FEC video.
  uint64_t audioPackets() const { return audio_packets_.load(); }
  uint64_t rawVideoPackets() const { return raw_video_packets_.load(); }
  uint64_t fecVideoPackets() const { return fec_video_packets_.load(); }

 private:
  void PackAudio(const ZVSAudioFrame& frame);
  void SplitVideo(ZVSVideoFrame& frame);
  void RequestKeyFrame();
  void DecrementPending();

  std::shared_ptr<ZVCIOLooper> looper_;
  std::shared_ptr<KIVOPkgSender> sender_;
  KIVOSEIMessageSender sei_sender_;  // own mutex
  std::mutex mutex_;
  UdtPackHelper audio_writer_;                  // guarded by mutex_
  std::unique_ptr<KIVOPkgSplitter> splitter_;   // guarded by mutex_
  ZVCopyOnWriteBuffer audio_packet_;            // send loop
  RateStatistics audio_input_{1000, 8000};
  RateStatistics video_input_{1000, 8000};
  ZVCStatusModule status_;  // work loop and destructor
  std::atomic<KivoStreamType> stream_type_{KivoStreamTypeNone};
  std::atomic<int> video_ratio_{0};
  std::atomic<int> audio_ratio_{0};
  std::atomic<bool> low_latency_{false};
  std::atomic<bool> first_video_{false};
  std::atomic<bool> first_audio_{false};
  std::atomic<bool> dropping_{false};
  std::atomic<int> pending_{0};
  std::atomic<uint64_t> audio_packets_{0};
  std::atomic<uint64_t> raw_video_packets_{0};
  std::atomic<uint64_t> fec_video_packets_{0};
  std::mutex rps_mutex_;
  std::weak_ptr<void> rps_sink_;  // guarded by rps_mutex_
};

}  // namespace zvmorvik

/*
 * Packs the encoded frames of one local stream into packets and passes them to a single packet
 * sender. Audio is packed and sent on the calling thread; video is posted to the looper, split
 * there, and returns packet by packet through OnSendUdtPkg. One mutex guards the audio writer and
 * the splitter, while an atomic count of pending frames decides when new ones are dropped.
 * SetCommonInfo has to come before the first video frame, because it makes the splitter.
 */
#include "transport/up_stream.h"

#include <utility>

#include "audio/engine/audio_frame.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/sink/encoder_sinks.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"
#include "video/codec/zvs_video_frame.h"

#define UP_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// The decimal text of the largest uint64_t, 2^64 - 1; both the status module and the recorded
// events are filed under it.
constexpr const char kRoomLevelId[] = "18446744073709551615";

bool IsVideoType(KivoStreamType type) {
  return type == KivoStreamTypeBigVideo || type == KivoStreamTypeSmallVideo || type == KivoStreamTypeSubVideo;
}

// Needs four readable bytes. Each is widened to uint32_t first, since a plain byte would promote
// to int and a value from 0x80 up would shift into the sign bit. The bytes 00 00 01 02 give 258.
uint32_t ReadU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

KIVOUpStream::KIVOUpStream(const std::string& /*name*/, std::shared_ptr<ZVCIOLooper> looper,
                           std::shared_ptr<KIVOUDPChannel> channel)
    : looper_(std::move(looper)), sender_(std::make_shared<KIVOPkgSender>(looper_, std::move(channel))) {
  status_.setID(kRoomLevelId);
}

KIVOUpStream::KIVOUpStream(const std::string& /*name*/, std::shared_ptr<ZVCIOLooper> looper,
                           KIVOPkgSender::Output output)
    : looper_(std::move(looper)), sender_(std::make_shared<KIVOPkgSender>(looper_, std::move(output))) {
  status_.setID(kRoomLevelId);
}

KIVOUpStream::~KIVOUpStream() {
  // Zeroes the keys that FreshStatisticInfo writes for this type, so the two lists have to change
  // together. A stream whose type was never set touches none.
  const KivoStreamType type = stream_type_.load();
  if (type == KivoStreamTypeAudio) {
    for (int key : {14001, 14016, 14006, 14007, 14008}) status_.setIntStatus(key, 0);
  } else if (IsVideoType(type)) {
    for (int key : {13001, 13002, 13004, 13005, 13008, 13017}) status_.setIntStatus(key, type, 0);
  }
}

void KIVOUpStream::SetCommonInfo(KivoStreamType type, uint64_t tinyid, uint32_t roomNum, uint32_t location) {
  stream_type_.store(type);
  std::lock_guard<std::mutex> lock(mutex_);
  audio_writer_.SetCommonInfo(tinyid, roomNum, location);
  // Only video types need a splitter; the audio writer set above serves the rest.
  if (!IsVideoType(type)) return;
  auto splitter = std::make_unique<KIVOPkgSplitter>();
  // weak_from_this() yields a usable pointer only once a shared_ptr owns the stream, so this
  // cannot move into the constructor. A weak callback also avoids a cycle, as the stream owns the
  // splitter.
  splitter->SetCallback(std::weak_ptr<IKIVOPkgSplitterCallback>(weak_from_this()));
  splitter->SetCommonInfo(tinyid, roomNum, location);
  if (splitter_) {
    // Restarting the counters would repeat sender sequences, and with them
    // the packets' AES-GCM nonces, under the same room key.
    splitter->SetSenderSequence(splitter_->GetSenderSequence());
    splitter->SetDwSequence(splitter_->GetDwSequence());
    splitter->SetFecDwSequence(splitter_->GetFecDwSequence());
  }
  // Every enter makes a new splitter; it keeps the stream's FEC ratio
  // (otherwise video would go out unprotected until the next ratio change).
  const int ratio = video_ratio_.load();
  const int fec = ratio < 100 ? ratio : 100;
  splitter->SetFECInfo(fec, fec, 1, 1, 400, 400);
  splitter_ = std::move(splitter);
}

// Both writers take the value, while GetSenderSequence reads back the one the stream type selects.
// For video, call it after SetCommonInfo: without a splitter the value is not kept for a later
// one.
void KIVOUpStream::SetSenderSequence(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (splitter_) splitter_->SetSenderSequence(seq);
  audio_writer_.SetSenderSequence(seq);
}

uint64_t KIVOUpStream::GetSenderSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_type_.load() == KivoStreamTypeAudio) return audio_writer_.GetSenderSequence();
  return splitter_ ? splitter_->GetSenderSequence() : 0;
}

void KIVOUpStream::SetDwSequence(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (splitter_) splitter_->SetDwSequence(seq);
}

uint64_t KIVOUpStream::GetDwSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  // 0 also stands for "no splitter yet".
  return splitter_ ? splitter_->GetDwSequence() : 0;
}

void KIVOUpStream::SetFecDwSequence(uint64_t seq) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (splitter_) splitter_->SetFecDwSequence(seq);
}

uint64_t KIVOUpStream::GetFecDwSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  return splitter_ ? splitter_->GetFecDwSequence() : 0;
}

void KIVOUpStream::SetVideoRedundancyRatio(int ratio) {
  // Stored before the lock is taken: a SetCommonInfo running at the same time either reads the new
  // ratio or has its splitter in place for the update below.
  video_ratio_ = ratio;
  // FEC covers the ratio up to 100 and duplicated raw packets cover the rest: 60 gives fec 60 and
  // dup 0, 150 gives fec 100 and dup 50.
  const int dup = ratio > 100 ? ratio - 100 : 0;
  const int fec = ratio < 100 ? ratio : 100;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (splitter_) splitter_->SetFECInfo(fec, fec, 1, 1, 400, 400);
  }
  sender_->SetVideoRawRedundancyRatio(dup);
}

void KIVOUpStream::SetAudioRedundancyRatio(int ratio) {
  audio_ratio_ = ratio;
  // In low latency mode the whole ratio goes to duplicates, otherwise only the part above 100: 150
  // gives 150 or 50, and 80 gives 80 or 0. The mode is read only here, so a change of it takes
  // effect at the next call.
  sender_->SetAudioRawRedundancyRatio(low_latency_ ? ratio : (ratio > 100 ? ratio - 100 : 0));
}

uint32_t KIVOUpStream::GetAudioInputBitrate() {
  return audio_input_.Rate(static_cast<int64_t>(zvf_gettickcount()));
}

uint32_t KIVOUpStream::GetVideoInputBitrate() {
  return video_input_.Rate(static_cast<int64_t>(zvf_gettickcount()));
}

void KIVOUpStream::DecrementPending() {
  int value = pending_.load();
  // A failed exchange reloads `value`, so the test against zero is repeated on the current count
  // and the counter cannot go below zero here.
  while (value > 0 && !pending_.compare_exchange_weak(value, value - 1)) {
  }
}

void KIVOUpStream::SendAudioFrame(const ZVSAudioFrame& frame) {
  if (pending_.load() >= kMaxPendingAudio) return;
  // exchange() lets exactly one caller see false, so the event is recorded once per stream even
  // when first frames race.
  if (!first_audio_.exchange(true)) {
    ZVCEventRecorder::getInstance()->addEventMsg(kRoomLevelId, static_cast<ZVEEventID>(5009),
                                                 ZVCEventRecorder::kNoParam, ZVCEventRecorder::kNoParam, "",
                                                 KivoStreamTypeNone);
  }
  ++pending_;
  // Packing, sealing and sending one audio frame costs less than handing it
  // to the send loop (a wake-up of its thread for every 20 ms frame), and
  // everything it touches is locked or atomic: it runs on the caller's
  // thread, which keeps the frames of one encoder in order.
  PackAudio(frame);
}

void KIVOUpStream::PackAudio(const ZVSAudioFrame& frame) {
  DecrementPending();
  // Held until the packet is sent, because `p` points into audio_packet_, which the next frame
  // overwrites.
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t size = PackUdtAudioPkg(audio_writer_, frame, &audio_packet_);
  if (size == 0) return;
  const uint8_t* p = audio_packet_.cdata();
  const bool raw = frame.packet_type == 1;
  ++audio_packets_;
  // The packet sequence is read back from the four big-endian bytes at offset 25 of the packed
  // packet, so this offset must follow any change to the header layout.
  sender_->SendUdtPkg(KivoFramePriorityKey, true, raw, ReadU32BE(p + 25), p, size);
  if (raw) audio_input_.Update(frame.payload.size(), static_cast<int64_t>(zvf_gettickcount()));
}

void KIVOUpStream::RequestKeyFrame() {
  std::shared_ptr<void> sink;
  {
    // The sink is cached weakly and looked up again only once it has expired. A failed lookup
    // stores an empty reference, so the next request tries again.
    std::lock_guard<std::mutex> lock(rps_mutex_);
    sink = rps_sink_.lock();
    if (!sink) {
      std::weak_ptr<SinkManager::ISink> handle;
      long extra = 0;
      if (ZVCSinkManager::Instance()->QuerySink(SINK_VIDEO_RPS_CTRL, kSinkLocalUserID, KivoStreamTypeBigVideo,
                                                handle, extra)) {
        if (auto h = handle.lock()) sink = h->get();
      }
      rps_sink_ = sink;
    }
  }
  // Called after rps_mutex_ is released; the strong reference keeps the sink alive during the
  // call.
  if (sink) static_cast<IVideoRPSCtrl*>(sink.get())->OnRequestIFrame();
}

void KIVOUpStream::SendVideoFrame(const ZVSVideoFrame& frame) {
  if (!first_video_.exchange(true)) {
    ZVCEventRecorder::getInstance()->addEventMsg(kRoomLevelId, static_cast<ZVEEventID>(5004),
                                                 ZVCEventRecorder::kNoParam, ZVCEventRecorder::kNoParam, "",
                                                 static_cast<KivoStreamType>(frame.stream_type));
    if (frame.stream_type == KivoStreamTypeBigVideo) {
      ZVCKeyPointReportModule::getInstance()->tagKeyPointStart(30007, -1);
    }
  }
  // Two thresholds keep the state from flickering: dropping starts at 30 pending frames, still
  // holds at 6, and ends with the first frame that finds 5 or fewer.
  if (dropping_.load()) {
    if (pending_.load() > kVideoBacklogEnd) return;
    dropping_.store(false);
  }
  if (pending_.load() >= kVideoBacklogStart) {
    // Only the frame that switches dropping on asks for a key frame; the decoder needs one because
    // later frames may refer to dropped ones.
    if (!dropping_.exchange(true)) RequestKeyFrame();
    return;
  }
  ++pending_;
  // The weak pointer turns a task that outlives the stream into a no-op. The lambda is mutable
  // because SplitVideo changes its copy of the frame.
  looper_->PostTask(Location("SendVideoFrame", __FILE__), [weak = weak_from_this(), copy = frame]() mutable {
    if (auto self = weak.lock()) self->SplitVideo(copy);
  });
}

void KIVOUpStream::SplitVideo(ZVSVideoFrame& frame) {
  DecrementPending();
  // Comes before the split, so that queued messages travel in this frame's packets.
  sei_sender_.appendSEIBuffer(&frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!splitter_) {
      UP_LOG(kLevelError, "KIVOUpStream: video frame of stream %d before SetCommonInfo, dropped",
             static_cast<int>(stream_type_.load()));
      return;
    }
    splitter_->SplitVideoFrame(frame);
  }
  video_input_.Update(frame.data.size(), static_cast<int64_t>(zvf_gettickcount()));
}

void KIVOUpStream::OnSendUdtPkg(KivoFramePriority priority, int kind, uint32_t pkgSeq, const uint8_t* data,
                                size_t size) {
  // Must not take mutex_, which SplitVideo holds around the splitter; the counters are atomic
  // instead. A kind of 1 is raw and anything else counts as FEC.
  ++(kind == 1 ? raw_video_packets_ : fec_video_packets_);
  sender_->SendUdtPkg(priority, false, kind == 1, pkgSeq, data, size);
}

void KIVOUpStream::FreshStatisticInfo() {
  const KivoStreamType type = stream_type_.load();
  uint32_t audio_resent = 0, video_resent = 0;
  sender_->GetARQRetransmitPkgCnt(audio_resent, video_resent);
  if (IsVideoType(type)) {
    uint32_t total = 0, fec = 0, resent = 0;
    sender_->GetVideoSendBitrate(&total, nullptr, &fec, &resent);
    // Rates are shifted down by 10 bits, a division by 1024: 2048000 is reported as 2000. The
    // video keys carry the stream type, which keeps big, small and sub video apart.
    status_.setIntStatus(13001, type, total >> 10);
    status_.setIntStatus(13002, type, GetVideoInputBitrate() >> 10);
    status_.setIntStatus(13004, type, video_ratio_.load());
    status_.setIntStatus(13005, type, video_resent);
    status_.setIntStatus(13008, type, resent >> 10);
    status_.setIntStatus(13017, type, fec >> 10);
  } else if (type == KivoStreamTypeAudio) {
    uint32_t total = 0, resent = 0;
    sender_->GetAudioSendBitrate(&total, nullptr, nullptr, &resent);
    // The local audio keys (14xxx) carry no stream type: the status report
    // reads them as they are.
    status_.setIntStatus(14001, total >> 10);
    status_.setIntStatus(14016, GetAudioInputBitrate() >> 10);
    status_.setIntStatus(14006, audio_ratio_.load());
    status_.setIntStatus(14007, audio_resent);
    status_.setIntStatus(14008, resent >> 10);
  }
}

}  // namespace zvmorvik

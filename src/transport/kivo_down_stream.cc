/*
 * Receives the datagrams of one remote stream and routes them by stream type. Audio packets are
 * parsed on the calling thread and handed to the audio engine; video packets wait in a locked list
 * until a periodic task on the stream's loop feeds them to the loss tracker and the joiner. Video
 * frames then pass through the reference finder into the jitter buffer, whose frame-out, drop and
 * reset notifications are posted back to the loop. SetCommonInfo has to come before Start, because
 * the stream type decides what Start sets up and which packets are accepted.
 */
#include "transport/kivo_down_stream.h"

#include <utility>

#include "audio/engine/audio_engine.h"
#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"
#include "base/loop/io_looper.h"
#include "base/sink/zvc_sink_manager.h"
#include "base/time/zvc_time.h"
#include "telemetry/key_point_report.h"
#include "transport/kivo_sei_message.h"
#include "transport/kivo_arq_recover.h"
#include "transport/udt_packet_parser.h"
#include "video/codec/zvc_rtc_video_jitter_buffer.h"
#include "video/codec/zvs_video_frame.h"

// A macro rather than a function, so that file, line and function name are those of the caller.
#define DOWN_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace zvmorvik {
namespace {

// Item types picked out of the version 3 TLV area; other types are passed over.
constexpr uint16_t kTlvAudioExtraData = 1000;
constexpr uint16_t kTlvSendClock = 10003;
constexpr unsigned long long kAudioSinkStreamId = 1;

// These three types share the path through the joiner and the jitter buffer; type 1 is audio.
bool IsVideoType(int type) { return type == 2 || type == 3 || type == 7; }
bool IsKnownType(int type) { return type == 1 || IsVideoType(type); }

// Log kinds of the malformed-packet pacer (indices of bad_log_ms_).
enum BadLogKind : size_t {
  // The value is the kind's slot in bad_log_ms_, so one noisy kind doesn't silence the others. A
  // new kind must stay below kBadPacketLogKinds, or AllowBadPacketLog refuses it.
  kLogNull = 0,
  kLogBeforeStx,
  kLogStxEtx,
  kLogShortV3,
  kLogShortTlv,
  kLogShortV2,
  kLogSize,
  kLogBeforeControl,
  kLogAfterControl,
  kLogTlvShortArea,
  kLogTlvOverrun,
  kLogStreamType,
};

}  // namespace

// The repair stages are created here but not wired: shared_from_this isn't usable in a
// constructor, so Start does the wiring on the loop.
KIVODownStream::KIVODownStream(std::string streamKey, std::shared_ptr<ZVCIOLooper> looper)
    : looper_(std::move(looper)),
      stream_key_(std::move(streamKey)),
      loss_tracker_(std::make_shared<KIVOARQRecover>(looper_)),
      joiner_(std::make_shared<KIVOPkgJoiner>()),
      jitter_(std::make_shared<ZVCRTCVideoJitterBuffer>()) {
  DOWN_LOG(kLevelInfo, "KIVODownStream %p", static_cast<void*>(this));
}

// Repeats the teardown of Stop for a stream released without one; the exchange on each flag keeps
// the jitter buffer and the sink from being released twice. The periodic tasks need no cancelling
// here, since they hold the stream weakly and cancel themselves on their next run.
KIVODownStream::~KIVODownStream() {
  DOWN_LOG(kLevelInfo, "Delete KIVODownStream: %p tinyId = %s_%d", static_cast<void*>(this), tinyIdText().c_str(),
           stream_type_.load());
  if (jitter_started_.exchange(false)) jitter_->Stop();
  LossTracker()->Stop();
  if (sink_registered_.exchange(false)) {
    ZVCSinkManager::Instance()->Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, tinyIdText(), kAudioSinkStreamId);
  }
  resetStatisticInfo();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  pending_.clear();
}

void KIVODownStream::SetCallback(std::weak_ptr<IKIVODownStreamCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

// The text id and the type are set at once, for readers on other threads. The reference finder and
// the joiner are given the numeric id on the loop, where they are used.
void KIVODownStream::SetCommonInfo(int streamType, uint64_t tinyId, uint32_t) {
  const std::string text = std::to_string(tinyId);
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    tiny_id_text_ = text;
  }
  stream_type_ = streamType;
  status_.setID(text);
  RunOnLoop([tinyId](KIVODownStream& self) {
    self.ref_finder_.SetTinyId(tinyId);
    self.Joiner()->SetTinyId(tinyId);
  });
  DOWN_LOG(kLevelInfo, "Create KIVODownStream: %p tinyId = %s_%d", static_cast<void*>(this), text.c_str(),
           streamType);
}

// Returns a copy, since SetCommonInfo may replace the string from another thread.
std::string KIVODownStream::tinyIdText() const {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return tiny_id_text_;
}

// Video types get their repair stages wired and the jitter buffer started; audio registers to
// receive the audio side's resend requests. Any other type starts nothing.
void KIVODownStream::Start() {
  const int type = stream_type_.load();
  if (IsVideoType(type)) {
    RunOnLoop([](KIVODownStream& self) { self.WireRepairStages(self.LossTracker(), self.Joiner()); });
    jitter_->Start(tinyIdText(), static_cast<KivoStreamType>(type), this);
    jitter_started_ = true;
    return;
  }
  if (type != 1) return;
  // The registry hands out facet 5 itself (the sink's interface).
  std::shared_ptr<IAudioSendARQRequest> facet(shared_from_this(), static_cast<IAudioSendARQRequest*>(this));
  // The aliasing pointer shares the stream's ownership, so the weak registration expires with the
  // stream. Casting to the interface before going to void keeps the address of the right base
  // subobject.
  const int result = ZVCSinkManager::Instance()->Reg(SINK_AUDIO_SEND_ARQ_REQUEST,
                                                     std::weak_ptr<void>(std::shared_ptr<void>(facet)),
                                                     tinyIdText(), kAudioSinkStreamId, 0);
  // Both results count as registered, so that Stop or the destructor unregisters later.
  if (result == 0 || result == 3) sink_registered_ = true;
}

// Setting the task ids back to -1 means that a video packet arriving after Stop posts both tasks
// again. Packets already queued stay in pending_.
void KIVODownStream::Stop() {
  if (IsVideoType(stream_type_.load()) && jitter_started_.exchange(false)) jitter_->Stop();
  if (stream_type_.load() == 1 && sink_registered_.exchange(false)) {
    ZVCSinkManager::Instance()->Unreg(SINK_AUDIO_SEND_ARQ_REQUEST, tinyIdText(), kAudioSinkStreamId);
  }
  LossTracker()->Stop();
  resetStatisticInfo();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (drain_task_id_ > 0) looper_->CancelPeriodTask(drain_task_id_);
  if (clean_task_id_ > 0) looper_->CancelPeriodTask(clean_task_id_);
  drain_task_id_ = -1;
  clean_task_id_ = -1;
}

// Runs the task at once when the caller is already on the loop, so its effects are visible to the
// caller's next step. Otherwise the task is posted with a weak reference and does nothing if the
// stream is gone by then. PostToLoop is the variant for callers that must not be re-entered.
void KIVODownStream::RunOnLoop(std::function<void(KIVODownStream&)> task) {
  if (looper_->IsCurrentThread()) {
    task(*this);
    return;
  }
  looper_->PostTask(ZV_FROM_HERE, [weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

// The mutex is held only while the pointer is copied, so the callback runs without it and may
// itself call SetCallback. The result is null once the owner is gone; callers have to check.
std::shared_ptr<IKIVODownStreamCallback> KIVODownStream::LockCallback() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return callback_.lock();
}

// When several threads see the same old time, the compare-exchange lets one of them win, so a
// burst logs one line per kind and interval. A slot still at 0 passes at once.
bool KIVODownStream::AllowBadPacketLog(size_t kind) {
  if (kind >= kBadPacketLogKinds) return false;
  const uint64_t now = zvf_gettickcount();
  uint64_t last = bad_log_ms_[kind].load();
  if (last != 0 && now - last < kBadPacketLogIntervalMs) return false;
  return bad_log_ms_[kind].compare_exchange_strong(last, now);
}

// ---- receiving ----

void KIVODownStream::ReceiveUdtPkg(ZVCopyOnWriteBuffer packet, uint64_t receiveMs) {
  if (stream_type_.load() == 1) {
    // An audio packet is parsed, counted and written to the receive buffer
    // on the receiving thread, in every mode: that costs less than handing
    // it to the stream's loop (a wake-up of its thread for every packet),
    // and everything it touches is locked or atomic.
    ReceiveUdtPkgInternal(packet, receiveMs);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A full list drops the arriving packet, which bounds memory while the loop is stalled.
  if (pending_.size() >= kMaxPendingPackets) return;
  pending_.emplace_back(std::move(packet), receiveMs);
  // Both tasks are posted on demand, under mutex_, so two receiving threads can't each post one.
  if (drain_task_id_ < 0) {
    drain_task_id_ = looper_->PostPeriodTask(ZV_FROM_HERE, kDrainPeriodMs, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) {
        if (auto looper = ZVCIOLooper::GetCurrentThreadLooper()) looper->CancelCurrentPeriodTask();
        return;
      }
      self->ProcessCache();
    }, true);
  }
  if (clean_task_id_ < 0) {
    // Ages the joiner's incomplete frames once the joiner exists.
    clean_task_id_ = looper_->PostPeriodTask(ZV_FROM_HERE, kJoinerCleanPeriodMs, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) {
        if (auto looper = ZVCIOLooper::GetCurrentThreadLooper()) looper->CancelCurrentPeriodTask();
        return;
      }
      self->Joiner()->ClearLocalCache();
    }, true);
  }
}

void KIVODownStream::ProcessCache() {
  std::list<std::pair<ZVCopyOnWriteBuffer, uint64_t>> batch;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The swap empties the list in constant time, so parsing and callbacks run without mutex_ and
    // receiving threads aren't held up by a large batch.
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  if (batch.size() >= kLargeDrainLog) {
    DOWN_LOG(kLevelInfo, "down stream [%d] recv cacheList :%d", stream_type_.load(), static_cast<int>(batch.size()));
  }
  for (const auto& entry : batch) ReceiveUdtPkgInternal(entry.first, entry.second);
}

// Parses one datagram, drops it or passes it to the audio or video path. Delay and packet counts
// are taken after the type checks, so packets of another stream type don't skew them. Audio calls
// this on the receiving thread and video on the loop.
void KIVODownStream::ReceiveUdtPkgInternal(const ZVCopyOnWriteBuffer& packet, uint64_t receiveMs) {
  const size_t size = packet.size();
  // Counted before parsing, so malformed datagrams are included. Each one adds 36 bytes to its own
  // size: 1000 bytes count as 1036.
  total_bytes_ += size + 36;
  UdtParsedPacket parsed;
  const UdtParseError error = ParseUdtPacket(packet.cdata(), size, &parsed);
  // Every error returns from here, so the code below can rely on a parsed head and body.
  switch (error) {
    case UdtParseError::kOk:
      break;
    case UdtParseError::kNullBuffer:
      if (AllowBadPacketLog(kLogNull)) DOWN_LOG(kLevelWarn, "invalid udt pkg, null buffer!!!");
      return;
    case UdtParseError::kBeforeStxEtx:
      if (AllowBadPacketLog(kLogBeforeStx)) DOWN_LOG(kLevelWarn, "invalid udt pkg, before parse STX ETX");
      return;
    case UdtParseError::kBadStxEtx:
      if (AllowBadPacketLog(kLogStxEtx)) {
        DOWN_LOG(kLevelWarn, "invalid udt pkg, STX[%d] ETX[%d]!!!", packet.cdata()[0], packet.cdata()[size - 1]);
      }
      return;
    case UdtParseError::kShortHeadV3:
      if (AllowBadPacketLog(kLogShortV3)) DOWN_LOG(kLevelWarn, "invalid pkg size, before parse UdtPkgHeadV3!!!");
      return;
    case UdtParseError::kShortTlvV3:
      if (AllowBadPacketLog(kLogShortTlv)) {
        DOWN_LOG(kLevelWarn, "Invalid pkg size, before parse UDtPckHeadV3 TLV!!!");
      }
      return;
    case UdtParseError::kShortHeadV2:
      if (AllowBadPacketLog(kLogShortV2)) DOWN_LOG(kLevelWarn, "invalid pkg size, before parse UdtPkgHeadV2!!!");
      return;
    case UdtParseError::kShortForSize:
      if (AllowBadPacketLog(kLogSize)) {
        DOWN_LOG(kLevelWarn, "invalid pkg size, nBufLen[%d] nUdtPkgSize[%d]!!!", static_cast<int>(size),
                 static_cast<int>(parsed.size));
      }
      return;
    case UdtParseError::kShortControlHead:
      if (AllowBadPacketLog(kLogBeforeControl)) {
        DOWN_LOG(kLevelWarn, "invalid pkg size, before parse ContrlPkgHead!!!");
      }
      return;
    case UdtParseError::kNoBody:
      if (AllowBadPacketLog(kLogAfterControl)) DOWN_LOG(kLevelWarn, "invalid pkg size, after parse ContrlPkgHead!!!");
      return;
  }

  // The TLV area of version 3: a failed walk is logged and the packet still
  // goes on.
  ZVCopyOnWriteBuffer extra;
  // The low 16 bits of a clock can be 0, so presence needs a flag of its own.
  bool has_send_clock = false;
  uint16_t send_clock = 0;
  if (parsed.tlv != nullptr) {
    TlvWalkFailure failure;
    const TlvWalkError walk = ParseTlv(
        parsed.tlv, parsed.tlv_length,
        [&](uint16_t type, const uint8_t* value, size_t length) {
          if (type == kTlvAudioExtraData) {
            extra = ZVCopyOnWriteBuffer(value, length);
          } else if (type == kTlvSendClock && length >= 2) {
            // The sender's send time, low 16 bits of its synchronised clock.
            has_send_clock = true;
            // High byte first: 0x12 0x34 gives 0x1234.
            send_clock = static_cast<uint16_t>((value[0] << 8) | value[1]);
          }
          return true;
        },
        &failure);
    if (walk == TlvWalkError::kShortArea && AllowBadPacketLog(kLogTlvShortArea)) {
      DOWN_LOG(kLevelWarn, "TLV Parse failed, tlv_size less than tlv_head_size: %d",
               static_cast<int>(failure.area_length));
    } else if (walk == TlvWalkError::kEntryOverrun && AllowBadPacketLog(kLogTlvOverrun)) {
      DOWN_LOG(kLevelWarn, "Invalid pkg size, while parse tag!!! TLVBufLen: %d, ReadSize: %d, ValueLen: %d",
               static_cast<int>(failure.area_length), static_cast<int>(failure.read_size),
               static_cast<int>(failure.value_length));
    }
  }

  const int type = stream_type_.load();
  // While the stream's own type is 0, every packet ends here, as does one whose type differs. The
  // unknown-type warning below is therefore reached only when both agree on a type other than 1,
  // 2, 3 and 7.
  if (type == 0 || type != parsed.stream_type) return;
  if (!IsKnownType(parsed.stream_type)) {
    if (AllowBadPacketLog(kLogStreamType)) {
      DOWN_LOG(kLevelWarn, "invalid stream type, nStreamType[%d]!!!", static_cast<int>(parsed.stream_type));
    }
    return;
  }
  // Placed ahead of the split because audio and video both feed the delay figure; the last
  // argument tells them apart.
  if (has_send_clock) RecordOneWayDelay(send_clock, receiveMs, type == 1);
  if (type == 1) {
    CountAudioPacket(parsed, size, receiveMs);
    ProcessAudio(packet, parsed, receiveMs, std::move(extra));
    return;
  }
  CountVideoPacket(parsed, size, receiveMs);
  ProcessVideo(parsed, receiveMs);
}

void KIVODownStream::ProcessVideo(const UdtParsedPacket& parsed, uint64_t receiveMs) {
  const UdtPacketKind kind = ClassifyUdtPacketType(parsed.packet_type);
  // Only raw and resent packets go to the tracker from here. The joiner gets every kind, and the
  // sequences it rebuilds reach the tracker through OnNotifyUdtPkgSeqsRecoveredByFEC.
  if ((kind == UdtPacketKind::kRaw || kind == UdtPacketKind::kResent) && video_arq_.load()) {
    LossTracker()->ReceiveUdtPkg(parsed.packet_seq);
  }
  tagContrlPkgHead head;
  // The head lives on this stack frame, so its address is good only for the duration of the joiner
  // call.
  head.timestamp = parsed.timestamp;
  head.stream_type = parsed.stream_type;
  head.frame_type = parsed.frame_type;
  Joiner()->ReceiveUdtPkg(receiveMs, parsed.version == 3, parsed.packet_seq, &head, parsed.body,
                          static_cast<int>(parsed.body_length));
  // The exchange reports the first packet once in the stream's life; cleanPkgJoinner doesn't clear
  // the flag.
  if (!first_packet_reported_.exchange(true)) {
    const std::string user = tinyIdText();
    const int type = stream_type_.load();
    ZVCKeyPointReportModule::getInstance()->setRemoteQuality(user, 40027, 0, static_cast<KivoStreamType>(type));
    if (type == 2) ZVCKeyPointReportModule::getInstance()->tagKeyPointVideo(user, 32001);
  }
}

// Must run on a stream owned by a shared_ptr, since shared_from_this throws otherwise. The
// callbacks are set before the pair is stored, so a thread fetching a replacement stage never
// finds it unwired.
void KIVODownStream::WireRepairStages(std::shared_ptr<KIVOARQRecover> tracker, std::shared_ptr<KIVOPkgJoiner> joiner) {
  auto self = shared_from_this();
  tracker->SetCallback(std::shared_ptr<IKIVOARQRecoverCallback>(self, static_cast<IKIVOARQRecoverCallback*>(this)));
  joiner->SetCallback(std::shared_ptr<IKIVOPkgJoinerCallback>(self, static_cast<IKIVOPkgJoinerCallback*>(this)));
  std::lock_guard<std::mutex> lock(repair_mutex_);
  loss_tracker_ = std::move(tracker);
  joiner_ = std::move(joiner);
}

// Hands out shared ownership, so a stage in use outlives its replacement by cleanPkgJoinner.
std::shared_ptr<KIVOPkgJoiner> KIVODownStream::Joiner() const {
  std::lock_guard<std::mutex> lock(repair_mutex_);
  return joiner_;
}

std::shared_ptr<KIVOARQRecover> KIVODownStream::LossTracker() const {
  std::lock_guard<std::mutex> lock(repair_mutex_);
  return loss_tracker_;
}

bool KIVODownStream::VideoJitterBufferCacheTooMuch() const {
  return IsVideoCacheTooMuch(jitter_->GetCacheFrameNumber(), jitter_->GetCacheDuration());
}

void KIVODownStream::ProcessAudio(const ZVCopyOnWriteBuffer&, const UdtParsedPacket& parsed, uint64_t,
                                  ZVCopyOnWriteBuffer extra) {
  ZVSAudioFrame frame;
  frame.timestamp_ms = parsed.timestamp;
  // The audio frame carries a 16-bit sequence, so packet 65537 becomes 1.
  frame.seq = static_cast<uint16_t>(parsed.packet_seq & 0xFFFF);
  frame.source_kind = 6;
  frame.codec_format = 0;
  frame.data_type = 0;
  frame.packet_type = static_cast<uint32_t>(ClassifyUdtPacketType(parsed.packet_type));
  frame.payload = ZVCopyOnWriteBuffer(parsed.body, parsed.body_length);
  frame.extra_data = std::move(extra);
  frame.has_ulma_header = 1;
  const std::string user = tinyIdText();
  audio::AudioEngine::GetInstance()->AppendRemoteAudioData(user, frame);
  // Shares its flag with the video path; a stream has one type, so only one of the two reports.
  if (!first_packet_reported_.exchange(true)) {
    ZVCKeyPointReportModule::getInstance()->tagKeyPointAudio(user, 32005);
  }
}

size_t KIVODownStream::pendingPackets() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pending_.size();
}

bool KIVODownStream::periodTasksRunning() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return drain_task_id_ > 0 || clean_task_id_ > 0;
}

// ---- settings ----

void KIVODownStream::UpdateRTT(const uint32_t& ms) {
  // The value is kept twice: OnSendARQRequest compares rtt_ms_ with its limit, while the tracker
  // paces its repeats by a copy of its own.
  rtt_ms_ = ms;
  LossTracker()->UpdateRTT(ms);
}

// The flags are read for each packet or request, so a change takes effect without a restart.
// Switching video off stops feeding the tracker and sending its requests, but leaves its list and
// scan task in place.
void KIVODownStream::EnableARQ(bool audio, bool video) {
  audio_arq_ = audio;
  video_arq_ = video;
}

void KIVODownStream::SetCommonPlayConfig(const _KIVOCommonPlayConfigParam& param, bool accDecode) {
  {
    // playConfig() returns this copy, possibly before the loop has applied it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    play_config_ = param;
  }
  low_latency_ = param.low_latency != 0;
  // The engine calls run on the loop: callers may hold their own locks.
  RunOnLoop([param, accDecode](KIVODownStream& self) { self.ApplyPlayConfig(param, accDecode); });
}

// Hands the settings to the audio engine and the jitter buffer. Each group has its own check, so
// one that fails is skipped without holding back the rest, and what was set before stays in force
// for it.
void KIVODownStream::ApplyPlayConfig(const _KIVOCommonPlayConfigParam& param, bool accDecode) {
  auto* engine = audio::AudioEngine::GetInstance();
  const std::string user = tinyIdText();
  if (param.audio_block != 0) {
    engine->SetRemoteAudioBlockThreshold(user, static_cast<int>(param.audio_block));
  }
  // A maximum of 0 or one below the minimum skips the group: a minimum of 200 with a maximum of
  // 100 changes nothing. The target is set to the maximum.
  if (param.audio_max_cache != 0 && param.audio_max_cache >= param.audio_min_cache) {
    audio::AudioCacheParams cache;
    cache.force_loading = false;
    cache.target_cache_duration = static_cast<int32_t>(param.audio_max_cache);
    cache.min_cache_duration = static_cast<int32_t>(param.audio_min_cache);
    cache.max_cache_duration = static_cast<int32_t>(param.audio_max_cache);
    engine->SetRemoteAudioCacheParams(user, cache);
  }
  // Holds for equal values too, so an expiry of 0 with a cache maximum of 0 is applied.
  if (param.expired_duration <= param.audio_max_cache) {
    audio::AudioNetEQParams neteq;
    neteq.expired_extra_duration = static_cast<int32_t>(param.expired_duration);
    // The parameters are integers in tenths, and in thousandths for the probability: a peak factor
    // of 15 becomes 1.5 and a limit probability of 50 becomes 0.05.
    neteq.peak_factor = static_cast<float>(param.peak_factor) / 10.0f;
    neteq.keep_factor = static_cast<float>(param.keep_factor) / 10.0f;
    neteq.limit_probability = static_cast<float>(param.limit_probability) / 1000.0f;
    engine->SetRemoteAudioNetEQParams(user, neteq);
  }
  // One product scales both counts: factors 2 and 1 turn high 8 and low 4 into 16 and 8. A 0 in
  // either factor makes both counts 0.
  const uint32_t factor = param.switch_factor_by_number * param.switch_factor_by_cpu;
  jitter_->SetHWCacheFrameCount(factor * param.cache_frame_count_high, factor * param.cache_frame_count_low);
  DOWN_LOG(kLevelInfo,
           "KIVODownStream: SetCommonPlayConfig frame: high[%u], low[%u], switch_factor_by_cpu[%u], "
           "switch_factor_by_number[%u], accDecode:%d",
           factor * param.cache_frame_count_high, factor * param.cache_frame_count_low, param.switch_factor_by_cpu,
           param.switch_factor_by_number, accDecode ? 1 : 0);
  if (param.audio_min_cache != 0) {
    // The jitter buffer is given seconds: 200 ms becomes 0.2.
    jitter_->SetMinCacheDuration(static_cast<float>(param.audio_min_cache) / 1000.0f);
  }
  jitter_->SetAccDecode(accDecode);
}

_KIVOCommonPlayConfigParam KIVODownStream::playConfig() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return play_config_;
}

void KIVODownStream::SetVideoCodecDataProcessingCallbackParams(
    const morvik::basic::VideoCodecDataProcessingCallbackParams& params) {
  // Captured by value, because a posted task can run after the caller's object is gone.
  RunOnLoop([params](KIVODownStream& self) {
    self.video_codec_params_ = params;
    self.jitter_->SetVideoCodecDataProcessingCallbackParams(params);
  });
}

void KIVODownStream::SetAVSyncPlayAudioSource(const std::string& user) {
  RunOnLoop([user](KIVODownStream& self) {
    self.av_sync_audio_source_ = user;
    self.jitter_->SetAVSyncPlayAudioSource(user);
  });
}

void KIVODownStream::ResetHasReportRecvFirstIFrame() {
  // Only this flag is cleared. first_key_frame_reported_ stays set, which is how
  // OnNetworkReceiveVideoFrame tells a report after a reset from the very first one.
  RunOnLoop([](KIVODownStream& self) { self.key_frame_reported_since_reset_ = false; });
}

// Throws away half-received state: queued packets go at once, then the loop swaps in a fresh
// tracker and joiner. The RTT and the tiny id are carried over, since new objects would start from
// their defaults. For audio only the engine's obsolete status is reset.
void KIVODownStream::cleanPkgJoinner() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pending_.clear();
  }
  RunOnLoop([](KIVODownStream& self) {
    const int type = self.stream_type_.load();
    if (IsVideoType(type)) {
      auto old_tracker = self.LossTracker();
      // Another thread may still hold the old tracker, so its scan is cancelled now instead of
      // waiting for its destructor.
      old_tracker->Stop();
      // The new tracker has no newest sequence yet, so the next packet becomes its baseline and
      // packets missed across the reset aren't requested.
      auto tracker = std::make_shared<KIVOARQRecover>(self.looper_);
      tracker->UpdateRTT(old_tracker->rtt());
      auto joiner = std::make_shared<KIVOPkgJoiner>();
      joiner->SetTinyId(self.Joiner()->GetTinyId());
      self.WireRepairStages(std::move(tracker), std::move(joiner));
    } else if (type == 1) {
      audio::AudioEngine::GetInstance()->ResetRemoteAudioObsoleteStatus(self.tinyIdText());
    }
  });
}

void KIVODownStream::ReceiveVideoARQResponse(const std::vector<uint32_t>& seqs) {
  RunOnLoop([seqs](KIVODownStream& self) {
    // The loss list has no lock of its own, so entries are removed on the loop.
    auto tracker = self.LossTracker();
    for (uint32_t seq : seqs) tracker->RemoveLossUdtPkg(seq);
  });
}

// ---- retransmission requests ----

void KIVODownStream::OnSendARQRequest(const std::vector<uint32_t>& seqs) {
  // The scan has already counted this request against each sequence, so a batch held back here or
  // by the next check still uses up one of its attempts.
  if (!video_arq_.load() || seqs.empty()) return;
  // A resend would come too late to help a stream this fluid on a link this slow.
  if (Joiner()->GetVideoFPS(KIVOPkgJoiner::FpsReader::kArq) >= kNoArqMinFps && rtt_ms_.load() > kNoArqAboveRttMs) return;
  // Counted only after both checks, so the statistics hold requests that were let through.
  for (uint32_t seq : seqs) net_statistics_.AddARQRequestPacket(seq);
  if (auto callback = LockCallback()) callback->OnSendVideoARQRequest(stream_key_, seqs);
}

void KIVODownStream::OnSendAudioARQRequest(const std::vector<uint32_t>& seqs) {
  // Called from the audio side: only post, never call the room here.
  looper_->PostTask(ZV_FROM_HERE, [weak = weak_from_this(), seqs] {
    // The switch is read when the task runs, so turning audio ARQ off also drops requests already
    // queued.
    auto self = weak.lock();
    if (!self || !self->audio_arq_.load() || seqs.empty()) return;
    if (auto callback = self->LockCallback()) callback->OnSendAudioARQRequest(self->stream_key_, seqs);
  });
}

// A rebuilt packet counts as arrived: the tracker erases its entry, or advances if the sequence is
// the newest so far. Sequences are cut to the tracker's 32 bits.
void KIVODownStream::OnNotifyUdtPkgSeqsRecoveredByFEC(const std::vector<uint64_t>& seqs) {
  const bool arq = video_arq_.load();
  auto tracker = LossTracker();
  for (uint64_t seq : seqs) {
    net_statistics_.AddFECRecoverPacket(static_cast<uint32_t>(seq));
    if (arq) tracker->ReceiveUdtPkg(static_cast<uint32_t>(seq));
  }
}

// ---- video frames ----

void KIVODownStream::OnNetworkReceiveVideoFrame(const ZVSVideoFrame& frame) {
  const int type = stream_type_.load();
  // The type and profile checks come first, so a rejected frame neither triggers the key frame
  // report nor reaches the jitter buffer.
  if (!IsVideoType(frame.stream_type) || frame.stream_type != type) {
    DOWN_LOG(kLevelWarn, "【warning】drop video frame, tinyid[%s], invalid streamType[%d] m_nStreamType[%d]",
             tinyIdText().c_str(), frame.stream_type, type);
    return;
  }
  const int profile = frame.profile_type;
  // Profiles 1 to 3 and 11 to 14 pass; 4 to 10 are dropped like any other value.
  if (!(profile == 1 || profile == 2 || profile == 3 || (profile >= 11 && profile <= 14))) {
    DOWN_LOG(kLevelWarn, "【warning】drop video frame, tinyid[%s], invalid profileType[%d]", tinyIdText().c_str(),
             profile);
    return;
  }
  const bool intra = frame.frame_type == 0 || frame.frame_type == 8;
  const bool first = !first_key_frame_reported_.load() && intra;
  const bool again = first_key_frame_reported_.load() && !key_frame_reported_since_reset_.load();
  if (first || again) {
    first_key_frame_reported_ = true;
    key_frame_reported_since_reset_ = true;
    if (auto callback = LockCallback()) callback->OnRecvFirstIFrame(stream_key_);
  }
  // Custom messages ride at the start of the frame; each goes into the
  // jitter buffer as a frame of its own, ahead of the frame.
  sei_frames_.clear();
  KIVOSEIMessageReciever::parseSEIBuffer(&frame, &sei_frames_);
  // Message frames skip the reference check and go straight into the buffer.
  for (const ZVSVideoFrame& sei : sei_frames_) jitter_->PushFrame(sei);
  // The finder may push the frame on within this same call, so no lock is held across it.
  ref_finder_.checkRefFrame(frame);
}

// Only a frame the buffer accepted is acknowledged. A refused one is logged with the last decoded
// position, and the reference state and acknowledgement are left untouched.
void KIVODownStream::OnCompleteFrame(ZVSVideoFrame& frame) {
  const int type = stream_type_.load();
  if (!jitter_->PushFrame(frame)) {
    uint32_t gop = 0, seq = 0;
    uint64_t index = 0;
    jitter_->GetLastDecodeFrameInfo(gop, index, seq);
    DOWN_LOG(kLevelWarn,
             "【warning】video frame cann't be added to jitter buffer, tinyid[%s], currFrame[%u:%lld] "
             "lastFrame[%u:%lld] seq[%lld:%lld]",
             tinyIdText().c_str(), frame.gop_index, static_cast<long long>(frame.gop_frame_index), gop,
             static_cast<long long>(index), static_cast<long long>(frame.seq), static_cast<long long>(seq));
    return;
  }
  // Profile 14 passes the input check but isn't in this range: it reports a distance of 0 and
  // sends no acknowledgement.
  const bool rps = frame.profile_type >= 11 && frame.profile_type <= 13;
  status_.setIntStatus(17012, type, rps ? static_cast<long long>(KIVORefFinder::RefDistance(frame)) : 0);
  uint32_t gop = 0, index = 0, count = 0;
  uint16_t bitmap = 0;
  ref_finder_.getRpsAckInfo(frame.pid, gop, index, count, bitmap);
  if (!rps) return;
  if (auto callback = LockCallback()) callback->OnSendRPSAckInfo(stream_key_, gop, index, count, bitmap);
}

void KIVODownStream::onRequestKeyFrame() { RequestKeyFrame(); }

// The common end of three triggers: onRequestKeyFrame, a dropped frame and a jitter buffer reset.
// Without a live callback it does nothing.
void KIVODownStream::RequestKeyFrame() {
  if (auto callback = LockCallback()) callback->OnSendVideoKeyFrameRequest(stream_key_);
}

// Queues the task even when called on the loop, so it runs only after the current call has
// unwound. Notifications made under the jitter buffer's mutex depend on this; RunOnLoop could run
// the task inside that lock.
void KIVODownStream::PostToLoop(std::function<void(KIVODownStream&)> task) {
  looper_->PostTask(ZV_FROM_HERE, [weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void KIVODownStream::OnNotifyFrameOut(ZVSVideoFrame& frame) {
  // Called with the buffer's mutex held: copy and leave.
  PostToLoop([frame](KIVODownStream& self) {
    // Type 17 frames carry a message, delivered below, so they don't move the reference finder
    // forward.
    if (frame.frame_type != 17) self.ref_finder_.clearTo(frame.pid);
    // A resend can no longer help a frame that has already left the buffer, so losses up to its
    // sequence are forgotten and not requested again.
    self.LossTracker()->ClearLossUdtPkgToSeq(frame.seq);
    // Message frames count towards the output rate as well.
    self.video_output_rate_.Update(frame.data.size(), static_cast<int64_t>(zvf_gettickcount()));
    if (frame.frame_type != 17) return;
    if (auto callback = self.LockCallback()) callback->OnReceiveSEIMessage(self.stream_key_, frame.data);
  });
}

// Answered on the calling thread instead of being posted, because the caller expects info to be
// filled on return.
void KIVODownStream::OnGetRemoteAudioSyncInfo(const std::string& user, audio::AudioSyncInfo& info) {
  audio::AudioEngine::GetInstance()->GetRemoteAudioStatus(user, info);
}

void KIVODownStream::OnNotifyRemoteAudioSyncDelay(const std::string& user, uint32_t ms) {
  audio::AudioEngine::GetInstance()->SetRemoteAudioAVSyncDelay(user, static_cast<int>(ms));
}

void KIVODownStream::OnNotifyFrameDrop() {
  // Later frames may refer to the dropped one, so decoding needs a new key frame to start from.
  PostToLoop([](KIVODownStream& self) {
    DOWN_LOG(kLevelInfo, "KIVODownStream : VideoJitterBuffer Drop Frame, Request Key Frame!");
    self.RequestKeyFrame();
  });
}

void KIVODownStream::OnNotifyJitterReset() {
  // Posted even on the loop: the buffer may call this from inside a push
  // that the reference finder started.
  PostToLoop([](KIVODownStream& self) {
    DOWN_LOG(kLevelInfo, "KIVODownStream : VideoJitterBuffer Reset, Request Key Frame!");
    self.RequestKeyFrame();
    // The finder restarts with the buffer, so that it doesn't match new frames against references
    // from before the reset.
    self.ref_finder_.reset();
  });
}

}  // namespace zvmorvik

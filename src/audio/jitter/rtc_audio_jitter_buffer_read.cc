// The read path of the adaptive jitter buffer: continuous 10 ms passes of
// decision, packet taking, decoding and the signal operations.
#include <algorithm>
#include <cstring>

#include "audio/codec/opus_fec_40ms.h"
#include "audio/engine/audio_delay_ledger.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/accelerate.h"
#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/buffer_level_filter.h"
#include "audio/jitter/decision_logic.h"
#include "audio/jitter/delay_manager.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/nack_tracker.h"
#include "audio/jitter/normal.h"
#include "audio/jitter/packet_buffer.h"
#include "audio/jitter/preemptive_expand.h"
#include "audio/jitter/rtc_audio_jitter_buffer.h"
#include "audio/jitter/stream_selector.h"
#include "audio/jitter/sync_buffer.h"
#include "base/buffer/zv_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

namespace {
constexpr uint32_t kCodecOpus = 11;
constexpr int kErrorNoDecoder = 3;
constexpr int kErrorAccelerate = 5;
constexpr int kErrorPreemptive = 6;
constexpr int kErrorBadOperation = 10;
constexpr int kErrorShortOutput = 13;
constexpr int kErrorDecodedTooLong = 14;
constexpr int kErrorExtraction = 16;
constexpr size_t kMaxOutputSamples = NetEQAudioFrame::kMaxDataSizeSamples;

bool IsTimeScaleMode(Modes m) {
  return m == kModeAccelerateSuccess || m == kModeAccelerateLowEnergy || m == kModePreemptiveExpandSuccess ||
         m == kModePreemptiveExpandLowEnergy;
}

// Process-wide count of logged payload parse failures (the first 10).
std::atomic<int> g_parse_audio_failures{0};
}  // namespace

void RTCAudioJitterBuffer::InitDecision(int sample_rate, int channels) {
  const uint32_t end_timestamp = sync_buffer_ ? sync_buffer_->end_timestamp() : 0;
  fs_mult_ = sample_rate / 8000;
  output_rate_ = sample_rate;
  output_channels_ = channels;
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  decoder_frame_length_ = static_cast<size_t>(240 * fs_mult_);
  bytes_per_pass_ = sample_rate * channels / 50;
  last_mode_ = kModeNormal;
  mute_factors_.assign(static_cast<size_t>(channels), 16384);
  algorithm_buffer_ = std::make_unique<AudioMultiVector>(static_cast<size_t>(channels));
  sync_buffer_ = std::make_unique<SyncBuffer>(static_cast<size_t>(channels), static_cast<size_t>(8640 * fs_mult_));
  // The stream position survives a rebuild for a new format.
  sync_buffer_->set_end_timestamp(end_timestamp);
  background_noise_ = std::make_unique<BackgroundNoise>(static_cast<size_t>(channels));
  background_noise_->set_mode(kBgnOff);
  random_vector_.Reset();
  expand_.reset(ExpandFactory().Create(background_noise_.get(), sync_buffer_.get(), &random_vector_, sample_rate,
                                       static_cast<size_t>(channels)));
  merge_ = std::make_unique<Merge>(sample_rate, static_cast<size_t>(channels), expand_.get(), sync_buffer_.get());
  sync_buffer_->set_next_index(sync_buffer_->Size() - expand_->overlap_length());
  normal_ = std::make_unique<Normal>(sample_rate, background_noise_.get(), expand_.get());
  accelerate_.reset(AccelerateFactory().Create(sample_rate, static_cast<size_t>(channels), *background_noise_));
  preemptive_expand_.reset(PreemptiveExpandFactory().Create(sample_rate, static_cast<size_t>(channels),
                                                            *background_noise_, expand_->overlap_length()));
  const size_t decoded_size = static_cast<size_t>(5760 * channels);
  if (decoded_buffer_.size() < decoded_size) decoded_buffer_.resize(decoded_size);
  pass_bytes_.resize(static_cast<size_t>(bytes_per_pass_));
  pass_length_ = 0;
  pass_offset_ = 0;
  if (!decision_logic_) {
    decision_logic_.reset(DecisionLogic::Create(sample_rate, output_size_samples_, kPlayoutOn, *packet_buffer_,
                                                delay_manager_.get(), buffer_level_filter_.get(), &tick_timer_));
  }
  decision_logic_->SetSampleRate(sample_rate, output_size_samples_);
}

int RTCAudioJitterBuffer::ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) {
  if (!out || out->frame_len_ms < 1) return 0;
  int result = 0;
  FirstPlayNotice first_play;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto stats = statistics_.lock();
    // A frozen process (or a starved device thread) reads again seconds
    // later: what came from the network meanwhile is as late as a stalled
    // relay's backlog, though the output never ran dry.
    // So does a first read long after the first packet came (a device that
    // started late, or restarted when the party entered again): what
    // waited for it would otherwise play that late for good.
    NoteReadLocked();
    if (!PlaysLocked(stats.get())) return 0;
    if (stats) stats->RTCBlockCalculate(packet_buffer_->Empty(), mute_monitor_.IsLowEnergy(), mute_monitor_.IsMute());
    const int bytes = static_cast<int>(static_cast<int64_t>(out->frame_len_ms) * output_rate_ * output_channels_ * 2 / 1000);
    if (staging_frame_.capacity < bytes && !staging_frame_.ReSize(bytes)) return 0;
    staging_frame_.length = ReadPCMData(staging_frame_.data, bytes);
    WriteStagingToTrackLocked(out->frame_len_ms);
    result = ReadTrackLocked(out);
    MarkPlayedOutLocked(*out, result);
    if (!muted_) {
      out->extra_data = last_decoded_info_.extra_data;
      data_callbacker_.AppendRawFormatData(out);
      out->extra_data = ZVCopyOnWriteBuffer();
      last_decoded_info_.extra_data = ZVCopyOnWriteBuffer();
    }
    if (on_frame) on_frame(out);
    if (stats) {
      const int packets = delay_manager_->NetTargetLevel() >> 8;
      ReportReadLocked(*stats, static_cast<unsigned>(packets * FrameLenInMsLocked()));
      stats->SetJitter(static_cast<unsigned>(packets));
    }
    first_play = TakeFirstPlayLocked(result);
  }
  first_play.Deliver();
  return result;
}

void RTCAudioJitterBuffer::NoteReadLocked() {
  const uint64_t now_ms = zvf_gettickcount();
  if (ReadStalledLocked(now_ms)) {
    read_stall_pending_ = true;
    // What was decoded but not yet played when the reads stopped (the
    // sync buffer's future, the rest of a pass, the playout track) is as
    // old as the stall: played first, a device restarted after 3 s began
    // with 10-20 ms of what was said 3 s before.
    if (sync_buffer_) sync_buffer_->set_next_index(sync_buffer_->Size());
    pass_length_ = pass_offset_ = 0;
    track_.MoveReadPos(track_.AvailableReadSize());
  }
  last_read_ms_ = now_ms;
}

bool RTCAudioJitterBuffer::ReadStalledLocked(uint64_t now_ms) const {
  const uint64_t since_ms = last_read_ms_ != 0 ? last_read_ms_ : first_write_ms_;
  return since_ms != 0 && now_ms - since_ms >= kReadStallMs;
}

bool RTCAudioJitterBuffer::PlaysLocked(RemoteAudioStatistics* stats) {
  if (!eos_mode_ && !(packet_buffer_->DurationMs() == 0 && !selector_->IsStreamSelected(user_id_))) return true;
  if (stats) {
    stats->RTCBlockCalculate(false, true, true);
    stats->SetPlayEnergy(0);
  }
  return false;
}

void RTCAudioJitterBuffer::WriteStagingToTrackLocked(uint32_t frame_len_ms) {
  staging_frame_.sample_rate = static_cast<uint32_t>(output_rate_);
  staging_frame_.channels = static_cast<uint32_t>(output_channels_);
  staging_frame_.bits_per_sample = 16;
  staging_frame_.codec_format = 99;  // PCM
  staging_frame_.data_type = 0;
  staging_frame_.frame_len_ms = frame_len_ms;
  staging_frame_.samples_per_channel = static_cast<uint32_t>(staging_frame_.length / 2 / std::max(output_channels_, 1));
  track_.WriteData(&staging_frame_);
}

int RTCAudioJitterBuffer::ReadTrackLocked(AudioFrame* out) {
  sync_info_.buffered_duration_ms.store(static_cast<uint32_t>(packet_buffer_->DurationMs()));
  const int result = std::max(track_.UnsafeReadData(out), 0);
  out->timestamp_ms = sync_info_.playing_timestamp_ms.load();
  return result;
}

void RTCAudioJitterBuffer::MarkPlayedOutLocked(const AudioFrame& out, int bytes) {
  if (bytes <= 0 || muted_ || !first_packet_received_ || output_rate_ <= 0) return;
  // The stamp is the newest decoded packet's, whose first sample lies a
  // packet before the end of the decoded audio still to play; what left
  // now lies before that by the rest of the sync buffer, what is left of
  // the last pass, what the playout track still holds and the block itself.
  const double rate_khz = output_rate_ / 1000.0;
  const double after_ms = (static_cast<double>(sync_buffer_->FutureLength()) -
                           static_cast<double>(decoder_frame_length_)) / rate_khz;
  const double bytes_per_ms = 2.0 * std::max(output_channels_, 1) * rate_khz;
  const double block_ms = static_cast<double>(bytes) / bytes_per_ms;
  const double pass_left_ms = static_cast<double>(std::max(pass_length_ - pass_offset_, 0)) / bytes_per_ms;
  AudioDelayLedger::Mark(AudioDelayLedger::kPlayedOut, out.timestamp_ms,
                         after_ms + pass_left_ms + block_ms + std::max(track_.AvailableReadDurationInMs(), 0));
}

void RTCAudioJitterBuffer::ReportReadLocked(RemoteAudioStatistics& stats, unsigned balance_threshold) {
  stats.SetCacheDuration(static_cast<unsigned>(packet_buffer_->DurationMs()));
  stats.SetBlanceThreshold(balance_threshold);
  stats.SetPlayEnergy(static_cast<unsigned>(std::max(track_.GetMaxEnergyPer2Seconds(), 0)));
}

RTCAudioJitterBuffer::FirstPlayNotice RTCAudioJitterBuffer::TakeFirstPlayLocked(int result) {
  FirstPlayNotice notice;
  if (result > 0 && first_play_pending_) {
    first_play_pending_ = false;
    notice.due = true;
    notice.user_id = user_id_;
    notice.callback = callback_;
  }
  return notice;
}

void RTCAudioJitterBuffer::FirstPlayNotice::Deliver() const {
  if (!due) return;
  if (auto cb = callback.lock()) cb->OnAudioFirstPlay(user_id);
}

int RTCAudioJitterBuffer::ReadPCMData(uint8_t* destination, int bytes) {
  if (bytes_per_pass_ <= 0 || !destination || bytes <= 0) return 0;
  int written = 0;
  while (pass_length_ - pass_offset_ < bytes - written) {
    const int rest = pass_length_ - pass_offset_;
    if (rest > 0) std::memcpy(destination + written, pass_bytes_.data() + pass_offset_, static_cast<size_t>(rest));
    written += rest;
    pass_length_ = pass_offset_ = 0;
    pass_frame_.Reset();
    pass_frame_.muted_ = true;
    RunOnePass(&pass_frame_);
    // A format change inside the pass resizes the pass buffer.
    const size_t want = static_cast<size_t>(bytes_per_pass_);
    if (pass_bytes_.size() < want) pass_bytes_.resize(want);
    const size_t have = pass_frame_.muted_ ? 0
                                           : std::min(want, static_cast<size_t>(pass_frame_.samples_per_channel_ *
                                                                                pass_frame_.num_channels_ * 2));
    if (have > 0) std::memcpy(pass_bytes_.data(), pass_frame_.data_, have);
    if (have < want) std::memset(pass_bytes_.data() + have, 0, want - have);
    pass_length_ = bytes_per_pass_;
  }
  const int need = bytes - written;
  std::memcpy(destination + written, pass_bytes_.data() + pass_offset_, static_cast<size_t>(need));
  pass_offset_ += need;
  return bytes;
}

void RTCAudioJitterBuffer::SendNackIfDue() {
  if (nack_stopwatch_->ElapsedMs() < 20) return;
  if (nack_enabled_ && nack_) {
    const NackTracker::NackList& missing = nack_->GetNackList();
    // Loss is a gap whose packet was still missing when its slot played
    // and did not come after it either (see NackTracker). A gap not yet
    // played may be a packet still on its way: a jittery link reorders by
    // more than the list's threshold, and such gaps raised the floor of
    // calls that lost nothing. Gaps seen while a stall's backlog comes in
    // are what the stall lost (the catch-up forgets them once the backlog
    // is in): no sign that the link loses packets.
    const bool played_over = nack_->TakeLossesPlayedOver() > 0;
    if (!AfterStallLocked() && played_over) OnLossSeenLocked();
    // While the buffer grows towards a floor just raised for loss (the
    // start of a lossy call) repairs need gaps asked for at once. Near its
    // target, or without loss seen, the usual rule holds: a jittery link's
    // reordered packets are not asked for (resent copies taken for them
    // read as loss and raised the floor of a call that had none).
    // The floor counts as the target at once: the delay manager raises its
    // target only on the next packet's arrival, and the pass between (the
    // first loss of a call is seen on it) would keep the usual rule.
    const int target_ms =
        std::max((delay_manager_->TargetLevel() * FrameLenInMsLocked()) >> 8, delay_manager_->minimum_delay_ms());
    const bool catching_up = delay_floor_addition_ms_ > 0 && BufferedMsLocked() + kCatchingUpBelowMs < target_ms;
    nack_->SetCatchingUp(catching_up);
    // The tracker reads a round trip of 0 as unknown and then keeps 50 ms of
    // margin; a measured loopback link smooths to 0 as well, and is given
    // as the 1 ms it is. The first heartbeat answer comes 350-500 ms into
    // a call, while the buffer holds 20-45 ms: with 50 ms of margin no gap
    // of that time could be asked for, and on a lossy link those few
    // losses were most of what the call's first seconds concealed. While
    // catching up, a round trip not yet known is taken as short: a repair
    // that comes too late is dropped like any late packet. Not on a link
    // seen to reorder: there a gap is as likely a packet still on its way,
    // and resent copies behind the originals counted as expired and held
    // the floor of a jittery call raised (one direction 296 ms).
    const bool assume_short = catching_up && !reorder_seen_;
    const int rtt = rtt_measured_ ? std::max(smoothed_rtt_ms_, 1) : assume_short ? 1 : smoothed_rtt_ms_;
    std::vector<uint32_t> list = nack_->GetNackList(rtt);
    // A gap first asked for only as it plays (see GetDecision) is one seen
    // late; later requests of a gap (its resend lost) do not hold playout.
    if (catching_up && !list.empty()) {
      const auto asked = missing.find(static_cast<uint16_t>(list.front()));
      if (asked != missing.end() && asked->second.num_requests == 1) {
        repair_asked_ms_ = static_cast<int64_t>(zvf_gettickcount());
        oldest_asked_seq_ = asked->first;
      }
    }
    if (!list.empty()) {
      if (auto cb = callback_.lock()) cb->OnRequestNack(user_id_, list);
      if (auto stats = statistics_.lock()) {
        std::vector<uint16_t> seqs(list.begin(), list.end());
        stats->RequestARQ(seqs);
      }
    }
  }
  if (nack_stopwatch_) {
    nack_stopwatch_->Restart();
  } else {
    nack_stopwatch_ = tick_timer_.GetNewStopwatch();
  }
}

int RTCAudioJitterBuffer::RunOnePass(NetEQAudioFrame* frame) {
  tick_timer_.Increment();
  dry_passes_ = last_mode_ == kModeExpand ? dry_passes_ + 1 : 0;
  if (dry_passes_ >= kCatchUpAfterDryPasses || read_stall_pending_) long_dry_tick_ = tick_timer_.ticks();
  read_stall_pending_ = false;
  // A stall's backlog is dropped before the gaps are looked at: the packets
  // the stall lost lie before what plays next and are no loss to repair.
  if (!new_stream_reset_pending_) CatchUpLocked();
  if (!target_reached_ && !new_stream_reset_pending_) {
    const int target_ms =
        std::max((delay_manager_->TargetLevel() * FrameLenInMsLocked()) >> 8, delay_manager_->minimum_delay_ms());
    target_reached_ = BufferedMsLocked() >= target_ms;
  }
  SendNackIfDue();
  if (expand_->Muted() && packet_buffer_->Empty()) {
    frame->samples_per_channel_ = output_size_samples_;
    frame->sample_rate_hz_ = output_rate_;
    frame->num_channels_ = sync_buffer_->Channels();
    frame->muted_ = true;
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
    frame->timestamp_ = first_packet_received_ ? timestamp_scaler_.ToExternal(playout_timestamp_) -
                                                     static_cast<uint32_t>(frame->samples_per_channel_)
                                               : 0;
    return 0;
  }
  Operations operation = kUndefined;
  const int decision_error = GetDecision(&operation);
  if (decision_error != 0) {
    last_mode_ = kModeError;
    return decision_error;
  }
  int decoded_length = 0;
  bool took_packets = false;
  const int decode_result = Decode(&operation, &decoded_length, &took_packets);
  if (took_packets && decoded_length <= 0) return decode_result;
  post_decode_vad_.Update(decoded_buffer_.data(), static_cast<size_t>(decoded_length), kSpeech, false, output_rate_);
  if (auto stats = statistics_.lock()) stats->SetOperation(operation);
  algorithm_buffer_->Clear();
  const int op_result = RunOperation(operation, decoded_length);
  if (op_result != 0) return op_result;
  sync_buffer_->PushBack(*algorithm_buffer_);
  size_t out_len = output_size_samples_;
  if (sync_buffer_->Channels() * out_len > kMaxOutputSamples) out_len = kMaxOutputSamples / sync_buffer_->Channels();
  sync_buffer_->GetNextAudioInterleaved(out_len, frame);
  frame->sample_rate_hz_ = output_rate_;
  const size_t overlap = expand_->overlap_length();
  if (sync_buffer_->FutureLength() < overlap) {
    sync_buffer_->set_next_index(sync_buffer_->next_index() - (overlap - sync_buffer_->FutureLength()));
  }
  if (frame->samples_per_channel_ < output_size_samples_) {
    frame->muted_ = true;
    return kErrorShortOutput;
  }
  if (last_mode_ == kModeNormal || last_mode_ == kModeAccelerateFail || last_mode_ == kModePreemptiveExpandFail) {
    background_noise_->Update(*sync_buffer_, post_decode_vad_);
  }
  UpdatePlayoutTimestamp(frame);
  return decode_result != 0 ? decode_result : op_result;
}

int64_t RTCAudioJitterBuffer::BufferedMsLocked() const {
  const int64_t future =
      static_cast<int64_t>(sync_buffer_->FutureLength()) - static_cast<int64_t>(expand_->overlap_length());
  const int64_t decoded_ms = output_rate_ > 0 ? std::max<int64_t>(future, 0) * 1000 / output_rate_ : 0;
  return static_cast<int64_t>(packet_buffer_->DurationMs()) + decoded_ms;
}

void RTCAudioJitterBuffer::UpdatePlayoutTimestamp(NetEQAudioFrame* frame) {
  if (last_mode_ == kModeExpand) {
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  } else {
    const uint32_t t = sync_buffer_->end_timestamp() - static_cast<uint32_t>(sync_buffer_->FutureLength());
    if (static_cast<int32_t>(t - playout_timestamp_) > 0) playout_timestamp_ = t;
  }
  frame->timestamp_ = first_packet_received_ ? timestamp_scaler_.ToExternal(playout_timestamp_) -
                                                   static_cast<uint32_t>(frame->samples_per_channel_)
                                             : 0;
}

int RTCAudioJitterBuffer::GetDecision(Operations* operation) {
  *operation = kUndefined;
  uint32_t end_timestamp = sync_buffer_->end_timestamp();
  if (!new_stream_reset_pending_) {
    const size_t before = packet_buffer_->NumPackets();
    packet_buffer_->DiscardOldPackets(end_timestamp, static_cast<uint32_t>(5 * sample_rate_));
    const size_t dropped = before - packet_buffer_->NumPackets();
    if (dropped > 0) {
      if (auto stats = statistics_.lock()) stats->DiscardExpiredPackets(static_cast<unsigned>(dropped));
    }
    CatchUpLocked();
  }
  const Packet* next = packet_buffer_->PeekNextPacket();
  const int64_t samples_left =
      static_cast<int64_t>(sync_buffer_->FutureLength()) - static_cast<int64_t>(expand_->overlap_length());
  if (IsTimeScaleMode(last_mode_)) {
    decision_logic_->sample_memory_ -= static_cast<int>(samples_left + static_cast<int64_t>(output_size_samples_));
  }
  bool reset_decoder = false;
  *operation = decision_logic_->GetDecision(*sync_buffer_, *expand_, next, last_mode_, &reset_decoder);
  // A gap concealed for its whole length is merged past. When its packet
  // was first asked for just now (the buffer catching up: the first losses
  // of a call are seen only as their gap plays), the repair comes 1-11 ms
  // later and used to arrive just after the merge, to be dropped. The merge
  // waits kRepairWaitMs from the request (the device reads two or more
  // passes at once, so a number of passes would not wait at all); the gap
  // is concealed that much longer when no repair comes.
  if (*operation == kMerge && last_mode_ == kModeExpand && next && repair_asked_ms_ >= 0 &&
      IsNewerUint16(next->SequenceNumber(), oldest_asked_seq_) &&
      static_cast<int64_t>(zvf_gettickcount()) - repair_asked_ms_ < kRepairWaitMs) {
    *operation = kExpand;
  } else if (*operation != kExpand) {
    repair_asked_ms_ = -1;
  }
  if (samples_left >= static_cast<int64_t>(output_size_samples_) && *operation != kMerge &&
      *operation != kAccelerate && *operation != kFastAccelerate && *operation != kPreemptiveExpand) {
    *operation = kNormal;
    return 0;
  }
  decision_logic_->ExpandDecision(*operation);
  if (new_stream_reset_pending_ || *operation == kUndefined) {
    if (!next) return -1;
    stream_timestamp_ = next->Timestamp();
    *operation = kNormal;
    sync_buffer_->IncreaseEndTimestamp(stream_timestamp_ - end_timestamp);
    end_timestamp = stream_timestamp_;
    new_stream_reset_pending_ = false;
    first_played_timestamp_ = stream_timestamp_;
    first_played_known_ = true;
    decision_logic_->SoftReset();
    buffer_level_filter_->Reset();
    delay_manager_->Reset();
    InitDecision(IsSupport(sample_rate_) ? sample_rate_ : 48000, channels_);
    decision_logic_->packet_length_samples_ = FrameLenInSamples();
    delay_manager_->SetPacketAudioLength(FrameLenInMsLocked());
  }
  const int64_t ms10 = 80 * fs_mult_, ms20 = 160 * fs_mult_, ms30 = 240 * fs_mult_;
  const int64_t left = samples_left < 0 ? 0 : samples_left;
  const int64_t frame_len = static_cast<int64_t>(decoder_frame_length_);
  size_t required = output_size_samples_;
  switch (*operation) {
    case kExpand:
      stream_timestamp_ = end_timestamp;
      return 0;
    case kMerge:
      required = std::max(required, merge_->RequiredFutureSamples());
      break;
    case kAccelerate:
    case kFastAccelerate:
      if (left >= ms30) {
        decision_logic_->sample_memory_ = static_cast<int>(left);
        decision_logic_->prev_time_scale_ = true;
        return 0;
      } else if (left >= ms10 && frame_len >= ms30) {
        *operation = kNormal;
        return 0;
      } else if (left < ms20 && frame_len < ms30) {
        required *= 2;
        *operation = kNormal;
      }
      break;
    case kPreemptiveExpand:
      if (left >= ms30 || (left >= ms10 && frame_len >= ms30)) {
        decision_logic_->sample_memory_ = static_cast<int>(left);
        decision_logic_->prev_time_scale_ = true;
        return 0;
      } else if (left < ms20 && frame_len < ms30) {
        required *= 2;
      }
      break;
    default:
      break;
  }
  next = packet_buffer_->PeekNextPacket();
  int extracted = 0;
  if (next) {
    sync_buffer_->IncreaseEndTimestamp(next->Timestamp() - end_timestamp);
    extracted = ExtractPackets(required);
    if (extracted < 0) return kErrorExtraction;
  }
  if (auto stats = statistics_.lock()) stats->ExtractPackets(packet_list_);
  if (!packet_list_.empty()) sync_info_.playing_timestamp_ms.store(packet_list_.back().frame.timestamp_ms);
  if (*operation == kAccelerate || *operation == kFastAccelerate || *operation == kPreemptiveExpand) {
    decision_logic_->sample_memory_ = static_cast<int>(extracted + left);
    decision_logic_->prev_time_scale_ = true;
    if (*operation != kPreemptiveExpand && extracted + left < ms30) *operation = kNormal;
  }
  stream_timestamp_ = end_timestamp;
  return 0;
}

bool RTCAudioJitterBuffer::AfterStallLocked() const {
  return dry_passes_ >= kCatchUpAfterDryPasses ||
         (long_dry_tick_ != 0 && tick_timer_.ticks() - long_dry_tick_ <= kStallBurstPasses);
}

void RTCAudioJitterBuffer::CatchUpLocked() {
  // A stall of the network or of the relay delivers seconds of packets in
  // one burst. Played in order they would keep the call seconds late while
  // accelerate wins back a little at a time (a 3 s stall took ~18 s); the
  // listener is better served by losing the stale part at once. The gap
  // this leaves is bridged like a loss (expand, then merge).
  // Only a backlog that comes after the output ran dry for a while is late:
  // a buffer filled ahead of time (a host writing a file's packets at once)
  // plays, and so does one around a single concealed pass.
  if (!AfterStallLocked()) return;
  const int frame_ms = FrameLenInMsLocked();
  size_t target_ms = static_cast<size_t>((delay_manager_->TargetLevel() >> 8) * frame_ms);
  if (packet_buffer_->DurationMs() <= target_ms + kCatchUpExcessMs) return;
  // The gap before this backlog was the stall, not the network: counted
  // as a delay peak it would keep the target near a second (and the backlog
  // with it) for many seconds after each stall.
  delay_manager_->ForgetStallGap();
  UpdateSyncTargets();
  target_ms = static_cast<size_t>((delay_manager_->TargetLevel() >> 8) * frame_ms);
  if (DropBacklogLocked(target_ms + kCatchUpKeepMs) == 0) return;
  // The level filter followed the backlog up; it starts again from what is
  // left so that the decisions do not race through the rest.
  const size_t frame_samples = FrameLenInSamples();
  buffer_level_filter_->SetFilteredBufferLevel(frame_samples == 0 ? 0 : packet_buffer_->NumSamples() / frame_samples);
}

unsigned RTCAudioJitterBuffer::DropBacklogLocked(size_t keep_ms) {
  unsigned dropped = 0;
  while (packet_buffer_->NumPackets() > 1 && packet_buffer_->DurationMs() > keep_ms) {
    packet_buffer_->DiscardNextPacket();
    ++dropped;
  }
  if (dropped == 0) return 0;
  stall_caught_up_ms_ = zvf_gettickcount();
  // What the stall lost before the packet that plays next will never play:
  // asking for it, or raising the delay floor as for a lossy link (held for
  // some 25 s), would only add delay.
  if (nack_enabled_ && nack_) {
    if (const Packet* next = packet_buffer_->PeekNextPacket()) {
      nack_->ForgetUpTo(static_cast<uint16_t>(next->SequenceNumber() - 1));
    }
  }
  if (auto stats = statistics_.lock()) stats->DiscardExpiredPackets(dropped);
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s caught up a late backlog: dropped %u packets, %zu ms left",
          "AudioEngine:", dropped, packet_buffer_->DurationMs());
  return dropped;
}

void RTCAudioJitterBuffer::AppendToPacketList(Packet&& packet) {
  if (spare_packets_.empty()) {
    packet_list_.push_back(std::move(packet));
    return;
  }
  packet_list_.splice(packet_list_.end(), spare_packets_, spare_packets_.begin());
  packet_list_.back() = std::move(packet);
}

void RTCAudioJitterBuffer::ClearPacketList() {
  // The payloads go now; only the nodes are kept.
  for (Packet& packet : packet_list_) packet = Packet();
  spare_packets_.splice(spare_packets_.end(), packet_list_);
}

int RTCAudioJitterBuffer::ExtractPackets(size_t required_samples) {
  ClearPacketList();
  bool first = true;
  uint32_t first_timestamp = 0;
  uint32_t codec = 0;
  uint16_t seq = 0;
  int extracted = 0;
  const Packet* next = packet_buffer_->PeekNextPacket();
  while (next) {
    stream_timestamp_ = next->Timestamp();
    Packet packet = packet_buffer_->GetNextPacket();
    if (packet.IsEmpty()) break;
    if (first) {
      if (nack_enabled_ && nack_) nack_->UpdateLastDecodedPacket(packet.SequenceNumber(), packet.Timestamp());
      if (packet.kind != kPacketPlaceholder) AudioDelayLedger::Mark(AudioDelayLedger::kDecoded, packet.frame.timestamp_ms);
      first_timestamp = packet.Timestamp();
      codec = packet.PayloadType();
      seq = packet.SequenceNumber();
      first = false;
    }
    extracted = static_cast<int>(packet.Timestamp() - first_timestamp + decoder_frame_length_);
    if (ulma_parser_ && ulma_parser_->ParseUlmaAudio(&packet) != 0) {
      if (g_parse_audio_failures.fetch_add(1) < 10) {
        zvf_log(kLevelError, __FILE__, __LINE__, __func__, "ParseUlmaAudio failed, result: %d", -1);
      }
    } else {
      AppendToPacketList(std::move(packet));
    }
    next = packet_buffer_->PeekNextPacket();
    bool run_continues = false;
    if (next && next->PayloadType() == codec) {
      if (next->SequenceNumber() == static_cast<uint16_t>(seq + 1) ||
          (next->SequenceNumber() == seq && next->Timestamp() == first_timestamp + decoder_frame_length_)) {
        run_continues = true;
        seq = next->SequenceNumber();
      }
    }
    if (static_cast<size_t>(extracted) >= required_samples || !run_continues) break;
  }
  return extracted;
}

int RTCAudioJitterBuffer::Decode(Operations* operation, int* decoded_length, bool* took_packets) {
  *decoded_length = 0;
  *took_packets = !packet_list_.empty();
  if (packet_list_.empty() && !decoder_) return 0;
  if (!decoder_) {
    ClearPacketList();
    return kErrorNoDecoder;
  }
  const int result = DecodeLoop(decoded_length);
  if (*decoded_length < 0) {
    *decoded_length = 0;
    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(decoder_frame_length_));
    *operation = kExpand;
  }
  sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(*decoded_length / std::max(output_channels_, 1)));
  return result;
}

int RTCAudioJitterBuffer::DecodeLoop(int* decoded_length) {
  auto hook = hook_.lock();
  for (Packet& packet : packet_list_) {
    last_decoded_info_.CopyInfo(&packet.frame);
    last_decoded_info_.extra_data = std::move(packet.frame.extra_data);
    packet.frame.extra_data = ZVCopyOnWriteBuffer();
    AudioFrame* input = &packet.frame;
    AudioFrame hooked;
    ZVBuffer hook_buffer;
    int decode_type = packet.decode_type;
    if (hook) {
      hook_buffer = ZVBuffer(packet.frame.data, packet.frame.data ? static_cast<size_t>(packet.frame.length) : 0);
      if (hook->willDecodeAudio(hook_buffer, hook_user_id_) != 0) {
        hooked.CopyInfo(&packet.frame);
        hooked.SetBuffer(hook_buffer.data(), static_cast<int>(hook_buffer.size()), false);
        input = &hooked;
      }
      // A sender with in-band FEC wraps every payload; the hooked payload
      // still carries the wrapper, so decode its main part.
      int ratio = 0;
      if (decode_type == kDecodePlain && input->channels == 1 && codec_format_ == kCodecOpus && input->data &&
          zvc_opus_40msFEC_payload_ratio(input->data, input->length, &ratio)) {
        decode_type = kDecodeInbandMain;
      }
    }
    OnDecodingPacket(packet);
    if (auto stats = statistics_.lock()) stats->SetDecodeType(packet.SequenceNumber(), packet.decode_type);
    decoded_frame_.SetBuffer(nullptr, 0, false);
    if (!decoder_->DoDecode(*input, decoded_frame_, static_cast<DecodeType>(decode_type))) {
      *decoded_length = -1;
      ClearPacketList();
      return 0;
    }
    AudioFrame* pcm = &decoded_frame_;
    if (!write_options_.plain_decode && !IsSupport(static_cast<int>(decoded_frame_.sample_rate))) {
      resampler_.Config(static_cast<int>(decoded_frame_.sample_rate), static_cast<int>(decoded_frame_.channels),
                        48000, static_cast<int>(decoded_frame_.channels));
      resampled_frame_.length = 0;
      resampler_.Resample(&decoded_frame_, &resampled_frame_);
      pcm = &resampled_frame_;
    }
    pcm->data_type = 0;
    pcm->codec_format = 99;
    pcm->bits_per_sample = 16;
    if (pcm->channels != static_cast<uint32_t>(output_channels_) || !pcm->data) {
      // Output in another layout than the stream's cannot join its signal.
      *decoded_length = -1;
      ClearPacketList();
      return 0;
    }
    const int n = pcm->length / 2;
    const int16_t* samples = reinterpret_cast<const int16_t*>(pcm->data);
    if (!write_options_.plain_decode) mute_monitor_.Detect(samples, static_cast<uint32_t>(n));
    if (static_cast<size_t>(*decoded_length) + static_cast<size_t>(n) <= decoded_buffer_.size()) {
      std::memcpy(decoded_buffer_.data() + *decoded_length, samples, static_cast<size_t>(n) * 2);
    }
    *decoded_length += n;
    decoder_frame_length_ = static_cast<size_t>(n) / std::max<size_t>(pcm->channels, 1);
    if (static_cast<size_t>(*decoded_length) > decoded_buffer_.size()) {
      ClearPacketList();
      return kErrorDecodedTooLong;
    }
  }
  ClearPacketList();
  return 0;
}

int RTCAudioJitterBuffer::RunOperation(Operations operation, int decoded_length) {
  const size_t d = static_cast<size_t>(decoded_length);
  switch (operation) {
    case kExpand: {
      const size_t overlap = expand_->overlap_length();
      while (sync_buffer_->FutureLength() < overlap + output_size_samples_) {
        algorithm_buffer_->Clear();
        const int r = expand_->Process(algorithm_buffer_.get());
        last_mode_ = kModeExpand;
        if (r < 0) break;
        sync_buffer_->PushBack(*algorithm_buffer_);
        algorithm_buffer_->Clear();
      }
      return 0;
    }
    case kMerge:
      if (d > 0) {
        merge_->Process(decoded_buffer_.data(), d, mute_factors_.data(), algorithm_buffer_.get());
        last_mode_ = kModeMerge;
        expand_->Reset();
      }
      return 0;
    case kNormal:
      if (d > 0) {
        normal_->Process(decoded_buffer_.data(), d, last_mode_, mute_factors_.data(), algorithm_buffer_.get());
        last_mode_ = kModeNormal;
      }
      return 0;
    case kAccelerate:
    case kFastAccelerate:
      return DoAccelerate(d);
    case kPreemptiveExpand:
      return DoPreemptiveExpand(d);
    default:
      last_mode_ = kModeError;
      return kErrorBadOperation;
  }
}

int RTCAudioJitterBuffer::DoAccelerate(size_t decoded_length) {
  const size_t channels = static_cast<size_t>(output_channels_);
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  size_t borrowed = 0;
  if (decoded_length / channels < required) {
    borrowed = required - decoded_length / channels;
    std::memmove(decoded_buffer_.data() + borrowed * channels, decoded_buffer_.data(), decoded_length * 2);
    sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded_buffer_.data());
    decoded_length = required * channels;
  }
  size_t removed = 0;
  const auto rc = accelerate_->Process(decoded_buffer_.data(), decoded_length, false, algorithm_buffer_.get(),
                                       &removed);
  switch (rc) {
    case TimeStretch::kSuccess:
      last_mode_ = kModeAccelerateSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = kModeAccelerateLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = kModeAccelerateFail;
      break;
    default:
      last_mode_ = kModeAccelerateFail;
      return kErrorAccelerate;
  }
  if (borrowed > 0) {
    const size_t sync_size = sync_buffer_->Size();
    if (algorithm_buffer_->Size() >= borrowed) {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_size - borrowed);
      algorithm_buffer_->PopFront(borrowed);
    } else {
      const size_t have = algorithm_buffer_->Size();
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, have, sync_size - borrowed);
      sync_buffer_->PushFrontZeros(borrowed - have);
      algorithm_buffer_->Clear();
    }
  }
  expand_->Reset();
  return 0;
}

int RTCAudioJitterBuffer::DoPreemptiveExpand(size_t decoded_length) {
  const size_t channels = static_cast<size_t>(output_channels_);
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  size_t borrowed = 0;
  size_t old_borrowed = 0;
  if (decoded_length / channels < required) {
    borrowed = required - decoded_length / channels;
    const size_t future = sync_buffer_->FutureLength();
    old_borrowed = borrowed > future ? borrowed - future : 0;
    std::memmove(decoded_buffer_.data() + borrowed * channels, decoded_buffer_.data(), decoded_length * 2);
    sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded_buffer_.data());
    decoded_length = required * channels;
  }
  size_t added = 0;
  const auto rc = preemptive_expand_->Process(decoded_buffer_.data(), decoded_length, old_borrowed,
                                              algorithm_buffer_.get(), &added);
  switch (rc) {
    case TimeStretch::kSuccess:
      last_mode_ = kModePreemptiveExpandSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = kModePreemptiveExpandLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = kModePreemptiveExpandFail;
      break;
    default:
      last_mode_ = kModePreemptiveExpandFail;
      return kErrorPreemptive;
  }
  if (borrowed > 0) {
    sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
    algorithm_buffer_->PopFront(borrowed);
  }
  expand_->Reset();
  return 0;
}

}  // namespace zvmorvik::audio

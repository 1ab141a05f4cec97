// State, configuration and the write path of the adaptive jitter buffer.
#include "audio/jitter/rtc_audio_jitter_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/codec/audio_codec_factory.h"
#include "audio/engine/audio_delay_ledger.h"
#include "audio/engine/audio_statistics.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/accelerate.h"
#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/buffer_level_filter.h"
#include "audio/jitter/decision_logic.h"
#include "audio/jitter/delay_manager.h"
#include "audio/jitter/delay_peak_detector.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/nack_tracker.h"
#include "audio/jitter/normal.h"
#include "audio/jitter/packet_buffer.h"
#include "audio/jitter/preemptive_expand.h"
#include "audio/jitter/stream_selector.h"
#include "audio/jitter/sync_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"

namespace zvmorvik::audio {

namespace {

constexpr const char* kTag = "AudioEngine:";
constexpr uint32_t kPacketTypeRaw = 1;
constexpr uint32_t kPacketTypeFec = 2;
constexpr uint32_t kPacketTypeArq = 3;
constexpr uint32_t kPacketTypeEos = 4;
constexpr uint32_t kCodecAac = 10;
constexpr uint32_t kCodecOpus = 11;

bool ValidFormat(uint32_t rate, uint32_t channels) {
  static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
  if (channels != 1 && channels != 2) return false;
  return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

// a is newer than b in 64-bit wrap-around order (difference 2^63: a > b).
bool Newer64(uint64_t a, uint64_t b) {
  const uint64_t d = a - b;
  if (d == 0) return false;
  if (d == (uint64_t{1} << 63)) return a > b;
  return static_cast<int64_t>(d) > 0;
}

bool Forward64(uint64_t a, uint64_t b) { return a == b || Newer64(a, b); }

bool Forward16(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  if (d == 0x8000) return a > b;
  return static_cast<int16_t>(d) >= 0;
}

}  // namespace

RTCAudioJitterBuffer::RTCAudioJitterBuffer(bool hardware_decoder, StreamSelector* selector)
    : selector_(selector ? selector : StreamSelector::GetInstance()), hardware_decoder_(hardware_decoder) {
  track_.EnableAudioVolumeEvaluation(true);
  packet_buffer_ = std::make_unique<PacketBuffer>(static_cast<size_t>(kDefaultMaxCacheMs), &tick_timer_);
  peak_detector_ = std::make_unique<DelayPeakDetector>(&tick_timer_);
  delay_manager_ = std::make_unique<DelayManager>(static_cast<size_t>(kDefaultMaxCacheMs / 20),
                                                  peak_detector_.get(), &tick_timer_);
  buffer_level_filter_ = std::make_unique<BufferLevelFilter>();
  nack_stopwatch_ = tick_timer_.GetNewStopwatch();
  std::lock_guard<std::mutex> lock(mutex_);
  ApplyCacheBounds();
  InitDecision(48000, 2);
  post_decode_vad_.Enable();
}

RTCAudioJitterBuffer::~RTCAudioJitterBuffer() {
  if (!user_id_.empty()) selector_->RemoveStream(user_id_);
}

void RTCAudioJitterBuffer::SetId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!user_id_.empty() && user_id_ != user_id) selector_->RemoveStream(user_id_);
  user_id_ = user_id;
  data_callbacker_.SetID(user_id);
  selector_->AddStream(user_id);
}

void RTCAudioJitterBuffer::SetCallback(std::weak_ptr<AudioJitterBufferCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void RTCAudioJitterBuffer::SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_callbacker_.SetDataCallback(std::move(callback));
}

void RTCAudioJitterBuffer::SetDataCallbackFormat(const DataCallbackFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_callbacker_.SetCallbackFormat(format);
}

void RTCAudioJitterBuffer::SetAudioCodecDataProcessingCallbackParams(
    const morvik::basic::AudioCodecDataProcessingCallbackParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = params.callback;
  hook_user_id_ = params.user_id;
  hook_set_ = !params.callback.expired();
}

void RTCAudioJitterBuffer::SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = std::move(statistics);
}

void RTCAudioJitterBuffer::SetBlockThreshold(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto stats = statistics_.lock()) stats->SetBlockThreshold(static_cast<unsigned>(ms < 0 ? 0 : ms));
}

void RTCAudioJitterBuffer::SetAVSyncDelay(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_manager_->SetAVSyncDelay(ms);
}

void RTCAudioJitterBuffer::MuteAudioInSpeaker(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.MuteAudioInSpeaker(mute);
}

void RTCAudioJitterBuffer::SetPlayVolume(int volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.SetVolume(volume);
}

int RTCAudioJitterBuffer::GetAudioVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_.GetVolume();
}

int RTCAudioJitterBuffer::GetAudioVolumeLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_.GetVolumeLevel();
}

void RTCAudioJitterBuffer::MuteAudio(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.MuteAudio(mute);
  NoteReceiverMuteLocked(mute);
  // The host's data callback stays set: the read path skips it while muted
  // (dropping it here left a host that unmuted without its PCM).
  muted_ = mute;
}

void RTCAudioJitterBuffer::NoteReceiverMuteLocked(bool mute) {
  // A receiver's mute cancels the sender's down stream; the relay stops
  // some 300 ms later (not at all after a shorter mute) and forwards again
  // some 100 ms after the unmute. The gap this leaves was never sent to us:
  // asked for, its repairs came after their slots and read as loss, which
  // raised the delay floor by 100 ms for some 25 s, or played what was said
  // during the mute after it. A gap of a second or more is a stall's gap
  // anyway; the shorter ones are marked here.
  if (mute) {
    mute_gap_until_ms_ = UINT64_MAX;
  } else if (muted_) {
    mute_gap_until_ms_ = zvf_gettickcount() + kMuteGapWindowMs;
  }
}

void RTCAudioJitterBuffer::MarkOutageGapLocked(uint16_t seq) {
  if (nack_enabled_ && nack_) nack_->ForgetUpTo(static_cast<uint16_t>(seq - 1));
  stall_caught_up_ms_ = zvf_gettickcount();
  long_dry_tick_ = std::max<uint64_t>(tick_timer_.ticks(), 1);
}

void RTCAudioJitterBuffer::GetSyncInfo(AudioSyncInfo& info) { info = sync_info_; }

void RTCAudioJitterBuffer::ResetObsoleteStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto stats = statistics_.lock()) stats->ResetStatistics();
  ulma_parser_ = std::make_unique<ZVCUlmaParser>(packet_buffer_.get());
}

void RTCAudioJitterBuffer::SetCacheParams(const AudioCacheParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int lo = std::min(params.min_cache_duration, params.max_cache_duration);
  const int hi = std::max(params.min_cache_duration, params.max_cache_duration);
  default_min_cache_ms_ = std::max(50, lo);
  default_max_cache_ms_ = std::max(100, hi);
  zvf_log(kLevelInfo, "rtc_audio_jitterbuffer", __LINE__, __func__, "SetCacheParams min_cache[%d] max_cache[%d]",
          default_min_cache_ms_, default_max_cache_ms_);
  ApplyCacheBounds();
}

void RTCAudioJitterBuffer::SetCustomCacheParams(int min_ms, int max_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (min_ms < 0 && max_ms < 0) {
    custom_min_cache_ms_ = -1;
    custom_max_cache_ms_ = -1;
  } else if (min_ms >= 0 && min_ms <= max_ms && max_ms >= 1) {
    custom_min_cache_ms_ = min_ms;
    custom_max_cache_ms_ = max_ms;
  } else {
    return;
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%sSetCustomCacheParams min_cache[%d] max_cache[%d]",
          write_options_.custom_cache_log_prefix, min_ms, max_ms);
  ApplyCacheBounds();
}

void RTCAudioJitterBuffer::SetNetEQParams(const AudioNetEQParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  peak_detector_->SetSensitivityFactor(params.peak_factor, params.keep_factor);
  delay_manager_->SetLimitProbability(params.limit_probability);
  delay_manager_->SetExpiredDuration(params.expired_extra_duration);
  base_expiry_ms_ = params.expired_extra_duration;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
          "SetNetParams expired_packet_duration[%d], sensitivety factor[%lf], [%lf] LimitProbability[%lf]",
          params.expired_extra_duration, static_cast<double>(params.peak_factor),
          static_cast<double>(params.keep_factor), static_cast<double>(params.limit_probability));
}

void RTCAudioJitterBuffer::ApplyCacheBounds() {
  delay_manager_->SetMinimumDelay(EffectiveMinCache());
  delay_manager_->SetMaximumDelay(EffectiveMaxCache());
  packet_buffer_->SetMaxDurationMsInBuffer(static_cast<size_t>(EffectiveMaxCache()));
  if (nack_enabled_ && nack_ && sample_rate_ != 0) {
    nack_->SetMaxNackListSize(static_cast<size_t>(EffectiveMaxCache() / FrameLenInMsLocked()));
  }
}

int RTCAudioJitterBuffer::GetCacheDuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(packet_buffer_->DurationMs());
}

int RTCAudioJitterBuffer::GetEstimatedDelay() {
  std::lock_guard<std::mutex> lock(mutex_);
  return (delay_manager_->NetTargetLevel() >> 8) * FrameLenInMsLocked();
}

int RTCAudioJitterBuffer::GetMaxCacheDuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return EffectiveMaxCache();
}

int RTCAudioJitterBuffer::GetMinCacheDuration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return EffectiveMinCache();
}

int RTCAudioJitterBuffer::GetFrameLenInMS() {
  std::lock_guard<std::mutex> lock(mutex_);
  return FrameLenInMsLocked();
}

bool RTCAudioJitterBuffer::IsSupport(int sample_rate) {
  return sample_rate == 8000 || sample_rate == 16000 || sample_rate == 32000 || sample_rate == 48000;
}

std::vector<uint32_t> RTCAudioJitterBuffer::GetNackList(int64_t rtt_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!nack_enabled_ || !nack_) return {};
  return nack_->GetNackList(rtt_ms);
}

RTCAudioJitterBuffer::State RTCAudioJitterBuffer::GetState() {
  std::lock_guard<std::mutex> lock(mutex_);
  State s{};
  s.last_mode = last_mode_;
  s.playout_timestamp = playout_timestamp_;
  s.sample_rate = sample_rate_;
  s.channels = channels_;
  s.nack_enabled = nack_enabled_;
  s.local_numbering = config_local_numbering_;
  s.fec_recovery = config_fec_;
  s.rollback_check = config_rollback_;
  s.eos_mode = eos_mode_;
  s.has_decoder = decoder_ != nullptr;
  s.packets = packet_buffer_->NumPackets();
  s.delay_floor_addition_ms = delay_floor_addition_ms_;
  s.expiry_addition_ms = expiry_addition_ms_;
  s.minimum_delay_ms = delay_manager_->minimum_delay_ms();
  s.maximum_delay_ms = delay_manager_->maximum_delay_ms();
  s.expired_duration_ms = delay_manager_->expired_duration_ms();
  s.ticks = tick_timer_.ticks();
  return s;
}

uint32_t RTCAudioJitterBuffer::FrameLenInSamples() const {
  const uint32_t rate = static_cast<uint32_t>(sample_rate_);
  if (codec_format_ == kCodecOpus) return rate == 0 ? 960 : rate * 20 / 1000;
  if (codec_format_ == kCodecAac) {
    if (rate == 0) return 1024;
    if (!IsSupport(sample_rate_)) return 49152000 / rate + (48000 % rate != 0 ? 1 : 0);
    if (decoder_ && decoder_->GetInFrameLenInSamples() > 0) return decoder_->GetInFrameLenInSamples();
    return 1024;
  }
  return 960;
}

int RTCAudioJitterBuffer::FrameLenInMsLocked() const {
  if (codec_format_ == kCodecAac) return sample_rate_ > 0 ? 1024000 / sample_rate_ : 21;
  return 20;
}

// ---------------------------------------------------------------------------
// Write path

int RTCAudioJitterBuffer::WriteData(AudioFrame* packet) {
  std::unique_ptr<AudioFrame> owned(packet);  // released in every case
  if (!packet || !packet->data || packet->length <= 0) return 0;
  const int length = packet->length;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!CheckAndFix(packet)) return 0;
  if (first_write_ms_ == 0) first_write_ms_ = zvf_gettickcount();
  Process(packet);
  return length;
}

bool RTCAudioJitterBuffer::CheckAndFix(AudioFrame* frame) {
  if (!config_created_) {
    const bool h = frame->has_ulma_header != 0;
    config_created_ = true;
    config_nack_ = config_rollback_ = config_fec_ = h;
    config_local_numbering_ = !h;
  }
  if (config_rollback_ && RollbackDetected(frame)) ResetInternalStatus();
  if (frame->has_ulma_header) {
    if (!ParseUlmaHeader(frame)) return false;
    if (!raw_packet_seen_) {
      if (frame->packet_type != kPacketTypeRaw) return false;
      raw_packet_seen_ = true;
    }
  }
  if (!CreateOrCheckDecoder(frame)) return false;
  return !write_options_.check_data_type || frame->data_type != 1;
}

bool RTCAudioJitterBuffer::RollbackDetected(AudioFrame* frame) {
  current_unwrapped_ts_ = timestamp_unwrapper_.Unwrap(frame->timestamp_ms);
  if (frame->packet_type == kPacketTypeFec) {
    frame->seq = 0;
    return false;
  }
  bool rollback = false;
  if (last_unwrapped_ts_ != 0) {
    const bool ts_forward = Forward64(current_unwrapped_ts_, last_unwrapped_ts_);
    const bool seq_forward = Forward16(frame->seq, last_seq_);
    if (ts_forward != seq_forward) {
      const auto ts_now = static_cast<unsigned long long>(current_unwrapped_ts_);
      const auto ts_last = static_cast<unsigned long long>(last_unwrapped_ts_);
      const auto ts_diff = static_cast<long long>(current_unwrapped_ts_ - last_unwrapped_ts_);
      const int seq_diff = static_cast<int>(static_cast<int16_t>(frame->seq - last_seq_));
      if (write_options_.rollback_log_type) {
        zvf_log(kLevelError, __FILE__, __LINE__, __func__,
                "%s seq or timestamp rollback: ts[%llu|%llu|%lld] seq[%u|%u|%d] type %s", kTag, ts_now, ts_last,
                ts_diff, frame->seq, last_seq_, seq_diff, frame->packet_type == kPacketTypeFec ? "fec" : "raw");
      } else {
        zvf_log(kLevelError, __FILE__, __LINE__, __func__,
                "%s seq or timestamp rollback: ts[%llu|%llu|%lld] seq[%u|%u|%d]", kTag, ts_now, ts_last, ts_diff,
                frame->seq, last_seq_, seq_diff);
      }
      rollback = true;
    }
  }
  last_unwrapped_ts_ = current_unwrapped_ts_;
  last_raw_timestamp_ms_ = frame->timestamp_ms;
  last_seq_ = frame->seq;
  return rollback;
}

bool RTCAudioJitterBuffer::ParseUlmaHeader(AudioFrame* frame) {
  if (!ulma_parser_) ulma_parser_ = std::make_unique<ZVCUlmaParser>(packet_buffer_.get());
  if (auto stats = statistics_.lock()) stats->ReceivePacket(*frame);
  if (ulma_parser_->ReceivePacket(frame) != 0) {
    // A peer controls this: paced, first of every 3000.
    if (parse_fail_logs_++ % 3000 == 0) {
      zvf_log(kLevelDebug, __FILE__, __LINE__, __func__,
              "%s ulma_parser_ parse audio failed! seq[%u] frameLenInMs[%u] frameType[%d]", kTag, frame->seq,
              frame->frame_len_ms, static_cast<int>(frame->packet_type));
    }
    return false;
  }
  if (!write_options_.select_on_write) return EosCheck(frame);
  const bool selected = frame->packet_type == kPacketTypeRaw
                            ? selector_->SetCurrentStreamEnergy(user_id_, frame->energy)
                            : selector_->IsStreamSelected(user_id_);
  if (selected != stream_selected_) {
    stream_selected_ = selected;
    ResetInternalStatus();
  }
  if (!selected) return false;
  return EosCheck(frame);
}

bool RTCAudioJitterBuffer::EosCheck(AudioFrame* frame) {
  if (frame->packet_type == kPacketTypeEos) {
    if (!Newer64(current_unwrapped_ts_, last_eos_unwrapped_ts_)) return false;
    last_eos_unwrapped_ts_ = current_unwrapped_ts_;
    if (!eos_mode_) {
      eos_mode_ = true;
      if (auto stats = statistics_.lock()) stats->ResetStatistics();
      zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
              "%s first receive eos, enter into eos mode! seq[%u] timeStampInMs[%u]", kTag, frame->seq,
              frame->timestamp_ms);
    }
    return false;
  }
  if (!eos_mode_) return true;
  if (!Newer64(current_unwrapped_ts_, last_eos_unwrapped_ts_)) return false;
  ResetInternalStatus();
  eos_mode_ = false;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s receive data, go out of eos mode! seq[%u] timeStampInMs[%u]",
          kTag, frame->seq, frame->timestamp_ms);
  return true;
}

bool RTCAudioJitterBuffer::CreateOrCheckDecoder(AudioFrame* frame) {
  if (frame->has_ulma_header &&
      (frame->packet_type == kPacketTypeRaw || frame->packet_type == kPacketTypeArq) && frame->sample_rate != 0 &&
      frame->channels != 0 &&
      (frame->sample_rate != static_cast<uint32_t>(sample_rate_) ||
       frame->channels != static_cast<uint32_t>(channels_))) {
    decoder_.reset();
    ResetInternalStatus();
  }
  if (!decoder_) {
    codec_format_ = frame->codec_format;
    decoder_ = AudioDecoderFactory::CreateAudioDecoder(static_cast<int>(codec_format_), hardware_decoder_);
    if (!decoder_) return false;
  }
  if (!decoder_->Init(*frame)) return false;
  if (frame->sample_rate != 0 && frame->channels != 0 && frame->frame_len_ms != 0) {
    if (!ValidFormat(frame->sample_rate, frame->channels)) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s audio_data invalid, samplerate[%d], channel[%d]", kTag,
              static_cast<int>(frame->sample_rate), static_cast<int>(frame->channels));
      return false;
    }
    const int rate = static_cast<int>(frame->sample_rate);
    const int channels = static_cast<int>(frame->channels);
    const int frame_len = static_cast<int>(frame->frame_len_ms);
    if (rate != sample_rate_) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s sample_rate changed old[%d] new[%d]", kTag, sample_rate_,
              rate);
    }
    if (channels != channels_) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s channels changed old[%d] new[%d]", kTag, channels_,
              channels);
    }
    if (frame_len != frame_len_ms_) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s frame_len_in_ms changed old[%d] new[%d]", kTag,
              frame_len_ms_, frame_len);
    }
    sample_rate_ = rate;
    channels_ = channels;
    frame_len_ms_ = write_options_.fixed_frame_len_ms > 0 ? write_options_.fixed_frame_len_ms : frame_len;
    if (auto stats = statistics_.lock()) {
      stats->SetOriginSampleRate(frame->sample_rate);
      stats->SetOriginChannels(frame->channels);
      stats->SetOriginFrameLen(frame->frame_len_ms);
    }
  }
  return true;
}

void RTCAudioJitterBuffer::Process(AudioFrame* frame) {
  if (!nack_initialised_) {
    nack_initialised_ = true;
    if (config_nack_) {
      nack_.reset(NackTracker::Create(2));
      nack_->UpdateSampleRate(sample_rate_);
      nack_->SetMaxNackListSize(static_cast<size_t>(EffectiveMaxCache() / FrameLenInMsLocked()));
      nack_enabled_ = true;
    } else {
      nack_.reset();
      nack_enabled_ = false;
    }
  }
  if (write_options_.use_timestamp_scaler && !timestamp_scaler_initialised_) {
    timestamp_scaler_initialised_ = true;
    timestamp_scaler_.Reset();
    timestamp_scaler_.SetCodecFormat(static_cast<_ZVEAudioCodecFormat>(codec_format_));
    timestamp_scaler_.SetNumeratorAndDenominator(sample_rate_, sample_rate_);
  }
  Save(frame);
  UpdateSyncTargets();
}

void RTCAudioJitterBuffer::UpdateSyncTargets() {
  sync_info_.buffered_duration_ms.store(static_cast<uint32_t>(packet_buffer_->DurationMs()));
  sync_info_.target_delay_ms.store(
      static_cast<uint32_t>((delay_manager_->NetTargetLevel() >> 8) * FrameLenInMsLocked()));
}

void RTCAudioJitterBuffer::Save(AudioFrame* frame) {
  if (config_local_numbering_) {
    frame->sample_rate = static_cast<uint32_t>(sample_rate_);
    frame->channels = static_cast<uint32_t>(channels_);
    frame->seq = next_seq_++;
    frame->header_timestamp = next_timestamp_;
    next_timestamp_ += FrameLenInSamples();
  }
  if (!config_fec_ || !ulma_parser_) {
    Append(frame);
    return;
  }
  if (frame->packet_type != kPacketTypeFec) Append(frame);
  ulma_parser_->TryRecoverPackets(frame);
  for (auto& recovered : ulma_parser_->GetRecoveredPackets()) {
    if (!recovered) continue;
    if (write_options_.mark_recovered_ulma) recovered->has_ulma_header = 1;
    Append(recovered.get());
  }
  ulma_parser_->FreeRecoveredPackets();
  if (auto stats = statistics_.lock()) stats->SetFECRatio(static_cast<unsigned>(ulma_parser_->GetFecRatio()));
}

void RTCAudioJitterBuffer::Append(AudioFrame* frame) {
  Packet packet(*frame);
  packet.kind = frame->packet_type == kPacketTypeRaw ? kPacketFirst : kPacketOther;
  if (write_options_.use_timestamp_scaler) timestamp_scaler_.ToInternal(&packet);
  if (!first_packet_received_) {
    packet_buffer_->Flush();
    OnStreamRestart(packet);
    if (auto stats = statistics_.lock()) stats->ResetStatistics();
    new_stream_reset_pending_ = true;
    first_packet_received_ = true;
  }
  // Not counted as expired: what an attacker replays says nothing about the
  // link, and must not raise the delay floor either.
  if (IsBeyondHorizonLocked(packet)) return;
  const PastPlayout past = PastPlayoutLocked(packet);
  // A repair of a gap still listed: its original has not come, the link
  // lost it. While repairs keep the stream whole no gap plays over, yet
  // the floor raised for loss is what lets them come in time: each such
  // repair holds it like a loss seen (it raises none).
  if (frame->packet_type == kPacketTypeArq && nack_enabled_ && nack_ &&
      delay_floor_addition_ms_ >= RepairTimeLocked() && nack_->GetNackList().count(frame->seq) != 0) {
    last_adjust_ms_ = zvf_gettickcount();
  }
  if (nack_enabled_ && nack_) nack_->UpdateLastReceivedPacket(frame->seq, frame->header_timestamp);
  if (past != PastPlayout::kNo) {
    OnPacketPastPlayoutLocked(packet, past);
    return;
  }
  if (frame->packet_type == kPacketTypeRaw) {
    if (raw_seq_known_ && IsNewerUint16(newest_raw_seq_, frame->seq)) {
      reorder_seen_ = true;
    } else {
      // A second or more of the stream missing at once: the sender, the
      // relay or the link stopped (an outage, a queue that overflowed), no
      // loss a repair could serve. Its gaps are not asked for, and the
      // statistics interval that counts them is no loss reading. What is
      // still buffered before it is a stall's backlog (a queue let go after
      // the stall, played by a buffer that began on it): the live stream
      // behind it would wait for all of it, so the catch-up takes it.
      const bool stall_gap =
          raw_seq_known_ && sample_rate_ > 0 &&
          packet.Timestamp() - newest_raw_timestamp_ >= static_cast<uint32_t>(kStallGapMs * (sample_rate_ / 1000)) &&
          IsNewerUint32(packet.Timestamp(), newest_raw_timestamp_);
      // A gap closing while the receiver mutes the stream, or the first one
      // soon after the unmute, is the mute's.
      const bool mute_gap = raw_seq_known_ && IsNewerUint16(frame->seq, static_cast<uint16_t>(newest_raw_seq_ + 1)) &&
                            zvf_gettickcount() < mute_gap_until_ms_;
      if (mute_gap && !muted_) mute_gap_until_ms_ = 0;
      const bool dry_gap = write_options_.dry_gap_is_outage && raw_seq_known_ &&
                           IsNewerUint16(frame->seq, static_cast<uint16_t>(newest_raw_seq_ + 1)) && AfterStallLocked();
      if (stall_gap || mute_gap || dry_gap) MarkOutageGapLocked(frame->seq);
      newest_raw_timestamp_ = packet.Timestamp();
      newest_raw_seq_ = frame->seq;
      raw_seq_known_ = true;
    }
    AudioDelayLedger::Mark(AudioDelayLedger::kArrived, frame->timestamp_ms);
  }
  packet_buffer_->SetSampleRate(static_cast<int>(packet.frame.sample_rate), sample_rate_,
                                static_cast<int>(FrameLenInSamples()));
  bool inband = false;
  // A hook whose owner has gone decodes nothing: the packet is read as if
  // no hook had been set, placeholders included.
  const bool hook_live = hook_set_ && !hook_.expired();
  if ((!hook_live || write_options_.placeholders_ignore_hook) && ulma_parser_) {
    int ratio = 0;
    inband = ulma_parser_->GetInbandFECRatio(frame, ratio);
    if (inband && ratio >= 100) InsertPlaceholders(packet, ratio / 100);
  }
  packet.inband_fec = inband;
  const bool reported_inband = write_options_.report_inband_fec && inband;
  auto stats = statistics_.lock();
  if (stats) stats->SetInbandFECEnabled(reported_inband);
  if (!inband_fec_logged_) {
    inband_fec_logged_ = true;
    const std::string text = std::string(write_options_.name) + " sample_rate:" + std::to_string(sample_rate_) +
                             " channels:" + std::to_string(channels_) +
                             " inbandfec_enabled:" + (reported_inband ? "1" : "0");
    morvik::monitor::OnlineLog(2, text.c_str(), nullptr, 0, nullptr);
  }
  const uint32_t ts = packet.Timestamp();
  const uint16_t internal_seq = packet.internal_seq;
  const uint32_t timestamp_ms = packet.frame.timestamp_ms;
  const int dropped = packet_buffer_->InsertPacket(std::move(packet));
  // A buffer that fills up because nobody reads it (the device stopped or
  // was interrupted while the packets came on) says nothing about the
  // link: counted as expired, the drops raised the delay floor by 100 ms
  // and held it there long after the reads came back.
  if (dropped >= 1 && stats && write_options_.report_insert_drops && !ReadStalledLocked(zvf_gettickcount())) {
    stats->DiscardExpiredPackets(static_cast<unsigned>(dropped));
  }
  sync_info_.received_timestamp_ms.store(timestamp_ms);
  if (write_options_.update_delay_statistics) UpdateDelayStatisticsLocked(frame->packet_type, internal_seq, ts);
}

void RTCAudioJitterBuffer::UpdateDelayStatisticsLocked(int packet_type, uint16_t internal_seq, uint32_t ts) {
  // A retransmission is late by design (it left the sender after it was
  // asked for): its arrival says nothing about the link's jitter. Counted,
  // each repaired loss read as a gap of three or four packets, and with the
  // room's peak factor of 3 a 10 % loss call held 240 ms of target where
  // 160 ms serve the repair.
  if (packet_type == kPacketTypeArq) return;
  const int64_t expired_ms = delay_manager_->GetExpiredDuration();
  const uint32_t horizon = static_cast<uint32_t>(expired_ms * sample_rate_ / 1000);
  if (IsNewerUint32(ts + horizon, stream_timestamp_) && !new_stream_reset_pending_) {
    // A gap of kStallGapMs or more is a stall of the sender, the relay or
    // the link, not jitter a buffer could follow: counted, one such gap
    // made a delay peak that held the target near its maximum (and the
    // delay near a second) for many seconds after the stall.
    if (delay_manager_->PacketIatElapsedMs() >= static_cast<uint64_t>(kStallGapMs)) {
      delay_manager_->ResetPacketIatCount();
    }
    delay_manager_->Update(internal_seq, ts, sample_rate_);
  }
}

bool RTCAudioJitterBuffer::IsBeyondHorizonLocked(const Packet& packet) {
  const uint32_t horizon = static_cast<uint32_t>(kObsoleteHorizonSeconds * sample_rate_);
  if (!IsNewerUint32(stream_timestamp_ - horizon, packet.Timestamp())) {
    stale_since_tick_ = 0;
    return false;
  }
  // Far older than what plays: a replay of old media (which must not drag
  // the stream back by seconds), or a sender that restarted its numbering
  // lower. A replay comes beside the live packets; a restart sends nothing
  // else, so only-stale packets for a while restart the stream on them.
  const uint64_t now = tick_timer_.ticks();
  if (stale_since_tick_ == 0) stale_since_tick_ = now == 0 ? 1 : now;
  if (now - stale_since_tick_ < kRestartAfterStaleTicks) return true;
  stale_since_tick_ = 0;
  packet_buffer_->Flush();
  OnStreamRestart(packet);
  new_stream_reset_pending_ = true;
  return false;
}

RTCAudioJitterBuffer::PastPlayout RTCAudioJitterBuffer::PastPlayoutLocked(const Packet& packet) const {
  // Only the adaptive read path keeps the played timeline; the low-latency
  // one decodes what comes.
  if (!write_options_.update_delay_statistics || new_stream_reset_pending_ || !first_played_known_) {
    return PastPlayout::kNo;
  }
  const uint32_t ts = packet.Timestamp();
  if (IsNewerUint32(first_played_timestamp_, ts)) return PastPlayout::kBeforeFirstPlayed;
  if (!IsNewerUint32(sync_buffer_->end_timestamp(), ts)) return PastPlayout::kNo;
  const bool gap_played_over = nack_enabled_ && nack_ && nack_->WasPlayedOver(packet.frame.seq);
  if (!gap_played_over) return PastPlayout::kAgain;
  return packet.frame.packet_type == kPacketTypeRaw ? PastPlayout::kLate : PastPlayout::kRepairTooLate;
}

void RTCAudioJitterBuffer::OnPacketPastPlayoutLocked(const Packet& packet, PastPlayout past) {
  // None of these is inserted: the read path would only discard it, and
  // count it as expired, which the loss rules read as loss.
  switch (past) {
    case PastPlayout::kNo:
    case PastPlayout::kBeforeFirstPlayed:
    case PastPlayout::kAgain:
      // Sent before the stream's first played packet (the stream began on
      // a packet that overtook it), or a copy of what already played: no
      // sign of loss, and no arrival the jitter estimate should learn.
      return;
    case PastPlayout::kRepairTooLate:
      // The original was lost and its repair came after its slot: loss,
      // with too little room for repairs.
      OnLossSeenLocked();
      return;
    case PastPlayout::kLate:
      break;
  }
  // While a (re)started stream fills towards its target delay, what comes
  // late shows the fill, not the link: counted, one packet at a call's
  // start held the floor up for seconds.
  if (!target_reached_) return;
  // The link delayed this packet past its slot, which was concealed: it was
  // late, not lost. The delay floor rises by how late it came (not by the
  // repair time a loss asks for), and the statistics interval that counted
  // its slot as lost learns that it came.
  // How late: from when its slot began to play (the playout timeline runs
  // on through concealment) to now, plus the pass the decoder works ahead.
  const int32_t behind = static_cast<int32_t>(playout_timestamp_ - packet.Timestamp());
  const int behind_ms = sample_rate_ > 0 && behind > 0 ? static_cast<int>(int64_t{behind} * 1000 / sample_rate_) : 0;
  const int late_ms = behind_ms + kDecodeAheadMs;
  if (late_ms > delay_floor_addition_ms_) {
    delay_floor_addition_ms_ = late_ms;
    ApplyNetworkAdditionsLocked();
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s late packet seq[%u] %d ms, delay floor +%d ms",
            "AudioEngine:", static_cast<unsigned>(packet.frame.seq), late_ms, delay_floor_addition_ms_);
  }
  if (auto stats = statistics_.lock()) stats->LatePacketArrived(zvf_gettickcount() - static_cast<uint64_t>(late_ms));
  UpdateDelayStatisticsLocked(packet.frame.packet_type, packet.internal_seq, packet.Timestamp());
}

void RTCAudioJitterBuffer::OnStreamRestart(const Packet& packet) {
  if (packet.Timestamp() >= stream_timestamp_) {
    sync_buffer_->IncreaseEndTimestamp(packet.Timestamp() - stream_timestamp_);
  } else {
    sync_buffer_->set_end_timestamp(packet.Timestamp());
  }
  stream_timestamp_ = packet.Timestamp();
  // A restarted stream numbers afresh: what the old numbering showed of the
  // link's order says nothing of the new one.
  raw_seq_known_ = false;
  reorder_seen_ = false;
  first_played_known_ = false;
  target_reached_ = false;
  decision_logic_->packet_length_samples_ = FrameLenInSamples();
  delay_manager_->SetPacketAudioLength(FrameLenInMsLocked());
}

void RTCAudioJitterBuffer::InsertPlaceholders(const Packet& real, int count) {
  const uint32_t step = FrameLenInSamples();
  for (int i = count; i >= 1; --i) {
    Packet placeholder;
    placeholder.frame.CopyInfo(&real.frame);
    placeholder.frame.extra_data = ZVCopyOnWriteBuffer();
    placeholder.payload_size = static_cast<uint32_t>(real.frame.length);
    placeholder.kind = kPacketPlaceholder;
    placeholder.inband_fec = true;
    placeholder.frame.seq = static_cast<uint16_t>(real.frame.seq - i);
    placeholder.internal_seq = static_cast<uint16_t>(real.internal_seq - i);
    placeholder.frame.header_timestamp = real.Timestamp() - static_cast<uint32_t>(i) * step;
    packet_buffer_->InsertPacket(std::move(placeholder));
  }
}

void RTCAudioJitterBuffer::ResetInternalStatus() {
  first_packet_received_ = false;
  stream_selected_ = true;
  ulma_parser_ = std::make_unique<ZVCUlmaParser>(packet_buffer_.get());
}

// ---------------------------------------------------------------------------
// Network adaptation

bool RTCAudioJitterBuffer::FetchNetworkStats(unsigned& loss_rate, unsigned& final_loss_rate, unsigned& expired) {
  auto stats = statistics_.lock();
  if (!stats) return false;
  stats->GetNetworkStats(loss_rate, final_loss_rate, expired);
  return true;
}

void RTCAudioJitterBuffer::SetRTTAndUpdateNetEQ(int rtt_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A heartbeat answered across a stall of the relay measures the stall,
  // not the link. Once a round trip is known a sample counts at most twice
  // the smoothed one (at least 200 ms): a real rise is followed within a
  // few heartbeats, while one 5 s answer no longer makes the repair time
  // 2.5 s, whose 600 ms floor then took minutes to come down.
  const int sample = rtt_measured_ ? std::min(rtt_ms, std::max(2 * smoothed_rtt_ms_, kRttSampleCeilingMinMs)) : rtt_ms;
  smoothed_rtt_ms_ = static_cast<int>(0.5 * sample + 0.5 * smoothed_rtt_ms_);
  rtt_measured_ = true;
  unsigned loss = 0, final_loss = 0, expired = 0;
  // The statistics interval in which a stall's backlog was caught up counts
  // what the stall lost and the backlog dropped: figures of the stall, not
  // of the link, which held the loss floor up for some 25 s after it. None
  // is taken until an interval that began after the catch-up is written;
  // loss on the link meanwhile still raises the floor through the gaps the
  // NACK pass sees.
  bool stall_figures = false;
  if (stall_caught_up_ms_ != 0) {
    if (auto stats = statistics_.lock()) stall_figures = stats->LastIntervalStartMs() <= stall_caught_up_ms_;
  }
  if (!stall_figures && FetchNetworkStats(loss, final_loss, expired)) {
    smoothed_loss_ = static_cast<int>(0.5 * smoothed_loss_ + 0.5 * loss);
    final_loss_ = final_loss;
    const unsigned decayed = expired_figure_ == 0 ? 0 : expired_figure_ - 1;
    // Held at the highest count the rules below tell apart: the figure
    // loses one per heartbeat, and a stall's dropped backlog (a couple of
    // hundred packets at once) otherwise kept the loss floor up for as
    // many heartbeats, minutes after the link was clean again.
    expired_figure_ = std::min(std::max(expired, decayed), kExpiredFigureCap);
  }
  const int r = RepairTimeLocked();
  const int s = smoothed_loss_;
  int l = 0, h = 0;
  bool quiet = false;
  auto expiry_rule = [&] {
    l = s > 0 ? r : (expired_figure_ != 0 ? 100 : 50);
    const unsigned b = expired_figure_;
    h = b == 0 ? r : b == 1 ? 2 * r : b == 2 ? 3 * r : b <= 5 ? 4 * r : 5 * r;
  };
  if (s >= 46) {
    l = 2 * r, h = 3 * r;
  } else if (s >= 36) {
    l = static_cast<int>(1.5 * r), h = static_cast<int>(2.5 * r);
  } else if (s >= 26) {
    l = r, h = 2 * r;
  } else if (s >= 16 && final_loss_ != 0) {
    l = r, h = 2 * r;
  } else if (final_loss_ == 0) {
    if (expired_figure_ == 0) {
      quiet = true;
    } else {
      expiry_rule();
    }
  } else {
    expiry_rule();
  }
  const uint64_t now = zvf_gettickcount();
  if (quiet) {
    const uint64_t since = now - last_adjust_ms_;
    if (since > 20000) {
      l = 0, h = 0;
    } else {
      h = r;
      l = since <= 10000 ? r : 50;
    }
    l = std::max(l, delay_floor_addition_ms_ - 25);
    h = std::max(h, expiry_addition_ms_ - 50);
  } else {
    last_adjust_ms_ = now;
    l = std::max(l, delay_floor_addition_ms_ - 10);
    h = std::max(h, expiry_addition_ms_ - 25);
  }
  delay_floor_addition_ms_ = std::max(l, 0);
  expiry_addition_ms_ = std::max(h, 0);
  ApplyNetworkAdditionsLocked();
}

int RTCAudioJitterBuffer::RepairTimeLocked() const {
  // R, the delay a retransmission costs, is at least 100 ms however short
  // the round trip: a gap counts as lost only once two newer packets are in
  // (40 ms), the next request pass may be 20 ms away, a request goes out
  // only while the packet is more than a round trip (at least 20 ms) from
  // playing, and the decoder's lookahead lies between the last decoded
  // packet and what plays. On the loopback relay the repairs themselves
  // came back in 1-11 ms.
  return std::max(smoothed_rtt_ms_, kMinRepairTimeMs);
}

void RTCAudioJitterBuffer::ApplyNetworkAdditionsLocked() {
  const int lc = std::min(delay_floor_addition_ms_, 600);
  const int hc = std::min(expiry_addition_ms_, 800);
  delay_manager_->SetMinimumDelay(std::min(EffectiveMinCache() + lc, EffectiveMaxCache() - 100));
  delay_manager_->SetExpiredDuration(std::min(base_expiry_ms_ + hc, EffectiveMaxCache() * 4 / 5));
}

void RTCAudioJitterBuffer::OnLossSeenLocked() {
  // The loss figures reach SetRTTAndUpdateNetEQ only from a finished
  // statistics interval, seconds late, and count a repaired loss as no loss
  // at all. With a small minimum cache a missing packet plays before any
  // retransmission could arrive, so nothing is ever asked for: the buffer
  // acts on the gap it sees. It raises the floor at once to the repair time
  // the loss rules use, and each gap counts as an adjustment, so the floor
  // holds while loss goes on and the quiet rule lowers it again once the
  // link is clean.
  last_adjust_ms_ = zvf_gettickcount();
  const int r = RepairTimeLocked();
  if (delay_floor_addition_ms_ >= r && expiry_addition_ms_ >= r) return;
  delay_floor_addition_ms_ = std::max(delay_floor_addition_ms_, r);
  expiry_addition_ms_ = std::max(expiry_addition_ms_, r);
  ApplyNetworkAdditionsLocked();
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s loss seen, delay floor +%d ms, expiry +%d ms", "AudioEngine:",
          delay_floor_addition_ms_, expiry_addition_ms_);
}

}  // namespace zvmorvik::audio

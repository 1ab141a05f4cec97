// The low-latency jitter buffer: the adaptive buffer's write path with fewer
// features, and a read path that decodes as packets come.
#include "audio/jitter/fast_rtc_audio_jitter_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "audio/engine/audio_statistics.h"
#include "audio/engine/ulma_parser.h"
#include "audio/jitter/accelerate.h"
#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/merge.h"
#include "audio/jitter/nack_tracker.h"
#include "audio/jitter/normal.h"
#include "audio/jitter/packet_buffer.h"
#include "audio/jitter/preemptive_expand.h"
#include "audio/jitter/stream_selector.h"
#include "audio/jitter/sync_buffer.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

namespace {

constexpr uint32_t kCodecOpus = 11;
// RunFastPass only tests GetFastDecision's result for zero, so a failed extraction ends the pass
// with no samples.
constexpr int kErrorExtraction = 16;
constexpr int kErrorDecodedTooLong = 14;

// The previous decoded packet of any low-latency buffer in the process; it
// only feeds the discontinuity log line.
struct DecodeLogRecord {
  // Wider than a 16-bit sequence number, so -1 cannot collide with a real one such as 65535.
  std::atomic<int32_t> seq{-1};  // -1: nothing decoded yet
  std::atomic<uint32_t> timestamp{0};
  std::atomic<uint32_t> timeline{0};
};
DecodeLogRecord g_decode_log;

// Both lines below are driven by what peers send and come from the audio
// I/O thread: the first 20, then one in 1000.
std::atomic<uint32_t> g_decode_log_lines{0};
std::atomic<uint32_t> g_discard_log_lines{0};
std::atomic<int> g_parse_audio_failures{0};

// Each call uses up one count, whether or not it allows a line, so it belongs last in a condition.
// Counts 0 to 19 and then 1000, 2000 and so on return true.
bool Paced(std::atomic<uint32_t>& counter) {
  const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return n < 20 || n % 1000 == 0;
}

}  // namespace

FastRTCAudioJitterBuffer::FastRTCAudioJitterBuffer(bool hardware_decoder, StreamSelector* selector)
    : RTCAudioJitterBuffer(hardware_decoder, selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  WritePathOptions& o = write_options_;
  o.check_data_type = false;
  o.select_on_write = false;
  o.rollback_log_type = true;
  o.placeholders_ignore_hook = true;
  o.report_inband_fec = false;
  o.report_insert_drops = false;
  o.update_delay_statistics = false;
  o.use_timestamp_scaler = false;
  o.mark_recovered_ulma = true;
  o.plain_decode = true;
  o.fixed_frame_len_ms = kFrameLenMs;
  o.dry_gap_is_outage = true;
  o.name = "FastRTCAudioJitterBuffer";
  o.custom_cache_log_prefix = "user ";
  // NACK, the rollback check and FEC recovery are always on.
  config_created_ = true;
  config_nack_ = config_rollback_ = config_fec_ = true;
  config_local_numbering_ = false;
  default_max_cache_ms_ = kDefaultMaxCacheMs;
  default_min_cache_ms_ = kDefaultMinCacheMs;
  packet_buffer_->EnableDropLowEnergyPacket(true);
  ApplyCacheBounds();
  // Gives the read path valid buffers and a non-zero output rate before any stream is known.
  // GetFastDecision repeats the call with the stream's own format when a reset is pending.
  InitFastDecision(48000, 2);
}

// Accepts the two bounds in either order: a minimum of 80 and a maximum of 40 are read as 40 and
// 80. The clamps then let a caller lower the defaults but not raise them.
void FastRTCAudioJitterBuffer::SetCacheParams(const AudioCacheParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int lo = std::min(params.min_cache_duration, params.max_cache_duration);
  const int hi = std::max(params.min_cache_duration, params.max_cache_duration);
  default_min_cache_ms_ = std::clamp(lo, 0, kDefaultMinCacheMs);
  default_max_cache_ms_ = std::clamp(hi, 0, kDefaultMaxCacheMs);
  zvf_log(kLevelInfo, "fast_rtc_audio_jitterbuffer", __LINE__, __func__, "SetCacheParams min_cache[%d] max_cache[%d]",
          default_min_cache_ms_, default_max_cache_ms_);
  ApplyCacheBounds();
}

void FastRTCAudioJitterBuffer::SetRTTAndUpdateNetEQ(int rtt_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Equal weight for the new sample and the old average, truncated to whole milliseconds: 100
  // followed by a sample of 200 gives 150.
  smoothed_rtt_ms_ = static_cast<int>(0.5 * rtt_ms + 0.5 * smoothed_rtt_ms_);
  rtt_measured_ = true;
}

void FastRTCAudioJitterBuffer::ResetObsoleteStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetInternalStatus();
}

void FastRTCAudioJitterBuffer::MuteAudio(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.MuteAudio(mute);  // data callbacks continue
  // The relay's gap around a receiver's mute is the mute's, as in the
  // adaptive buffer: asked for, its resends came after their slots.
  NoteReceiverMuteLocked(mute);
  muted_ = mute;
}

// Returns a copy taken under the lock. One ReadData may run several passes, and only the last of
// them is visible here.
FastRTCAudioJitterBuffer::PassInfo FastRTCAudioJitterBuffer::GetLastPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_pass_;
}

// Samples per channel in one frame. Opus follows the stream rate, so 16000 Hz gives 320 and 48000
// Hz gives 960; an Opus rate that is still 0 falls back to 960.
uint32_t FastRTCAudioJitterBuffer::FrameLenInSamples() const {
  if (codec_format_ == kCodecOpus) return sample_rate_ == 0 ? 960 : static_cast<uint32_t>(sample_rate_) * 20 / 1000;
  return 960;
}

void FastRTCAudioJitterBuffer::ApplyCacheBounds() {
  // The packet buffer's span is not set below kDefaultMaxCacheMs even when the effective maximum
  // is smaller. The smaller limit acts on the read path instead, through the backlog drop and the
  // accelerate decision.
  packet_buffer_->SetMaxDurationMsInBuffer(static_cast<size_t>(std::max(EffectiveMaxCache(), kDefaultMaxCacheMs)));
  if (nack_enabled_ && nack_ && sample_rate_ != 0) {
    nack_->SetMaxNackListSize(static_cast<size_t>(EffectiveMaxCache() / kFrameLenMs));
  }
}

void FastRTCAudioJitterBuffer::UpdateSyncTargets() {
  sync_info_.buffered_duration_ms.store(static_cast<uint32_t>(packet_buffer_->DurationMs()));
  sync_info_.target_delay_ms.store(0);
}

void FastRTCAudioJitterBuffer::OnStreamRestart(const Packet& packet) { stream_timestamp_ = packet.Timestamp(); }

void FastRTCAudioJitterBuffer::OnDecodingPacket(const Packet& packet) {
  const int32_t last = g_decode_log.seq.load(std::memory_order_relaxed);
  const uint16_t seq = packet.SequenceNumber();
  // The cast makes the step from 65535 to 0 count as consecutive. The record is shared by the
  // process, so two buffers decoding in turn also show up as discontinuities.
  if (last >= 0 && seq != static_cast<uint16_t>(last + 1) && Paced(g_decode_log_lines)) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
            "decode seq %d timeline_in_sample_ %d, timestampe %d last %d last_timestamp %d last_time_line %d",
            static_cast<int>(seq), static_cast<int>(stream_timestamp_), static_cast<int>(packet.Timestamp()),
            static_cast<int>(last), static_cast<int>(g_decode_log.timestamp.load(std::memory_order_relaxed)),
            static_cast<int>(g_decode_log.timeline.load(std::memory_order_relaxed)));
  }
  g_decode_log.seq.store(seq, std::memory_order_relaxed);
  g_decode_log.timestamp.store(packet.Timestamp(), std::memory_order_relaxed);
  g_decode_log.timeline.store(stream_timestamp_, std::memory_order_relaxed);
}

// Rebuilds the read path's per-format state. The rate has to be a supported multiple of 8000,
// since every size below derives from it: 48000 gives a multiplier of 6, 960 samples per channel
// for a normal pass and 1920 for an accelerated one.
void FastRTCAudioJitterBuffer::InitFastDecision(int sample_rate, int channels) {
  // The adaptive read path's signal state is never used here; drop it before
  // the background noise it points at is replaced.
  preemptive_expand_.reset();
  normal_.reset();
  merge_.reset();
  expand_.reset();
  sync_buffer_.reset();
  fs_mult_ = sample_rate / 8000;
  output_rate_ = sample_rate;
  output_channels_ = channels;
  required_samples_ = static_cast<size_t>(160 * fs_mult_);
  fast_request_samples_ = static_cast<size_t>(320 * fs_mult_);
  // Only a starting value; ConcealOneFrame replaces it with the length the decoder really
  // produced. ExtractFastPackets uses it as the length of the last packet taken.
  decoder_frame_length_ = required_samples_;
  // Room for 5760 samples in each channel, 120 ms at 48 kHz. The buffer grows when needed but is
  // not shrunk for a smaller format.
  const size_t decoded_size = static_cast<size_t>(5760 * channels);
  if (decoded_buffer_.size() < decoded_size) decoded_buffer_.resize(decoded_size);
  background_noise_ = std::make_unique<BackgroundNoise>(static_cast<size_t>(channels));
  background_noise_->set_mode(kBgnOff);
  algorithm_buffer_ = std::make_unique<AudioMultiVector>(static_cast<size_t>(channels));
  // Created with a reference to the background noise, so it must come after the new noise object
  // and be rebuilt whenever that is replaced.
  accelerate_.reset(AccelerateFactory().Create(sample_rate, static_cast<size_t>(channels), *background_noise_));
}

// Runs decode passes until the track holds enough bytes for the request, then copies from the
// track into the frame. Passes produce whole frames, so the track may end up holding more than was
// asked for.
int FastRTCAudioJitterBuffer::ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) {
  if (!out) return 0;
  int result = 0;
  FirstPlayNotice first_play;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteReadLocked();
    // Bytes wanted, in the buffer's own format.
    int64_t wanted = 0;
    if (out->use_request_bytes) {
      wanted = out->request_bytes;
      if (out->sample_rate != 0 && out->channels != 0) {
        // Scales the request from the caller's format to the buffer's, in 64 bits so the product
        // cannot overflow early. A request for 3840 bytes of 48 kHz stereo becomes 640 bytes for a
        // 16 kHz mono stream, 20 ms in both.
        wanted = int64_t{sample_rate_} * out->request_bytes * channels_ / out->sample_rate / out->channels;
      }
    } else {
      wanted = int64_t{out->frame_len_ms} * sample_rate_ * channels_ * 2 / 1000;
    }
    // Also ends the read while the stream's rate or channel count is still 0, when a
    // duration-based request works out to no bytes.
    if (wanted < 1) return 0;
    auto stats = statistics_.lock();
    if (!PlaysLocked(stats.get())) return 0;
    if (stats) stats->RTCBlockCalculate(packet_buffer_->Empty(), false, false);
    while (track_.AvailableReadSize() < wanted) {
      const int samples = RunFastPass();
      if (samples <= 0) break;
      const int bytes = samples * 2;
      // A request larger than the track can hold stops here, not in a loop.
      if (track_.AvailableWriteSize() < bytes) break;
      staging_frame_.SetBuffer(reinterpret_cast<uint8_t*>(decoded_buffer_.data()), bytes, false);
      // The pass length counts samples of all channels, while the track wants milliseconds: 1920
      // stereo samples are 960 per channel, which is 20 ms at 48 kHz.
      const uint32_t per_channel = static_cast<uint32_t>(samples / std::max(output_channels_, 1));
      WriteStagingToTrackLocked(per_channel * 1000 / static_cast<uint32_t>(output_rate_));
    }
    result = ReadTrackLocked(out);
    data_callbacker_.AppendRawFormatData(out);
    // The callback runs with mutex_ held, and that mutex is not recursive, so it must not call
    // back into methods of this buffer that lock it.
    if (on_frame) on_frame(out);
    if (stats) ReportReadLocked(*stats, 0);
    first_play = TakeFirstPlayLocked(result);
  }
  // Collected under the lock but delivered after it is released, so the receiver of the notice
  // does not run inside mutex_.
  first_play.Deliver();
  return result;
}

// Produces one pass of audio in decoded_buffer_ and returns its sample count over all channels.
// Zero means nothing was produced and makes ReadData stop looping. The caller holds mutex_.
int FastRTCAudioJitterBuffer::RunFastPass() {
  tick_timer_.Increment();
  tick_timer_.Increment();  // a pass is 20 ms: two 10 ms ticks
  // Concealment is counted in 10 ms ticks, as the adaptive buffer's passes.
  dry_passes_ = last_pass_.operation == kExpand ? dry_passes_ + 2 : 0;
  if (dry_passes_ >= kCatchUpAfterDryPasses || read_stall_pending_) long_dry_tick_ = tick_timer_.ticks();
  read_stall_pending_ = false;
  // What a stall held back (a stopped relay's burst, packets written while
  // the reads stopped, the backlog before an outage's gap) is as late as
  // the stall: accelerated through, it played the stall's audio late and
  // left the cache at its maximum for good (15 ms of delay became 65 ms).
  // The newest packets down to the least cache play.
  if (!new_stream_reset_pending_ && AfterStallLocked() && packet_buffer_->DurationMs() > static_cast<size_t>(EffectiveMaxCache())) {
    // At least one frame is kept even when the least cache is 0, so the pass still has something
    // to decode.
    DropBacklogLocked(static_cast<size_t>(std::max(EffectiveMinCache(), kFrameLenMs)));
  }
  // Comes before the decoder check, so resends are still requested while there is no decoder.
  SendNackIfDue();
  if (!decoder_) return 0;
  Operations operation = kUndefined;
  last_pass_ = PassInfo{};
  if (GetFastDecision(&operation) != 0) return 0;
  int length = 0;
  DecodeFast(&length);
  if (length <= 0) return 0;
  last_pass_ = PassInfo{operation, length, output_channels_};
  const size_t n = static_cast<size_t>(length);
  post_decode_vad_.Update(decoded_buffer_.data(), n, kSpeech, false, output_rate_);
  if (auto stats = statistics_.lock()) stats->SetOperation(operation);
  // Concealed audio leaves here, so it neither feeds the background noise estimate nor gets
  // accelerated.
  if (operation == kExpand) return length;
  algorithm_buffer_->Clear();
  algorithm_buffer_->PushBackInterleaved(decoded_buffer_.data(), n);
  // Needs the voice activity result for this same block, so the detector is updated first.
  background_noise_->Update(*algorithm_buffer_, post_decode_vad_);
  algorithm_buffer_->Clear();
  if (operation == kFastAccelerate) {
    size_t removed = 0;
    const auto rc = accelerate_->Process(decoded_buffer_.data(), n, true, algorithm_buffer_.get(), &removed);
    // On any other result the decoded samples are left as they were and play at normal speed. On
    // success the shorter signal overwrites them: 1920 samples per channel with 240 removed leaves
    // 1680, or 3360 in stereo.
    if (rc == TimeStretch::kSuccess || rc == TimeStretch::kSuccessLowEnergy) {
      const size_t per_channel = algorithm_buffer_->Size();
      algorithm_buffer_->ReadInterleaved(per_channel, decoded_buffer_.data());
      length = static_cast<int>(per_channel * algorithm_buffer_->Channels());
      last_pass_.samples = length;
    }
    algorithm_buffer_->Clear();
  }
  return length;
}

// Chooses the operation and fills packet_list_ for it. An empty list is what makes DecodeFast
// conceal, so leftovers of the last pass are cleared first.
int FastRTCAudioJitterBuffer::GetFastDecision(Operations* operation) {
  *operation = kUndefined;
  ClearPacketList();
  // While a reset is pending, stream_timestamp_ still belongs to the old stream and cannot be used
  // to judge the age of new packets.
  if (!new_stream_reset_pending_) {
    const size_t before = packet_buffer_->NumPackets();
    packet_buffer_->DiscardOldPackets(stream_timestamp_, static_cast<uint32_t>(5 * sample_rate_));
    const size_t dropped = before - packet_buffer_->NumPackets();
    if (dropped > 0) {
      if (Paced(g_discard_log_lines)) {
        zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "discard_size %d", static_cast<int>(dropped));
      }
      if (auto stats = statistics_.lock()) stats->DiscardExpiredPackets(static_cast<unsigned>(dropped));
    }
  }
  if (packet_buffer_->Empty()) {
    *operation = kExpand;  // nothing taken: the decoder conceals
    return 0;
  }
  // Reached only with a packet at hand, so a reset stays pending through an empty buffer. The
  // timeline then starts at that packet, and an unsupported rate is replaced by 48000.
  if (new_stream_reset_pending_) {
    const Packet* next = packet_buffer_->PeekNextPacket();
    if (!next) return -1;
    new_stream_reset_pending_ = false;
    stream_timestamp_ = next->Timestamp();
    InitFastDecision(IsSupport(sample_rate_) ? sample_rate_ : 48000, channels_);
  }
  size_t required = required_samples_;
  // With a maximum of 100 ms and 20 ms frames, the sixth packet tips the decision: the pass asks
  // for two frames instead of one and shortens them.
  if (packet_buffer_->NumPackets() > static_cast<size_t>(std::max(EffectiveMaxCache() / kFrameLenMs, 0))) {
    required = fast_request_samples_;
    *operation = kFastAccelerate;
  }
  if (ExtractFastPackets(required) < 0) return kErrorExtraction;
  if (auto stats = statistics_.lock()) stats->ExtractPackets(packet_list_);
  if (!packet_list_.empty()) sync_info_.playing_timestamp_ms.store(packet_list_.back().frame.timestamp_ms);
  // An empty list here means that every packet taken failed to parse, so the pass conceals
  // instead.
  if (*operation == kUndefined) *operation = packet_list_.empty() ? kExpand : kNormal;
  return 0;
}

// Moves a run of consecutive packets into packet_list_ and returns the samples per channel it
// spans, or -1 on failure. The run can end before required_samples is reached, and the caller
// accepts the shorter one.
int FastRTCAudioJitterBuffer::ExtractFastPackets(size_t required_samples) {
  ClearPacketList();
  const Packet* next = packet_buffer_->PeekNextPacket();
  if (!next) return -1;
  bool first = true;
  uint32_t first_timestamp = 0;
  uint32_t codec = 0;
  uint16_t seq = 0;
  int extracted = 0;
  while (next) {
    Packet packet = packet_buffer_->GetNextPacket();
    if (packet.IsEmpty()) return -1;
    // The timeline runs 20 ms past each taken packet.
    stream_timestamp_ = packet.Timestamp() + packet.frame.sample_rate / 50;
    if (first) {
      if (nack_enabled_ && nack_) nack_->UpdateLastDecodedPacket(packet.SequenceNumber(), packet.Timestamp());
      first_timestamp = packet.Timestamp();
      codec = packet.PayloadType();
      seq = packet.SequenceNumber();
      first = false;
    }
    // Distance from the first packet plus one frame: with 960-sample frames the first packet gives
    // 960 and the second 1920. The unsigned subtraction stays correct when timestamps wrap.
    extracted = static_cast<int>(packet.Timestamp() - first_timestamp + decoder_frame_length_);
    // A packet that fails to parse is left out of the list, but its time still counts in the
    // timeline and in the extracted length.
    if (ulma_parser_ && packet.frame.has_ulma_header && ulma_parser_->ParseUlmaAudio(&packet) != 0) {
      if (g_parse_audio_failures.fetch_add(1) < 10) {
        zvf_log(kLevelError, __FILE__, __LINE__, __func__, "ParseUlmaAudio failed, result: %d", -1);
      }
    } else {
      AppendToPacketList(std::move(packet));
    }
    next = packet_buffer_->PeekNextPacket();
    bool run_continues = false;
    // The run goes on within one codec, either to the next sequence number, with 65535 followed by
    // 0, or to the same number one frame after the first timestamp. The packet itself may have
    // been moved away, so seq and codec are kept in locals.
    if (next && next->PayloadType() == codec &&
        (next->SequenceNumber() == static_cast<uint16_t>(seq + 1) ||
         (next->SequenceNumber() == seq && next->Timestamp() == first_timestamp + decoder_frame_length_))) {
      run_continues = true;
      seq = next->SequenceNumber();
    }
    if (static_cast<size_t>(extracted) >= required_samples || !run_continues) break;
  }
  return extracted;
}

int FastRTCAudioJitterBuffer::DecodeFast(int* decoded_length) {
  *decoded_length = 0;
  if (packet_list_.empty()) return ConcealOneFrame(decoded_length);
  const int result = DecodeLoop(decoded_length);
  if (*decoded_length < 0) *decoded_length = 0;
  return result;
}

// Asks the decoder for a concealment frame by passing it no input data. When it gives nothing
// usable, decoded_length stays 0 and the pass yields no samples.
int FastRTCAudioJitterBuffer::ConcealOneFrame(int* decoded_length) {
  conceal_request_.SetBuffer(nullptr, 0, false);
  conceal_request_.sample_rate = static_cast<uint32_t>(sample_rate_);
  conceal_request_.channels = static_cast<uint32_t>(channels_);
  conceal_request_.codec_format = codec_format_;
  decoded_frame_.SetBuffer(nullptr, 0, false);
  if (!decoder_->DoDecode(conceal_request_, decoded_frame_, kDecodeConceal)) return 0;
  // A frame with another channel count would be misread as interleaved output, so it is dropped.
  if (!decoded_frame_.data || decoded_frame_.channels != static_cast<uint32_t>(output_channels_)) return 0;
  const int n = decoded_frame_.length / 2;
  // n counts 16-bit samples over all channels, 1920 for 3840 bytes, and must fit the buffer before
  // the copy.
  if (static_cast<size_t>(n) > decoded_buffer_.size()) return kErrorDecodedTooLong;
  std::memcpy(decoded_buffer_.data(), decoded_frame_.data, static_cast<size_t>(n) * 2);
  *decoded_length = n;
  decoder_frame_length_ = static_cast<size_t>(n) / decoded_frame_.channels;
  return 0;
}

}  // namespace zvmorvik::audio

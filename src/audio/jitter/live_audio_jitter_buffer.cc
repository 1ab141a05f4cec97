/*
 * Queues each arriving encoded frame in cache_ and keeps the settings that playout reads. A write
 * takes ownership of the frame, strips its ULMA wrapping, readies the decoder, measures how late
 * the frame came and queues it; DiscardCache may then remove one frame from the front. The read
 * side drains the same cache_ and stamps last_read_ms_, by which a write sees that playout has
 * stalled. Decoding updates sample_rate_ and samples_per_frame_, which turn the number of queued
 * frames into milliseconds.
 */
#include "audio/jitter/live_audio_jitter_buffer.h"

#include <SoundTouch.h>

#include <algorithm>

#include "audio/codec/audio_codec_factory.h"
#include "audio/engine/audio_statistics.h"
#include "audio/jitter/packet.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

namespace {
constexpr const char* kTag = "AudioEngine:";
constexpr uint32_t kCodecOpus = 11;
constexpr uint64_t kReadStallMs = 200;
}  // namespace

#define LJB_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

LiveAudioJitterBuffer::LiveAudioJitterBuffer(bool hardware_decoder) : hardware_decoder_(hardware_decoder) {}

LiveAudioJitterBuffer::~LiveAudioJitterBuffer() = default;

void LiveAudioJitterBuffer::SetId(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_id_ = user_id;
}

void LiveAudioJitterBuffer::SetCallback(std::weak_ptr<AudioJitterBufferCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback_ = std::move(callback);
}

void LiveAudioJitterBuffer::SetDataCallback(std::weak_ptr<RemoteAudioStreamDataCallback> callback) {
  std::lock_guard<std::mutex> lock(data_callback_mutex_);
  data_callback_ = std::move(callback);
}

void LiveAudioJitterBuffer::SetCacheParams(const AudioCacheParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  force_loading_ = params.force_loading;
  // The order matters: max is raised to min before the clamp, which needs its lower bound not
  // above its upper one. Min 3000, max 2000 and target 5000 all become 2000, a fixed cache; min 0
  // and max 50 both become 100.
  min_cache_ms_ = std::max(100, std::min(params.min_cache_duration, params.max_cache_duration));
  max_cache_ms_ = std::max(min_cache_ms_, params.max_cache_duration);
  target_cache_ms_ = std::clamp(params.target_cache_duration, min_cache_ms_, max_cache_ms_);
  LJB_LOG(kLevelInfo, "SetCacheParams min_cache[%d] max_cache[%d]", min_cache_ms_, max_cache_ms_);
}

void LiveAudioJitterBuffer::SetBlockThreshold(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  block_threshold_ms_ = ms;
}

void LiveAudioJitterBuffer::SetJitterCycle(int cycle_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  jitter_cycle_ms_ = cycle_ms;
}

// Takes no lock, so the three loaded values may belong to different moments.
void LiveAudioJitterBuffer::GetSyncInfo(AudioSyncInfo& info) {
  info.playing_timestamp_ms.store(playing_timestamp_ms_.load());
  info.received_timestamp_ms.store(received_timestamp_ms_.load());
  info.buffered_duration_ms.store(cache_duration_ms_.load());
  info.target_delay_ms.store(0);
}

void LiveAudioJitterBuffer::ResetObsoleteStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!cache_.empty()) {
    // The playing position jumps to the newest frame thrown away, so it matches what was skipped.
    playing_timestamp_ms_.store(cache_.back()->timestamp_ms);
    cache_.clear();
  }
  // The next read that finds data reports a first play, not the end of a block.
  first_play_ = true;
  loading_state_ = 0;
}

void LiveAudioJitterBuffer::SetStatistics(std::weak_ptr<RemoteAudioStatistics> statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = std::move(statistics);
  if (auto stats = statistics_.lock()) stats->SetBlockThreshold(static_cast<unsigned>(std::max(block_threshold_ms_, 0)));
}

void LiveAudioJitterBuffer::EnableAudioVolumeEvaluation(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.EnableAudioVolumeEvaluation(enable);
}

void LiveAudioJitterBuffer::MuteAudio(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.MuteAudio(mute);
}

void LiveAudioJitterBuffer::MuteAudioInSpeaker(bool mute) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.MuteAudioInSpeaker(mute);
}

void LiveAudioJitterBuffer::SetPlayVolume(int volume) {
  std::lock_guard<std::mutex> lock(mutex_);
  track_.SetVolume(volume);
}

int LiveAudioJitterBuffer::GetAudioVolume() {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_.GetVolume();
}

int LiveAudioJitterBuffer::GetAudioVolumeLevel() {
  std::lock_guard<std::mutex> lock(mutex_);
  return track_.GetVolumeLevel();
}

void LiveAudioJitterBuffer::EnableAudioJitterAccelerate(bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  accelerate_ = enable;
}

int LiveAudioJitterBuffer::GetPlayMode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (min_cache_ms_ != max_cache_ms_) return 2;
  return min_cache_ms_ < 2000 ? 0 : 1;
}

LiveAudioJitterBuffer::State LiveAudioJitterBuffer::GetState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return State{target_cache_ms_, min_cache_ms_, max_cache_ms_, loading_state_,  tempo_,
               level_,           quiet_windows_, cache_.size(), CacheDurationLocked()};
}

// Needs mutex_ held. This is an estimate that gives every queued frame the length last decoded: 47
// frames of 1024 samples at 48000 Hz make 1002 ms. The product is 64-bit because a full cache,
// 100000 * 1024 * 1000, would overflow an int.
int LiveAudioJitterBuffer::CacheDurationLocked() const {
  if (sample_rate_ == 0) return 0;
  return static_cast<int>(static_cast<int64_t>(cache_.size()) * samples_per_frame_ * 1000 / sample_rate_);
}

// ---- Write -------------------------------------------------------------------

int LiveAudioJitterBuffer::WriteData(AudioFrame* frame) {
  // Owned from the start, so each early return below frees the frame; a result of 0 means nothing
  // was queued.
  std::unique_ptr<AudioFrame> owned(frame);
  if (!frame || !frame->data || frame->length <= 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (frame->has_ulma_header && !UnwrapUlma(frame)) return 0;
  if (!CreateAndInitDecoder(frame)) return 0;
  if (frame->data_type == 1) return 0;  // configuration only: initialised the decoder
  const uint64_t now = zvf_gettickcount();
  CalcJitter(now, frame->codec_format);
  if (auto stats = statistics_.lock()) stats->ReceivePacket(*frame);
  received_timestamp_ms_.store(frame->timestamp_ms);
  // Read before the move: DiscardCache may free this very frame when it is the only one queued,
  // and `frame` would then dangle.
  const int length = frame->length;
  cache_.push_back(std::move(owned));
  DiscardCache(now);
  return length;
}

bool LiveAudioJitterBuffer::UnwrapUlma(AudioFrame* frame) {
  // Parsed in place: the frame owns its bytes, so the payload is moved to
  // their start and no copy is made.
  Packet packet;
  packet.frame = std::move(*frame);
  const int result = ulma_parser_.ParseUlmaAudio(&packet);
  *frame = std::move(packet.frame);
  return result == 0 && frame->length > 0;
}

bool LiveAudioJitterBuffer::CreateAndInitDecoder(AudioFrame* frame) {
  if (!decoder_) {
    decoder_ = AudioDecoderFactory::CreateAudioDecoder(static_cast<int>(frame->codec_format), hardware_decoder_);
    if (!decoder_) return false;
    LJB_LOG(kLevelInfo, "[FirstFramePath][Audio][Decoder] create audio decoder success. hwAcc:%d format:%d",
            hardware_decoder_ ? 1 : 0, static_cast<int>(frame->codec_format));
  }
  if (!decoder_->Init(*frame)) return false;
  if (auto stats = statistics_.lock()) stats->SetHWDecodeEnabled(decoder_->GetDecoderType() == kAudioDecoderHWAAC);
  return true;
}

// Adds up signed gap errors, so early and late arrivals cancel: Opus at 48000 Hz expects 20 ms,
// and gaps of 30 and 10 ms average 0, while one of 100 ms adds 80. MakeDecision clears the sum and
// count at the end of each window.
void LiveAudioJitterBuffer::CalcJitter(uint64_t now, uint32_t codec_format) {
  if (last_write_ms_ != 0 && sample_rate_ > 0) {
    const int expected = (codec_format == kCodecOpus ? 960000 : 1024000) / sample_rate_;
    jitter_sum_ms_ += static_cast<int32_t>(now - last_write_ms_) - expected;
    ++jitter_count_;
    jitter_avg_ms_ = jitter_sum_ms_ / jitter_count_;
  }
  last_write_ms_ = now;
}

// Runs after each push and drops at most one frame, so a stalled playout keeps the cache at a
// steady length instead of emptying it. With the last read at 1000, a write at 1250 drops one, as
// 250 exceeds 200. Before the first read last_read_ms_ is 0 and only the size limit applies.
void LiveAudioJitterBuffer::DiscardCache(uint64_t now) {
  bool drop = false;
  if (cache_.size() > kCacheLimit) {
    LJB_LOG(kLevelError, "%sLiveAudioJitterBuffer cache exceed limit[%d], cache_size[%d]!", kTag,
            static_cast<int>(kCacheLimit), static_cast<int>(cache_.size()));
    drop = true;
  } else if (!cache_.empty() && last_read_ms_ != 0 && now - last_read_ms_ > kReadStallMs) {
    drop = true;
  }
  if (!drop) return;
  playing_timestamp_ms_.store(cache_.front()->timestamp_ms);
  cache_.pop_front();
  if (auto stats = statistics_.lock()) stats->DiscardExpiredPackets(1);
  LJB_LOG(kLevelError, "%sLiveAudioJitterBuffer drop one frame!", kTag);
}

}  // namespace zvmorvik::audio

// The read side of the live jitter buffer: loading states, the catch-up
// decision and target adaptation, and the two PCM paths (through the time
// stretcher, or straight from the decoder).
#include <SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/engine/audio_statistics.h"
#include "audio/engine/pcm_utils.h"
#include "audio/jitter/live_audio_jitter_buffer.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

namespace {
constexpr const char* kTag = "AudioEngine:";
constexpr uint32_t kCodecPcm = 99;
constexpr uint64_t kForceLogIntervalMs = 3000;
constexpr uint64_t kLevelDecayMs = 120000;
constexpr int kForceLoadingThresholdMs = 50;
constexpr uint64_t kLightBlockMs = 60;
constexpr int kJitterIncreaseMs = 41;
constexpr int kQuietJitterMs = 10;
constexpr int kQuietWindowsToSpeed = 41;
}  // namespace

#define LJB_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// One read settles speed and target, tests for loading, fills work_ with PCM and passes it through
// the track into `out`. An early return of 0 leaves `out` unfilled and calls neither the data
// listener nor `on_frame`.
int LiveAudioJitterBuffer::ReadData(AudioFrame* out, std::function<void(AudioFrame*)> on_frame) {
  if (out == nullptr) return 0;
  const int duration = static_cast<int>(out->frame_len_ms);
  if (duration < 1) return 0;
  int result = 0;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = zvf_gettickcount();
    // Stamped before the early returns below, so that a buffer which is loading does not look
    // stalled to DiscardCache and lose the frames it is gathering.
    last_read_ms_ = now;
    const int cache_ms = CacheDurationLocked();
    cache_duration_ms_.store(static_cast<uint32_t>(cache_ms));
    MakeDecision(cache_ms, now);
    if (NeedLoading(cache_ms, now)) return 0;
    // Bytes of 16-bit interleaved PCM in the format last decoded: 10 ms of 48000 Hz stereo is
    // 1920.
    const int bytes = duration * sample_rate_ * channels_ * 2 / 1000;
    if (bytes < 1) return 0;
    if (work_.capacity < bytes && !work_.ReSize(bytes)) return 0;
    const int produced = accelerate_ ? ReadAcceleratedPCMData(work_.data, bytes)
                                     : ReadNonAcceleratingPCMData(work_.data, bytes);
    work_.length = std::max(produced, 0);
    work_.sample_rate = static_cast<uint32_t>(sample_rate_);
    work_.channels = static_cast<uint32_t>(channels_);
    work_.bits_per_sample = 16;
    work_.codec_format = kCodecPcm;
    work_.frame_len_ms = static_cast<uint32_t>(duration);
    if (work_.length > 0) track_.WriteData(&work_);
    result = track_.UnsafeReadData(out);
    out->timestamp_ms = playing_timestamp_ms_.load();
    id = user_id_;
  }
  // Held as a shared pointer and called with neither mutex held, so the listener outlives the call
  // and may call into this buffer without deadlock.
  std::shared_ptr<RemoteAudioStreamDataCallback> listener;
  {
    std::lock_guard<std::mutex> lock(data_callback_mutex_);
    listener = data_callback_.lock();
  }
  if (listener) listener->OnRemoteStreamPlayoutData(out, id);
  if (on_frame) on_frame(out);
  return result;
}

// ---- Loading and decisions ---------------------------------------------------

bool LiveAudioJitterBuffer::NeedLoading(int cache_ms, uint64_t now) {
  // With forced loading a block ends only at the target: 3000 ms cached of 5000 still keeps the
  // read waiting. Without it, the first read that finds data ends the block.
  if (!first_play_ && force_loading_ && loading_state_ == 2 && cache_ms < target_cache_ms_) {
    if (now - last_force_log_ms_ >= kForceLogIntervalMs) {
      last_force_log_ms_ = now;
      LJB_LOG(kLevelError, "[Audio][Jitter] force loading audio. current:%d, target:%d.", cache_ms, target_cache_ms_);
    }
    return true;
  }
  auto stats = statistics_.lock();
  if (cache_ms != 0) {
    last_data_read_ms_ = now;
    if (loading_state_ != 1) {
      loading_state_ = 1;
      LJB_LOG(kLevelInfo, "[Audio][Jitter] audio jitter loading finish, start play audio. current size:%d", cache_ms);
      // Recovery from a block, with statistics attached, raises level_, which widens the speed-up
      // margin and lifts the floor of the target; it also restarts the 120 s decay.
      if (!first_play_ && stats) {
        stats->LiveEndLoading(now);
        ++level_;
        last_level_decay_ms_ = now;
      }
      auto callback = callback_.lock();
      if (first_play_) {
        LJB_LOG(kLevelInfo, "[FirstFramePath][Audio] First play audio frame.");
        if (callback) callback->OnAudioFirstPlay(user_id_);
      } else if (callback) {
        callback->OnAudioBlockEnd(user_id_);
      }
      first_play_ = false;
    }
    return false;
  }
  const uint64_t empty_for = now - last_data_read_ms_;
  if (loading_state_ == 1 && !first_play_ && empty_for > kLightBlockMs && stats) stats->LiveLightBlockStatistics();
  const uint64_t threshold = static_cast<uint64_t>(force_loading_ ? kForceLoadingThresholdMs : std::max(block_threshold_ms_, 0));
  // Playing turns to loading once per dry spell: with a threshold of 800 ms, data last seen at
  // 10000 and a read at 10810 begin a block. Later empty reads return false below unless forced
  // loading holds them above.
  if (empty_for > threshold && loading_state_ == 1) {
    if (!first_play_ && stats) stats->LiveBeginLoading(now);
    LJB_LOG(kLevelError, "[Audio][Jitter] audio cache is empty. start loading...");
    loading_state_ = 2;
    if (auto callback = callback_.lock()) callback->OnAudioBlockBegin(user_id_);
    return true;
  }
  return false;
}

// Runs on each read, loading or not. Jitter is judged per window of jitter_cycle_ms_ and moves the
// target, while the speed is reconsidered every time from the cache length.
void LiveAudioJitterBuffer::MakeDecision(int cache_ms, uint64_t now) {
  if (window_start_ms_ == 0) window_start_ms_ = now;
  if (now - window_start_ms_ > static_cast<uint64_t>(std::max(jitter_cycle_ms_, 0))) {
    // A window in which no arrival was timed counts as a full cycle of jitter, so an adaptive
    // buffer sees 500 by default and raises its target.
    const int window_jitter = jitter_count_ > 0 ? jitter_avg_ms_ : jitter_cycle_ms_;
    if (auto stats = statistics_.lock()) {
      stats->SetCacheDuration(static_cast<unsigned>(cache_ms));
      stats->SetJitter(static_cast<unsigned>(std::max(window_jitter, 0)));
      stats->SetBlanceThreshold(static_cast<unsigned>(target_cache_ms_));
    }
    jitter_sum_ms_ = 0;
    jitter_count_ = 0;
    window_start_ms_ = now;
    if (now - last_level_decay_ms_ > kLevelDecayMs) {
      level_ = std::max(level_ - 1, 0);
      last_level_decay_ms_ = now;
    }
    if (min_cache_ms_ != max_cache_ms_) {
      quiet_windows_ = window_jitter > kQuietJitterMs ? 0 : quiet_windows_ + 1;
      AdjustTargetCache(window_jitter, now);
    }
  }
  // With min and max both 1000, speeding starts above 1500 ms and stops at 1000; in between the
  // present speed stays, so it does not flip on every read.
  if (FixedSmallCache()) {
    if (cache_ms > min_cache_ms_ + 500) {
      SetSpeedState(true, cache_ms);
    } else if (cache_ms <= min_cache_ms_) {
      SetSpeedState(false, cache_ms);
    }
    return;
  }
  // Blocks make the buffer slower to give up its reserve: level 0 adds 500 ms, level 2 adds 1500,
  // level 5 and up 3000. With a max of 5000 and level 0, speeding starts above 5500.
  const int margin = std::min(500 * level_ + 500, 3000);
  if (cache_ms > max_cache_ms_ + margin) {
    SetSpeedState(true, cache_ms);
  } else if (level_ == 0 && quiet_windows_ >= kQuietWindowsToSpeed && cache_ms > target_cache_ms_ + 500) {
    SetSpeedState(true, cache_ms);
  } else if (cache_ms <= target_cache_ms_) {
    SetSpeedState(false, cache_ms);
  }
}

// Raises fast and lowers slowly: one bad window adds up to 1000 ms, while a cut of at most 500
// needs an unbroken run of quiet windows.
void LiveAudioJitterBuffer::AdjustTargetCache(int window_jitter, uint64_t now) {
  if (window_jitter >= kJitterIncreaseMs && target_cache_ms_ < max_cache_ms_) {
    target_cache_ms_ = std::min(max_cache_ms_, target_cache_ms_ + 1000);
    decrease_start_ms_ = 0;
    LJB_LOG(kLevelWarn, "%sLiveAudioJitterBuffer increase target cache to %d ms", kTag, target_cache_ms_);
    return;
  }
  if (decrease_start_ms_ == 0 || window_jitter > kQuietJitterMs) {
    decrease_start_ms_ = now;
    return;
  }
  // A cycle of 500 waits 10000 ms, one of 3000 waits 15000. At level 1 with a min of 1000 the
  // floor is 2000, so a target of 2300 drops to 2000, not 1800.
  const uint64_t wait = static_cast<uint64_t>(std::max(5 * jitter_cycle_ms_, 10000));
  const int floor = std::min(max_cache_ms_, (level_ + 1) * min_cache_ms_);
  if (now - decrease_start_ms_ > wait && target_cache_ms_ > floor) {
    target_cache_ms_ = std::max(target_cache_ms_ - 500, floor);
    decrease_start_ms_ = now;
    LJB_LOG(kLevelWarn, "%sLiveAudioJitterBuffer decrease target cache to %d ms", kTag, target_cache_ms_);
  }
}

void LiveAudioJitterBuffer::SetSpeedState(bool speed_up, int cache_ms) {
  if (speed_up) {
    if (std::fabs(tempo_ - 1.0f) > 0.01f) return;
    if (auto stats = statistics_.lock()) stats->LiveSpeedStatistics();
    // A tempo of 1.1 works off 100 ms of cache per second played, 1.02 only 20 ms. With no
    // stretcher yet, InitSoundTouch picks tempo_ up later.
    tempo_ = FixedSmallCache() ? 1.1f : 1.02f;
    if (stretcher_) stretcher_->setTempoChange((tempo_ - 1.0f) * 100.0f);
    LJB_LOG(kLevelInfo, "%sLiveAudioJitterBuffer start speed [%f], target_cache [%d], cur_cache: %d ms", kTag,
            static_cast<double>(tempo_), target_cache_ms_, cache_ms);
    return;
  }
  if (std::fabs(tempo_ - 1.0f) <= 0.01f) return;
  tempo_ = 1.0f;
  if (stretcher_) {
    stretcher_->clear();
    stretcher_->setTempoChange(0);
  }
  LJB_LOG(kLevelInfo, "%sLiveAudioJitterBuffer stop speed [%f], target_cache [%d], cur_cache: %d ms", kTag,
          static_cast<double>(tempo_), target_cache_ms_, cache_ms);
}

// ---- Decoding ------------------------------------------------------------------

bool LiveAudioJitterBuffer::DecodeOldest(bool adjust_timestamp) {
  std::unique_ptr<AudioFrame> frame = std::move(cache_.front());
  cache_.pop_front();
  uint32_t ts = frame->timestamp_ms;
  // The stretcher path reports a position 40 ms earlier, since a stretcher gives its input back
  // late: 1000 becomes 960. A stamp below 41 stays as it is, so the unsigned value cannot wrap.
  if (adjust_timestamp && ts >= 41) ts -= 40;
  playing_timestamp_ms_.store(ts);
  decoded_.length = 0;
  // A failed decode leaves no PCM, but the format check below still decides the result, so the
  // read can go on to the next frame.
  if (!decoder_->DoDecode(*frame, decoded_, kDecodePlain)) {
    decoded_.length = 0;
    if (auto stats = statistics_.lock()) stats->LiveDecodeDataFailStatistics(2102);
  }
  int frame_len = static_cast<int>(decoder_->GetInFrameLenInSamples());
  const int channels = static_cast<int>(decoder_->GetInChannel());
  // A decoder that reports no frame length (Opus): the decoded block's.
  if (frame_len == 0 && channels > 0 && decoded_.length > 0) frame_len = decoded_.length / 2 / channels;
  return CheckAndSaveAudioInfo(static_cast<int>(decoder_->GetInSampleRate()), channels, frame_len);
}

bool LiveAudioJitterBuffer::CheckAndSaveAudioInfo(int rate, int channels, int frame_len) {
  if ((channels != 1 && channels != 2) || zvg_get_samplerate_index(rate) == -1) {
    LJB_LOG(kLevelError, "%s audio_data invalid, samplerate[%d], channel[%d]", kTag, rate, channels);
    return false;
  }
  if (rate != sample_rate_) LJB_LOG(kLevelWarn, "%s sample_rate changed old[%d] new[%d]", kTag, sample_rate_, rate);
  if (channels != channels_) LJB_LOG(kLevelWarn, "%s channels changed old[%d] new[%d]", kTag, channels_, channels);
  sample_rate_ = rate;
  channels_ = channels;
  // A length of 0 keeps the old one; storing it would make CacheDurationLocked return 0 and a
  // filled cache look empty.
  if (frame_len > 0) samples_per_frame_ = frame_len;
  if (auto stats = statistics_.lock()) {
    stats->SetOriginSampleRate(static_cast<unsigned>(rate));
    stats->SetOriginChannels(static_cast<unsigned>(channels));
  }
  // The stretcher must be fed PCM of the format it was set up for: set it
  // up again (dropping what it holds, keeping the tempo) after a change.
  if (stretcher_ && (stretcher_rate_ != rate || stretcher_channels_ != channels)) {
    stretcher_->clear();
    stretcher_->setSampleRate(static_cast<unsigned>(rate));
    stretcher_->setChannels(static_cast<unsigned>(channels));
    stretcher_->setTempoChange((tempo_ - 1.0f) * 100.0f);
    stretcher_rate_ = rate;
    stretcher_channels_ = channels;
  }
  return true;
}

// Called after the first decode, so rate and channels are those of the PCM to come. The tempo is
// applied here because speeding may have begun before the stretcher existed.
void LiveAudioJitterBuffer::InitSoundTouch() {
  stretcher_ = std::make_unique<soundtouch::SoundTouch>();
  stretcher_->setSampleRate(static_cast<unsigned>(sample_rate_));
  stretcher_->setChannels(static_cast<unsigned>(channels_));
  stretcher_->setTempoChange((tempo_ - 1.0f) * 100.0f);
  stretcher_->setPitchSemiTones(0);
  stretcher_->setRateChange(0);
  stretcher_->setSetting(SETTING_SEQUENCE_MS, 40);
  stretcher_->setSetting(SETTING_SEEKWINDOW_MS, 16);
  stretcher_->setSetting(SETTING_OVERLAP_MS, 8);
  stretcher_->setSetting(SETTING_USE_QUICKSEEK, 1);
  stretcher_rate_ = sample_rate_;
  stretcher_channels_ = channels_;
}

// Sends all PCM through the stretcher, even at tempo 1, so a speed change needs no switch of path.
// Each round drains the stretcher first and decodes one more frame only while the read is still
// short; an empty cache ends it with fewer bytes than asked.
int LiveAudioJitterBuffer::ReadAcceleratedPCMData(uint8_t* buffer, int bytes) {
  if (!decoder_) return 0;
  int remaining = bytes;
  int16_t* write = reinterpret_cast<int16_t*>(buffer);
  while (remaining > 0) {
    if (stretcher_) {
      for (;;) {
        const int want = remaining / (channels_ * 2);
        if (want < 1) break;
        if (float_scratch_.size() < static_cast<size_t>(want * channels_)) {
          float_scratch_.resize(static_cast<size_t>(want * channels_));
        }
        const unsigned got = stretcher_->receiveSamples(float_scratch_.data(), static_cast<unsigned>(want));
        if (got == 0) break;
        const size_t samples = static_cast<size_t>(got) * static_cast<size_t>(channels_);
        for (size_t i = 0; i < samples; ++i) {
          // Overlapping can push a sample past full scale, and 1.0 itself scales to 32768, so the
          // value is clamped before the cast to int16.
          const float v = std::round(float_scratch_[i] * 32768.0f);
          write[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
        }
        write += samples;
        remaining -= static_cast<int>(samples * 2);
      }
    }
    if (remaining <= 0 || cache_.empty()) break;
    // A refused format gives up the whole read, PCM already written included.
    if (!DecodeOldest(true)) return 0;
    if (!stretcher_) InitSoundTouch();
    const int frames = decoded_.length / (channels_ * 2);
    if (frames > 0) {
      const size_t samples = static_cast<size_t>(frames * channels_);
      if (float_scratch_.size() < samples) float_scratch_.resize(samples);
      const auto* pcm = reinterpret_cast<const int16_t*>(decoded_.data);
      for (size_t i = 0; i < samples; ++i) float_scratch_[i] = static_cast<float>(pcm[i]) / 32768.0f;
      stretcher_->putSamples(float_scratch_.data(), static_cast<unsigned>(frames));
    }
  }
  return bytes - std::max(remaining, 0);
}

// staging_ carries the unread rest of a decoded frame to the next read. A stereo frame of 1024
// samples is 4096 bytes: two reads of 1920 leave 256, and the third takes those, then 1664 from a
// new frame.
int LiveAudioJitterBuffer::ReadNonAcceleratingPCMData(uint8_t* buffer, int bytes) {
  if (staging_.data == nullptr && !staging_.ReSize(bytes)) return 0;
  if (!decoder_ || bytes <= 0) return 0;
  int copied = 0;
  for (;;) {
    const int held = staging_.length - staging_offset_;
    const int take = std::min(held, bytes - copied);
    if (take > 0) {
      std::memcpy(buffer + copied, staging_.data + staging_offset_, static_cast<size_t>(take));
      copied += take;
      staging_offset_ += take;
    }
    if (copied == bytes) return copied;
    // Reached only when the staged bytes are used up, since otherwise the read would be full;
    // resetting here loses nothing.
    staging_.length = 0;
    staging_offset_ = 0;
    if (cache_.empty()) return copied;
    if (!DecodeOldest(false)) return 0;
    if (decoded_.length > 0) staging_.AppendData(decoded_.data, decoded_.length);
  }
}

}  // namespace zvmorvik::audio

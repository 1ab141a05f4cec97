// AudioBGMPlayer data path: the decode step, the reader callbacks, the
// publish step that moves 20 ms frames through the effect chain into the
// playout and publish tracks, the silence lead-in and the clip cache.
// Everything here runs on the player's thread; the publish step allocates
// nothing once the tracks and the effect chain have reached their sizes.
#include <algorithm>

#include "audio/effects/audio_effector_processor.h"
#include "audio/effects/music/audio_bgm_player.h"
#include "audio/engine/audio_track.h"
#include "base/log/zvc_log.h"
#include "base/loop/task_timer.h"

#define BGM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {

namespace {
constexpr char kTag[] = "AudioEngine : AudioBGMPlayer";
constexpr int kDecodedFrameLogEvery = 1000;
// A stream that ends this much before its stated duration is short: the
// decoded length becomes the duration.
constexpr int64_t kShortStreamSlackMs = 100;

// Bytes one frame of `frame`'s description stands for.
int TemplateFrameBytes(const AudioFrame& frame) {
  if (frame.use_request_bytes != 0 && frame.request_bytes > 0) return static_cast<int>(frame.request_bytes);
  return static_cast<int>(static_cast<int64_t>(frame.sample_rate) * frame.channels * frame.bits_per_sample *
                          frame.frame_len_ms / 1000 / 8);
}
}  // namespace

void AudioBGMPlayer::DecodeStep() {
  if (!initialized_.load() || decode_buffer_ == nullptr) return;
  if (current_state_.load() == kStopped) {
    BGM_LOG(kLevelInfo, "%s Decode Stop...", kTag);
    decode_timer_->Stop();
    return;
  }
  if (!is_short_file_.load() && decode_buffer_->AvailableWriteSize() < max_frame_size_) return;
  if (decode_finished_ || current_state_.load() == kPaused) return;
  if (reader_ != nullptr) reader_->Decode();
}

void AudioBGMPlayer::OnDecodeData(AudioFrame* frame) {
  if (frame == nullptr) {
    BGM_LOG(kLevelError, "%s OnDecodedData audio_data is NULL", kTag);
    return;
  }
  if (decode_buffer_ == nullptr) return;
  if (++decoded_frame_counter_ % kDecodedFrameLogEvery == 1) {
    BGM_LOG(kLevelInfo, "%s OnDecodedData audio_data: buffer_len = %lu", kTag,
            static_cast<unsigned long>(frame->length));
  }
  // A clip longer than its stated length may outgrow the ring that cached
  // mode holds it in: it goes on as streamed music rather than lose audio.
  if (is_short_file_.load() &&
      frame->length > decode_buffer_->AvailableWriteSize() + decode_buffer_->AvailableReadSize() - decoded_bytes_) {
    LeaveCachedMode(frame->length);
  }
  if (frame->length > 0) round_had_audio_ = true;
  max_frame_size_ = std::max(max_frame_size_, frame->length);
  const int64_t bytes_per_ms = BytesPerMs();
  // A stream of unknown length (a live location, duration 0) keeps neither.
  const bool known_length = total_size_.load() >= 1;
  const int whole = frame->length;
  if (known_length && requested_end_ >= 1) {
    // The range ends inside this frame: only the part before its end is
    // kept. A cached clip comes in one frame, so without this a range of it
    // would play on to the clip's end.
    const int64_t end = std::max(requested_end_, range_start_.load()) * bytes_per_ms - start_offset_;
    const int64_t block = static_cast<int64_t>(channels_) * (bits_ / 8);
    const int64_t room = std::max<int64_t>(end - decoded_bytes_, 0) / block * block;
    if (room < whole) {
      frame->length = static_cast<int>(room);
      // The range is decoded; what was written still plays.
      decode_finished_ = true;
    }
  }
  decoded_bytes_ += frame->length;
  if (frame->length > 0) decode_buffer_->WriteData(frame);
  frame->length = whole;
  const int64_t decoded_ms = bytes_per_ms > 0 ? (start_offset_ + decoded_bytes_) / bytes_per_ms : 0;
  // Audio beyond the stated length: the duration grows with it, so that the
  // progress and the getters follow what plays.
  if (known_length && decoded_ms > duration_.load() + kShortStreamSlackMs) SetDuration(decoded_ms);
  if (pending_skip_ != 0) {
    const int moved = decode_buffer_->MoveReadPos(static_cast<int>(pending_skip_));
    pending_skip_ -= static_cast<uint32_t>(std::max(moved, 0));
  }
}

void AudioBGMPlayer::LeaveCachedMode(int incoming_bytes) {
  BGM_LOG(kLevelWarn, "%s the clip outgrows its %d-byte ring: played as a stream", kTag,
          decode_buffer_->AvailableWriteSize() + decode_buffer_->AvailableReadSize());
  is_short_file_.store(false);
  // Room for what is queued and the frame at hand: the listener may be far
  // behind a decoder that ran at the cached pace.
  const int capacity = decode_buffer_->AvailableWriteSize() + decode_buffer_->AvailableReadSize();
  const int wanted = std::max(kDecodeBufferBytes, capacity + std::max(incoming_bytes, max_frame_size_));
  if (wanted > capacity) decode_buffer_->AdjustBufferSize(wanted);
  StartDecodeTimer();
  StartPublishTimer();
}

void AudioBGMPlayer::OnDecodeError(int32_t code, const std::string& msg) {
  BGM_LOG(kLevelWarn, "%s decode error %d (%s): the end follows what was decoded", kTag, code, msg.c_str());
  decode_timer_->Stop();
  decode_finished_ = true;
  // The reader runs far ahead of the listener: what it decoded before the
  // failure still plays, and the error is the play's one end, reported when
  // the listener reaches it (CheckEnd).
  pending_error_ = true;
  pending_error_code_ = code;
  pending_error_msg_ = msg;
  SettleDurationToDecoded();
}

void AudioBGMPlayer::OnDecodeEndOfFile() {
  BGM_LOG(kLevelInfo, "%s decode end", kTag);
  decode_timer_->Stop();
  decode_finished_ = true;
  SettleDurationToDecoded();
  const int64_t duration = duration_.load();
  if (is_short_file_.load() && start_offset_ == 0 && range_end_.load() == duration &&
      duration <= kMaxCachedClipMs && FindCachedClip(path_) == nullptr) {
    CacheDecodedClip();
  }
}

void AudioBGMPlayer::SettleDurationToDecoded() {
  // The decoder's end is the music's end: a stream that ends before the
  // duration its reader gave (a cut-off file, whose last packet does not
  // decode) or after it (joined files, a damaged frame index) lasts as long
  // as what was decoded, and the end, the progress and the getters report
  // that.
  const int64_t bytes_per_ms = BytesPerMs();
  const int64_t decoded_ms = bytes_per_ms > 0 ? (start_offset_ + decoded_bytes_) / bytes_per_ms : 0;
  const int64_t duration = duration_.load();
  if (decoded_ms == duration) return;
  if (decoded_ms + kShortStreamSlackMs < duration || decoded_ms > duration + kShortStreamSlackMs) {
    BGM_LOG(kLevelWarn, "%s stream ended at %lld ms of %lld ms", kTag, static_cast<long long>(decoded_ms),
            static_cast<long long>(duration));
  }
  SetDuration(decoded_ms);
}

void AudioBGMPlayer::CacheDecodedClip() {
  BGM_LOG(kLevelInfo, "%s bgm is cached, url: %s", kTag, path_.c_str());
  const int p = decode_buffer_->GetReadPos();
  decode_buffer_->MoveReadPos(-p);
  const int n = decode_buffer_->AvailableReadSize();
  if (n <= 0) {
    decode_buffer_->MoveReadPos(p);
    return;
  }
  auto clip = std::make_shared<AudioFrame>(n);
  clip->sample_rate = static_cast<uint32_t>(sample_rate_);
  clip->channels = static_cast<uint32_t>(channels_);
  clip->bits_per_sample = static_cast<uint32_t>(bits_);
  clip->request_bytes = static_cast<uint32_t>(n);
  clip->use_request_bytes = 1;
  AudioFrame* target = clip.get();
  const int k = decode_buffer_->ReadData(target, [target](AudioFrame* read) { target->Deepcopy(*read); });
  decode_buffer_->MoveReadPos(p - k);
  if (k <= 0) return;
  clip->request_bytes = static_cast<uint32_t>(k);
  clip->use_request_bytes = 1;
  CacheClip(path_, std::move(clip), source_stamp_);
}

void AudioBGMPlayer::PublishStep() {
  if (!initialized_.load() || decode_buffer_ == nullptr) return;
  if (current_state_.load() != kPlaying || pending_skip_ != 0) return;
  {
    std::lock_guard<std::mutex> lock(tracks_mutex_);
    if (step_playout_ != playout_track_) step_playout_ = playout_track_;
    if (step_publish_ != publish_track_) step_publish_ = publish_track_;
  }
  if (step_playout_ == nullptr || step_publish_ == nullptr) return;
  while (step_playout_->AvailableWriteSize() >= kFrameBytes) {
    const int written = effect_only_on_playout_ ? WriteFrameEffectsOnPlayout() : WriteFrameEffectsOnBoth();
    if (written == 0) break;
  }
  CheckProgress();
}

int AudioBGMPlayer::WriteFrameEffectsOnBoth() {
  if (effects_->GetAudioFrame(frame_template_.get()) > 0) {
    WriteToTracks(frame_template_.get());
    return frame_template_->length;
  }
  return decode_buffer_->ReadData(frame_template_.get(), [this](AudioFrame* frame) {
    if (frame->length <= 0) return;
    effects_->Process(frame);
    if (frame->length > 0) WriteToTracks(frame);
  });
}

int AudioBGMPlayer::WriteFrameEffectsOnPlayout() {
  const int frame_bytes = TemplateFrameBytes(*frame_template_);
  step_sum_ = 0;
  while (step_playout_->AvailableWriteSize() > frame_bytes && effects_->GetAudioFrame(frame_template_.get()) > 0) {
    step_sum_ += std::max(step_playout_->WriteData(frame_template_.get()), 0);
  }
  int read = 0;
  if (step_playout_->AvailableWriteSize() >= frame_bytes) {
    read = decode_buffer_->ReadData(frame_template_.get(), [this, frame_bytes](AudioFrame* frame) {
      if (frame->length <= 0) return;
      if (Publishing()) {
        const uint64_t mute_ms = mute_duration_to_publish_.load();
        if (mute_ms != 0) WriteSilenceLeadIn(frame, mute_ms);
        WriteToPublishTrack(frame);
      }
      effects_->Process(frame);
      if (frame->length > 0) step_sum_ += std::max(step_playout_->WriteData(frame), 0);
      while (step_playout_->AvailableWriteSize() > frame_bytes && effects_->GetAudioFrame(frame) > 0) {
        step_sum_ += std::max(step_playout_->WriteData(frame), 0);
      }
    });
  }
  return std::max(step_sum_, read);
}

void AudioBGMPlayer::WriteToTracks(const AudioFrame* frame) {
  step_playout_->WriteData(frame);
  if (Publishing()) WriteToPublishTrack(frame);
  if (!first_frame_logged_) {
    first_frame_logged_ = true;
    BGM_LOG(kLevelError, "%s publish first audio frame!", kTag);
  }
}

void AudioBGMPlayer::WriteToPublishTrack(const AudioFrame* frame) {
  // The publish track never holds the player back: the oldest audio goes.
  if (step_publish_->AvailableWriteSize() < frame->length) {
    const int dropped = step_publish_->MoveReadPos(frame->length);
    publish_dropped_frames_.fetch_add((std::max(dropped, 0) + kFrameBytes - 1) / kFrameBytes);
  }
  step_publish_->WriteData(frame);
}

void AudioBGMPlayer::WriteSilenceLeadIn(const AudioFrame* frame, uint64_t mute_ms) {
  if (frame->length <= 0) {
    mute_duration_to_publish_.store(0);
    return;
  }
  const uint64_t bytes = static_cast<uint64_t>(frame->bits_per_sample / 8) * frame->sample_rate * frame->channels *
                         mute_ms / 1000;
  const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(bytes, kTrackBytes));
  if (limit != 0 && limit <= step_publish_->AvailableWriteSize()) {
    AudioFrame zeros(frame->length);
    zeros.CopyInfo(frame);
    std::fill(zeros.data, zeros.data + frame->length, uint8_t{0});
    zeros.length = frame->length;
    int64_t remaining = limit;
    do {
      const int written = step_publish_->WriteData(&zeros);
      if (written <= 0) break;
      remaining -= written;
    } while (remaining > 0 && remaining <= step_publish_->AvailableWriteSize());
  }
  mute_duration_to_publish_.store(0);
}

}  // namespace zvmorvik::audio

// The device pull of the remote audio stream: the raw mix of every user's
// buffer and every playout track, the playout volume, the playout data
// callback, the read-only taps and the level meter. Audio I/O thread only.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "audio/engine/audio_track.h"
#include "audio/engine/pcm_utils.h"
#include "audio/engine/remote_audio_stream.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

namespace {
constexpr const char* kTag = "AudioEngine:RemoteAudioStream";
constexpr uint32_t kDataTypePcm = 6;
using Guard = std::lock_guard<ZVCMutex>;
}  // namespace

void RemoteAudioStream::OnGetDatatoPlay(AudioFrame* frame) {
  const uint32_t pulls = ++pull_count_;
  if (pulls % kLogPeriod == 1) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s OnGetDatatoPlay query_audio_data_count_:%d", kTag,
            static_cast<int>(pulls));
  }
  if (frame == nullptr) return;

  std::weak_ptr<AudioPlayoutDataCallback> callback;
  DataCallbackFormat format;
  bool rebuild = false;
  {
    Guard lock(format_lock_);
    format = playout_format_;
    callback = playout_callback_;
    rebuild = format_changed_;
    format_changed_ = false;
  }
  if (rebuild) callbacker_.reset();
  if (!callbacker_) {
    callbacker_ = std::make_unique<FormattedPlayoutDataCallbacker>(this);
    callbacker_->SetDataCallback(callback, format);
  }
  callbacker_->GetPlayoutData(frame);

  // Strong references collected under the lock, called outside it.
  {
    Guard lock(tap_lock_);
    for (const auto& entry : taps_) {
      if (auto held = entry.lock()) pull_taps_.push_back(std::move(held));
    }
  }
  for (const auto& tap : pull_taps_) tap->OnPlayoutData(frame);
  pull_taps_.clear();

  if (volume_evaluation_.load() && frame->data != nullptr && frame->length > 0) {
    level_meter_.CalculateLevel(frame->sample_rate, frame->channels, reinterpret_cast<const int16_t*>(frame->data),
                                static_cast<unsigned>(frame->length));
  }
}

void RemoteAudioStream::Deliver(AudioFrame* output, const AudioFrame* produced) {
  if (produced == nullptr || produced->length < 1 || produced->data == nullptr || output->data == nullptr) return;
  const int n = std::min(produced->length, output->capacity);
  if (n < 1) return;
  if (output->length < 1) {
    std::memcpy(output->data, produced->data, static_cast<size_t>(n));
  } else {
    zvf_mix_audio(reinterpret_cast<int16_t*>(output->data), reinterpret_cast<const int16_t*>(produced->data),
                  static_cast<unsigned>(n));
  }
  output->length = std::max(output->length, n);
}

void RemoteAudioStream::OnGetRawPlayoutData(AudioFrame* frame) {
  if (frame == nullptr) return;
  int state = 0;
  {
    Guard lock(state_lock_);
    state = state_;
  }
  if (state == 3) {
    frame->length = 0;
    if (frame->data != nullptr && frame->capacity > 0) std::memset(frame->data, 0, static_cast<size_t>(frame->capacity));
    return;
  }
  frame->length = 0;
  frame->data_type = kDataTypePcm;

  // Strong references collected under each lock (a buffer or track removed
  // meanwhile dies after this pull), read outside it.
  {
    Guard lock(buffer_lock_);
    for (const auto& entry : buffers_) pull_buffers_.push_back(entry.second);
  }
  for (const auto& buffer : pull_buffers_) {
    // As a new frame would be, apart from the block it owns: no bytes, and
    // nothing lent by the previous read.
    AudioFrame& scratch = pull_scratch_;
    if (!scratch.owns_data) scratch.SetBuffer(nullptr, 0, false);
    scratch.length = 0;
    scratch.CopyInfo(frame);
    buffer->ReadData(&scratch, [this, frame](AudioFrame* produced) { Deliver(frame, produced); });
  }
  pull_buffers_.clear();

  {
    Guard lock(track_lock_);
    for (const auto& entry : tracks_) pull_tracks_.push_back(entry.second);
  }
  for (const auto& track : pull_tracks_) {
    track->ReadData(frame, [this, frame](AudioFrame* produced) { Deliver(frame, produced); });
  }
  pull_tracks_.clear();

  if (frame->length < 1) {
    const uint32_t empty = ++empty_mix_count_;
    if (empty % kLogPeriod == 1) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "%s no data got from audiotrack when domix,do_mix_audio_data_fail_count_:%d", kTag,
              static_cast<int>(empty));
    }
    if (frame->use_request_bytes && frame->request_bytes > 0) {
      frame->length = static_cast<int32_t>(frame->request_bytes);
    } else {
      frame->length = static_cast<int32_t>(static_cast<uint64_t>(frame->sample_rate) * frame->channels *
                                           frame->bits_per_sample * frame->frame_len_ms / 8000);
    }
    frame->length = std::min(frame->length, frame->capacity);
    if (frame->data != nullptr && frame->capacity > 0) std::memset(frame->data, 0, static_cast<size_t>(frame->capacity));
    return;
  }
  playout_volume_.Process(frame);
}

}  // namespace zvmorvik::audio

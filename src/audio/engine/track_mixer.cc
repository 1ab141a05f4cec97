/*
 * Adds the PCM of its tracks into one reused 20 ms frame and hands that frame to a weakly held
 * listener. DataMixer owns the two tracks: a captured or played block is written to its track and
 * then, under the same lock, starts a mixing attempt on the writer's thread. An attempt does
 * nothing until some track holds more than 139 ms, then reads a whole run of frames at once.
 * Without a mixer, which a live listener brings into being, incoming blocks are dropped.
 */
#include "audio/engine/track_mixer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

// ---- TrackMixer ----

TrackMixer::TrackMixer() : mix_frame_(kMixFrameBytes) {
  mix_frame_.sample_rate = 48000;
  mix_frame_.channels = 2;
  mix_frame_.bits_per_sample = 16;
  mix_frame_.frame_len_ms = 20;
  mix_frame_.length = kMixFrameBytes;
}

void TrackMixer::AddTrack(AudioTrackInterface* track) {
  if (track == nullptr) return;
  if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) tracks_.push_back(track);
}

void TrackMixer::SetCallback(std::weak_ptr<MixedAllDataCallback> callback) { callback_ = std::move(callback); }

bool TrackMixer::IsAnyTrackHasEnoughCache() {
  for (AudioTrackInterface* track : tracks_) {
    if (track->AvailableReadDurationInMs() > kEnoughCacheMs) return true;
  }
  return false;
}

int TrackMixer::GetMixableFrameNumber(AudioTrackInterface* track) {
  return track != nullptr ? track->AvailableReadDurationInMs() / 20 : 0;
}

// Tracks with less than 20 ms are left out. With two usable tracks the shorter sets the count, so
// 8 and 5 frames give 5. A gap of 7 or more takes the longer, so 8 and 1 give 8 and a stalled
// track does not hold the other back.
int TrackMixer::GetMixableFrameNumber() {
  int count = 0;
  int frames[2] = {0, 0};
  for (AudioTrackInterface* track : tracks_) {
    const int ms = track->AvailableReadDurationInMs();
    if (ms < 20) continue;
    if (count < 2) frames[count] = ms / 20;
    ++count;
  }
  if (count == 1) return frames[0];
  if (count == 2) {
    const int a = frames[0];
    const int b = frames[1];
    return std::abs(a - b) >= 7 ? std::max(a, b) : std::min(a, b);
  }
  return 0;
}

void TrackMixer::TryMixing() {
  if (!IsAnyTrackHasEnoughCache()) return;
  const int n = GetMixableFrameNumber();
  for (int i = 0; i < n; ++i) {
    // The frame is reused, so each round must start from silence or the last round's sound would
    // be mixed in again.
    std::memset(mix_frame_.data, 0, kMixFrameBytes);
    mix_frame_.length = kMixFrameBytes;
    bool delivered = false;
    for (AudioTrackInterface* track : tracks_) {
      const int got = track->ReadData(&mix_frame_, [this](AudioFrame* produced) {
        if (produced->data == nullptr || produced->length < 2) return;
        const int bytes = std::min(produced->length, mix_frame_.length);
        zvf_mix_audio(reinterpret_cast<int16_t*>(mix_frame_.data), reinterpret_cast<const int16_t*>(produced->data),
                      static_cast<unsigned>(bytes));
      });
      delivered = delivered || got > 0;
    }
    if (!delivered) continue;
    // Under DataMixer this runs with its mutex held, so a listener that calls back into DataMixer
    // would deadlock.
    if (auto callback = callback_.lock()) callback->OnMixedAllData(mix_frame_);
  }
}

// ---- DataMixer ----

DataMixer::DataMixer() = default;
DataMixer::~DataMixer() = default;

void DataMixer::SetCallback(std::weak_ptr<MixedAllDataCallback> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback.lock() == nullptr) {
    ResetLocked();
    return;
  }
  if (!mixer_) {
    mixer_ = std::make_unique<TrackMixer>();
    mixer_->AddTrack(&capture_track_);
    mixer_->AddTrack(&playout_track_);
  }
  mixer_->SetCallback(std::move(callback));
}

void DataMixer::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  ResetLocked();
}

// The caller holds mutex_. It is not recursive, so SetCallback must come here and not through
// Reset.
void DataMixer::ResetLocked() {
  mixer_.reset();
  capture_track_.Clear();
  playout_track_.Clear();
}

void DataMixer::OnCaptureData(AudioFrame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mixer_) return;
  capture_track_.WriteData(frame);
  mixer_->TryMixing();
}

void DataMixer::OnPlayoutData(AudioFrame* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mixer_) return;
  playout_track_.WriteData(frame);
  mixer_->TryMixing();
}

}  // namespace zvmorvik::audio

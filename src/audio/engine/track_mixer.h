// TrackMixer: mixes up to two tracks into 20 ms frames of 48 kHz stereo for
// the mixed-all listener. DataMixer: feeds a TrackMixer with the processed
// capture and the playout mix through two tracks of its own.
// TrackMixer is not synchronised (its owner serialises it); it does not own
// its tracks. DataMixer serialises its two writers (the local stream thread
// and the audio I/O thread) with its mutex; mixing runs inside it, on
// whichever thread wrote last.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_track.h"

namespace zvmorvik::audio {

class TrackMixer {
 public:
  static constexpr int kMixFrameBytes = 3840;  // 20 ms of 48 kHz stereo 16-bit
  static constexpr int kEnoughCacheMs = 139;

  TrackMixer();
  TrackMixer(const TrackMixer&) = delete;
  TrackMixer& operator=(const TrackMixer&) = delete;

  // Adds a track (not owned; it must outlive its place here) once.
  void AddTrack(AudioTrackInterface* track);
  void SetCallback(std::weak_ptr<MixedAllDataCallback> callback);
  // Mixes as many frames as the tracks allow and hands each to the listener.
  void TryMixing();
  // Some track holds more than 139 ms.
  bool IsAnyTrackHasEnoughCache();
  int GetMixableFrameNumber();
  // The track's readable ms / 20 (0 for null).
  int GetMixableFrameNumber(AudioTrackInterface* track);

 private:
  std::vector<AudioTrackInterface*> tracks_;  // a set: each track once
  AudioFrame mix_frame_;
  std::weak_ptr<MixedAllDataCallback> callback_;
};

class DataMixer : public AudioPlayoutDataCallback, public AudioCaptureDataCallback {
 public:
  static constexpr int kInputTrackBytes = 51200;

  DataMixer();
  ~DataMixer() override;

  // A live listener starts mixing (making the mixer on first need); an empty
  // or expired one acts as Reset.
  void SetCallback(std::weak_ptr<MixedAllDataCallback> callback);
  // Drops the mixer and empties both input tracks.
  void Reset();
  void OnCaptureData(AudioFrame* frame) override;
  void OnPlayoutData(AudioFrame* frame) override;

  bool mixing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixer_ != nullptr;
  }

 private:
  void ResetLocked();

  std::mutex mutex_;
  std::unique_ptr<TrackMixer> mixer_;
  AudioTrackBase capture_track_{kInputTrackBytes};
  AudioTrackBase playout_track_{kInputTrackBytes};
};

}  // namespace zvmorvik::audio

// AudioSubStreamApple: carries whole PCM frames the application supplies
// (or the screen-share tunnel forwards) into publishing and/or local
// playout, through two 204800-byte tracks it attaches to the engine's local
// and remote streams while enabled.
//
// Threading: any thread. Each track has its own mutex, so the application's
// frame pushes and the enable calls (SDK queue) may overlap; the enable
// flags are atomics. The track target is called under the track's mutex and
// must not call back into this object.
#pragma once

#include <atomic>
#include <memory>

#include "audio/engine/audio_track_target.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class AudioTrackBase;
class AudioTrackInterface;

class AudioSubStreamApple {
 public:
  static constexpr int kTrackBytes = 204800;
  // Result of MixExternalAudioFrame when no track exists.
  static constexpr int kNoTrack = -4;

  // Attaches its tracks to AudioEngine::GetInstance().
  AudioSubStreamApple();
  explicit AudioSubStreamApple(std::shared_ptr<ExternalAudioTrackTarget> target);
  // Clears the publish flag, detaches and drops both tracks.
  virtual ~AudioSubStreamApple();
  AudioSubStreamApple(const AudioSubStreamApple&) = delete;
  AudioSubStreamApple& operator=(const AudioSubStreamApple&) = delete;

  // Raises event 10060 on every call, stores the flags and creates or
  // removes each track to match (a playout track starts device playout).
  void EnableMixExternalAudioFrame(bool publish, bool playout);
  // Writes the frame into each existing track (null writes nothing); returns
  // the smaller buffered duration in ms of the existing tracks, or -4 when
  // there is none.
  int MixExternalAudioFrame(const AudioFrame* frame);
  // Empties both tracks (before each start of local audio).
  void ClearTrackData();
  bool IsPublishEnable() const { return publish_enabled_.load(); }
  bool IsPlayoutEnable() const { return playout_enabled_.load(); }

 private:
  void UpdatePublishTrack(bool enable);
  void UpdatePlayoutTrack(bool enable);

  std::shared_ptr<ExternalAudioTrackTarget> target_;
  ZVCMutex publish_mutex_;
  std::shared_ptr<AudioTrackBase> publish_track_;  // guarded by publish_mutex_
  ZVCMutex playout_mutex_;
  std::shared_ptr<AudioTrackBase> playout_track_;  // guarded by playout_mutex_
  std::atomic<bool> publish_enabled_{false};
  std::atomic<bool> playout_enabled_{false};
};

}  // namespace zvmorvik::audio

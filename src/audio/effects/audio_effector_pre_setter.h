// AudioEffectorPreSetter: holds the reverb, voice-changer, speed and pitch
// settings of an effect chain until the first frame shows the audio format,
// then replays them; a change of format rebuilds every active effector.
// Thread-safe: the setters run on the engine's API thread and
// SetAudioParams on the capture thread; one mutex of its own guards every
// operation whole (taken before the processor's, never the other way).
#pragma once

#include <cstdint>
#include <memory>

#include "audio/effects/audio_effector_types.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::audio {

class AudioEffectorProcessor;

class AudioEffectorPreSetter {
 public:
  // Keeps `processor` (shared with its other users) and runs Reset.
  explicit AudioEffectorPreSetter(std::shared_ptr<AudioEffectorProcessor> processor);
  AudioEffectorPreSetter(const AudioEffectorPreSetter&) = delete;
  AudioEffectorPreSetter& operator=(const AudioEffectorPreSetter&) = delete;

  // Empties the processor's reverb and changer slots and sets its speed rate
  // 1.0 (no pitch is sent); then forgets the format and every setting.
  void Reset();
  // Called before every frame with its format: a new format is stored and
  // the pending settings are applied for it; the same format does nothing.
  void SetAudioParams(_ZVESampleRate rate, _ZVEChannelsPerSample channels);
  // Each stores the setting and passes it on when a format is known, or at
  // once when it switches the effect off (type 0, speed 1.0, pitch 0.0).
  void SetReverbType(ReverbType type);
  void SetChangerType(AudioChangerType type);
  void SetSpeedRate(float speed_rate);
  void SetPitch(float pitch);
  // Rate and channels both non-zero.
  bool IsAudioParamsValid() const;
  // The stored settings (any thread).
  ReverbType reverb_type() const;
  AudioChangerType changer_type() const;

 private:
  bool IsAudioParamsValidLocked() const;

  mutable ZVCMutex mutex_{false};
  const std::shared_ptr<AudioEffectorProcessor> processor_;
  uint32_t sample_rate_ = 0;
  uint32_t channels_ = 0;
  ReverbType reverb_type_{};
  AudioChangerType changer_type_{};
  float speed_rate_ = 1.0f;
  float pitch_ = 0.0f;
};

}  // namespace zvmorvik::audio

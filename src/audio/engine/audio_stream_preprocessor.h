// AudioStreamPreProcessor: the capture effect stage of the local stream, a
// thin owner of the effect chain and its pre-setter. Process runs on the
// capture thread, ClearCache on the stream thread, the setters on API
// threads; the chain and the pre-setter lock themselves.
#pragma once

#include <memory>

#include "audio/effects/audio_effector_types.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class AudioEffectorPreSetter;
class AudioEffectorProcessor;

class AudioStreamPreProcessor {
 public:
  AudioStreamPreProcessor();
  virtual ~AudioStreamPreProcessor();
  AudioStreamPreProcessor(const AudioStreamPreProcessor&) = delete;
  AudioStreamPreProcessor& operator=(const AudioStreamPreProcessor&) = delete;

  // Applies the configured effects to the frame in place (null: nothing).
  void Process(AudioFrame* frame);
  void SetCaptureSpeedRate(float speed_rate);
  void SetCaptureReverbType(ReverbType type);
  void SetCaptureVoiceChanger(AudioChangerType type);
  // Extra output held by the chain; at least 1 when a frame was delivered.
  int GetAudioFrame(AudioFrame* out);
  void ClearCache();
  // Drops the settings, then the configured effects.
  void Clear();
  // The voice effects set (any thread).
  ReverbType capture_reverb_type() const;
  AudioChangerType capture_voice_changer() const;

 private:
  std::shared_ptr<AudioEffectorProcessor> processor_;
  std::unique_ptr<AudioEffectorPreSetter> pre_setter_;
};

}  // namespace zvmorvik::audio

// AudioSpeedEffector: the speed-and-pitch slot of the capture and music
// effect chains. A SoundTouch processor (40 ms sequences, 16 ms seek window
// with quick seek, 8 ms overlap) changes the playback rate and the pitch (in
// octaves) of 10 ms chunks of 16-bit interleaved PCM; every chunk drains
// whatever the processor has ready, so the length changes with the rate.
// Made neutral (rate 1.0, pitch 0.0) by the speed-and-pitch constructor it
// has no processor and lets frames through.
//
// Made for one format; rate, tempo and pitch change in place. Used only
// under the effect chain's mutex; no locks of its own. After the output
// frame and the processor's scratch have grown, processing allocates nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/effects/audio_effector_base.h"
#include "dsp/voice_changer/soundtouch_pcm.h"

namespace zvmorvik::audio {

class AudioSpeedEffector : public AudioEffectorBase, public AudioEffectorSpeedControl {
 public:
  AudioSpeedEffector(float speed_rate, float pitch, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  // With a neutral processor that always exists.
  AudioSpeedEffector(_ZVESampleRate rate, _ZVEChannelsPerSample channels);
  ~AudioSpeedEffector() override;

  // A processor for (rate, channels) with the effector's settings.
  static std::unique_ptr<dsp::SoundTouchPcm> CreateSoundTouch(_ZVESampleRate rate, _ZVEChannelsPerSample channels);
  // None when speed_rate is 1.0 and pitch 0.0; otherwise rate change
  // (speed_rate - 1) x 100 % and pitch in octaves.
  static std::unique_ptr<dsp::SoundTouchPcm> CreateSoundTouch(float speed_rate, float pitch, _ZVESampleRate rate,
                                                              _ZVEChannelsPerSample channels);

  // Playback rate (pitch follows it), tempo and pitch in octaves; nothing
  // without a processor.
  void SetSpeedRate(float rate) override;
  void SetTempo(float tempo);
  void SetPitch(float pitch) override;

  bool ShouldProcessEffect(const AudioFrame& frame) override;
  int ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) override;

  bool HasProcessorForTesting() const { return sound_touch_ != nullptr; }

 private:
  std::unique_ptr<dsp::SoundTouchPcm> sound_touch_;
  uint32_t sample_frame_size_;  // bytes of one sample of every channel
};

}  // namespace zvmorvik::audio

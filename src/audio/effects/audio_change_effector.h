// AudioChangeEffector: the voice-changer slot of the capture and music effect
// chains. Maps an AudioChangerType to the voice changer engine's voice kind
// and environment and runs the engine on every 10 ms chunk of 16-bit
// interleaved PCM. Type 0 (and a failed engine set-up, logged) makes no
// engine: frames then pass unchanged.
//
// Made for one (type, rate, channels) and never reconfigured. Used only
// under the effect chain's mutex; no locks of its own. After the output
// frame has grown to four chunks, processing allocates nothing.
#pragma once

#include <vector>

#include "audio/effects/audio_effector_base.h"

namespace zvmorvik::audio {

class AudioChangeEffector : public AudioEffectorBase {
 public:
  AudioChangeEffector(AudioChangerType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  ~AudioChangeEffector() override;

  // The engine's voice kind and environment for a type; -1 outside 1..11.
  static int GetVoiceKindOf(AudioChangerType type);
  static int GetEnvironmentOf(AudioChangerType type);

  bool ShouldProcessEffect(const AudioFrame& frame) override;
  // Appends what the engine returns for the chunk (whole chunks, possibly
  // none or several) to `out`; returns the engine's result.
  int ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) override;

  bool HasEngineForTesting() const { return handle_ != nullptr; }
  void* EngineForTesting() const { return handle_; }

 private:
  void* handle_ = nullptr;
  // The engine replaces its input with the suppressed signal: it works on a
  // copy, never on the caller's frame.
  std::vector<int16_t> chunk_;
};

}  // namespace zvmorvik::audio

// AudioReverbEffector: the reverb of the capture and music effect chains.
// Types 1..6 run the ZVReverb plate network with one of its presets, types
// 7..10 the karaoke library with a built-in equaliser curve and reverb
// setting; any other type (or a failed set-up) has no engine and lets frames
// through. Acts only on frames above 16000 Hz, in 10 ms chunks of 16-bit
// PCM; interleaved channels go through the one engine as a single stream.
//
// Made for one (type, rate, channels) and never reconfigured. Used only
// under the effect chain's mutex; no locks of its own. After the scratch
// frames have grown to one chunk, processing allocates nothing. Each ZVReverb
// reserves 14 memories of 96000 floats (about 5.4 MB).
#pragma once

#include <memory>

#include "audio/effects/audio_effector_base.h"
#include "audio/effects/zv_reverb.h"

namespace zvmorvik::audio {

class AudioReverbEffector : public AudioEffectorBase {
 public:
  AudioReverbEffector(ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  ~AudioReverbEffector() override;

  bool ShouldProcessEffect(const AudioFrame& frame) override;
  int ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) override;

  // Types 1..6: a network set for the type at `rate`; otherwise none.
  static std::unique_ptr<ZVReverb<float>> CreateZVReverb(ReverbType type, _ZVESampleRate rate);
  // Types 7..10: a karaoke handle set up with the type's parameter arrays;
  // none for other types or when a set-up step fails (logged).
  static void* CreateUlmaReverb(ReverbType type, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  // New arrays of the type's 11 equaliser gains (dB, the last one overall)
  // and 7 reverb values; the caller releases them (delete[]). Both null for
  // types outside 7..10.
  static void GenerateUlmaReverbParams(ReverbType type, float** equaliser, float** reverb);
  static bool IsZVReverbSupported(ReverbType type);
  static bool IsUlmaSupported(ReverbType type);

  // For tests: the karaoke library's entry points, replaceable to provoke
  // its failures. Null restores the library.
  struct KaraokeApi {
    int32_t (*create)(void** handle);
    int32_t (*free)(void* handle);
    int32_t (*reset)(void* handle, int32_t rate, int32_t channels, int32_t frame_length, float gain);
    int32_t (*parser)(void* handle, int32_t rate, int32_t preset, float* eq, float* reverb);
    int32_t (*proc)(void* handle, const float* in, float* out, int32_t count);
  };
  static void SetKaraokeApiForTesting(const KaraokeApi* api);

  const ZVReverb<float>* zv_reverb() const { return zv_reverb_.get(); }
  bool has_karaoke() const { return karaoke_ != nullptr; }

 private:
  AudioFrame float_input_;
  AudioFrame float_output_;
  std::unique_ptr<ZVReverb<float>> zv_reverb_;
  void* karaoke_ = nullptr;
};

}  // namespace zvmorvik::audio

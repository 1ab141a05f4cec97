/*
 * Scales each frame by a gain taken from the playing time already counted, then adds that frame's
 * own duration.
 */
#include "audio/effects/volume_fader.h"

#include <cstdint>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

void VolumeFader::FadeIn(AudioFrame& frame) {
  if (frame.data == nullptr || frame.length < 1 || frame.sample_rate == 0 || frame.channels == 0) return;
  if (frame.bits_per_sample != 16 && frame.bits_per_sample != 32) return;
  if (faded_ms_ >= kFadeMs) return;

  const float ratio = faded_ms_ / kFadeMs;
  // The first frame gets gain 0 and is silent; at 100 ms the ratio 0.5 gives 0.25.
  const float gain = ratio * ratio;
  const uint32_t bytes_per_sample = frame.bits_per_sample / 8;
  const int samples = frame.length / static_cast<int>(bytes_per_sample);
  if (frame.bits_per_sample == 16) {
    auto* pcm = reinterpret_cast<int16_t*>(frame.data);
    for (int i = 0; i < samples; ++i) pcm[i] = static_cast<int16_t>(gain * static_cast<float>(pcm[i]));
  } else {
    auto* pcm = reinterpret_cast<float*>(frame.data);
    for (int i = 0; i < samples; ++i) pcm[i] *= gain;
  }
  // The length is in bytes: 1920 bytes of 48 kHz stereo 16-bit audio add 10 ms.
  faded_ms_ += static_cast<float>(frame.length) * 1000.0f /
               (static_cast<float>(frame.channels) * static_cast<float>(frame.sample_rate) *
                static_cast<float>(bytes_per_sample));
}

}  // namespace zvmorvik::audio

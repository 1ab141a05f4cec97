// Turns a decoded frame into output: after concealment it fades in from the
// Expand over 1 ms and restores the level gradually. Owned by one jitter
// buffer and used on its read path (audio I/O thread); not thread-safe. The
// background noise and Expand are borrowed.
#ifndef KIVO_AUDIO_JITTER_NORMAL_H_
#define KIVO_AUDIO_JITTER_NORMAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/neteq_modes.h"

namespace zvmorvik {

class Normal {
 public:
  Normal(int fs_hz, BackgroundNoise* background_noise, Expand* expand)
      : fs_hz_(fs_hz),
        background_noise_(*background_noise),
        expand_(expand),
        samples_per_ms_(static_cast<size_t>(fs_hz / 1000)),
        default_win_slope_Q14_(static_cast<int16_t>(fs_hz >= 1000 ? (1 << 14) / (fs_hz / 1000) : 0)) {}
  virtual ~Normal() = default;

  Normal(const Normal&) = delete;
  Normal& operator=(const Normal&) = delete;

  // `length` counts interleaved samples of all channels; `output` (empty,
  // with the stream's channel count) receives them de-interleaved.
  // external_mute_factor_array holds one Q14 factor per channel, kept by the
  // caller across calls. Returns the length taken (0 for an empty input or
  // one that does not divide into the channels).
  int Process(const int16_t* input, size_t length, Modes last_mode, int16_t* external_mute_factor_array,
              AudioMultiVector* output);

 private:
  int fs_hz_;
  BackgroundNoise& background_noise_;
  Expand* expand_;
  const size_t samples_per_ms_;
  const int16_t default_win_slope_Q14_;
  std::unique_ptr<AudioMultiVector> expanded_;  // concealment to fade from, reused
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_NORMAL_H_

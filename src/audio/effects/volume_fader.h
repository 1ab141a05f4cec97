// VolumeFader: fades playout in over 200 ms after each start. The playout
// path makes a new fader at every start and passes each rendered frame
// through FadeIn. No lock: used on the playout thread only.
#pragma once

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class VolumeFader {
 public:
  static constexpr float kFadeMs = 200.0f;

  // Multiplies a 16-bit integer or 32-bit float frame by (faded / 200)^2,
  // one gain per frame, then counts the frame's duration as faded. Does
  // nothing once 200 ms are faded, or for a frame without data or format,
  // or of another sample width.
  void FadeIn(AudioFrame& frame);

  float faded_ms() const { return faded_ms_; }

 private:
  float faded_ms_ = 0.0f;
};

}  // namespace zvmorvik::audio

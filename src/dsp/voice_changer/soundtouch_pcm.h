// SoundTouchPcm: one SoundTouch time-stretcher fed and drained with 16-bit
// interleaved PCM. The system's SoundTouch library works on float samples,
// so samples are converted at the boundary (in: x / 32768; out: × 32768,
// saturated and truncated toward zero) through scratch buffers kept in the
// object: once they have grown to the largest block seen, no call allocates.
// One object belongs to one thread at a time; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace soundtouch {
class SoundTouch;
}

namespace zvmorvik::dsp {

class SoundTouchPcm {
 public:
  static constexpr uint32_t kDefaultReserve = 16384;
  // The scratch buffers start with room for `reserve_samples` samples (all
  // channels), so blocks up to that size never allocate.
  SoundTouchPcm() : SoundTouchPcm(kDefaultReserve) {}
  explicit SoundTouchPcm(uint32_t reserve_samples);
  ~SoundTouchPcm();
  SoundTouchPcm(const SoundTouchPcm&) = delete;
  SoundTouchPcm& operator=(const SoundTouchPcm&) = delete;

  void setSampleRate(uint32_t rate);
  // 1 or 2 (other counts are ignored).
  void setChannels(uint32_t channels);
  uint32_t channels() const { return channels_; }
  void setRate(double rate);
  void setTempo(double tempo);
  void setRateChange(double percent);
  void setTempoChange(double percent);
  void setPitchSemiTones(double semitones);
  void setPitchOctaves(double octaves);
  // SoundTouch's setting ids: 0 anti-alias, 2 quick seek, 3 sequence ms,
  // 4 seek window ms, 5 overlap ms.
  bool setSetting(int id, int value);
  int getSetting(int id) const;

  // Hands `frames` frames (frames × channels samples) to the stretcher.
  void putSamples(const int16_t* pcm, uint32_t frames);
  // Takes up to `max_frames` ready frames into `pcm`; returns the count.
  uint32_t receiveSamples(int16_t* pcm, uint32_t max_frames);
  // Frames ready to be received.
  uint32_t numSamples() const;
  // Drops everything buffered inside the stretcher.
  void clear();

  // Conversions used at the boundary (shared with tests that compare a bare
  // stretcher against this one).
  static float ToFloat(int16_t x) { return static_cast<float>(x) / 32768.0f; }
  static int16_t ToPcm(float x);

 private:
  void Reserve(size_t samples);

  std::unique_ptr<soundtouch::SoundTouch> st_;
  std::vector<float> scratch_;
  uint32_t channels_ = 1;
};

}  // namespace zvmorvik::dsp

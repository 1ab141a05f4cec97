/*
 * Lets callers with 16-bit samples use a SoundTouch built for floats. Samples are converted in one
 * scratch buffer on the way in and out, and settings pass straight through. Callers count in
 * frames, while the buffer is sized in samples, frames times channels_. Puts and receives share
 * that buffer, so one object must not be used from two threads at once.
 */
#include "dsp/voice_changer/soundtouch_pcm.h"

#include <SoundTouch.h>

#include "dsp/base/sample_convert.h"

#if !defined(SOUNDTOUCH_FLOAT_SAMPLES)
#error "SoundTouchPcm converts to float samples: the SoundTouch headers must select float samples"
#endif

namespace zvmorvik::dsp {

// Sizing the scratch buffer here spares later calls an allocation as long as they stay within
// reserve_samples.
SoundTouchPcm::SoundTouchPcm(uint32_t reserve_samples) : st_(std::make_unique<soundtouch::SoundTouch>()) {
  scratch_.resize(reserve_samples);
}

// Defined where SoundTouch is a complete type, which deleting it through st_ requires.
SoundTouchPcm::~SoundTouchPcm() = default;

// Full scale 1.0 becomes 32768, one more than int16_t holds, hence the saturation.
int16_t SoundTouchPcm::ToPcm(float x) { return MORVIK_saturate_s16(static_cast<double>(x) * 32768.0); }

void SoundTouchPcm::setSampleRate(uint32_t rate) { st_->setSampleRate(rate); }

void SoundTouchPcm::setChannels(uint32_t channels) {
  // Other counts are ignored so that channels_ and SoundTouch keep agreeing; the buffer sizes
  // depend on it.
  if (channels != 1 && channels != 2) return;
  channels_ = channels;
  st_->setChannels(channels);
}

void SoundTouchPcm::setRate(double rate) { st_->setRate(rate); }
void SoundTouchPcm::setTempo(double tempo) { st_->setTempo(tempo); }
// The percent setters take an offset from normal speed: 50 here equals setRate(1.5), and the later
// call wins.
void SoundTouchPcm::setRateChange(double percent) { st_->setRateChange(percent); }
void SoundTouchPcm::setTempoChange(double percent) { st_->setTempoChange(percent); }
void SoundTouchPcm::setPitchSemiTones(double semitones) { st_->setPitchSemiTones(semitones); }
void SoundTouchPcm::setPitchOctaves(double octaves) { st_->setPitchOctaves(octaves); }
bool SoundTouchPcm::setSetting(int id, int value) { return st_->setSetting(id, value); }
int SoundTouchPcm::getSetting(int id) const { return st_->getSetting(id); }

void SoundTouchPcm::Reserve(size_t samples) {
  if (scratch_.size() < samples) scratch_.resize(samples);
}

void SoundTouchPcm::putSamples(const int16_t* pcm, uint32_t frames) {
  if (pcm == nullptr || frames == 0) return;
  const size_t n = static_cast<size_t>(frames) * channels_;
  Reserve(n);
  for (size_t i = 0; i < n; ++i) scratch_[i] = ToFloat(pcm[i]);
  // SoundTouch copies the samples, so the scratch buffer is free again on return.
  st_->putSamples(scratch_.data(), frames);
}

uint32_t SoundTouchPcm::receiveSamples(int16_t* pcm, uint32_t max_frames) {
  if (pcm == nullptr || max_frames == 0) return 0;
  Reserve(static_cast<size_t>(max_frames) * channels_);
  const uint32_t got = st_->receiveSamples(scratch_.data(), max_frames);
  // Fewer frames than requested, even none, may be ready; the rest of pcm stays untouched.
  const size_t n = static_cast<size_t>(got) * channels_;
  for (size_t i = 0; i < n; ++i) pcm[i] = ToPcm(scratch_[i]);
  return got;
}

uint32_t SoundTouchPcm::numSamples() const { return st_->numSamples(); }

// Drops buffered audio but keeps the settings.
void SoundTouchPcm::clear() { st_->clear(); }

}  // namespace zvmorvik::dsp

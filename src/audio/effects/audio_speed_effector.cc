/*
 * Changes the speed and pitch of PCM chunks with a SoundTouch processor. The factories set one up,
 * the setters steer it between chunks, and ProcessEffect feeds it a chunk and drains what is
 * ready. SoundTouch holds samples back for its overlap work, so a chunk may yield nothing, less or
 * more than went in, and the processor's state spans chunks.
 */
#include "audio/effects/audio_speed_effector.h"

#include <SoundTouch.h>

#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

// A neutral pair leaves sound_touch_ null for the life of the object: the setters do not create
// one later.
AudioSpeedEffector::AudioSpeedEffector(float speed_rate, float pitch, _ZVESampleRate rate,
                                       _ZVEChannelsPerSample channels)
    : AudioEffectorBase(10, rate, channels),
      sound_touch_(CreateSoundTouch(speed_rate, pitch, rate, channels)),
      sample_frame_size_(channels * 2) {}

AudioSpeedEffector::AudioSpeedEffector(_ZVESampleRate rate, _ZVEChannelsPerSample channels)
    : AudioEffectorBase(10, rate, channels),
      sound_touch_(CreateSoundTouch(rate, channels)),
      sample_frame_size_(channels * 2) {}

AudioSpeedEffector::~AudioSpeedEffector() = default;

std::unique_ptr<dsp::SoundTouchPcm> AudioSpeedEffector::CreateSoundTouch(_ZVESampleRate rate,
                                                                         _ZVEChannelsPerSample channels) {
  auto st = std::make_unique<dsp::SoundTouchPcm>();
  st->setSampleRate(rate);
  st->setChannels(channels);
  st->setRateChange(0.0);
  st->setPitchOctaves(0.0);
  st->setTempoChange(0.0);
  st->setSetting(SETTING_SEQUENCE_MS, 40);
  st->setSetting(SETTING_SEEKWINDOW_MS, 16);
  st->setSetting(SETTING_OVERLAP_MS, 8);
  st->setSetting(SETTING_USE_QUICKSEEK, 1);
  return st;
}

std::unique_ptr<dsp::SoundTouchPcm> AudioSpeedEffector::CreateSoundTouch(float speed_rate, float pitch,
                                                                         _ZVESampleRate rate,
                                                                         _ZVEChannelsPerSample channels) {
  if (zvg_float_is_equal(speed_rate, 1.0f) && zvg_float_is_equal(pitch, 0.0f)) return nullptr;
  auto st = CreateSoundTouch(rate, channels);
  // setRateChange takes a percentage: 1.5 becomes 50. SetSpeedRate gives the ratio itself to
  // setRate, so both ways set the same rate.
  st->setRateChange((speed_rate - 1.0f) * 100.0f);
  st->setPitchOctaves(pitch);
  return st;
}

void AudioSpeedEffector::SetSpeedRate(float rate) {
  if (sound_touch_ != nullptr) sound_touch_->setRate(rate);
}

void AudioSpeedEffector::SetTempo(float tempo) {
  if (sound_touch_ != nullptr) sound_touch_->setTempo(tempo);
}

void AudioSpeedEffector::SetPitch(float pitch) {
  if (sound_touch_ != nullptr) sound_touch_->setPitchOctaves(pitch);
}

bool AudioSpeedEffector::ShouldProcessEffect(const AudioFrame& frame) {
  return sound_touch_ != nullptr && frame.length > 0;
}

int AudioSpeedEffector::ProcessEffect(const uint8_t* data, unsigned int length, AudioFrame* out) {
  // Zero channels make sample_frame_size_ 0, which must not reach the division below.
  if (sound_touch_ == nullptr || sample_frame_size_ == 0) return 0;
  const uint32_t frames = length / sample_frame_size_;
  sound_touch_->putSamples(reinterpret_cast<const int16_t*>(data), frames);
  for (;;) {
    // A stereo chunk of 1764 bytes is 441 sample frames of 4 bytes, and each turn asks for at most
    // that many, so room for one more chunk is enough. At half speed about twice the input comes
    // out over time, hence the loop.
    CheckToExtendAudioFrame(out, length);
    if (out->data == nullptr || out->capacity - out->length < static_cast<int64_t>(length)) return -1;
    const uint32_t n = sound_touch_->receiveSamples(reinterpret_cast<int16_t*>(out->data + out->length), frames);
    out->length += static_cast<int32_t>(n * sample_frame_size_);
    // Nothing received means drained; what the processor still holds waits for the next chunk.
    if (n == 0) break;
  }
  return 0;
}

}  // namespace zvmorvik::audio

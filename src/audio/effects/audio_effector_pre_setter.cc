/*
 * Bridges settings that arrive before the audio format is known. Each setter records its value and
 * forwards it if a format is present or the value turns the effect off; SetAudioParams replays the
 * recorded values that are not neutral when the format changes. A reverb type set early is thus
 * only stored, and the first SetAudioParams(48000, 2) sends it with that format.
 */
#include "audio/effects/audio_effector_pre_setter.h"

#include <mutex>
#include <utility>

#include "audio/effects/audio_effector_processor.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

namespace {
using Lock = std::lock_guard<ZVCMutex>;
}  // namespace

AudioEffectorPreSetter::AudioEffectorPreSetter(std::shared_ptr<AudioEffectorProcessor> processor)
    : processor_(std::move(processor)) {
  Reset();
}

void AudioEffectorPreSetter::Reset() {
  Lock lock(mutex_);
  // Runs before the fields are cleared, so the processor still gets the old format; from the
  // constructor that is 0 and 0.
  if (processor_ != nullptr) {
    processor_->SetReverbType(ReverbType{}, sample_rate_, channels_);
    processor_->SetChangerType(AudioChangerType{}, sample_rate_, channels_);
    processor_->SetSpeedRate(1.0f, sample_rate_, channels_);
  }
  // Zeroing the format makes the next SetAudioParams count as a change, even with the same rate
  // and channels as before.
  sample_rate_ = 0;
  channels_ = 0;
  reverb_type_ = ReverbType{};
  changer_type_ = AudioChangerType{};
  speed_rate_ = 1.0f;
  pitch_ = 0.0f;
}

void AudioEffectorPreSetter::SetAudioParams(_ZVESampleRate rate, _ZVEChannelsPerSample channels) {
  Lock lock(mutex_);
  if (rate == sample_rate_ && channels == channels_) return;
  sample_rate_ = rate;
  channels_ = channels;
  if (processor_ == nullptr) return;
  // Neutral values are skipped because their setters have already passed them on without waiting
  // for a format.
  if (reverb_type_ != 0) processor_->SetReverbType(reverb_type_, rate, channels);
  if (changer_type_ != 0) processor_->SetChangerType(changer_type_, rate, channels);
  if (!zvg_float_is_equal(speed_rate_, 1.0f)) processor_->SetSpeedRate(speed_rate_, rate, channels);
  if (!zvg_float_is_equal(pitch_, 0.0f)) processor_->SetPitch(pitch_, rate, channels);
}

void AudioEffectorPreSetter::SetReverbType(ReverbType type) {
  Lock lock(mutex_);
  reverb_type_ = type;
  // Type 0 goes through even with rate and channels 0, so an effect can be switched off before any
  // frame arrives.
  if (processor_ != nullptr && (IsAudioParamsValidLocked() || type == 0)) {
    processor_->SetReverbType(type, sample_rate_, channels_);
  }
}

void AudioEffectorPreSetter::SetChangerType(AudioChangerType type) {
  Lock lock(mutex_);
  changer_type_ = type;
  if (processor_ != nullptr && (IsAudioParamsValidLocked() || type == 0)) {
    processor_->SetChangerType(type, sample_rate_, channels_);
  }
}

void AudioEffectorPreSetter::SetSpeedRate(float speed_rate) {
  Lock lock(mutex_);
  // Stored even when it cannot be forwarded yet, since SetAudioParams reads it from here later.
  speed_rate_ = speed_rate;
  if (processor_ != nullptr &&
      (IsAudioParamsValidLocked() || zvg_float_is_equal(speed_rate, 1.0f))) {
    processor_->SetSpeedRate(speed_rate, sample_rate_, channels_);
  }
}

void AudioEffectorPreSetter::SetPitch(float pitch) {
  Lock lock(mutex_);
  pitch_ = pitch;
  if (processor_ != nullptr && (IsAudioParamsValidLocked() || zvg_float_is_equal(pitch, 0.0f))) {
    processor_->SetPitch(pitch, sample_rate_, channels_);
  }
}

ReverbType AudioEffectorPreSetter::reverb_type() const {
  Lock lock(mutex_);
  return reverb_type_;
}

AudioChangerType AudioEffectorPreSetter::changer_type() const {
  Lock lock(mutex_);
  return changer_type_;
}

bool AudioEffectorPreSetter::IsAudioParamsValid() const {
  Lock lock(mutex_);
  return IsAudioParamsValidLocked();
}

// For callers that already hold mutex_, such as the setters, so that the lock is not taken twice.
bool AudioEffectorPreSetter::IsAudioParamsValidLocked() const {
  return sample_rate_ != 0 && channels_ != 0;
}

}  // namespace zvmorvik::audio

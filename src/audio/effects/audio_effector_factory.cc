/*
 * Turns effect settings into a concrete effector behind the common base pointer, the overload
 * being picked by the arguments. The concrete headers are needed because that pointer conversion
 * takes complete types; a caller must itself include the full base class to destroy what it
 * receives.
 */
#include "audio/effects/audio_effector_factory.h"

#include "audio/effects/audio_change_effector.h"
#include "audio/effects/audio_effector_base.h"
#include "audio/effects/audio_reverb_effector.h"
#include "audio/effects/audio_speed_effector.h"

namespace zvmorvik::audio {

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(AudioChangerType type,
                                                                           _ZVESampleRate rate,
                                                                           _ZVEChannelsPerSample channels) {
  // Not null even when the voice changer cannot be set up: the effector then has no engine and
  // lets frames through.
  return std::make_unique<AudioChangeEffector>(type, rate, channels);
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(float speed_rate, float pitch,
                                                                           _ZVESampleRate rate,
                                                                           _ZVEChannelsPerSample channels) {
  return std::make_unique<AudioSpeedEffector>(speed_rate, pitch, rate, channels);
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(_ZVESampleRate rate,
                                                                           _ZVEChannelsPerSample channels) {
  return std::make_unique<AudioSpeedEffector>(rate, channels);
}

// Shares its shape with the voice changer overload; only the type of the first argument separates
// them, so pass a real ReverbType.
std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(ReverbType type, _ZVESampleRate rate,
                                                                           _ZVEChannelsPerSample channels) {
  return std::make_unique<AudioReverbEffector>(type, rate, channels);
}

}  // namespace zvmorvik::audio

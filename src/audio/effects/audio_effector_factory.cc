#include "audio/effects/audio_effector_factory.h"

#include "audio/effects/audio_effector_base.h"

namespace zvmorvik::audio {

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    AudioChangerType /*type*/, _ZVESampleRate /*rate*/, _ZVEChannelsPerSample /*channels*/) {
  return nullptr;
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    float /*speed_rate*/, float /*pitch*/, _ZVESampleRate /*rate*/,
    _ZVEChannelsPerSample /*channels*/) {
  return nullptr;
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    _ZVESampleRate /*rate*/, _ZVEChannelsPerSample /*channels*/) {
  return nullptr;
}

std::unique_ptr<AudioEffectorBase> AudioEffectorFactory::CreateAudioEffect(
    ReverbType /*type*/, _ZVESampleRate /*rate*/, _ZVEChannelsPerSample /*channels*/) {
  return nullptr;
}

}  // namespace zvmorvik::audio

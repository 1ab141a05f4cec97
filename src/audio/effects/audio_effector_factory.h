// AudioEffectorFactory: the one place the effect chain obtains its effectors.
// Stateless; called on the thread of the chain's setter, under the chain's
// mutex. Every call hands the caller a new effector as its sole owner.
#pragma once

#include <memory>

#include "audio/effects/audio_effector_types.h"

namespace zvmorvik::audio {

class AudioEffectorBase;

class AudioEffectorFactory {
 public:
  // Voice changer for `type` (never 0: the chain empties the slot instead).
  static std::unique_ptr<AudioEffectorBase> CreateAudioEffect(AudioChangerType type,
                                                              _ZVESampleRate rate,
                                                              _ZVEChannelsPerSample channels);
  // Speed-and-pitch effector with the given rate and pitch (octaves).
  static std::unique_ptr<AudioEffectorBase> CreateAudioEffect(float speed_rate, float pitch,
                                                              _ZVESampleRate rate,
                                                              _ZVEChannelsPerSample channels);
  // Speed-and-pitch effector with its default (neutral) rate and pitch.
  static std::unique_ptr<AudioEffectorBase> CreateAudioEffect(_ZVESampleRate rate,
                                                              _ZVEChannelsPerSample channels);
  // Reverb for `type` (never 0); types outside 1..10 give a reverb that
  // lets frames through.
  static std::unique_ptr<AudioEffectorBase> CreateAudioEffect(ReverbType type,
                                                              _ZVESampleRate rate,
                                                              _ZVEChannelsPerSample channels);
};

}  // namespace zvmorvik::audio

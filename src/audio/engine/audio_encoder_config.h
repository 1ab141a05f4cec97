// AudioEncoderConfig: the publishing encoder's configuration as five
// (priority, value) pairs, and the priorities and quality presets that
// decide who may change it. The room core and the public API take the same
// record under the name _KIVOAudioEncodeConfigParam (entries 0 and 1 are the
// minimum and current bitrate in bit/s). Plain values, no state.
#pragma once

#include <cstdint>

#include "audio/effects/audio_effector_types.h"

namespace zvmorvik {

// Who set a value; a value is replaced only by a setting of the same or a
// higher priority.
using AudioQualityPriority = int32_t;
constexpr AudioQualityPriority kAudioQualityPriorityDefault = 0;
constexpr AudioQualityPriority kAudioQualityPriorityScene = 1;
constexpr AudioQualityPriority kAudioQualityPriorityPreset = 2;
constexpr AudioQualityPriority kAudioQualityPriorityExplicit = 3;
constexpr AudioQualityPriority kAudioQualityPriorityServer = 4;

// Quality presets: 1 speech, 2 default, 3 music.
using AudioQualityType = int32_t;
constexpr AudioQualityType kAudioQualitySpeech = 1;
constexpr AudioQualityType kAudioQualityDefault = 2;
constexpr AudioQualityType kAudioQualityMusic = 3;

namespace audio {

template <typename T>
struct AudioEncoderConfigEntry {
  int32_t priority = 0;
  T value{};
};

struct AudioEncoderConfig {
  AudioEncoderConfigEntry<uint32_t> min_bitrate{0, 40960};  // bit/s
  AudioEncoderConfigEntry<uint32_t> bitrate{0, 51200};      // bit/s
  AudioEncoderConfigEntry<_ZVESampleRate> sample_rate{0, 48000};
  AudioEncoderConfigEntry<_ZVEChannelsPerSample> channels{0, 1};
  AudioEncoderConfigEntry<int32_t> encode_mode{0, 0};  // _ZVEAudioEncodeMode
};

}  // namespace audio

using _KIVOAudioEncodeConfigParam = audio::AudioEncoderConfig;

}  // namespace zvmorvik

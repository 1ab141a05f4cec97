// OpusOptionsManager: derives the Opus encoder settings from the encoder
// parameters (in-band FEC, encode mode, rate and channels). Stateless; any
// thread.
#pragma once

#include <cstdint>

#include "audio/codec/audio_encoder_base.h"

namespace zvmorvik::audio {

// Each value -1 keeps the library default.
struct OpusEncodeOptions {
  int32_t vbr = -1;             // request 4006
  int32_t complexity = -1;      // request 4010
  int32_t signal = -1;          // request 4024
  int32_t application = -1;     // given at encoder creation
  int32_t max_bandwidth = -1;   // request 4004
  int32_t reserved = -1;        // not applied
  int32_t force_channels = -1;  // request 4022
  AudioEncoderParams params;
};

class OpusOptionsManager {
 public:
  static OpusEncodeOptions ConfigEncodeOptions(const AudioEncoderParams& params);
};

}  // namespace zvmorvik::audio

// Factories that make the encoder or decoder of a codec format. Stateless;
// any thread. The caller owns what they return.
#pragma once

#include <memory>

#include "audio/codec/audio_codec_types.h"
#include "audio/codec/audio_decoder_interface.h"
#include "audio/codec/audio_encoder_base.h"

namespace zvmorvik::audio {

class AudioEncoderFactory {
 public:
  // 11 Opus, 10 AAC; null for anything else.
  static std::unique_ptr<AudioEncoderBase> CreateEncoder(int codec_format);
};

class AudioDecoderFactory {
 public:
  // 11 Opus; 10 the converter AAC decoder when `hardware`, else FFmpeg's;
  // 2 FFmpeg's (MP3); null for anything else.
  static std::unique_ptr<AudioDecoderInterface> CreateAudioDecoder(int codec_format,
                                                                   bool hardware);
};

}  // namespace zvmorvik::audio

/*
 * Maps a codec format number to a new encoder or decoder object, owned by the caller. A format
 * without a case gives null, so the result must be checked before use.
 */
#include "audio/codec/audio_codec_factory.h"

#include "audio/codec/aac_encoder_hw.h"
#include "audio/codec/ffmpeg_aac_decoder.h"
#include "audio/codec/opus_decoder.h"
#include "audio/codec/opus_encoder_sw.h"
#include "audio/codec/zvc_hw_aac_decoder.h"

namespace zvmorvik::audio {

std::unique_ptr<AudioEncoderBase> AudioEncoderFactory::CreateEncoder(int codec_format) {
  switch (codec_format) {
    case kZVEAudioCodecFormatOpus: return std::make_unique<OpusEncoderSW>();
    case kZVEAudioCodecFormatAAC: return std::make_unique<AACEncoderHW>();
    default: return nullptr;
  }
}

std::unique_ptr<AudioDecoderInterface> AudioDecoderFactory::CreateAudioDecoder(int codec_format,
                                                                               bool hardware) {
  switch (codec_format) {
    case kZVEAudioCodecFormatOpus: return std::make_unique<OpusDecoder>();
    case kZVEAudioCodecFormatAAC:
      // The hardware choice counts for AAC only; the other formats ignore it.
      if (hardware) return std::make_unique<ZVCHWAACDecoder>();
      return std::make_unique<FFmpegAACDecoder>();
    // MP3 shares the decoder class of software AAC and can only be decoded: CreateEncoder returns
    // null for it.
    case kZVEAudioCodecFormatMP3: return std::make_unique<FFmpegAACDecoder>();
    default: return nullptr;
  }
}

}  // namespace zvmorvik::audio

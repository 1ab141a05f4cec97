/*
 * Decodes Opus packets to 16-bit PCM through the ZVWebRtcOpus_ functions. DoDecode does all the
 * work: it makes the decoder from the first packet's rate and channels, replaces it when these
 * change, and lends pcm_buf_ to the output frame. Because creation is lazy, Init has nothing to
 * prepare.
 */
#include "audio/codec/opus_decoder.h"

#include <opus/opus.h>

#include <new>

#include "audio/codec/codec_log.h"
#include "audio/codec/zv_webrtc_opus.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {
constexpr const char* kTag = "AudioEngine:OpusDecoder";
}

OpusDecoder::OpusDecoder() = default;

OpusDecoder::~OpusDecoder() { FreeDecoder(); }

// Decoder and PCM buffer go together, since the buffer is sized for the decoder's channels. Frames
// that still borrow the buffer become invalid.
void OpusDecoder::FreeDecoder() {
  if (decoder_ != nullptr) ZVWebRtcOpus_DecoderFree(decoder_);
  decoder_ = nullptr;
  pcm_buf_.reset();
}

bool OpusDecoder::Init(AudioFrame& /*frame*/) { return true; }
bool OpusDecoder::InitInternal(const AudioFrame& /*frame*/) { return true; }
bool OpusDecoder::UnInitInternal() { return true; }
// Nothing to free: output frames point into pcm_buf_, which the decoder keeps.
void OpusDecoder::MORVIK_FreeBuffer(uint8_t*& /*buffer*/) {}

bool OpusDecoder::DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType type) {
  if (decoder_ != nullptr && (sample_rate_ != in.sample_rate || channels_ != in.channels)) {
    CODEC_LOG(kLevelInfo,
              "%s OpusDecoder param changed : sampleRate [old:%d,new:%d] | channel [old:%d:new:%d]",
              kTag, static_cast<int>(sample_rate_), static_cast<int>(in.sample_rate),
              static_cast<int>(channels_), static_cast<int>(in.channels));
    FreeDecoder();
  }
  if (decoder_ == nullptr) {
    const int16_t error = ZVWebRtcOpus_DecoderCreate(&decoder_, static_cast<int32_t>(in.sample_rate),
                                                     in.channels);
    if (error != 0 || decoder_ == nullptr) {
      FreeDecoder();
      CODEC_LOG(kLevelError, "%s create OpusDecoder failed:%s", kTag, opus_strerror(error));
      return false;
    }
    ZVWebRtcOpus_DecoderInit(decoder_);
    // Recorded only after creation succeeded; the next packet is compared with these values.
    sample_rate_ = in.sample_rate;
    channels_ = in.channels;
    // Room for the longest packet the library decodes (120 ms), not only
    // 40 ms: a legal 60 or 120 ms packet must not overrun the buffer.
    const size_t samples = static_cast<size_t>(kZVWebRtcOpusMaxSamples) * channels_;
    pcm_buf_.reset(new (std::nothrow) int16_t[samples]);
    if (!pcm_buf_) {
      FreeDecoder();
      CODEC_LOG(kLevelError, "%s create OpusDecoder failed:%s", kTag,
                opus_strerror(OPUS_ALLOC_FAIL));
      return false;
    }
    CODEC_LOG(kLevelInfo, "%s create OpusDecoder success : sampleRate %d | channel %d", kTag,
              static_cast<int>(sample_rate_), static_cast<int>(channels_));
  }
  int16_t audio_type = 0;
  // Missing or empty input is not refused but passed on with length 0, together with the decode
  // type.
  const size_t length = (in.data != nullptr && in.length > 0) ? static_cast<size_t>(in.length) : 0;
  const int samples =
      ZVWebRtcOpus_Decode(decoder_, in.data, length, pcm_buf_.get(), &audio_type, type);
  if (samples < 0) {
    CODEC_LOG(kLevelError, "%s OpusDecoder decoder frame failed:%s", kTag,
              opus_strerror(samples));
    return false;
  }
  // The count is per channel: 960 samples in stereo make 960 * 2 * 2 = 3840 bytes.
  out.SetBuffer(reinterpret_cast<uint8_t*>(pcm_buf_.get()),
                samples * static_cast<int>(channels_) * 2, false);
  out.sample_rate = sample_rate_;
  out.channels = channels_;
  return true;
}

}  // namespace zvmorvik::audio

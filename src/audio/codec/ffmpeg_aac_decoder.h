// FFmpegAACDecoder: the software AAC decoder (decoder type 2) over FFmpeg,
// also the MP3 decoder for codec format 2. It starts with the stream's
// sequence header (received, or built from the frame's rate and channels
// for ULMA streams) and outputs 16-bit interleaved PCM at the stream's own
// rate and channels into an owned buffer of the output frame. Used under its
// jitter buffer's lock, one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/codec/audio_decoder_interface.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace zvmorvik::audio {

// Inputs this long or longer are refused.
inline constexpr int kFFmpegAACMaxInputBytes = 40961;

class FFmpegAACDecoder : public AudioDecoderInterface {
 public:
  FFmpegAACDecoder();
  ~FFmpegAACDecoder() override;

  bool DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType type) override;
  // Frees a buffer the caller took over from an output frame.
  void MORVIK_FreeBuffer(uint8_t*& buffer) override;
  bool Init(AudioFrame& frame) override;
  int GetDecoderType() override { return kAudioDecoderFFmpegAAC; }

 protected:
  bool InitInternal(const AudioFrame& frame) override;
  bool UnInitInternal() override;

 private:
  bool ConvertAudioFormat(AudioFrame& out);

  bool initialized_ = false;
  AVFrame* frame_ = nullptr;
  const AVCodec* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVCodecContext* codec_ctx_ = nullptr;
  SwrContext* resampler_ = nullptr;
  bool header_ok_ = false;
  int out_sample_rate_ = 48000;
  int out_channels_ = 0;
  int resampler_format_ = -1;
  std::vector<uint8_t> input_;
};

}  // namespace zvmorvik::audio

// Stand-ins for the platform's AAC audio converter: AACEncoderHWCore turns
// one 1024-sample PCM frame into one raw AAC-LC access unit and
// ZVCHWAACCoreDecoder turns access units into 16-bit PCM of a fixed output
// format. Both run over libavcodec's native AAC codec (and libswresample).
// Each object is used by one thread at a time; returned bytes stay valid
// until that object's next call.
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace zvmorvik::audio {

// The input PCM format (linear, signed, packed).
struct AACPcmFormat {
  int sample_rate = 0;
  int channels = 0;
  int bits_per_sample = 16;
};

inline constexpr int kAACFrameSamples = 1024;
inline constexpr int kAACEncoderOutBytes = 32768;

class AACEncoderHWCore {
 public:
  AACEncoderHWCore();
  ~AACEncoderHWCore();
  AACEncoderHWCore(const AACEncoderHWCore&) = delete;
  AACEncoderHWCore& operator=(const AACEncoderHWCore&) = delete;

  // Creates the converter for `format` (16-bit, 1 or 2 channels) with the
  // bitrate of the rate table × channels. True when a converter exists.
  bool createAudioConvert(const AACPcmFormat& format);
  // Encodes one frame of 1024 samples per channel. Null on failure;
  // otherwise the access unit in `*out_length` bytes, which is 0 while the
  // codec still fills its look-ahead.
  const uint8_t* encodeBuffer(const uint8_t* pcm, int length, int* out_length);
  void stopEncoder();
  AACPcmFormat audioStreamBasicDescription() const { return format_; }
  void setAudioStreamBasicDescription(const AACPcmFormat& format) { format_ = format; }
  int bitrate() const { return bitrate_; }

 private:
  AVCodecContext* m_converter = nullptr;
  // Two input frames used in turn: the codec may still hold a reference to
  // the one sent last, and writing into that one would make FFmpeg copy it
  // (an allocation per frame).
  AVFrame* frames_[2] = {nullptr, nullptr};
  int next_frame_ = 0;
  AVPacket* packet_ = nullptr;
  AACPcmFormat format_;
  int bitrate_ = 0;
  std::vector<uint8_t> aacBuf;
};

class ZVCHWAACCoreDecoder {
 public:
  ZVCHWAACCoreDecoder();
  ~ZVCHWAACCoreDecoder();
  ZVCHWAACCoreDecoder(const ZVCHWAACCoreDecoder&) = delete;
  ZVCHWAACCoreDecoder& operator=(const ZVCHWAACCoreDecoder&) = delete;

  // An AAC-LC decoder for the input stream whose output is resampled to
  // `out_channels` × `out_rate`, 16-bit interleaved. Logs on failure.
  void setupAudioConverter(int in_channels, int in_rate, int out_channels, int out_rate, int bits);
  // The PCM of one access unit (null when nothing came out or the unit is
  // bad); `*pcm_length` in bytes.
  const uint8_t* decodeAudioFrame(const uint8_t* bytes, int length, uint32_t pts,
                                  int* pcm_length);
  AACPcmFormat audioStreamBasicDescription() const { return out_format_; }
  void setAudioStreamBasicDescription(const AACPcmFormat& format) { out_format_ = format; }

 private:
  void Release();

  AVCodecContext* _audioConverter = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwrContext* resampler_ = nullptr;
  int resampler_in_channels_ = 0;
  int resampler_in_rate_ = 0;
  int resampler_in_format_ = -1;
  AACPcmFormat out_format_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> pcm_;
};

}  // namespace zvmorvik::audio

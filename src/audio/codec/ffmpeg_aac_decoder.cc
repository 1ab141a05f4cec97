/*
 * Decodes AAC or MP3 packets with libavcodec and turns the result into interleaved 16-bit PCM with
 * libswresample. DoDecode drives everything: it opens the codec through InitInternal when none is
 * open, copies the packet into a padded buffer, decodes it and passes the frame to
 * ConvertAudioFormat. An AAC sequence header becomes the codec's extra data, and one that
 * announces another rate or channel count causes a reopening. UnInitInternal drops codec and
 * resampler together, because the resampler is built for the format of the open codec. Each output
 * frame gets a newly allocated buffer of its own.
 */
#include "audio/codec/ffmpeg_aac_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cstdlib>
#include <cstring>

#include "audio/codec/aac_header.h"
#include "audio/codec/audio_codec_types.h"
#include "audio/codec/codec_log.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {
namespace {
constexpr const char* kTag = "AudioEngine:FFmpegAACDecoder";
}  // namespace

// An AAC frame commonly holds 1024 samples per channel, about 21.3 ms at 48000 Hz.
FFmpegAACDecoder::FFmpegAACDecoder() { frame_len_samples_ = 1024; }

FFmpegAACDecoder::~FFmpegAACDecoder() { UnInitInternal(); }

// Pairs with the malloc in ConvertAudioFormat, so only buffers from there may be passed. The
// caller's pointer is cleared, which makes a second call harmless.
void FFmpegAACDecoder::MORVIK_FreeBuffer(uint8_t*& buffer) {
  free(buffer);
  buffer = nullptr;
}

bool FFmpegAACDecoder::Init(AudioFrame& frame) {
  // Other formats have no sequence header to feed; their codec is opened by the first DoDecode.
  // Once header_ok_ is set it stays set, and later configuration changes are noticed in DoDecode.
  if (frame.codec_format != kZVEAudioCodecFormatAAC || header_ok_) return true;
  const bool ok = FeedAacSequenceHeader(frame, "AudioEngine:", [this](AudioFrame& header) {
    // A header produces no PCM, so the output frame here is a throwaway; what counts is that
    // DoDecode opens the codec and fills sample_rate_ and channels_.
    AudioFrame scratch;
    return DoDecode(header, scratch, kDecodePlain);
  });
  if (!ok) return false;
  header_ok_ = true;
  frame.sample_rate = sample_rate_;
  frame.channels = channels_;
  return true;
}

bool FFmpegAACDecoder::InitInternal(const AudioFrame& frame) {
  CODEC_LOG(kLevelError, "%s soft aac dec : init audio decoder , audio type:%d", kTag,
            static_cast<int>(frame.codec_format));
  // Starting from nothing lets this be called again after a format change without leaking the
  // former context.
  UnInitInternal();
  if (frame.codec_format == kZVEAudioCodecFormatAAC) {
    codec_ = avcodec_find_decoder(AV_CODEC_ID_AAC);
  } else if (frame.codec_format == kZVEAudioCodecFormatMP3) {
    codec_ = avcodec_find_decoder(AV_CODEC_ID_MP3);
  } else {
    codec_ = nullptr;
  }
  if (codec_ == nullptr) {
    CODEC_LOG(kLevelError, "%s ffmpeg could't find Audio decoder", kTag);
    UnInitInternal();
    return false;
  }
  codec_ctx_ = avcodec_alloc_context3(codec_);
  if (codec_ctx_ == nullptr) {
    CODEC_LOG(kLevelError, "%ssmalloc failed", kTag);
    UnInitInternal();
    return false;
  }
  if (frame.codec_format == kZVEAudioCodecFormatAAC && frame.data != nullptr && frame.length > 0) {
    // The configuration as extra data, with the zeroed padding the library
    // reads past its end.
    const size_t size = static_cast<size_t>(frame.length);
    // The context owns its extra data and avcodec_free_context releases it with the library's own
    // free, so it must come from the av_malloc family.
    codec_ctx_->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (codec_ctx_->extradata == nullptr) {
      CODEC_LOG(kLevelError, "%ssmalloc failed", kTag);
      UnInitInternal();
      return false;
    }
    std::memcpy(codec_ctx_->extradata, frame.data, size);
    codec_ctx_->extradata_size = frame.length;
  }
  // The extra data has to be in place by now, as the decoder reads its configuration while
  // opening.
  const int opened = avcodec_open2(codec_ctx_, codec_, nullptr);
  if (opened < 0) {
    CODEC_LOG(kLevelError, "%s Could not open codec[%d].\n", kTag, opened);
    UnInitInternal();
    return false;
  }
  packet_ = av_packet_alloc();
  if (packet_ == nullptr) {
    CODEC_LOG(kLevelError, "%s malloc failed", kTag);
    UnInitInternal();
    return false;
  }
  frame_ = av_frame_alloc();
  if (frame_ == nullptr) {
    CODEC_LOG(kLevelError, "%s malloc failed", kTag);
    UnInitInternal();
    return false;
  }
  // Set last, so a failure at any earlier step leaves it false and the next DoDecode tries to open
  // again.
  initialized_ = true;
  CODEC_LOG(kLevelInfo, "%s create aac decoder success!", kTag);
  return true;
}

// The library's free functions accept a null object and clear the pointer, so this works after a
// half-finished InitInternal and when repeated. It zeroes channels_ but keeps sample_rate_,
// header_ok_ and the input buffer.
bool FFmpegAACDecoder::UnInitInternal() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_ctx_);
  swr_free(&resampler_);
  resampler_format_ = -1;
  channels_ = 0;
  initialized_ = false;
  return true;
}

bool FFmpegAACDecoder::DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType /*type*/) {
  if (in.data == nullptr || in.length <= 0) return false;
  // Two bytes are the least that hold the object type, frequency index and channel configuration:
  // 5, 4 and 4 bits.
  const bool is_header = in.data_type == kSequenceHeader && in.length >= 2;
  if (is_header && codec_ctx_ != nullptr && initialized_) {
    aac_simple_header config;
    get_aac_simple_header(&config, in.data);
    const int rate = zvg_get_samplerate(config.freq_index);
    const int channels = config.channel_config;
    // With the codec at 44100 Hz stereo, a header for 48000 Hz stereo tears it down here, and the
    // block below reopens it with that header as extra data.
    if (rate != codec_ctx_->sample_rate || channels != codec_ctx_->ch_layout.nb_channels) {
      CODEC_LOG(kLevelWarn,
                "%s when recv repeat aac seq header , need reInit decoder, samplerate[%d|%d] , "
                "channel [%d|%d]",
                kTag, rate, codec_ctx_->sample_rate, channels, codec_ctx_->ch_layout.nb_channels);
      UnInitInternal();
    }
  }
  if (!initialized_) {
    if (!InitInternal(in)) {
      CODEC_LOG(kLevelError, "%s init soft aac decoder failed!", kTag);
      return false;
    }
    if (is_header) {
      aac_simple_header config;
      get_aac_simple_header(&config, in.data);
      // Must follow InitInternal, whose UnInitInternal call resets channels_ to 0.
      channels_ = config.channel_config;
      sample_rate_ = static_cast<uint32_t>(zvg_get_samplerate(config.freq_index));
      // Success with length 0 means the header was taken and there is no audio; callers must not
      // read it as a decoded frame.
      out.length = 0;
      out.sample_rate = sample_rate_;
      out.channels = channels_;
      CODEC_LOG(kLevelInfo,
                "%s init soft aac decoder success input_data_sample_rate_:%d, "
                "input_data_channel_:%d!",
                kTag, static_cast<int>(sample_rate_), static_cast<int>(channels_));
      return true;
    }
  }
  if (in.length >= kFFmpegAACMaxInputBytes) {
    CODEC_LOG(kLevelWarn, "%s invalid indata len[%d] ,so return", kTag, in.length);
    return false;
  }
  // The library reads ahead past the end of its input.
  const size_t padded = static_cast<size_t>(in.length) + AV_INPUT_BUFFER_PADDING_SIZE;
  // The buffer only grows and is reused, so the bytes after a short packet may be left from a
  // longer one. That is why the padding is cleared for each packet.
  if (input_.size() < padded) input_.resize(padded);
  std::memcpy(input_.data(), in.data, static_cast<size_t>(in.length));
  std::memset(input_.data() + in.length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = input_.data();
  packet_->size = in.length;
  const int sent = avcodec_send_packet(codec_ctx_, packet_);
  // The packet only borrowed input_, whose storage can move at the next resize; detaching it
  // leaves no stale pointer behind.
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0) return false;
  // One frame is fetched per packet. False also covers a decoder that wants more input before it
  // yields a frame.
  if (avcodec_receive_frame(codec_ctx_, frame_) < 0) return false;
  const bool ok = ConvertAudioFormat(out);
  av_frame_unref(frame_);
  return ok;
}

bool FFmpegAACDecoder::ConvertAudioFormat(AudioFrame& out) {
  // Built at the first decoded frame, when the context knows its real sample format. Rate and
  // layout are the same on both sides, so only the sample format changes, for example planar float
  // to interleaved 16-bit.
  if (resampler_ == nullptr) {
    const int channels = codec_ctx_ != nullptr ? codec_ctx_->ch_layout.nb_channels : 1;
    const int rate = codec_ctx_ != nullptr ? codec_ctx_->sample_rate : 48000;
    CODEC_LOG(kLevelInfo,
              "%s aac soft dec first frame success with audio info : input_data_channel_[%d] , "
              "input_data_sample_rate_ [%d]",
              kTag, channels, rate);
    out_sample_rate_ = rate;
    out_channels_ = channels;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    const AVSampleFormat format =
        codec_ctx_ != nullptr ? codec_ctx_->sample_fmt : AV_SAMPLE_FMT_S16;
    if (channels < 1 || rate < 1 ||
        swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_S16, rate, &layout, format, rate,
                            0, nullptr) < 0 ||
        swr_init(resampler_) < 0) {
      // Brings the pointer back to null, the condition for building, so the next frame tries
      // again.
      swr_free(&resampler_);
      CODEC_LOG(kLevelError, "%sAudio ffmpeg decoder swr_alloc_set_opts err!", kTag);
      return false;
    }
    resampler_format_ = format;
  }
  // The resampler reads as many planes as it was made for: a frame of
  // another layout or sample format is refused.
  if (frame_->nb_samples < 1 || frame_->extended_data == nullptr ||
      frame_->ch_layout.nb_channels != out_channels_ || frame_->format != resampler_format_ ||
      frame_->sample_rate < 1) {
    return false;
  }
  // Room for the new samples plus those still held in the resampler, rounded up so none is cut
  // off. With no delay and equal rates, 1024 stereo samples need 1024 * 2 * 2 = 4096 bytes.
  const int64_t room = av_rescale_rnd(swr_get_delay(resampler_, frame_->sample_rate) +
                                          frame_->nb_samples,
                                      out_sample_rate_, frame_->sample_rate, AV_ROUND_UP);
  if (room < 1) return false;
  const size_t bytes = static_cast<size_t>(room) * out_channels_ * 2;
  auto* buffer = static_cast<uint8_t*>(malloc(bytes));
  if (buffer == nullptr) return false;
  uint8_t* dst = buffer;
  const int converted =
      swr_convert(resampler_, &dst, static_cast<int>(room),
                  const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
  if (converted < 0) {
    free(buffer);
    return false;
  }
  // The size comes from the samples really written, which may be fewer than the room. The true
  // hands the buffer to the output frame, so it is not freed here.
  out.SetBuffer(buffer, converted * out_channels_ * 2, true);
  out.sample_rate = static_cast<uint32_t>(out_sample_rate_);
  out.channels = static_cast<uint32_t>(out_channels_);
  out.bits_per_sample = 16;
  return true;
}

}  // namespace zvmorvik::audio

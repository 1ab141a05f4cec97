/*
 * Runs libavcodec's AAC encoder and decoder behind two classes that take and return plain byte
 * buffers. The encoder turns interleaved 16-bit samples into planar floats, sends one frame and
 * fetches at most one packet into aacBuf. The decoder copies an access unit into a padded buffer,
 * drains the frames it yields and resamples them into pcm_. Each needs a successful setup first;
 * until then encoding and decoding return null.
 */
#include "audio/codec/aac_hw_core.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

#include "audio/codec/aac_header.h"
#include "audio/codec/codec_log.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

// ---- Encoder ----

AACEncoderHWCore::AACEncoderHWCore() : aacBuf(kAACEncoderOutBytes) {}

AACEncoderHWCore::~AACEncoderHWCore() { stopEncoder(); }

bool AACEncoderHWCore::createAudioConvert(const AACPcmFormat& format) {
  // An existing converter is kept and the new format ignored; stopEncoder has to run before
  // another format can take effect.
  if (m_converter != nullptr) return true;
  format_ = format;
  if (format.bits_per_sample != 16 || format.channels < 1 || format.channels > 2 ||
      format.sample_rate < 1) {
    return false;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (codec == nullptr) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return false;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = format.sample_rate;
  av_channel_layout_default(&ctx->ch_layout, format.channels);
  ctx->profile = FF_PROFILE_AAC_LOW;
  bitrate_ = zvg_get_hw_aac_enc_bitrate(format.sample_rate) * format.channels;
  // Without a positive rate from the table the codec keeps its default bitrate.
  if (bitrate_ > 0) ctx->bit_rate = bitrate_;
  // encodeBuffer sends exactly 1024 samples per channel, so a codec that opens with another frame
  // size is refused here.
  if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != kAACFrameSamples) {
    avcodec_free_context(&ctx);
    return false;
  }
  packet_ = av_packet_alloc();
  bool ok = packet_ != nullptr;
  for (AVFrame*& frame : frames_) {
    // After a failure the remaining slots become null instead of being allocated, so the cleanup
    // below can free both without a check.
    frame = ok ? av_frame_alloc() : nullptr;
    if (frame == nullptr) {
      ok = false;
      continue;
    }
    // av_frame_get_buffer sizes its planes from the format, sample count and channel layout, so
    // these must be set before it.
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = kAACFrameSamples;
    frame->sample_rate = format.sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) ok = false;
  }
  if (!ok) {
    avcodec_free_context(&ctx);
    for (AVFrame*& frame : frames_) av_frame_free(&frame);
    av_packet_free(&packet_);
    return false;
  }
  next_frame_ = 0;
  // Assigned last, so a non-null m_converter means that the packet and both frames exist;
  // encodeBuffer checks nothing else before using them.
  m_converter = ctx;
  return true;
}

const uint8_t* AACEncoderHWCore::encodeBuffer(const uint8_t* pcm, int length, int* out_length) {
  if (out_length != nullptr) *out_length = 0;
  if (m_converter == nullptr || pcm == nullptr) return nullptr;
  const int channels = format_.channels;
  // Exactly one frame is accepted: 1024 * 2 * 2 = 4096 bytes for stereo, 2048 for mono.
  if (length != kAACFrameSamples * channels * 2) return nullptr;
  AVFrame* frame = frames_[next_frame_];
  next_frame_ ^= 1;
  // Should the codec still hold a reference to this frame, it gets a buffer of its own here, so
  // the samples already sent are not overwritten.
  if (av_frame_make_writable(frame) < 0) return nullptr;
  const auto* samples = reinterpret_cast<const int16_t*>(pcm);
  for (int c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    for (int i = 0; i < kAACFrameSamples; ++i) {
      // Picks channel c out of the interleaved input and scales it to -1.0 up to just under 1.0:
      // -32768 becomes -1.0 and 16384 becomes 0.5. In stereo, sample 3 of the second channel is
      // samples[7].
      plane[i] = static_cast<float>(samples[i * channels + c]) * (1.0f / 32768.0f);
    }
  }
  if (avcodec_send_frame(m_converter, frame) < 0) return nullptr;
  const int r = avcodec_receive_packet(m_converter, packet_);
  if (r == AVERROR(EAGAIN)) return aacBuf.data();  // still filling its look-ahead
  if (r < 0) return nullptr;
  const int size = std::min<int>(packet_->size, kAACEncoderOutBytes);
  // The copy outlives the packet, which is released for the next call.
  std::memcpy(aacBuf.data(), packet_->data, static_cast<size_t>(size));
  av_packet_unref(packet_);
  if (out_length != nullptr) *out_length = size;
  return aacBuf.data();
}

void AACEncoderHWCore::stopEncoder() {
  avcodec_free_context(&m_converter);
  for (AVFrame*& frame : frames_) av_frame_free(&frame);
  av_packet_free(&packet_);
}

// ---- Decoder ----

ZVCHWAACCoreDecoder::ZVCHWAACCoreDecoder() = default;

ZVCHWAACCoreDecoder::~ZVCHWAACCoreDecoder() { Release(); }

// These functions accept a null pointer and reset the one they free, so this can run before any
// setup, after a partial one, or twice.
void ZVCHWAACCoreDecoder::Release() {
  avcodec_free_context(&_audioConverter);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  swr_free(&resampler_);
}

void ZVCHWAACCoreDecoder::setupAudioConverter(int in_channels, int in_rate, int out_channels,
                                              int out_rate, int bits) {
  Release();
  out_format_.sample_rate = out_rate;
  out_format_.channels = out_channels;
  out_format_.bits_per_sample = bits;
  // Remains the result when the codec or context is missing or an argument is out of range, so
  // those cases share the failure path below.
  int status = AVERROR(EINVAL);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx != nullptr && in_channels >= 1 && in_channels <= 7 && in_rate > 0 && bits == 16 &&
      out_channels >= 1 && out_channels <= 2 && out_rate > 0) {
    // The stream's configuration, padded as the library requires.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx->extradata != nullptr) {
      // Raw access units do not state their rate or channels, so the decoder has to get them from
      // these two bytes before it is opened. The context owns extradata and frees it.
      const uint16_t asc = get_aac_header(in_rate, in_channels);
      std::memcpy(ctx->extradata, &asc, 2);
      ctx->extradata_size = 2;
      status = avcodec_open2(ctx, codec, nullptr);
    } else {
      status = AVERROR(ENOMEM);
    }
  }
  if (status < 0) {
    avcodec_free_context(&ctx);
    CODEC_LOG(kLevelError, "setup converter error, status: %i\n", status);
    return;
  }
  _audioConverter = ctx;
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (frame_ == nullptr || packet_ == nullptr) {
    Release();
    CODEC_LOG(kLevelError, "setup converter error, status: %i\n", AVERROR(ENOMEM));
  }
}

const uint8_t* ZVCHWAACCoreDecoder::decodeAudioFrame(const uint8_t* bytes, int length,
                                                     uint32_t /*pts*/, int* pcm_length) {
  if (pcm_length != nullptr) *pcm_length = 0;
  if (_audioConverter == nullptr || bytes == nullptr || length <= 0) return nullptr;
  // The library reads ahead past the end of its input.
  const size_t padded = static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE;
  if (input_.size() < padded) input_.resize(padded);
  std::memcpy(input_.data(), bytes, static_cast<size_t>(length));
  // input_ only grows and is reused, so bytes of an earlier, longer unit may lie here and must be
  // cleared.
  std::memset(input_.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  packet_->data = input_.data();
  packet_->size = length;
  int status = avcodec_send_packet(_audioConverter, packet_);
  // The packet only borrowed input_, which a later resize can move, so the pointer is not kept.
  packet_->data = nullptr;
  packet_->size = 0;
  if (status < 0) {
    CODEC_LOG(kLevelError, "Error decoding audio stream: %d\n", status);
    return nullptr;
  }
  pcm_.clear();
  const int out_channels = out_format_.channels;
  // One unit may yield no frame or several; their PCM is appended in order.
  while ((status = avcodec_receive_frame(_audioConverter, frame_)) >= 0) {
    if (frame_->sample_rate <= 0 || frame_->ch_layout.nb_channels < 1 || frame_->nb_samples < 1) {
      av_frame_unref(frame_);
      continue;
    }
    // A stream may change its layout mid-way: the resampler follows it, so
    // it never reads planes the frame does not have.
    if (resampler_ != nullptr &&
        (frame_->ch_layout.nb_channels != resampler_in_channels_ ||
         frame_->sample_rate != resampler_in_rate_ || frame_->format != resampler_in_format_)) {
      swr_free(&resampler_);
    }
    if (resampler_ == nullptr) {
      resampler_in_channels_ = frame_->ch_layout.nb_channels;
      resampler_in_rate_ = frame_->sample_rate;
      resampler_in_format_ = frame_->format;
      AVChannelLayout out_layout;
      av_channel_layout_default(&out_layout, out_channels);
      if (swr_alloc_set_opts2(&resampler_, &out_layout, AV_SAMPLE_FMT_S16, out_format_.sample_rate,
                              &frame_->ch_layout, static_cast<AVSampleFormat>(frame_->format),
                              frame_->sample_rate, 0, nullptr) < 0 ||
          swr_init(resampler_) < 0) {
        // Leaves resampler_ null, so the next frame tries to build it again instead of using one
        // that was not initialised.
        swr_free(&resampler_);
        av_frame_unref(frame_);
        CODEC_LOG(kLevelError, "Error decoding audio stream: %d\n", AVERROR(EINVAL));
        return nullptr;
      }
    }
    // Upper bound for the output, counting samples the resampler still holds. With no delay, 1024
    // samples from 44100 to 48000 Hz give 1114.6, rounded up to 1115, which is 4460 bytes in
    // stereo.
    const int64_t room = av_rescale_rnd(swr_get_delay(resampler_, frame_->sample_rate) +
                                            frame_->nb_samples,
                                        out_format_.sample_rate, frame_->sample_rate, AV_ROUND_UP);
    const size_t old = pcm_.size();
    pcm_.resize(old + static_cast<size_t>(room) * out_channels * 2);
    // Taken only after the resize, which may have moved the buffer.
    uint8_t* dst = pcm_.data() + old;
    const int converted =
        swr_convert(resampler_, &dst, static_cast<int>(room),
                    const_cast<const uint8_t**>(frame_->extended_data), frame_->nb_samples);
    av_frame_unref(frame_);
    // Trims the estimate to what was really written; a negative result from the conversion counts
    // as no samples.
    pcm_.resize(old + static_cast<size_t>(converted > 0 ? converted : 0) * out_channels * 2);
  }
  // EAGAIN is the normal end of the loop: the decoder wants the next unit. Another error is
  // logged, but PCM gathered before it is still returned.
  if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
    CODEC_LOG(kLevelError, "Error decoding audio stream: %d\n", status);
  }
  if (pcm_.empty()) return nullptr;
  if (pcm_length != nullptr) *pcm_length = static_cast<int>(pcm_.size());
  return pcm_.data();
}

}  // namespace zvmorvik::audio

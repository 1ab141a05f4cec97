/*
 * Decodes AAC through a platform core that also converts to 48 kHz stereo 16-bit. Init hands a
 * sequence header to DoDecode, which calls InitInternal to parse it and set up the core; later
 * frames go straight to that core. Until a header has been taken, audio frames are accepted but
 * yield nothing. A header whose format differs from the stored one tears the core down and starts
 * it again.
 */
#include "audio/codec/zvc_hw_aac_decoder.h"

#include <cstdlib>
#include <new>

#include "audio/codec/aac_header.h"
#include "audio/codec/aac_hw_core.h"
#include "audio/codec/audio_codec_types.h"
#include "audio/codec/codec_log.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {
namespace {
constexpr const char* kTag = "AudioEngine:";
constexpr int kOutChannels = 2;
constexpr int kOutRate = 48000;
}  // namespace

ZVCHWAACDecoder::ZVCHWAACDecoder() { frame_len_samples_ = kAACFrameSamples; }

ZVCHWAACDecoder::~ZVCHWAACDecoder() = default;

void ZVCHWAACDecoder::MORVIK_FreeBuffer(uint8_t*& buffer) {
  // The buffer must come from malloc or its relatives. Clearing the caller's pointer makes a
  // second call harmless, as free ignores null.
  free(buffer);
  buffer = nullptr;
}

bool ZVCHWAACDecoder::Init(AudioFrame& frame) {
  if (frame.codec_format != kZVEAudioCodecFormatAAC || header_ok_) return true;
  // The callback decodes into a scratch frame because a header produces only format fields, which
  // are copied to `frame` afterwards.
  const bool ok = FeedAacSequenceHeader(frame, kTag, [this](AudioFrame& header) {
    AudioFrame scratch;
    return DoDecode(header, scratch, kDecodePlain);
  });
  if (!ok) return false;
  header_ok_ = true;
  frame.sample_rate = sample_rate_;
  frame.channels = channels_;
  return true;
}

bool ZVCHWAACDecoder::InitInternal(const AudioFrame& frame) {
  if (initialized_) return true;
  if (frame.data == nullptr || frame.length < 2) return false;
  aac_simple_header config;
  get_aac_simple_header(&config, frame.data);
  const int in_rate = zvg_get_samplerate(config.freq_index);
  const int in_channels = config.channel_config;
  channels_ = kOutChannels;
  sample_rate_ = kOutRate;
  // Scales the AAC frame size to the output rate, so 24000 Hz input doubles kAACFrameSamples. An
  // unknown rate of 0 skips the division.
  frame_len_samples_ = in_rate == 0
                           ? kAACFrameSamples
                           : static_cast<uint32_t>(static_cast<double>(kOutRate) / in_rate *
                                                   kAACFrameSamples);
  CODEC_LOG(kLevelInfo,
            "start hw audio decode, with audio info channel[I %d| O %d], samplerate[I %d| O %d]",
            in_channels, kOutChannels, in_rate, kOutRate);
  core_.reset(new (std::nothrow) ZVCHWAACCoreDecoder());
  if (core_) core_->setupAudioConverter(in_channels, in_rate, kOutChannels, kOutRate, 16);
  initialized_ = true;
  return true;
}

bool ZVCHWAACDecoder::UnInitInternal() {
  core_.reset();
  channels_ = 0;
  initialized_ = false;
  return true;
}

bool ZVCHWAACDecoder::DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType /*type*/) {
  if (in.data == nullptr || in.length <= 0) return false;
  const bool is_header = in.data_type == kSequenceHeader;
  if (is_header && initialized_ && (in.sample_rate != sample_rate_ || in.channels != channels_)) {
    CODEC_LOG(kLevelWarn,
              "when recv repeat aac seq header , need reInit decoder, samplerate[%d|%d] , "
              "channel [%d|%d]",
              static_cast<int>(in.sample_rate), static_cast<int>(sample_rate_),
              static_cast<int>(in.channels), static_cast<int>(channels_));
    // Clears initialized_, so control passes the decode branch below and the same header sets up
    // the new core.
    UnInitInternal();
  }
  if (initialized_) {
    // The core is allocated with nothrow, so it can be null even though initialized_ is set.
    if (!core_) return false;
    int pcm_length = 0;
    const uint8_t* pcm = core_->decodeAudioFrame(in.data, in.length, in.timestamp_ms, &pcm_length);
    // Bytes to samples per channel: 4096 bytes are 2048 16-bit samples, or 1024 for each of two
    // channels.
    if (channels_ > 0) frame_len_samples_ = static_cast<uint32_t>(pcm_length / 2) / channels_;
    if (pcm == nullptr || pcm_length <= 0) return false;
    out.length = 0;
    if (out.AppendData(pcm, pcm_length) != pcm_length) return false;
    out.sample_rate = sample_rate_;
    out.channels = channels_;
    out.bits_per_sample = 16;
    return true;
  }
  // Audio before the first header is reported as success with `out` untouched, so callers must not
  // take true to mean that samples were written.
  if (!is_header) return true;
  if (!InitInternal(in)) {
    CODEC_LOG(kLevelError, "%s init hw aac decoder failed!", kTag);
    return false;
  }
  out.length = 0;
  out.bits_per_sample = 16;
  out.sample_rate = sample_rate_;
  out.channels = channels_;
  return true;
}

}  // namespace zvmorvik::audio

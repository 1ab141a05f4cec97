/*
 * Adapts AACEncoderHWCore to the hooks of AudioEncoderBase. Opening prepares the core and works
 * out the size of one PCM frame; each encode hands such a frame to the core, copies the access
 * unit into out_buf_ and points the output frame at it. An open that returns an error has released
 * both the core and the buffer.
 */
#include "audio/codec/aac_encoder_hw.h"

#include <cstring>
#include <new>

#include "audio/codec/aac_hw_core.h"
#include "audio/codec/codec_log.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

AACEncoderHW::AACEncoderHW() = default;

AACEncoderHW::~AACEncoderHW() { CloseInternal(); }

int AACEncoderHW::OpenInternal(const AudioEncoderParams& params) {
  CloseInternal();
  AACPcmFormat format;
  format.sample_rate = params.sample_rate;
  format.channels = params.channels;
  format.bits_per_sample = params.bits_per_sample;
  core_.reset(new (std::nothrow) AACEncoderHWCore());
  if (core_) {
    core_->setAudioStreamBasicDescription(format);
    core_->createAudioConvert(format);
  }
  // The base keeps the bitrate; the codec's own comes from the rate table.
  const int result = SetBitrate(params.bitrate);
  if (result != kAudioEncoderOk) {
    CloseInternal();
    return result;
  }
  // For 2 channels of 16 bits this is 2 * 16 * 1024 / 8 = 4096 bytes. It is both the exact input
  // length that encoding accepts and the capacity of out_buf_.
  frame_bytes_ = params.channels * params.bits_per_sample * kAACFrameSamples / 8;
  out_buf_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(frame_bytes_)]);
  if (!out_buf_) {
    CloseInternal();
    return kAudioEncoderCodecFailed;
  }
  return kAudioEncoderOk;
}

void AACEncoderHW::CloseInternal() {
  core_.reset();
  out_buf_.reset();
}

// Ignores the value and only checks for a core, so it reports not opened when the allocation in
// OpenInternal failed.
int AACEncoderHW::SetBitrateInternal(int /*bps*/) {
  return core_ ? kAudioEncoderOk : kAudioEncoderNotOpened;
}

int AACEncoderHW::SetFrameLengthInternal(int /*frame_len_ms*/) { return kAudioEncoderOk; }

int AACEncoderHW::SetInbandFECRatioInternal(int /*ratio*/) { return kAudioEncoderOk; }

int AACEncoderHW::EncodeOneFrameInternal(const AudioFrame& in, AudioFrame& out) {
  if (!core_ || !out_buf_) return kAudioEncoderNotOpened;
  if (in.data == nullptr || in.length != frame_bytes_) {
    CODEC_LOG(kLevelWarn,
              "AudioEncoder:AACHW::EncodeOneFrameInternal: not enough data for encoding. "
              "[input_len:%d] [frame_len:%d]\n",
              in.length, frame_bytes_);
    return kAudioEncoderInvalidInput;
  }
  int length = 0;
  const uint8_t* encoded = core_->encodeBuffer(in.data, in.length, &length);
  if (encoded == nullptr) {
    out.length = 0;
    return kAudioEncoderCodecFailed;
  }
  // The core can return up to 32768 bytes but out_buf_ holds only frame_bytes_, so the cap keeps
  // the copy in bounds. A length of 0 is still a success and gives an empty output frame.
  if (length > frame_bytes_) length = frame_bytes_;
  if (length > 0) std::memcpy(out_buf_.get(), encoded, static_cast<size_t>(length));
  out.CopyInfo(&in);
  out.SetBuffer(out_buf_.get(), length, false);
  return kAudioEncoderOk;
}

}  // namespace zvmorvik::audio

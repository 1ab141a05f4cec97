/*
 * Encodes 16-bit PCM frames of 20, 40 or 60 ms with libopus, through an encoder object that also
 * offers in-band FEC. OpenInternal creates it, sets frame length and bitrate and then applies the
 * tuning options; a failure on the way closes it again. SetFrameLengthInternal sizes the output
 * buffer, which EncodeOneFrameInternal fills and lends to the encoded frame. lock_ keeps buffer
 * and frame size in step between these two. The hooks read params_, which the base class fills
 * before it calls OpenInternal.
 */
#include "audio/codec/opus_encoder_sw.h"

#include <opus/opus.h>

#include <new>

#include "audio/codec/codec_log.h"
#include "audio/codec/opus_fec_40ms.h"
#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

OpusEncoderSW::OpusEncoderSW() = default;

OpusEncoderSW::~OpusEncoderSW() { CloseInternal(); }

::OpusEncoder* OpusEncoderSW::GetOpusEncoder() {
  return fec_encoder_ != nullptr ? fec_encoder_->main : nullptr;
}

int OpusEncoderSW::OpenInternal(const AudioEncoderParams& params) {
  options_ = OpusOptionsManager::ConfigEncodeOptions(params);
  if (params.bits_per_sample != 16) {
    CODEC_LOG(kLevelError, "AudioEncoder:Opus:OpenInternal: bits per sample must be 16");
    CloseInternal();
    return kAudioEncoderInvalidBits;
  }
  if (fec_encoder_ == nullptr) {
    int error = OPUS_OK;
    fec_encoder_ = zvc_opus_encoder_40msFEC_create(params.sample_rate, params.channels,
                                                   options_.application, &error);
    if (fec_encoder_ == nullptr) {
      CODEC_LOG(kLevelError, "AudioEncoder:Opus::OpenInternal: failed %s", opus_strerror(error));
      CloseInternal();
      return kAudioEncoderCodecFailed;
    }
  }
  // This allocates the output buffer, so no frame can be encoded before it succeeds. The default
  // length in AudioEncoderParams, 21, is refused here; callers must choose 20, 40 or 60.
  const int frame_result = SetFrameLengthInternal(params.frame_len_ms);
  if (frame_result != kAudioEncoderOk) {
    CloseInternal();
    return frame_result;
  }
  SetBitrateInternal(params.bitrate);
  ::OpusEncoder* enc = fec_encoder_->main;
  // In these options -1 means not chosen, and the library's own setting is left alone.
  if (options_.signal != -1) opus_encoder_ctl(enc, OPUS_SET_SIGNAL(options_.signal));
  if (options_.vbr != -1) opus_encoder_ctl(enc, OPUS_SET_VBR(options_.vbr));
  if (options_.complexity != -1) opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(options_.complexity));
  if (options_.force_channels != -1) {
    opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(options_.force_channels));
  }
  if (options_.max_bandwidth != -1) {
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(options_.max_bandwidth));
  }
  return kAudioEncoderOk;
}

void OpusEncoderSW::CloseInternal() {
  zvc_opus_encoder_40msFEC_destroy(fec_encoder_);
  fec_encoder_ = nullptr;
}

int OpusEncoderSW::SetFrameLengthInternal(int frame_len_ms) {
  if (fec_encoder_ == nullptr) return kAudioEncoderNotOpened;
  // FEC is used with 20 ms frames only. Going back to 20 ms later does not restore it, because
  // inband_fec is set again only by the next Open.
  if (frame_len_ms != 20 && params_.inband_fec) {
    CODEC_LOG(kLevelError, "OpusEncoderSW close inbandfec, because frame_length[%d] not 20 ms",
              frame_len_ms);
    params_.inband_fec = false;
  }
  int duration;
  switch (frame_len_ms) {
    case 20: duration = OPUS_FRAMESIZE_20_MS; break;
    case 40: duration = OPUS_FRAMESIZE_40_MS; break;
    case 60: duration = OPUS_FRAMESIZE_60_MS; break;
    default: return kAudioEncoderInvalidFrameLength;
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // PCM bytes of one frame; 8000 is 1000 ms times 8 bits. Mono 16-bit at 48000 Hz gives 48000 *
    // 20 * 1 * 16 / 8000 = 1920 bytes for 20 ms.
    const int64_t bytes = static_cast<int64_t>(params_.sample_rate) * frame_len_ms *
                          params_.channels * params_.bits_per_sample / 8000;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
    if (!buf) return kAudioEncoderCodecFailed;
    // Frees the former buffer, so an encoded frame that still borrows it must not be read after a
    // change of frame length. A failed allocation leaves the old buffer and size in use.
    out_buf_ = std::move(buf);
    frame_bytes_ = static_cast<int32_t>(bytes);
  }
  opus_encoder_ctl(fec_encoder_->main, OPUS_SET_EXPERT_FRAME_DURATION(duration));
  return kAudioEncoderOk;
}

int OpusEncoderSW::SetBitrateInternal(int bps) {
  if (fec_encoder_ == nullptr) return kAudioEncoderNotOpened;
  // Zero or a negative value is no error: it leaves the choice of bitrate to the library.
  if (bps < 1) {
    CODEC_LOG(kLevelWarn, "AudioEncoder:Opus::OpenInternal: set bitrate with auto");
    opus_encoder_ctl(fec_encoder_->main, OPUS_SET_BITRATE(OPUS_AUTO));
  } else {
    opus_encoder_ctl(fec_encoder_->main, OPUS_SET_BITRATE(bps));
  }
  return kAudioEncoderOk;
}

int OpusEncoderSW::SetInbandFECRatioInternal(int ratio) {
  if (fec_encoder_ == nullptr) return kAudioEncoderNotOpened;
  // Without FEC the ratio has no effect, so any value returns success; the range is checked only
  // while FEC is on.
  if (!params_.inband_fec) return kAudioEncoderOk;
  if (ratio != 0 && ratio != 100 && ratio != 200) return kAudioEncoderInvalidFecRatio;
  zvc_opus_encoder_40msFEC_setloss(fec_encoder_, ratio);
  return kAudioEncoderOk;
}

int OpusEncoderSW::GetFrameLengthInternal() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return frame_bytes_;
}

int OpusEncoderSW::EncodeOneFrameInternal(const AudioFrame& in, AudioFrame& out) {
  if (fec_encoder_ == nullptr) return kAudioEncoderNotOpened;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The length must match exactly, since the frame duration set in the encoder belongs to this
  // size. After a change of frame length the caller has to ask GetFrameLength again.
  if (in.data == nullptr || in.length != frame_bytes_) {
    CODEC_LOG(kLevelWarn,
              "AudioEncoder:Opus::EncodeOneFrameInternal: not enough data for encoding. "
              "[input_len:%d] [frame_len:%d]\n",
              in.length, frame_bytes_);
    return kAudioEncoderInvalidInput;
  }
  const int bytes_per_sample = params_.bits_per_sample / 8;
  // Opus counts samples per channel: 3840 bytes of 16-bit stereo are 3840 / 2 / 2 = 960.
  const int samples = in.length / params_.channels / bytes_per_sample;
  const auto* pcm = reinterpret_cast<const int16_t*>(in.data);
  int result;
  if (params_.inband_fec) {
    // The output limit is in.length, which equals the size of out_buf_ after the check above, so a
    // packet can never outgrow the buffer.
    result = zvc_opus_encode_40msFEC(fec_encoder_, pcm, samples, out_buf_.get(), in.length);
  } else {
    result = opus_encode(fec_encoder_->main, pcm, samples, out_buf_.get(), in.length);
  }
  if (result < 0) {
    CODEC_LOG(kLevelError,
              "AudioEncoder:Opus::EncodeOneFrameInternal: encode frame failed. [msg:%s]\n",
              opus_strerror(result));
    out.length = 0;
    return kAudioEncoderCodecFailed;
  }
  out.CopyInfo(&in);
  // Set after CopyInfo, so data and length are those of the packet. The false keeps ownership of
  // out_buf_ here.
  out.SetBuffer(out_buf_.get(), result, false);
  return kAudioEncoderOk;
}

}  // namespace zvmorvik::audio

/*
 * Wraps a codec with parameter checks, an open state and status reporting, and leaves the coding
 * to the virtual Internal hooks. Open stores the parameters in params_ and then hands them to
 * OpenInternal. The setters change params_ only once the codec has accepted a value, so GetParam
 * tells what is in force. Encoded sizes flow from EncodeOneFrame into StatisticsBitrate, which
 * publishes a rate at most once a second. Calls run Open, then encode or reconfigure, then Close;
 * encoding and setting before Open return kAudioEncoderNotOpened.
 */
#include "audio/codec/audio_encoder_base.h"

#include <string>

#include "audio/codec/codec_log.h"
#include "audio/engine/audio_frame.h"
#include "base/time/zvc_time.h"
#include "telemetry/online_log.h"

namespace zvmorvik::audio {

// The window is 1000 ms and the factor 8000 is 8 bits times 1000 ms, which turns bytes per window
// into bits per second. The publishing clock starts at construction, so no bitrate is published in
// the first second.
AudioEncoderBase::AudioEncoderBase()
    : rate_stats_(1000, 8000.0f), last_stats_ms_(static_cast<int64_t>(zvf_gettickcount())) {
  status_.setID(kLocalAudioStatusId);
  status_.setIntStatus(kStatusEncoderFrameLenMs, 0);
  status_.setIntStatus(kStatusEncoderBitrateKbps, 0);
}

// CloseInternal is not called here: in a base destructor the subclass part is already gone and a
// virtual call could not reach it. Each subclass must release its codec in its own destructor.
AudioEncoderBase::~AudioEncoderBase() {
  status_.setIntStatus(kStatusEncoderFrameLenMs, 0);
  status_.setIntStatus(kStatusEncoderBitrateKbps, 0);
}

int AudioEncoderBase::Open(const AudioEncoderParams& params) {
  CODEC_LOG(kLevelInfo,
            "AudioEncoder::Open: [sample_rate:%d] [channel:%d] [bits:%d] [bitrateKbps:%d] "
            "[frame_len:%d] [inbandfec:%d]",
            params.sample_rate, params.channels, params.bits_per_sample, params.bitrate,
            params.frame_len_ms, params.inband_fec ? 1 : 0);
  if (opened_) {
    CODEC_LOG(kLevelError, "AudioEncoder::Open: has opened!");
    return kAudioEncoderAlreadyOpened;
  }
  // The first failed check decides the code, and params_ and opened_ stay as they were. The
  // bitrate is not checked, since a codec may give values below 1 a meaning of their own.
  if (params.sample_rate < 1) {
    CODEC_LOG(kLevelError, "AudioEncoderBase::Open: invalid sample rate(%d)", params.sample_rate);
    return kAudioEncoderInvalidSampleRate;
  }
  if (params.channels < 1) {
    CODEC_LOG(kLevelError, "AudioEncoderBase::Open: invalid channels(%d)", params.channels);
    return kAudioEncoderInvalidChannels;
  }
  if (params.bits_per_sample < 1) {
    CODEC_LOG(kLevelError, "AudioEncoderBase::Open: invalid bits per sample(%d)",
              params.bits_per_sample);
    return kAudioEncoderInvalidBits;
  }
  if (params.frame_len_ms < 1) {
    CODEC_LOG(kLevelError, "AudioEncoderBase::Open: invalid frame len(%d)", params.frame_len_ms);
    return kAudioEncoderInvalidFrameLength;
  }
  opened_ = true;
  // Stored before OpenInternal because the hooks it calls may read params_ and not their argument,
  // as the Opus frame length hook does.
  params_ = params;
  const bool fec_capable =
      params.channels == 1 && (params.sample_rate == 48000 || params.sample_rate == 16000);
  // An unsuitable stream loses FEC without an error: 48000 Hz stereo or 44100 Hz mono opens
  // normally with inband_fec false.
  if (!fec_capable) params_.inband_fec = false;

  const int result = OpenInternal(params_);
  if (result == kAudioEncoderOk) {
    status_.setIntStatus(kStatusEncoderFrameLenMs, params_.frame_len_ms);
  }
  // Built after OpenInternal, which may itself switch FEC off, so the line reports the state that
  // resulted and not the one requested.
  const std::string line = "AudioEncoder Open. sample_rate:" + std::to_string(params_.sample_rate) +
                           " channels:" + std::to_string(params_.channels) +
                           " inbandfec_enabled:" + (params_.inband_fec ? "1" : "0");
  morvik::monitor::OnlineLog(2, line.c_str(), "AudioEncoderBase", 0, nullptr);
  return result;
}

void AudioEncoderBase::Close() {
  CODEC_LOG(kLevelInfo, "AudioEncoder::Close:");
  if (opened_) {
    // This also runs after an OpenInternal that failed, so a subclass must cope with closing a
    // codec it has already released.
    CloseInternal();
    opened_ = false;
  } else {
    CODEC_LOG(kLevelWarn, "AudioEncoder::Close: not yet opened");
  }
}

int AudioEncoderBase::EncodeOneFrame(const AudioFrame& pcm, AudioFrame& encoded) {
  if (!opened_) {
    CODEC_LOG(kLevelDebug, "AudioEncoder::EncodeOneFrame: not yet opened");
    return kAudioEncoderNotOpened;
  }
  if (pcm.data == nullptr || pcm.length < 1) {
    CODEC_LOG(kLevelError, "AudioEncoder::EncodeOneFrame: data not enough. [pcm_buf:%p] [pcm_len:%d]",
              static_cast<const void*>(pcm.data), pcm.length);
    return kAudioEncoderInvalidInput;
  }
  const int result = EncodeOneFrameInternal(pcm, encoded);
  // Empty packets are left out of the bitrate. The early returns above leave the output frame
  // untouched, its seq included.
  if (result == kAudioEncoderOk && encoded.length >= 1) {
    StatisticsBitrate(encoded.length, zvf_gettickcount());
  }
  encoded.seq = pcm.seq;
  return result;
}

void AudioEncoderBase::StatisticsBitrate(int bytes, uint64_t now_ms) {
  const auto now = static_cast<int64_t>(now_ms);
  rate_stats_.Update(static_cast<size_t>(bytes), now);
  // The value is refreshed only while packets are produced. The shift divides by 1024, so 64000
  // bit/s is published as 62.
  if (now - last_stats_ms_ >= 1000) {
    last_stats_ms_ = now;
    status_.setIntStatus(kStatusEncoderBitrateKbps, rate_stats_.Rate(now) >> 10);
  }
}

// Each difference is handled on its own: a call with other channels and a new valid bitrate
// applies the bitrate and still returns kAudioEncoderInvalidChannels. Changes of encode_mode or
// inband_fec are not looked at; they need Close and Open.
int AudioEncoderBase::Reconfig(AudioEncoderParams params) {
  if (!opened_) {
    CODEC_LOG(kLevelError, "AudioEncoder::Reconfig: not yet opened");
    return kAudioEncoderNotOpened;
  }
  int result = kAudioEncoderOk;
  if (params.sample_rate != params_.sample_rate) {
    CODEC_LOG(kLevelError,
              "AudioEncoderBase::Reconfig: can not change sample rate while encoder has opened");
    result = kAudioEncoderInvalidSampleRate;
  }
  if (params.channels != params_.channels) {
    CODEC_LOG(kLevelError,
              "AudioEncoderBase::Reconfig: can not change channels while encoder has opened");
    result = kAudioEncoderInvalidChannels;
  }
  if (params.bits_per_sample != params_.bits_per_sample) {
    CODEC_LOG(kLevelError,
              "AudioEncoderBase::Reconfig: can not change bits per sample while encoder has opened");
    result = kAudioEncoderInvalidBits;
  }
  if (params.bitrate != params_.bitrate) {
    const int r = SetBitrate(params.bitrate);
    if (r != kAudioEncoderOk) {
      CODEC_LOG(kLevelError, "AudioEncoderBase::Reconfig: invalid bitrate(%d)", params.bitrate);
      result = r;
    }
  }
  if (params.frame_len_ms != params_.frame_len_ms) {
    const int r = SetFrameLength(params.frame_len_ms);
    if (r != kAudioEncoderOk) {
      CODEC_LOG(kLevelError, "AudioEncoderBase::Reconfig: invalid frame len(%d)",
                params.frame_len_ms);
      result = r;
    }
  }
  return result;
}

int AudioEncoderBase::SetBitrate(int bps) {
  if (!opened_) {
    CODEC_LOG(kLevelError, "AudioEncoder::SetBitrate: not yet opened");
    return kAudioEncoderNotOpened;
  }
  if (bps == params_.bitrate) return kAudioEncoderOk;
  const int result = SetBitrateInternal(bps);
  if (result != kAudioEncoderOk) {
    CODEC_LOG(kLevelError, "AudioEncoderBase::Reconfig: invalid bitrate(%dkbps)", bps);
    return result;
  }
  // Reached only after the codec agreed. A refused value is not remembered, so asking for it again
  // reaches the codec again and is not taken for unchanged.
  params_.bitrate = bps;
  return kAudioEncoderOk;
}

int AudioEncoderBase::SetFrameLength(int frame_len_ms) {
  if (!opened_) {
    CODEC_LOG(kLevelError, "AudioEncoder::SetFrameLength: not yet opened");
    return kAudioEncoderNotOpened;
  }
  if (frame_len_ms == params_.frame_len_ms) return kAudioEncoderOk;
  const int result = SetFrameLengthInternal(frame_len_ms);
  if (result == kAudioEncoderOk) {
    params_.frame_len_ms = frame_len_ms;
    status_.setIntStatus(kStatusEncoderFrameLenMs, frame_len_ms);
  } else {
    CODEC_LOG(kLevelError, "AudioEncoderBase::Reconfig: invalid frame len(%dMS)", frame_len_ms);
  }
  return result;
}

}  // namespace zvmorvik::audio

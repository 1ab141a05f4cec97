// AudioEncoderBase: the common frame of the audio encoders. It checks and
// keeps the parameters, guards the open state, measures the encoded bitrate
// and writes the encoder's status (14015 frame length in ms, 14002 kbit/s)
// under the local user's id. Subclasses supply the codec. An encoder is used
// by one owner thread; the base has no lock.
#pragma once

#include <cstdint>

#include "audio/codec/audio_codec_types.h"
#include "base/status/zvc_status_module.h"
#include "base/util/rate_statistics.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

// Results of every encoder operation.
enum AudioEncoderResult {
  kAudioEncoderOk = 0,
  kAudioEncoderInvalidSampleRate = -1,
  kAudioEncoderInvalidChannels = -2,
  kAudioEncoderInvalidBits = -3,
  kAudioEncoderInvalidFrameLength = -5,
  kAudioEncoderNotOpened = -6,
  kAudioEncoderAlreadyOpened = -7,
  kAudioEncoderInvalidInput = -8,
  kAudioEncoderCodecFailed = -9,
  kAudioEncoderInvalidFecRatio = -10,
};

// Status keys written by the base.
inline constexpr int kStatusEncoderFrameLenMs = 14015;
inline constexpr int kStatusEncoderBitrateKbps = 14002;
inline constexpr const char* kLocalAudioStatusId = "18446744073709551615";

struct AudioEncoderParams {
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t bits_per_sample = 16;
  int32_t bitrate = 71680;  // bits per second
  int32_t encode_mode = kZVEAudioEncodeModeDefault;
  int32_t frame_len_ms = kZVEAudioFrameLenAAC;
  bool inband_fec = false;
};

class AudioEncoderBase {
 public:
  AudioEncoderBase();
  virtual ~AudioEncoderBase();
  AudioEncoderBase(const AudioEncoderBase&) = delete;
  AudioEncoderBase& operator=(const AudioEncoderBase&) = delete;

  // 0, or a result code; -7 while opened. In-band FEC is kept only for mono
  // 16 or 48 kHz streams. The encoder stays opened even when the codec
  // could not be made: Close must come before the next Open.
  int Open(const AudioEncoderParams& params);
  void Close();
  // Encodes one PCM frame of exactly GetFrameLength() bytes. `encoded`
  // borrows the encoder's buffer until its next call and gets the PCM
  // frame's seq (also when encoding failed).
  int EncodeOneFrame(const AudioFrame& pcm, AudioFrame& encoded);
  // Applies bitrate and frame length; refuses changes of rate, channels or
  // bits (the last such finding is the result) without stopping the rest.
  int Reconfig(AudioEncoderParams params);
  int SetBitrate(int bps);
  int SetFrameLength(int frame_len_ms);
  int SetInbandFECRatio(int ratio) { return SetInbandFECRatioInternal(ratio); }
  AudioEncoderParams GetParam() const { return params_; }
  // PCM bytes the caller gives EncodeOneFrame.
  int GetFrameLength() { return GetFrameLengthInternal(); }
  bool IsOpened() const { return opened_; }

 protected:
  virtual int OpenInternal(const AudioEncoderParams& params) = 0;
  virtual void CloseInternal() = 0;
  virtual int EncodeOneFrameInternal(const AudioFrame& in, AudioFrame& out) = 0;
  virtual int SetBitrateInternal(int bps) = 0;
  virtual int SetFrameLengthInternal(int frame_len_ms) = 0;
  virtual int SetInbandFECRatioInternal(int ratio) = 0;
  virtual int GetFrameLengthInternal() = 0;
  virtual void StatisticsBitrate(int bytes, uint64_t now_ms);

  AudioEncoderParams params_;
  bool opened_ = false;

 private:
  RateStatistics rate_stats_;
  int64_t last_stats_ms_;
  ZVCStatusModule status_;
};

}  // namespace zvmorvik::audio

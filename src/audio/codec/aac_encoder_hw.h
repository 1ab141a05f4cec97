// AACEncoderHW: the AAC-LC encoder behind AudioEncoderBase (AAC dumps and
// AAC-configured local streams). One frame is 1024 samples per channel of
// 16-bit PCM; output frames borrow the encoder's buffer until its next
// call. Used by its owner thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/codec/audio_encoder_base.h"

namespace zvmorvik::audio {

class AACEncoderHWCore;

class AACEncoderHW : public AudioEncoderBase {
 public:
  AACEncoderHW();
  ~AACEncoderHW() override;

 protected:
  int OpenInternal(const AudioEncoderParams& params) override;
  void CloseInternal() override;
  int EncodeOneFrameInternal(const AudioFrame& in, AudioFrame& out) override;
  int SetBitrateInternal(int bps) override;
  int SetFrameLengthInternal(int frame_len_ms) override;
  int SetInbandFECRatioInternal(int ratio) override;
  int GetFrameLengthInternal() override { return frame_bytes_; }

 private:
  int32_t frame_bytes_ = 0;
  std::unique_ptr<uint8_t[]> out_buf_;
  std::unique_ptr<AACEncoderHWCore> core_;
};

}  // namespace zvmorvik::audio

// OpusEncoderSW: the software Opus encoder behind AudioEncoderBase. Settings
// come from OpusOptionsManager; the 40 ms FEC context holds the Opus
// encoders. Used by its owner thread; `lock_` keeps a frame-length change
// from another thread from replacing the output buffer mid-encode. Output
// frames borrow the encoder's buffer until its next call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/codec/audio_encoder_base.h"
#include "audio/codec/opus_options_manager.h"

struct OpusEncoder;

namespace zvmorvik::audio {

struct ZVCOpus40msFecEncoder;

class OpusEncoderSW : public AudioEncoderBase {
 public:
  OpusEncoderSW();
  ~OpusEncoderSW() override;

  // The main Opus encoder, or null.
  ::OpusEncoder* GetOpusEncoder();
  OpusEncodeOptions GetOptionsForTesting() const { return options_; }

 protected:
  int OpenInternal(const AudioEncoderParams& params) override;
  void CloseInternal() override;
  int EncodeOneFrameInternal(const AudioFrame& in, AudioFrame& out) override;
  int SetBitrateInternal(int bps) override;
  int SetFrameLengthInternal(int frame_len_ms) override;
  int SetInbandFECRatioInternal(int ratio) override;
  int GetFrameLengthInternal() override;

 private:
  ZVCOpus40msFecEncoder* fec_encoder_ = nullptr;
  int32_t frame_bytes_ = 0;
  std::recursive_mutex lock_;
  std::unique_ptr<uint8_t[]> out_buf_;
  OpusEncodeOptions options_;
};

}  // namespace zvmorvik::audio

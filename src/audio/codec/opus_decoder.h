// OpusDecoder: the Opus decoder of the jitter buffers, over ZVWebRtcOpus_.
// Created by the first packet and re-created when the rate or channel count
// changes. Output frames borrow the decoder's PCM buffer (120 ms, the
// longest Opus packet) until the next call. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/codec/audio_decoder_interface.h"

namespace zvmorvik::audio {

struct WebRtcOpusDecInst;

class OpusDecoder : public AudioDecoderInterface {
 public:
  OpusDecoder();
  ~OpusDecoder() override;

  bool DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType type) override;
  void MORVIK_FreeBuffer(uint8_t*& buffer) override;
  bool Init(AudioFrame& frame) override;
  int GetDecoderType() override { return kAudioDecoderOpus; }

 protected:
  bool InitInternal(const AudioFrame& frame) override;
  bool UnInitInternal() override;

 private:
  void FreeDecoder();

  WebRtcOpusDecInst* decoder_ = nullptr;
  std::unique_ptr<int16_t[]> pcm_buf_;
};

}  // namespace zvmorvik::audio

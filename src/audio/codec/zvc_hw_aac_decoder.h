// ZVCHWAACDecoder: the AAC decoder over the platform converter stand-in
// (decoder type 1). It starts with the stream's sequence header (received,
// or built from the frame's rate and channels for ULMA streams) and always
// outputs 48 kHz stereo 16-bit PCM into the caller's frame, which then owns
// its buffer. Used under its jitter buffer's lock, one thread at a time.
#pragma once

#include <memory>

#include "audio/codec/audio_decoder_interface.h"

namespace zvmorvik::audio {

class ZVCHWAACCoreDecoder;

class ZVCHWAACDecoder : public AudioDecoderInterface {
 public:
  ZVCHWAACDecoder();
  ~ZVCHWAACDecoder() override;

  bool DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType type) override;
  // Frees a buffer the caller took over from an output frame.
  void MORVIK_FreeBuffer(uint8_t*& buffer) override;
  bool Init(AudioFrame& frame) override;
  int GetDecoderType() override { return kAudioDecoderHWAAC; }

 protected:
  bool InitInternal(const AudioFrame& frame) override;
  bool UnInitInternal() override;

 private:
  bool initialized_ = false;
  std::unique_ptr<ZVCHWAACCoreDecoder> core_;
  bool header_ok_ = false;
};

}  // namespace zvmorvik::audio

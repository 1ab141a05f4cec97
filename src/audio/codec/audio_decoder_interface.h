// AudioDecoderInterface: the decoder contract of the jitter buffers. A
// decoder belongs to one jitter buffer and is used under that buffer's lock.
// Output frames either borrow the decoder's buffer (valid until its next
// call) or own theirs, as each decoder says.
#pragma once

#include <cstdint>

#include "audio/jitter/operations.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

// Decoder types reported by GetDecoderType.
enum AudioDecoderType {
  kAudioDecoderHWAAC = 1,
  kAudioDecoderFFmpegAAC = 2,
  kAudioDecoderOpus = 3,
};

class AudioDecoderInterface {
 public:
  AudioDecoderInterface() = default;
  virtual ~AudioDecoderInterface() = default;
  AudioDecoderInterface(const AudioDecoderInterface&) = delete;
  AudioDecoderInterface& operator=(const AudioDecoderInterface&) = delete;

  virtual bool DoDecode(const AudioFrame& in, AudioFrame& out, DecodeType type) = 0;
  virtual void MORVIK_FreeBuffer(uint8_t*& buffer) = 0;
  virtual bool Init(AudioFrame& frame) = 0;
  virtual int GetDecoderType() = 0;
  virtual uint32_t GetInChannel() { return channels_; }
  virtual uint32_t GetInSampleRate() { return sample_rate_; }
  virtual uint32_t GetInFrameLenInSamples() { return frame_len_samples_; }
  virtual uint32_t GetOutChannel() { return channels_; }
  virtual uint32_t GetOutSampleRate() { return sample_rate_; }

 protected:
  virtual bool InitInternal(const AudioFrame& frame) = 0;
  virtual bool UnInitInternal() = 0;

  uint32_t channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t frame_len_samples_ = 0;
};

}  // namespace zvmorvik::audio

// AudioFrameRingBuffer: a growable byte queue of PCM that remembers the
// format of the last frame written and hands out frames by byte count or
// duration, to re-cut audio into other frame sizes. The ring is made on the
// first write and grows (keeping its bytes in order) when a write does not
// fit, to twice the need within [minimum, maximum]; at the maximum the
// excess of a write is lost. Not synchronised: one owner, under its lock or
// on its thread. Frames returned by Read borrow the ring's bytes until the
// next Write or Read.
#pragma once

#include <cstdint>

#include "audio/engine/audio_frame.h"
#include "audio/engine/zvc_webrtc_ring_buffer.h"

namespace zvmorvik::audio {

class AudioFrameRingBuffer {
 public:
  static constexpr int kDefaultMinCapacity = 42336;   // 240 ms of 44.1 kHz stereo
  static constexpr int kDefaultMaxCapacity = 211680;  // 1200 ms of 44.1 kHz stereo

  AudioFrameRingBuffer(int min_capacity = kDefaultMinCapacity, int max_capacity = kDefaultMaxCapacity);
  AudioFrameRingBuffer(const AudioFrameRingBuffer&) = delete;
  AudioFrameRingBuffer& operator=(const AudioFrameRingBuffer&) = delete;
  virtual ~AudioFrameRingBuffer();

  // Stores the frame's format (always) and queues its bytes (when it has any).
  void Write(const AudioFrame& frame);
  int GetReadableBytes() const;
  // Whole frames of `frame_bytes` readable (0 for frame_bytes < 1).
  int GetReadableFrameNumber(int frame_bytes);
  // Whole frames of `ms` in the stored format.
  int GetReadableFrameNumberMS(int ms);
  // A frame of exactly `bytes` with the stored format, or a default frame
  // (no data) when fewer are queued.
  AudioFrame Read(int bytes);
  AudioFrame ReadMS(int ms);
  // 0 for bytes < 1, else 2 × bytes within [minimum, maximum].
  int GetPreferredWebRTCRingBufferCapacity(int bytes) const;
  void DestoryWebRTCRingBuffer();

  // Ring size in bytes, 0 before the first write (for tests and owners).
  int GetCapacity() const;
  const AudioFrame& format() const { return format_; }

 private:
  // Bytes of `ms` in the stored format, 0 when that is below one byte.
  int BytesForMs(int ms) const;

  int32_t min_capacity_;
  int32_t max_capacity_;
  ZVCWebRtc_RingBuffer* ring_ = nullptr;
  AudioFrame format_;  // description only
  uint32_t requested_size_ = 0;
};

}  // namespace zvmorvik::audio

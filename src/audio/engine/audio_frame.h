// AudioFrame: the one record in which audio travels through the engine (PCM
// blocks and single encoded or ULMA-packed packets); ZVSAudioFrame: the
// record in which a packet crosses to and from the room transport.
// A frame is used by one thread at a time. It either owns `data` (allocated
// by itself, freed when replaced or destroyed) or borrows it from a lender
// whose buffer must outlive every use of the frame. Frames are not copied:
// CopyInfo copies the description, Deepcopy description and bytes; a frame
// moved (or returned by value) hands over its buffer and ownership.
#pragma once

#include <cstdint>

#include "base/buffer/zv_copy_on_write_buffer.h"

namespace zvmorvik {

class AudioFrame {
 public:
  // frame_len_ms 20, every other number 0, no buffer.
  AudioFrame();
  // Borrows `length` bytes at `data` (length = capacity = the argument).
  AudioFrame(uint8_t* data, int length);
  // Owns a zero-filled buffer of `capacity` bytes; length 0.
  explicit AudioFrame(int capacity);
  AudioFrame(AudioFrame&& other) noexcept;
  AudioFrame& operator=(AudioFrame&& other) noexcept;
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;
  virtual ~AudioFrame();

  // Grows the buffer to `new_capacity` bytes keeping the first `length`
  // bytes; a borrowed buffer is replaced by an owned copy (the lender is
  // never written). True when the capacity suffices afterwards; false (frame
  // unchanged) when memory cannot be had.
  bool ReSize(int new_capacity);
  // Appends `count` bytes behind `length`, growing as ReSize does. Returns
  // the bytes appended: 0 for a null pointer, a count below 1 or no memory.
  int AppendData(const uint8_t* bytes, int count);
  // Takes `data` as the buffer (length = capacity = request_bytes = length);
  // the present buffer is freed when owned and not the same pointer.
  void SetBuffer(uint8_t* data, int length, bool owns);
  // Copies the description (sample_rate .. energy) and shares extra_data;
  // data, length, capacity and owns_data stay. Null is ignored.
  void CopyInfo(const AudioFrame* other);
  // Holds a copy of the other's bytes and description. A buffer whose
  // capacity suffices is kept (borrowed or owned); otherwise it grows as
  // ReSize does. False (frame unchanged) when memory cannot be had.
  bool Deepcopy(const AudioFrame& other);

  uint32_t sample_rate = 0;
  uint32_t channels = 0;
  uint32_t bits_per_sample = 0;
  uint32_t frame_len_ms = 20;
  uint32_t request_bytes = 0;
  uint8_t use_request_bytes = 0;
  uint32_t samples_per_channel = 0;
  uint8_t has_ulma_header = 0;
  uint32_t timestamp_ms = 0;
  uint32_t header_timestamp = 0;
  uint16_t seq = 0;
  uint32_t data_type = 0;
  uint32_t codec_format = 0;
  uint32_t packet_type = 0;
  uint32_t source_kind = 0;
  uint16_t energy = 0;
  uint8_t* data = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;
  ZVCopyOnWriteBuffer extra_data;
  bool owns_data = false;

 private:
  void FreeOwned();
  // Makes `new_capacity` bytes available, keeping `keep` bytes; false and no
  // change when memory cannot be had.
  bool Grow(int new_capacity, int keep);
};

class ZVSAudioFrame {
 public:
  ZVSAudioFrame() = default;
  ZVSAudioFrame(const ZVSAudioFrame&) = default;
  ZVSAudioFrame& operator=(const ZVSAudioFrame&) = default;
  ZVSAudioFrame(ZVSAudioFrame&&) noexcept = default;
  ZVSAudioFrame& operator=(ZVSAudioFrame&&) noexcept = default;
  virtual ~ZVSAudioFrame() = default;

  uint32_t timestamp_ms = 0;
  uint16_t seq = 0;
  uint32_t source_kind = 0;
  uint32_t codec_format = 0;
  uint32_t data_type = 0;
  uint32_t packet_type = 0;
  ZVCopyOnWriteBuffer payload;
  ZVCopyOnWriteBuffer extra_data;
  uint8_t has_ulma_header = 0;
};

// Upward (an encoded or packed frame leaving the engine): timestamp_ms, seq
// and packet_type, a copy of the frame's bytes as payload, the frame's
// extra_data; the other fields stay 0.
ZVSAudioFrame ToZVSAudioFrame(const AudioFrame& frame);
// Downward (a received packet entering the engine): an owned frame holding
// a copy of the payload, with timestamp_ms, seq, source_kind, codec_format,
// data_type, packet_type, has_ulma_header and extra_data copied; the format
// fields are left for the ULMA parser. An empty payload gives no buffer.
AudioFrame FromZVSAudioFrame(const ZVSAudioFrame& frame);

}  // namespace zvmorvik

/*
 * Queues PCM bytes from frames of varying size and hands them back in blocks of a requested size
 * or duration. Write creates the ring on first use and enlarges it when a frame does not fit,
 * while format_ remembers the description of the latest frame. The duration calls turn
 * milliseconds into bytes through that format, so they yield nothing until a frame with a usable
 * format was written. Nothing here locks, so callers must keep writes and reads from overlapping.
 */
#include "audio/engine/audio_frame_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

AudioFrameRingBuffer::AudioFrameRingBuffer(int min_capacity, int max_capacity)
    : min_capacity_(min_capacity), max_capacity_(max_capacity) {}

AudioFrameRingBuffer::~AudioFrameRingBuffer() { DestoryWebRTCRingBuffer(); }

void AudioFrameRingBuffer::DestoryWebRTCRingBuffer() {
  if (ring_ != nullptr) ZVCWebRtc_FreeBuffer(ring_);
  ring_ = nullptr;
}

// Doubles the need, then applies the lower and the upper bound; the upper one wins. With bounds
// 4096 and 102400, 1920 bytes give 4096, 10000 give 20000 and 60000 give 102400. The 64-bit
// product keeps the doubling from overflowing.
int AudioFrameRingBuffer::GetPreferredWebRTCRingBufferCapacity(int bytes) const {
  if (bytes < 1) return 0;
  const int64_t doubled = 2 * static_cast<int64_t>(bytes);
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(doubled, min_capacity_), max_capacity_));
}

int AudioFrameRingBuffer::GetCapacity() const {
  return ring_ != nullptr ? static_cast<int>(ring_->element_count) : 0;
}

int AudioFrameRingBuffer::GetReadableBytes() const {
  return ring_ != nullptr ? static_cast<int>(ZVCWebRtc_available_read(ring_)) : 0;
}

void AudioFrameRingBuffer::Write(const AudioFrame& frame) {
  // Taken before the empty check, so a frame without bytes still updates the format used by
  // BytesForMs and Read.
  format_.CopyInfo(&frame);
  if (frame.data == nullptr || frame.length < 1) return;
  const int length = frame.length;

  if (ring_ == nullptr) {
    const int capacity = GetPreferredWebRTCRingBufferCapacity(length);
    int code = ZVCWebRtc_CreateBuffer(&ring_, static_cast<size_t>(capacity), 1);
    if (code == 0) code = ZVCWebRtc_InitBuffer(ring_);
    if (code != 0) {
      // Resets ring_ to null, so the next Write starts creation afresh; this frame's bytes are
      // dropped.
      DestoryWebRTCRingBuffer();
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__,
              "%s create WebRTC ring buffer for AudioFrameRingBuffer failed[error code:%d]", "AudioEngine:Device",
              code);
      return;
    }
  } else if (static_cast<int>(ZVCWebRtc_available_write(ring_)) < length) {
    const int readable = GetReadableBytes();
    // With nothing queued there is nothing to preserve, so the ring is resized directly.
    if (readable == 0) {
      if (ZVCWebRtc_AdjustBufferSize(ring_, static_cast<size_t>(GetPreferredWebRTCRingBufferCapacity(length)), 1) ==
          0) {
        ZVCWebRtc_InitBuffer(ring_);
      }
    } else {
      // Growing moves the storage: take the queued bytes out, resize, put
      // them back in order. Only on growth, so not a steady-state cost.
      void* queued = nullptr;
      const size_t got = ZVCWebRtc_ReadBuffer(ring_, &queued, nullptr, static_cast<size_t>(readable));
      // The copy must be made before the resize, because queued comes from the ring and may point
      // into the storage about to be replaced.
      std::vector<uint8_t> copy(static_cast<const uint8_t*>(queued), static_cast<const uint8_t*>(queued) + got);
      // Sized for old and new bytes together: 3000 queued plus 2000 arriving ask for 10000, before
      // the bounds apply.
      const int wanted = GetPreferredWebRTCRingBufferCapacity(
          static_cast<int>(std::min<int64_t>(static_cast<int64_t>(readable) + length, INT32_MAX / 2)));
      ZVCWebRtc_AdjustBufferSize(ring_, static_cast<size_t>(wanted), 1);  // unchanged on failure
      ZVCWebRtc_InitBuffer(ring_);
      ZVCWebRtc_WriteBuffer(ring_, copy.data(), copy.size());
    }
  }
  ZVCWebRtc_WriteBuffer(ring_, frame.data, static_cast<size_t>(length));
}

int AudioFrameRingBuffer::GetReadableFrameNumber(int frame_bytes) {
  requested_size_ = frame_bytes > 0 ? static_cast<uint32_t>(frame_bytes) : 0;
  if (frame_bytes < 1) return 0;
  return GetReadableBytes() / frame_bytes;
}

// 20 ms of 48000 Hz, 2 channels and 16 bits give 2 * 20 * 2 * 48000 / 1000 = 3840 bytes. A
// fraction of a byte is cut off, and a zero format field gives 0.
int AudioFrameRingBuffer::BytesForMs(int ms) const {
  if (ms < 1) return 0;
  const int64_t product = static_cast<int64_t>(format_.channels) * ms * (format_.bits_per_sample / 8) *
                          static_cast<int64_t>(format_.sample_rate);
  if (product < 1000 || product / 1000 > INT32_MAX) return 0;
  return static_cast<int>(product / 1000);
}

// Counts whole blocks only: 8000 readable bytes at 3840 per block give 2, and the remaining 320
// stay queued.
int AudioFrameRingBuffer::GetReadableFrameNumberMS(int ms) {
  const int bytes = BytesForMs(ms);
  requested_size_ = static_cast<uint32_t>(bytes);
  if (bytes < 1) return 0;
  return GetReadableBytes() / bytes;
}

AudioFrame AudioFrameRingBuffer::Read(int bytes) {
  requested_size_ = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
  // All or nothing: a short queue is left untouched and an empty frame returned. This also covers
  // a missing ring, which reports 0 readable bytes.
  if (bytes < 1 || GetReadableBytes() < bytes) return AudioFrame();
  void* ptr = nullptr;
  const size_t got = ZVCWebRtc_ReadBuffer(ring_, &ptr, nullptr, static_cast<size_t>(bytes));
  if (got == 0 || ptr == nullptr) return AudioFrame();
  // The frame borrows the pointer the ring gave, so use it or Deepcopy it before the next Write,
  // which may overwrite or move that storage.
  AudioFrame frame(static_cast<uint8_t*>(ptr), static_cast<int>(got));
  frame.CopyInfo(&format_);
  return frame;
}

AudioFrame AudioFrameRingBuffer::ReadMS(int ms) { return Read(BytesForMs(ms)); }

}  // namespace zvmorvik::audio

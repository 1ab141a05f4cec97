/*
 * Re-cuts a byte stream into fixed chunks. GetInputPtr is called in a loop with the same offset
 * until it returns null; that last call stores the tail, and the next frame's first call completes
 * it. With 1920-byte chunks and 1000 bytes held, a 1920-byte frame gives 920 bytes to finish the
 * chunk and leaves 1000 held again.
 */
#include "audio/effects/audio_effector_frame_cache.h"

#include <cstring>
#include <limits>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {

namespace {

// 10 ms at 44100 Hz stereo gives 10 x 44100 x 2 / 500 = 1764 bytes. The product is formed in 128
// bits so that large factors do not wrap before the range check.
uint32_t ChunkLength(int frame_ms, uint64_t rate, uint64_t channels) {
  if (frame_ms <= 0) return 0;
  // 2 bytes per sample: ms x rate x channels x 2 / 1000.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(frame_ms) * rate * channels / 500;
  // A chunk must fit an AudioFrame, whose lengths are int32.
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int32_t>::max())) return 0;
  return static_cast<uint32_t>(bytes);
}

}  // namespace

AudioEffectorFrameCache::AudioEffectorFrameCache(int frame_ms, _ZVESampleRate rate,
                                                 _ZVEChannelsPerSample channels)
    : frame_len_(ChunkLength(frame_ms, rate, channels)), buffer_(frame_len_, 0) {}

uint32_t AudioEffectorFrameCache::UsableLength(const AudioFrame& frame) {
  if (frame.data == nullptr || frame.length <= 0) return 0;
  return static_cast<uint32_t>(frame.length);
}

const uint8_t* AudioEffectorFrameCache::GetInputPtr(const AudioFrame& frame, int* offset) {
  if (offset == nullptr || frame_len_ == 0) return nullptr;
  const uint32_t length = UsableLength(frame);
  if (*offset < 0 || static_cast<uint32_t>(*offset) > length) return nullptr;
  const uint32_t start = static_cast<uint32_t>(*offset);
  const uint32_t rest = length - start;
  if (static_cast<uint64_t>(rest) + input_buffer_len_ >= frame_len_) {
    if (input_buffer_len_ == 0) {
      *offset += static_cast<int>(frame_len_);
      // Points into the caller's frame, so the chunk lives only as long as that frame's data.
      return frame.data + start;
    }
    const uint32_t needed = frame_len_ - input_buffer_len_;
    // needed is 0 when direct StoreRestAudioData calls have already filled the buffer; the chunk
    // then takes nothing from this frame.
    if (needed > 0) memcpy(buffer_.data() + input_buffer_len_, frame.data + start, needed);
    *offset += static_cast<int>(needed);
    // Only the count is cleared; the bytes stay readable until a later call stores over them.
    input_buffer_len_ = 0;
    return buffer_.data();
  }
  StoreRestAudioData(frame, *offset);
  *offset = static_cast<int>(length);
  return nullptr;
}

void AudioEffectorFrameCache::StoreRestAudioData(const AudioFrame& frame, int offset) {
  const uint32_t length = UsableLength(frame);
  if (offset < 0 || static_cast<uint32_t>(offset) >= length) return;
  uint32_t count = length - static_cast<uint32_t>(offset);
  const uint32_t room = frame_len_ - input_buffer_len_;
  if (count > room) count = room;
  if (count == 0) return;
  memcpy(buffer_.data() + input_buffer_len_, frame.data + offset, count);
  input_buffer_len_ += count;
}

}  // namespace zvmorvik::audio

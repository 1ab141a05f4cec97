// AudioEffectorFrameCache: cuts whatever frames an effector is given into
// whole chunks of a fixed length, keeping the partial chunk at the end of a
// frame until the next frame completes it. Owned by one effector and used
// only under the effect chain's mutex; it takes no lock of its own and never
// allocates after construction.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/effects/audio_effector_types.h"

namespace zvmorvik {
class AudioFrame;
}

namespace zvmorvik::audio {

class AudioEffectorFrameCache {
 public:
  // Chunk length = frame_ms x rate x channels / 500 bytes (16-bit samples,
  // integer division). A chunk length of 0 (rate or channels 0) never gives
  // a chunk.
  AudioEffectorFrameCache(int frame_ms, _ZVESampleRate rate, _ZVEChannelsPerSample channels);
  AudioEffectorFrameCache(const AudioEffectorFrameCache&) = delete;
  AudioEffectorFrameCache& operator=(const AudioEffectorFrameCache&) = delete;

  // The next whole chunk of `frame` from `*offset` on, or null when the rest
  // of the frame does not complete one (the rest is then kept and `*offset`
  // moves to the frame's end). A chunk that lies wholly in the frame is
  // returned as a pointer into the frame's data (nothing is copied); one
  // that began in an earlier frame is completed in the cache's own buffer,
  // valid until the next call. `*offset` advances past the bytes used.
  const uint8_t* GetInputPtr(const AudioFrame& frame, int* offset);
  // Appends the frame's bytes from `offset` to its end to the partial chunk
  // (never more than the chunk can still take).
  void StoreRestAudioData(const AudioFrame& frame, int offset);

  uint32_t GetMinFrameLength() const { return frame_len_; }
  // Bytes of the partial chunk held; always below the chunk length.
  uint32_t GetCachedLength() const { return input_buffer_len_; }

 private:
  // The frame's usable byte count (0 without data or with a negative length).
  static uint32_t UsableLength(const AudioFrame& frame);

  uint32_t frame_len_ = 0;
  std::vector<uint8_t> buffer_;
  uint32_t input_buffer_len_ = 0;
};

}  // namespace zvmorvik::audio

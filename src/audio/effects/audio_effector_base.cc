/*
 * Drives one effect over a frame: RunChunkPass empties the output frame, pulls chunks from the
 * cache until it gives null, and lets the derived effect append each result. Both Process
 * overloads then deep-copy that output, so the input is not overwritten while it is being read.
 * Bytes left in the cache carry over, so frames must arrive in stream order.
 */
#include "audio/effects/audio_effector_base.h"

#include <climits>
#include <cstring>

namespace zvmorvik::audio {

// frame_cache_ is declared before output_frame_ and so is built first; swapping the members would
// read the chunk length from an unbuilt cache.
AudioEffectorBase::AudioEffectorBase(int frame_ms, _ZVESampleRate rate,
                                     _ZVEChannelsPerSample channels)
    : frame_cache_(frame_ms, rate, channels),
      output_frame_(static_cast<int>(frame_cache_.GetMinFrameLength())) {}

AudioEffectorBase::~AudioEffectorBase() = default;

bool AudioEffectorBase::RunChunkPass(const AudioFrame& frame) {
  const uint32_t chunk = frame_cache_.GetMinFrameLength();
  // The effects read and write 16-bit samples: a frame of another width
  // would be misread, so it passes unchanged. A zero chunk length could
  // never advance through a frame.
  if (chunk == 0 || frame.bits_per_sample != 16) return false;
  if (!ShouldProcessEffect(frame)) return false;

  output_frame_.CopyInfo(&frame);
  output_frame_.length = 0;
  if (output_frame_.data != nullptr && output_frame_.capacity > 0) {
    memset(output_frame_.data, 0, static_cast<size_t>(output_frame_.capacity));
  }
  int offset = 0;
  const uint8_t* input = nullptr;
  while ((input = frame_cache_.GetInputPtr(frame, &offset)) != nullptr) {
    ProcessEffect(input, chunk, &output_frame_);
  }
  // Also true when no chunk was completed: with 1920-byte chunks, a first frame of 1000 bytes
  // leaves the output length at 0.
  return true;
}

bool AudioEffectorBase::Process(AudioFrame* frame) {
  if (frame == nullptr || !RunChunkPass(*frame)) return false;
  frame->Deepcopy(output_frame_);
  return true;
}

void AudioEffectorBase::Process(const AudioFrame& in, AudioFrame* out) {
  if (out == nullptr) return;
  if (RunChunkPass(in)) {
    out->Deepcopy(output_frame_);
  } else {
    out->Deepcopy(in);
  }
}

void AudioEffectorBase::CheckToExtendAudioFrame(AudioFrame* frame, unsigned int length) {
  if (frame == nullptr) return;
  const int64_t used = frame->length > 0 ? frame->length : 0;
  const int64_t free_bytes = static_cast<int64_t>(frame->capacity) - used;
  if (free_bytes >= static_cast<int64_t>(length)) return;
  // Adds the full length, not just the shortfall: capacity 1920 with 1000 used and 1920 wanted
  // becomes 3840.
  const int64_t grown = static_cast<int64_t>(frame->capacity) + length;
  if (grown > INT_MAX) return;
  frame->ReSize(static_cast<int>(grown));
}

}  // namespace zvmorvik::audio

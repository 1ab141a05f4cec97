/*
 * Fans each buffer operation out to one heap-allocated AudioVector per channel, so the ring
 * handling and most range clamping happen there. Size and emptiness are read from channel 0 alone,
 * which is why a change has to reach the channels by the same amount. Interleaved input is split
 * into channels on the way in and merged again by the interleaved reads.
 */
#include "audio/jitter/audio_multi_vector.h"

#include <algorithm>

namespace zvmorvik {

// At least one channel must exist, because Size() and Empty() dereference channels_[0] without a
// check.
AudioMultiVector::AudioMultiVector(size_t N) : num_channels_(N == 0 ? 1 : N) {
  for (size_t n = 0; n < num_channels_; ++n) channels_.push_back(new AudioVector);
}

AudioMultiVector::AudioMultiVector(size_t N, size_t initial_size) : num_channels_(N == 0 ? 1 : N) {
  for (size_t n = 0; n < num_channels_; ++n) channels_.push_back(new AudioVector(initial_size));
}

// The vector holds raw owning pointers. Copying the class is deleted, so no second object can
// delete the same channels.
AudioMultiVector::~AudioMultiVector() {
  for (AudioVector* channel : channels_) delete channel;
}

void AudioMultiVector::Clear() {
  for (AudioVector* channel : channels_) channel->Clear();
}

// Clearing first makes the final size exactly `length`, whatever was stored before.
void AudioMultiVector::Zeros(size_t length) {
  for (AudioVector* channel : channels_) {
    channel->Clear();
    channel->Extend(length);
  }
}

void AudioMultiVector::CopyTo(AudioMultiVector* copy_to) const {
  if (copy_to == nullptr || copy_to->Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CopyTo(&(*copy_to)[i]);
}

void AudioMultiVector::PushBackInterleaved(const int16_t* append_this, size_t length) {
  if (num_channels_ == 1) {
    channels_[0]->PushBack(append_this, length);
    return;
  }
  // Division drops an incomplete last frame, which keeps the channels equal: 7 stereo samples give
  // 3 per channel and the seventh is ignored.
  const size_t length_per_channel = length / num_channels_;
  // De-interleave through a small stack buffer: no allocation per call.
  constexpr size_t kChunk = 256;
  int16_t temp[kChunk];
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    for (size_t done = 0; done < length_per_channel;) {
      const size_t n = std::min(kChunk, length_per_channel - done);
      // A channel's samples lie num_channels_ apart. In stereo, with done 256, i 1 and channel 1,
      // the source index is 257 * 2 + 1 = 515.
      for (size_t i = 0; i < n; ++i) temp[i] = append_this[(done + i) * num_channels_ + channel];
      channels_[channel]->PushBack(temp, n);
      done += n;
    }
  }
}

void AudioMultiVector::PushBack(const AudioMultiVector& append_this) {
  if (append_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i]);
}

void AudioMultiVector::PushBackFromIndex(const AudioMultiVector& append_this, size_t index) {
  // An empty source has to leave here, since Size() - 1 below would wrap around to a huge index.
  if (append_this.Channels() != num_channels_ || append_this.Size() == 0) return;
  index = std::min(index, append_this.Size() - 1);
  const size_t length = append_this.Size() - index;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->PushBack(append_this[i], length, index);
}

void AudioMultiVector::PopFront(size_t length) {
  for (AudioVector* channel : channels_) channel->PopFront(length);
}

void AudioMultiVector::PopBack(size_t length) {
  for (AudioVector* channel : channels_) channel->PopBack(length);
}

size_t AudioMultiVector::ReadInterleaved(size_t length, int16_t* destination) const {
  return ReadInterleavedFromIndex(0, length, destination);
}

size_t AudioMultiVector::ReadInterleavedFromIndex(size_t start_index, size_t length, int16_t* destination) const {
  start_index = std::min(start_index, Size());
  // Clamping is per channel: with 480 samples held, start 400 and length 160, only 80 per channel
  // remain, so a stereo read returns 160.
  if (length + start_index > Size()) length = Size() - start_index;
  if (num_channels_ == 1) {
    channels_[0]->CopyTo(length, start_index, destination);
    return length;
  }
  size_t index = 0;
  for (size_t i = 0; i < length; ++i) {
    for (size_t channel = 0; channel < num_channels_; ++channel) {
      destination[index++] = (*channels_[channel])[i + start_index];
    }
  }
  return index;
}

size_t AudioMultiVector::ReadInterleavedFromEnd(size_t length, int16_t* destination) const {
  // The clamp keeps Size() - length from wrapping; asking for more than is held returns everything
  // from the start.
  length = std::min(length, Size());
  return ReadInterleavedFromIndex(Size() - length, length, destination);
}

// Writing past the current end makes the channels longer, and a position beyond the end is treated
// as the end.
void AudioMultiVector::OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position) {
  if (insert_this.Channels() != num_channels_) return;
  length = std::min(length, insert_this.Size());
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->OverwriteAt(insert_this[i], length, position);
}

// The overlap is counted once: 300 samples faded over 50 into 200 more leave 450 per channel.
void AudioMultiVector::CrossFade(const AudioMultiVector& append_this, size_t fade_length) {
  if (append_this.Channels() != num_channels_) return;
  for (size_t i = 0; i < num_channels_; ++i) channels_[i]->CrossFade(append_this[i], fade_length);
}

size_t AudioMultiVector::Channels() const { return num_channels_; }

size_t AudioMultiVector::Size() const { return channels_[0]->Size(); }

void AudioMultiVector::AssertSize(size_t required_size) {
  if (Size() < required_size) {
    // Computed once before the loop, because Size() reads channel 0 and would already report the
    // new length after the first Extend.
    const size_t extend_length = required_size - Size();
    for (AudioVector* channel : channels_) channel->Extend(extend_length);
  }
}

bool AudioMultiVector::Empty() const { return channels_[0]->Empty(); }

void AudioMultiVector::CopyChannel(size_t from_channel, size_t to_channel) {
  if (from_channel >= num_channels_ || to_channel >= num_channels_) return;
  // Equal indices are harmless, as AudioVector::CopyTo ignores a copy onto itself.
  channels_[from_channel]->CopyTo(channels_[to_channel]);
}

}  // namespace zvmorvik

// One AudioVector per channel, all of equal length. Not thread-safe: owned by
// one jitter buffer and used on its read path (the audio I/O thread).
// Operations taking another multi-vector do nothing when the channel counts
// differ.
#ifndef KIVO_AUDIO_JITTER_AUDIO_MULTI_VECTOR_H_
#define KIVO_AUDIO_JITTER_AUDIO_MULTI_VECTOR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/jitter/audio_vector.h"

namespace zvmorvik {

class AudioMultiVector {
 public:
  // A channel count of 0 is raised to 1.
  explicit AudioMultiVector(size_t N);
  AudioMultiVector(size_t N, size_t initial_size);
  virtual ~AudioMultiVector();

  AudioMultiVector(const AudioMultiVector&) = delete;
  AudioMultiVector& operator=(const AudioMultiVector&) = delete;

  virtual void Clear();
  // Every channel cleared and extended by `length` zeros.
  virtual void Zeros(size_t length);
  virtual void CopyTo(AudioMultiVector* copy_to) const;
  // `length` counts interleaved samples of all channels.
  virtual void PushBackInterleaved(const int16_t* append_this, size_t length);
  virtual void PushBack(const AudioMultiVector& append_this);
  // Appends append_this from min(index, its size - 1) to its end.
  virtual void PushBackFromIndex(const AudioMultiVector& append_this, size_t index);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Interleaved reads; each returns the number of samples written (all
  // channels). `length` counts samples per channel.
  virtual size_t ReadInterleaved(size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedFromIndex(size_t start_index, size_t length, int16_t* destination) const;
  virtual size_t ReadInterleavedFromEnd(size_t length, int16_t* destination) const;
  virtual void OverwriteAt(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void CrossFade(const AudioMultiVector& append_this, size_t fade_length);
  virtual size_t Channels() const;
  // Size and emptiness of channel 0.
  virtual size_t Size() const;
  // Extends every channel with zeros up to required_size.
  virtual void AssertSize(size_t required_size);
  virtual bool Empty() const;
  virtual void CopyChannel(size_t from_channel, size_t to_channel);

  const AudioVector& operator[](size_t index) const { return *channels_[index]; }
  AudioVector& operator[](size_t index) { return *channels_[index]; }

 protected:
  std::vector<AudioVector*> channels_;  // owned
  size_t num_channels_;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_AUDIO_MULTI_VECTOR_H_

// One channel of signed 16-bit samples kept in a growable ring, so pops and
// pushes at either end move no samples. Not thread-safe: owned and used by
// one jitter buffer on its read path (the audio I/O thread).
#ifndef KIVO_AUDIO_JITTER_AUDIO_VECTOR_H_
#define KIVO_AUDIO_JITTER_AUDIO_VECTOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zvmorvik {

class AudioVector {
 public:
  // Capacity 11, size 0.
  AudioVector();
  // Size initial_size, all zero (capacity initial_size + 1).
  explicit AudioVector(size_t initial_size);
  virtual ~AudioVector();

  AudioVector(const AudioVector&) = delete;
  AudioVector& operator=(const AudioVector&) = delete;

  virtual void Clear();
  // `copy_to` receives a straight copy (begin 0).
  virtual void CopyTo(AudioVector* copy_to) const;
  // Copies min(length, Size() - position) samples from position.
  virtual void CopyTo(size_t length, size_t position, int16_t* copy_to) const;
  virtual void PushFront(const AudioVector& prepend_this);
  virtual void PushFront(const int16_t* prepend_this, size_t length);
  virtual void PushBack(const AudioVector& append_this);
  // Appends `length` samples of append_this starting at its `position`
  // (clamped to what it holds).
  virtual void PushBack(const AudioVector& append_this, size_t length, size_t position);
  virtual void PushBack(const int16_t* append_this, size_t length);
  virtual void PopFront(size_t length);
  virtual void PopBack(size_t length);
  // Appends extra_length zeros.
  virtual void Extend(size_t extra_length);
  virtual void InsertAt(const int16_t* insert_this, size_t length, size_t position);
  virtual void InsertZerosAt(size_t length, size_t position);
  virtual void OverwriteAt(const AudioVector& insert_this, size_t length, size_t position);
  virtual void OverwriteAt(const int16_t* insert_this, size_t length, size_t position);
  // Q14 linear cross-fade of the last fade_length samples into the start of
  // append_this, then the rest of append_this is appended.
  virtual void CrossFade(const AudioVector& append_this, size_t fade_length);
  virtual size_t Size() const;
  virtual bool Empty() const;

  const int16_t& operator[](size_t index) const { return array_[(begin_index_ + index) % capacity_]; }
  int16_t& operator[](size_t index) { return array_[(begin_index_ + index) % capacity_]; }

  // Grows the ring so that it holds n samples (capacity n + 1), keeping order.
  void Reserve(size_t n);

 private:
  // Inserts by moving the samples before `position` toward the front, or the
  // samples after it toward the back, whichever are fewer. `insert_this` null
  // inserts zeros.
  void InsertByPushFront(const int16_t* insert_this, size_t length, size_t position);
  void InsertByPushBack(const int16_t* insert_this, size_t length, size_t position);
  void InsertZerosByPushFront(size_t length, size_t position);
  void InsertZerosByPushBack(size_t length, size_t position);

  std::unique_ptr<int16_t[]> array_;
  size_t capacity_;
  size_t begin_index_;
  size_t end_index_;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_AUDIO_VECTOR_H_

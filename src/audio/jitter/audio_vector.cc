/*
 * Keeps samples in a circular array, from begin_index_ up to but not including end_index_, with
 * indices taken modulo capacity_. One slot stays free, so equal indices can only mean empty.
 * Growth goes through Reserve, which may replace the array and restart it at index 0, so array
 * positions have to be worked out after that call. Block copies are split in two where they cross
 * the array's end, while insertions shift samples one by one through operator[].
 */
#include "audio/jitter/audio_vector.h"

#include <algorithm>
#include <cstring>

namespace zvmorvik {

AudioVector::AudioVector() : array_(new int16_t[11]()), capacity_(11), begin_index_(0), end_index_(0) {}

AudioVector::AudioVector(size_t initial_size)
    : array_(new int16_t[initial_size + 1]()), capacity_(initial_size + 1), begin_index_(0),
      end_index_(initial_size) {}

AudioVector::~AudioVector() = default;

// Only the indices are reset. The array keeps its capacity and its old samples, which later writes
// replace.
void AudioVector::Clear() { begin_index_ = end_index_ = 0; }

void AudioVector::CopyTo(AudioVector* copy_to) const {
  if (copy_to == nullptr || copy_to == this) return;
  // The destination's array must be large enough before the raw copy writes to it from slot 0. Its
  // previous content is lost, and its indices are then set to match.
  copy_to->Reserve(Size());
  CopyTo(Size(), 0, copy_to->array_.get());
  copy_to->begin_index_ = 0;
  copy_to->end_index_ = Size();
}

void AudioVector::CopyTo(size_t length, size_t position, int16_t* copy_to) const {
  if (length == 0 || position >= Size()) return;
  length = std::min(length, Size() - position);
  const size_t copy_index = (begin_index_ + position) % capacity_;
  // The first chunk stops at the array's end and the rest continues from slot 0. With capacity 11,
  // begin 8 and 5 samples, slots 8 to 10 are copied, then slots 0 and 1.
  const size_t first_chunk = std::min(length, capacity_ - copy_index);
  std::memcpy(copy_to, &array_[copy_index], first_chunk * sizeof(int16_t));
  if (first_chunk < length) std::memcpy(&copy_to[first_chunk], array_.get(), (length - first_chunk) * sizeof(int16_t));
}

void AudioVector::PushFront(const AudioVector& prepend_this) {
  const size_t length = prepend_this.Size();
  if (length == 0) return;
  if (&prepend_this == this) {
    // Prepending a ring to itself: duplicate the content in order.
    const size_t size = Size();
    Reserve(2 * size);
    // Adding capacity_ before subtracting keeps the unsigned value from wrapping. For 3 samples,
    // the old content now reads as indices 3 to 5, and the loop copies it to 0 to 2.
    begin_index_ = (begin_index_ + capacity_ - size) % capacity_;
    for (size_t i = 0; i < size; ++i) (*this)[i] = (*this)[i + size];
    return;
  }
  // Reserving the full amount here means that neither of the two pushes below has to reallocate.
  Reserve(Size() + length);
  // The wrapped tail of prepend_this goes in first, then its head in front.
  const size_t first_chunk = std::min(length, prepend_this.capacity_ - prepend_this.begin_index_);
  const size_t remaining = length - first_chunk;
  if (remaining > 0) PushFront(prepend_this.array_.get(), remaining);
  PushFront(&prepend_this.array_[prepend_this.begin_index_], first_chunk);
}

void AudioVector::PushFront(const int16_t* prepend_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  // The end of the input goes directly before begin_index_, and its start goes to the array's end.
  // With capacity 11, begin 2 and 5 samples, samples 3 and 4 land in slots 0 and 1, samples 0 to 2
  // in slots 8 to 10, and begin becomes 8.
  const size_t first_chunk = std::min(length, begin_index_);
  std::memcpy(&array_[begin_index_ - first_chunk], &prepend_this[length - first_chunk],
              first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(&array_[capacity_ - remaining], prepend_this, remaining * sizeof(int16_t));
  begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
}

void AudioVector::PushBack(const AudioVector& append_this) { PushBack(append_this, append_this.Size(), 0); }

void AudioVector::PushBack(const AudioVector& append_this, size_t length, size_t position) {
  if (position >= append_this.Size()) return;
  length = std::min(length, append_this.Size() - position);
  if (length == 0) return;
  if (&append_this == this) {
    // Appending from itself uses logical indices, because Reserve may free the array that a raw
    // source pointer would refer to. The clamped range ends at the old size, so the loop reads
    // only samples that existed before the call.
    Reserve(Size() + length);
    const size_t old_size = Size();
    end_index_ = (end_index_ + length) % capacity_;
    for (size_t i = 0; i < length; ++i) (*this)[old_size + i] = (*this)[position + i];
    return;
  }
  const size_t start_index = (append_this.begin_index_ + position) % append_this.capacity_;
  const size_t first_chunk = std::min(length, append_this.capacity_ - start_index);
  PushBack(&append_this.array_[start_index], first_chunk);
  const size_t remaining = length - first_chunk;
  if (remaining > 0) PushBack(append_this.array_.get(), remaining);
}

// The source must not point into this ring, since Reserve may release the old array before the
// copy. With capacity 11, end 9 and 4 samples, two go to slots 9 and 10, two to slots 0 and 1, and
// end becomes 2.
void AudioVector::PushBack(const int16_t* append_this, size_t length) {
  if (length == 0) return;
  Reserve(Size() + length);
  const size_t first_chunk = std::min(length, capacity_ - end_index_);
  std::memcpy(&array_[end_index_], append_this, first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(array_.get(), &append_this[first_chunk], remaining * sizeof(int16_t));
  end_index_ = (end_index_ + length) % capacity_;
}

void AudioVector::PopFront(size_t length) {
  if (length == 0) return;
  // Without the clamp, begin_index_ could pass end_index_ and the ring would appear to hold
  // samples again.
  length = std::min(length, Size());
  begin_index_ = (begin_index_ + length) % capacity_;
}

void AudioVector::PopBack(size_t length) {
  if (length == 0) return;
  length = std::min(length, Size());
  end_index_ = (end_index_ + capacity_ - length) % capacity_;
}

void AudioVector::Extend(size_t extra_length) {
  if (extra_length == 0) return;
  // Inserting at the end shifts nothing. The zeros are really written, because reused slots may
  // still hold old samples.
  InsertZerosByPushBack(extra_length, Size());
}

void AudioVector::InsertAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  // The shorter side is moved: at position 3 of 10, the three samples in front shift rather than
  // the seven behind. A tie moves the front.
  if (position <= Size() - position) {
    InsertByPushFront(insert_this, length, position);
  } else {
    InsertByPushBack(insert_this, length, position);
  }
}

void AudioVector::InsertZerosAt(size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  if (position <= Size() - position) {
    InsertZerosByPushFront(length, position);
  } else {
    InsertZerosByPushBack(length, position);
  }
}

void AudioVector::OverwriteAt(const AudioVector& insert_this, size_t length, size_t position) {
  length = std::min(length, insert_this.Size());
  if (length == 0 || &insert_this == this) return;
  position = std::min(Size(), position);
  const size_t start_index = insert_this.begin_index_;
  const size_t first_chunk = std::min(length, insert_this.capacity_ - start_index);
  OverwriteAt(&insert_this.array_[start_index], first_chunk, position);
  const size_t remaining = length - first_chunk;
  // The first call leaves the ring reaching at least position + first_chunk, so this piece lands
  // right behind it.
  if (remaining > 0) OverwriteAt(insert_this.array_.get(), remaining, position + first_chunk);
}

void AudioVector::OverwriteAt(const int16_t* insert_this, size_t length, size_t position) {
  if (length == 0) return;
  position = std::min(Size(), position);
  // The ring grows only if the write runs past its end: 5 samples at position 8 of 10 give size
  // 13, at position 2 the size stays 10.
  const size_t new_size = std::max(Size(), position + length);
  Reserve(new_size);
  const size_t overwrite_index = (begin_index_ + position) % capacity_;
  const size_t first_chunk = std::min(length, capacity_ - overwrite_index);
  std::memcpy(&array_[overwrite_index], insert_this, first_chunk * sizeof(int16_t));
  const size_t remaining = length - first_chunk;
  if (remaining > 0) std::memcpy(array_.get(), &insert_this[first_chunk], remaining * sizeof(int16_t));
  // Derived from begin_index_ again, because Reserve may have moved the content to slot 0.
  end_index_ = (begin_index_ + new_size) % capacity_;
}

void AudioVector::CrossFade(const AudioVector& append_this, size_t fade_length) {
  if (&append_this == this) return;
  fade_length = std::min(fade_length, Size());
  fade_length = std::min(fade_length, append_this.Size());
  const size_t position = Size() - fade_length;
  // Q14 ramps: own samples fall from 16384 - step, the other rises from step.
  const int step = 16384 / static_cast<int>(fade_length + 1);
  // The weights always add up to 16384, so the mix cannot leave the 16-bit range. A fade of 3
  // gives step 4096: own weights 12288, 8192, 4096 against 4096, 8192, 12288. The 8192 added in
  // the loop rounds to nearest. A fade of 0 skips the loop and becomes a plain append.
  int alpha = 16384 - step;
  int beta = step;
  for (size_t i = 0; i < fade_length; ++i) {
    (*this)[position + i] =
        static_cast<int16_t>((alpha * (*this)[position + i] + beta * append_this[i] + 8192) >> 14);
    alpha -= step;
    beta += step;
  }
  const size_t samples_to_push_back = append_this.Size() - fade_length;
  if (samples_to_push_back > 0) PushBack(append_this, samples_to_push_back, fade_length);
}

// Adding capacity_ handles a wrapped ring: begin 8, end 2 and capacity 11 give 5.
size_t AudioVector::Size() const { return (end_index_ + capacity_ - begin_index_) % capacity_; }

bool AudioVector::Empty() const { return begin_index_ == end_index_; }

void AudioVector::Reserve(size_t n) {
  // Strictly greater, because one slot must stay free.
  if (capacity_ > n) return;
  const size_t length = Size();
  std::unique_ptr<int16_t[]> temp_array(new int16_t[n + 1]());
  // Has to run before the swap and the index updates, as it reads the old array through the old
  // begin and capacity.
  CopyTo(length, 0, temp_array.get());
  array_.swap(temp_array);
  begin_index_ = 0;
  end_index_ = length;
  capacity_ = n + 1;
}

// Requires position <= Size(). With 5 samples, position 3 and length 2, sample 4 moves to 6, then
// 3 to 5, and indices 3 and 4 take the new values. Going forward instead could overwrite samples
// not yet moved.
void AudioVector::InsertByPushBack(const int16_t* insert_this, size_t length, size_t position) {
  const size_t old_size = Size();
  Reserve(old_size + length);
  end_index_ = (end_index_ + length) % capacity_;
  // Move the samples after `position` back by `length`, last first.
  for (size_t i = old_size; i-- > position;) (*this)[i + length] = (*this)[i];
  for (size_t i = 0; i < length; ++i) (*this)[position + i] = insert_this ? insert_this[i] : 0;
}

void AudioVector::InsertByPushFront(const int16_t* insert_this, size_t length, size_t position) {
  Reserve(Size() + length);
  // After this step the old sample k reads as k + length, so only those before `position` have to
  // move; the ones behind it are already in place.
  begin_index_ = (begin_index_ + capacity_ - length) % capacity_;
  // Move the samples before `position` forward by `length`, first first.
  for (size_t i = 0; i < position; ++i) (*this)[i] = (*this)[i + length];
  for (size_t i = 0; i < length; ++i) (*this)[position + i] = insert_this ? insert_this[i] : 0;
}

void AudioVector::InsertZerosByPushBack(size_t length, size_t position) {
  InsertByPushBack(nullptr, length, position);
}

void AudioVector::InsertZerosByPushFront(size_t length, size_t position) {
  InsertByPushFront(nullptr, length, position);
}

}  // namespace zvmorvik

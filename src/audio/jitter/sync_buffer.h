// The jitter buffer's output history with a play position. Fixed length per
// channel: every push at the back pops as much at the front. Not thread-safe:
// owned by one jitter buffer and used on its read path (audio I/O thread).
#ifndef KIVO_AUDIO_JITTER_SYNC_BUFFER_H_
#define KIVO_AUDIO_JITTER_SYNC_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/neteq_audio_frame.h"

namespace zvmorvik {

class SyncBuffer : public AudioMultiVector {
 public:
  // `length` zero samples per channel, nothing left to play (next index at
  // the end).
  SyncBuffer(size_t channels, size_t length)
      : AudioMultiVector(channels, length), next_index_(length), end_timestamp_(0), dtmf_index_(0) {}

  // Appends, then pops as many samples at the front; the play position and
  // DTMF index move back with the content.
  void PushBack(const AudioMultiVector& append_this) override;

  virtual void InsertZerosAtIndex(size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position);
  virtual void ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position);

  void PushFrontZeros(size_t length);
  // Reads up to requested_len samples per channel from the play position into
  // output (never more than its 3840 samples hold) and advances.
  void GetNextAudioInterleaved(size_t requested_len, NetEQAudioFrame* output);
  // Samples per channel after the play position.
  size_t FutureLength() const;

  size_t next_index() const { return next_index_; }
  void set_next_index(size_t value);
  uint32_t end_timestamp() const { return end_timestamp_; }
  void set_end_timestamp(uint32_t value) { end_timestamp_ = value; }
  size_t dtmf_index() const { return dtmf_index_; }
  void set_dtmf_index(size_t value);
  void IncreaseEndTimestamp(uint32_t increment) { end_timestamp_ += increment; }
  // All samples zero, nothing to play, timestamps cleared.
  void Flush();

 private:
  size_t next_index_;
  uint32_t end_timestamp_;
  size_t dtmf_index_;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_SYNC_BUFFER_H_

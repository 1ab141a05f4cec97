/*
 * Edits a fixed-length history in place and moves next_index_ and dtmf_index_ along with the
 * samples they mark. PushBack adds audio to play, GetNextAudioInterleaved consumes it from
 * next_index_, and the samples in between are the future length. The index setters clamp to
 * Size().
 */
#include "audio/jitter/sync_buffer.h"

#include <algorithm>

namespace zvmorvik {

void SyncBuffer::PushBack(const AudioMultiVector& append_this) {
  // A channel mismatch drops the whole block and leaves the indices alone.
  if (append_this.Channels() != Channels()) return;
  const size_t samples_added = append_this.Size();
  AudioMultiVector::PushBack(append_this);
  AudioMultiVector::PopFront(samples_added);
  // With next_index_ at 900, pushing 160 samples moves it to 740. If the popped samples reach past
  // the play position, it stops at 0 and the unplayed samples among them are lost.
  next_index_ = samples_added <= next_index_ ? next_index_ - samples_added : 0;
  dtmf_index_ -= std::min(dtmf_index_, samples_added);
}

void SyncBuffer::PushFrontZeros(size_t length) { InsertZerosAtIndex(length, 0); }

void SyncBuffer::InsertZerosAtIndex(size_t length, size_t position) {
  position = std::min(position, Size());
  length = std::min(length, Size() - position);
  // Dropping samples at the end first makes room for the zeros, so the size stays constant. With
  // 100 samples, 20 zeros at position 90 are cut to 10 and replace the last 10.
  AudioMultiVector::PopBack(length);
  for (size_t channel = 0; channel < Channels(); ++channel) channels_[channel]->InsertZerosAt(length, position);
  if (next_index_ >= position) set_next_index(next_index_ + length);
  // Index 0 is left where it is, even for an insertion at the front.
  if (dtmf_index_ > 0 && dtmf_index_ >= position) set_dtmf_index(dtmf_index_ + length);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t length, size_t position) {
  // position is clamped first, otherwise the subtraction on the next line could wrap around.
  position = std::min(position, Size());
  length = std::min(length, Size() - position);
  AudioMultiVector::OverwriteAt(insert_this, length, position);
}

void SyncBuffer::ReplaceAtIndex(const AudioMultiVector& insert_this, size_t position) {
  ReplaceAtIndex(insert_this, insert_this.Size(), position);
}

void SyncBuffer::GetNextAudioInterleaved(size_t requested_len, NetEQAudioFrame* output) {
  if (output == nullptr) return;
  output->Reset();
  if (output->muted_) {
    std::fill(output->data_, output->data_ + NetEQAudioFrame::kMaxDataSizeSamples, int16_t{0});
    output->muted_ = false;
  }
  // Room per channel, as the frame's capacity is shared by the interleaved channels. The division
  // requires at least one channel.
  const size_t room = NetEQAudioFrame::kMaxDataSizeSamples / Channels();
  const size_t samples_to_read = std::min({FutureLength(), requested_len, room});
  const size_t tot_samples_read = ReadInterleavedFromIndex(next_index_, samples_to_read, output->data_);
  const size_t samples_read_per_channel = tot_samples_read / Channels();
  next_index_ += samples_read_per_channel;
  output->num_channels_ = Channels();
  output->samples_per_channel_ = samples_read_per_channel;
}

size_t SyncBuffer::FutureLength() const { return Size() - std::min(next_index_, Size()); }

void SyncBuffer::set_next_index(size_t value) { next_index_ = std::min(value, Size()); }

void SyncBuffer::set_dtmf_index(size_t value) { dtmf_index_ = std::min(value, Size()); }

void SyncBuffer::Flush() {
  Zeros(Size());
  // Puts the play position at the end, so the zeros count as already played.
  next_index_ = Size();
  end_timestamp_ = 0;
  dtmf_index_ = 0;
}

}  // namespace zvmorvik

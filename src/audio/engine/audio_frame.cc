/*
 * Keeps the description, bytes and buffer ownership of a frame consistent while it is filled,
 * moved, copied or converted to a transport packet and back. Growth funnels through Grow, reached
 * from ReSize and Deepcopy, and AppendData gets there by way of ReSize. The flag owns_data decides
 * whether a buffer is freed or merely forgotten. Failed growth leaves the frame as it was, so
 * callers can test the result and carry on.
 */
#include "audio/engine/audio_frame.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zvmorvik {

AudioFrame::AudioFrame() = default;

AudioFrame::AudioFrame(uint8_t* bytes, int size) {
  if (size < 0) size = 0;
  data = bytes;
  length = bytes != nullptr ? size : 0;
  capacity = length;
}

// If calloc fails, the frame stays empty with capacity 0, and a later AppendData tries to allocate
// again.
AudioFrame::AudioFrame(int size) {
  if (size < 1) return;
  data = static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
  if (data != nullptr) {
    capacity = size;
    owns_data = true;
  }
}

// Relies on the member initialisers: the assignment calls FreeOwned first, which must find a null
// pointer here.
AudioFrame::AudioFrame(AudioFrame&& other) noexcept { *this = std::move(other); }

AudioFrame& AudioFrame::operator=(AudioFrame&& other) noexcept {
  if (this == &other) return *this;
  FreeOwned();
  CopyInfo(&other);
  data = other.data;
  length = other.length;
  capacity = other.capacity;
  owns_data = other.owns_data;
  // The source must give up its pointer, or both destructors would free the same block. Its
  // description and extra_data stay readable.
  other.data = nullptr;
  other.length = 0;
  other.capacity = 0;
  other.owns_data = false;
  return *this;
}

AudioFrame::~AudioFrame() { FreeOwned(); }

// Leaves length and capacity alone, so a caller that keeps using the frame must set them next, as
// the move assignment does.
void AudioFrame::FreeOwned() {
  if (owns_data && data != nullptr) free(data);
  data = nullptr;
  owns_data = false;
}

// Expects new_capacity to be above the present capacity; both callers check that first. Members
// change only after the allocation has succeeded.
bool AudioFrame::Grow(int new_capacity, int keep) {
  if (keep > new_capacity) keep = new_capacity;
  if (keep < 0 || data == nullptr) keep = 0;
  uint8_t* fresh = nullptr;
  if (owns_data && data != nullptr) {
    // On failure realloc leaves the old block valid and data still points to it. On success the
    // old contents come along whatever keep says, so keep matters only in the other branch.
    fresh = static_cast<uint8_t*>(realloc(data, static_cast<size_t>(new_capacity)));
    if (fresh == nullptr) return false;
    // The tail past the old capacity is zeroed so no byte of the frame is
    // ever undefined.
    if (new_capacity > capacity) {
      memset(fresh + capacity, 0, static_cast<size_t>(new_capacity - capacity));
    }
  } else {
    fresh = static_cast<uint8_t*>(calloc(static_cast<size_t>(new_capacity), 1));
    if (fresh == nullptr) return false;
    if (keep > 0) memcpy(fresh, data, static_cast<size_t>(keep));
  }
  data = fresh;
  capacity = new_capacity;
  owns_data = true;
  return true;
}

bool AudioFrame::ReSize(int new_capacity) {
  if (capacity >= new_capacity) return true;
  return Grow(new_capacity, length);
}

int AudioFrame::AppendData(const uint8_t* bytes, int count) {
  if (bytes == nullptr || count < 1) return 0;
  // Tested by subtraction because length + count could itself overflow.
  if (length > INT_MAX - count) return 0;
  const int needed = length + count;
  if (needed > capacity) {
    // Appending a part of the frame's own buffer: find it again after the
    // buffer moved.
    const bool own = data != nullptr && bytes >= data && bytes < data + capacity;
    // With capacity 120, length 100 and 50 bytes taken from data + 20, growth to 150 may move the
    // block; offset 20 then finds the source again.
    const ptrdiff_t offset = own ? bytes - data : 0;
    if (!ReSize(needed)) return 0;
    if (own) bytes = data + offset;
  }
  // The source may overlap the destination when it lies in this same buffer, hence memmove.
  memmove(data + length, bytes, static_cast<size_t>(count));
  length = needed;
  return count;
}

void AudioFrame::SetBuffer(uint8_t* bytes, int size, bool owns) {
  // Passing the present pointer again keeps the block alive, so its size or ownership can be
  // changed in place. A buffer handed over with owns set must come from malloc, calloc or realloc,
  // since it ends in free.
  if (owns_data && data != nullptr && data != bytes) free(data);
  if (size < 0) size = 0;
  data = bytes;
  length = size;
  capacity = size;
  request_bytes = static_cast<uint32_t>(size);
  owns_data = owns;
}

void AudioFrame::CopyInfo(const AudioFrame* other) {
  if (other == nullptr || other == this) return;
  sample_rate = other->sample_rate;
  channels = other->channels;
  bits_per_sample = other->bits_per_sample;
  frame_len_ms = other->frame_len_ms;
  request_bytes = other->request_bytes;
  use_request_bytes = other->use_request_bytes;
  samples_per_channel = other->samples_per_channel;
  has_ulma_header = other->has_ulma_header;
  timestamp_ms = other->timestamp_ms;
  header_timestamp = other->header_timestamp;
  seq = other->seq;
  data_type = other->data_type;
  codec_format = other->codec_format;
  packet_type = other->packet_type;
  source_kind = other->source_kind;
  energy = other->energy;
  extra_data = other->extra_data;
}

bool AudioFrame::Deepcopy(const AudioFrame& other) {
  if (&other == this) return true;
  const int size = (other.data != nullptr && other.length > 0) ? other.length : 0;
  // The old bytes are replaced entirely, so none need keeping.
  if (capacity < size && !Grow(size, 0)) return false;
  if (size > 0) memmove(data, other.data, static_cast<size_t>(size));
  length = size;
  CopyInfo(&other);
  return true;
}

ZVSAudioFrame ToZVSAudioFrame(const AudioFrame& frame) {
  ZVSAudioFrame out;
  out.timestamp_ms = frame.timestamp_ms;
  out.seq = frame.seq;
  out.packet_type = frame.packet_type;
  if (frame.data != nullptr && frame.length > 0) {
    out.payload.SetData(frame.data, static_cast<size_t>(frame.length));
  }
  out.extra_data = frame.extra_data;
  return out;
}

AudioFrame FromZVSAudioFrame(const ZVSAudioFrame& in) {
  const size_t size = in.payload.size();
  // A payload too large for an int length yields a frame with its description but no bytes.
  const int count = size > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(size);
  AudioFrame out(count);
  out.AppendData(in.payload.cdata(), count);
  out.timestamp_ms = in.timestamp_ms;
  out.seq = in.seq;
  out.source_kind = in.source_kind;
  out.codec_format = in.codec_format;
  out.data_type = in.data_type;
  out.packet_type = in.packet_type;
  out.has_ulma_header = in.has_ulma_header;
  out.extra_data = in.extra_data;
  return out;
}

}  // namespace zvmorvik

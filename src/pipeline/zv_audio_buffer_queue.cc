/*
 * Gathers pushed audio bytes in dataBuf_ and cuts them into equal blocks that pop hands out in
 * order. timeRangeArray_ records how many of those bytes came from each push and at what time.
 * Both grow by the same count in the raw push, and each block cut takes the same count from both,
 * so their totals stay equal. A remainder shorter than a block waits for the next push.
 */
#include "pipeline/zv_audio_buffer_queue.h"

#include <algorithm>
#include <cstring>

namespace zvmorvik {

using kivo::platform::CMTimeAdd;
using kivo::platform::CMTimeMake;

// A null pointer gives an empty buffer, whatever size says.
MyAudioBuffer::MyAudioBuffer(const uint8_t* data, size_t size, CMTime time)
    : data_(data, data + (data ? size : 0)), time_(time) {}

MyAudioBuffer::MyAudioBuffer(const ZVAudioBuffer& buffer, CMTime time) : data_(buffer.data), time_(time) {}

void MyAudioBuffer::appendAudioBuffer(const MyAudioBuffer& other) {
  data_.insert(data_.end(), other.data_.begin(), other.data_.end());
}

CMTime MyAudioBuffer::duration() const {
  // A full block of 2048 bytes lasts 2048/88200 s, about 23.2 ms.
  return CMTimeMake(static_cast<int64_t>(data_.size()), kReplayKitBytesTimescale);
}

ZVAudioBufferQueue::ZVAudioBufferQueue(const ZVAudioStreamBasicDescription& description) : asbd_(description) {
  dataBuf_.reserve(static_cast<size_t>(kReplayKitBytesTimescale));
}

void ZVAudioBufferQueue::push(const ZVSampleBuffer& buffer) {
  if (!buffer.bytes || !buffer.description) return;
  const ZVAudioStreamBasicDescription& d = *buffer.description;
  scratch_.assign(buffer.bytes->begin(), buffer.bytes->end());
  // Native byte order: anything but little-endian linear PCM is swapped
  // word by word.
  if (d.mFormatID != kAudioFormatLinearPCM || (d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) {
    for (size_t i = 0; i + 1 < scratch_.size(); i += 2) std::swap(scratch_[i], scratch_[i + 1]);
  }
  if (d.mSampleRate != sampleRate_) return;  // another rate: dropped, time not advanced
  const uint32_t channels = d.mChannelsPerFrame;
  const size_t size = scratch_.size();
  if (channels >= 2 && d.mBitsPerChannel == 16 && size >= 2) {
    // The first channel, packed at the start: one sample in `channels`.
    const size_t samples = size / 2;
    // With two channels, samples 0, 2, 4 move to slots 0, 1, 2. The full size is still passed on,
    // because the raw push divides it by channels: 4096 stereo bytes leave 2048.
    size_t out = 0;
    for (size_t in = 0; in < samples; in += channels, ++out) {
      std::memmove(&scratch_[2 * out], &scratch_[2 * in], 2);
    }
  }
  // A sample buffer here carries one audio buffer, so no later buffer of
  // the same list needs the time moved on past this one.
  push(scratch_.data(), size, channels, buffer.presentationTime);
}

void ZVAudioBufferQueue::push(const ZVAudioBuffer& buffer, CMTime time) {
  push(buffer.data.data(), buffer.data.size(), buffer.channels, time);
}

void ZVAudioBufferQueue::push(const uint8_t* data, size_t size, uint32_t channels, CMTime time) {
  if (data == nullptr || size == 0) return;
  const size_t n = channels == 0 ? 0 : size / channels;
  timeRangeArray_.push_back(MyBufferRange{n, time});
  dataBuf_.insert(dataBuf_.end(), data, data + n);
  while (dataBuf_.size() >= kReplayKitBlockBytes) {
    const CMTime t = findBestMatch(kReplayKitBlockBytes);
    queue_.push_back(std::make_unique<MyAudioBuffer>(dataBuf_.data(), kReplayKitBlockBytes, t));
    dataBuf_.erase(dataBuf_.begin(), dataBuf_.begin() + kReplayKitBlockBytes);
  }
}

std::unique_ptr<MyAudioBuffer> ZVAudioBufferQueue::pop() {
  if (queue_.empty()) return nullptr;
  std::unique_ptr<MyAudioBuffer> front = std::move(queue_.front());
  queue_.pop_front();
  return front;
}

void ZVAudioBufferQueue::clear() {
  // Ranges go together with the bytes, or old times would be stamped on later blocks.
  queue_.clear();
  timeRangeArray_.clear();
  dataBuf_.clear();
}

CMTime ZVAudioBufferQueue::findBestMatch(uint64_t bytes) {
  CMTime result = CMTimeMake(0, 1);
  if (bytes == 0) return result;
  // Ranges of 1500 bytes at t0 and 1500 at t1, asked for 2048: the first is used up, 548 come from
  // the second, and t1 is returned. The second keeps 952 bytes and its time moves on by 548/88200
  // s.
  while (!timeRangeArray_.empty()) {
    MyBufferRange& range = timeRangeArray_.front();
    result = range.time;
    if (range.length > bytes) {
      range.length -= bytes;
      range.time = CMTimeAdd(range.time, CMTimeMake(static_cast<int64_t>(bytes), kReplayKitBytesTimescale));
      break;
    }
    bytes -= range.length;
    timeRangeArray_.pop_front();
    if (bytes == 0) break;
  }
  return result;
}

}  // namespace zvmorvik

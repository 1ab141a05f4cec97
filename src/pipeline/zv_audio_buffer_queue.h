// The per-source queue of an in-app screen recording's audio: it takes the
// recorder's sample buffers (any byte order, mono or interleaved 16-bit),
// keeps the first channel of the queue's sample rate only, and cuts the
// bytes into 2048-byte mono blocks, each stamped with the time of the input
// piece its last bytes came from.
//
// MyAudioBuffer: one owned block of mono PCM and its presentation time.
// MyBufferRange: bytes of one pushed piece not yet cut into blocks.
// ZVAudioBufferQueue: not thread-safe; its mixer serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "pipeline/zv_sample_buffer.h"

namespace zvmorvik {

using kivo::platform::CMTime;

// One byte of the mixer's output is 1/88200 s (44,100 Hz, 16-bit mono).
inline constexpr int32_t kReplayKitBytesTimescale = 88200;
inline constexpr size_t kReplayKitBlockBytes = 2048;

// An audio buffer as the queue takes it: channel count, bytes.
struct ZVAudioBuffer {
  uint32_t channels = 1;
  std::vector<uint8_t> data;
};

class MyAudioBuffer {
 public:
  MyAudioBuffer(const uint8_t* data, size_t size, CMTime time);
  // The buffer's bytes; its channel count is not kept (always 1).
  MyAudioBuffer(const ZVAudioBuffer& buffer, CMTime time);
  MyAudioBuffer(const MyAudioBuffer& other) = default;
  MyAudioBuffer& operator=(const MyAudioBuffer& other) = default;

  void appendAudioBuffer(const MyAudioBuffer& other);
  // Byte size over timescale 88200.
  CMTime duration() const;
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t>& data() { return data_; }
  uint32_t channels() const { return 1; }
  CMTime time() const { return time_; }
  void setTime(CMTime time) { time_ = time; }

 private:
  std::vector<uint8_t> data_;
  CMTime time_;
};

struct MyBufferRange {
  uint64_t length = 0;  // bytes still unassigned to blocks
  CMTime time;          // time of the first unassigned byte
};

class ZVAudioBufferQueue {
 public:
  explicit ZVAudioBufferQueue(const ZVAudioStreamBasicDescription& description);

  // A recorder buffer: byte order made native, the first channel kept,
  // buffers at another sample rate dropped (time not advanced).
  void push(const ZVSampleBuffer& buffer);
  // Appends the first size / channels bytes at `time` and cuts blocks.
  void push(const ZVAudioBuffer& buffer, CMTime time);
  void push(const uint8_t* data, size_t size, uint32_t channels, CMTime time);
  // The oldest block, or null.
  std::unique_ptr<MyAudioBuffer> pop();
  size_t count() const { return queue_.size(); }
  void clear();
  // The time of a block made of the next `bytes` bytes: the time of the
  // last range it touches, taken before that range moves on. Consumes the
  // ranges' bytes.
  CMTime findBestMatch(uint64_t bytes);

  double sampleRate() const { return sampleRate_; }
  void setSampleRate(double rate) { sampleRate_ = rate; }
  const ZVAudioStreamBasicDescription& description() const { return asbd_; }

 private:
  std::deque<std::unique_ptr<MyAudioBuffer>> queue_;
  std::vector<uint8_t> dataBuf_;  // capacity one second of output, reused
  std::vector<uint8_t> scratch_;  // the input made native and mono, reused
  std::deque<MyBufferRange> timeRangeArray_;
  ZVAudioStreamBasicDescription asbd_;
  double sampleRate_ = 44100;
};

}  // namespace zvmorvik

// The virtual speaker: what started units play, written to a 16-bit stereo
// WAV at the card's rate (mono duplicated), kept in a bounded in-memory ring
// when a reader asked for one (SetMemoryCapacity; none by default), and
// optionally logged per cycle to a CSV timing file.
//
// Threading: each started unit owns one SpeakerRing; its I/O thread is the
// only producer (TryPush never blocks, allocates or logs). SpeakerSink's
// methods may be called from any thread except an I/O thread; its writer
// thread "VirtAudioWriter" drains the rings, and Flush() drains them on the
// caller's thread, both under the sink's own mutex, which no I/O thread
// ever takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/riff_wav.h"

namespace kivo::platform {

struct CycleRecord {
  int64_t cycle = 0;      // slot number since the unit started
  uint64_t host_ns = 0;   // the cycle's deadline
  int64_t hw_pos = 0;     // card clock position of the cycle's first frame
  uint32_t frames = 0;    // frames played (0: nothing played this cycle)
  uint32_t callback_us = 0;
  int32_t status = 0;
};

// Single-producer single-consumer ring of cycles, preallocated.
class SpeakerRing {
 public:
  SpeakerRing(size_t slots, uint32_t max_frames);
  // Producer. Copies `frames` frames of `channels` (1 or 2) samples as
  // stereo; false when the ring is full (nothing copied).
  bool TryPush(const CycleRecord& record, const int16_t* samples, uint32_t channels);
  // Consumer. The oldest cycle, or null when empty; valid until Pop().
  const CycleRecord* Front(const int16_t** stereo) const;
  void Pop();
  bool empty() const;

 private:
  const size_t slots_;
  const uint32_t max_frames_;
  std::vector<CycleRecord> records_;
  std::vector<int16_t> samples_;
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
};

class SpeakerSink {
 public:
  static constexpr int64_t kPendingAnchor = INT64_MIN;

  explicit SpeakerSink(int sample_rate);
  ~SpeakerSink();
  SpeakerSink(const SpeakerSink&) = delete;
  SpeakerSink& operator=(const SpeakerSink&) = delete;

  // Replaces the WAV output (the old one is drained and closed first).
  // Timeline mode writes silence for clock time nobody played; compact
  // writes played cycles back to back. False when the file cannot be made.
  bool SetWav(const std::string& path, bool timeline);
  void SetNowhere();
  bool SetTimingLog(const std::string& path);  // empty path: none
  // Stereo frames the memory ring keeps for TakeFrames; 0 (the default)
  // keeps none.
  void SetMemoryCapacity(size_t frames);

  // The clock position where the timeline starts: set by the first cycle
  // after SetWav (I/O side, lock-free).
  void ResolveAnchor(int64_t hw_pos);
  // That position (the WAV's sample 0), kPendingAnchor before it is set.
  int64_t anchor() const { return anchor_.load(std::memory_order_acquire); }

  void Attach(std::shared_ptr<SpeakerRing> ring);
  // The ring is drained and then dropped.
  void Detach(const std::shared_ptr<SpeakerRing>& ring);
  // Drains every ring now and writes the WAV header's sizes.
  void Flush();
  // Flush, then close the WAV and timing files.
  void Close();
  // Moves up to `max_frames` stereo frames out of the memory ring.
  size_t TakeFrames(std::vector<int16_t>* out, size_t max_frames);
  uint64_t frames_written() const;
  std::string wav_path() const;
  bool timeline() const;
  void Reset();

 private:
  void WriterLoop();
  void DrainLocked();
  void WriteAudioLocked(const int16_t* stereo, size_t frames);

  const int sample_rate_;
  mutable std::mutex mutex_;  // everything below except the atomics
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::shared_ptr<SpeakerRing>> rings_;
  std::vector<std::shared_ptr<SpeakerRing>> detached_;
  WavFileWriter wav_;
  FILE* csv_ = nullptr;
  bool timeline_ = true;
  std::atomic<int64_t> anchor_{kPendingAnchor};
  int64_t write_head_ = kPendingAnchor;
  std::vector<int16_t> memory_;
  size_t memory_capacity_ = 0;
  std::vector<int16_t> zeros_;
  std::thread writer_;
};

}  // namespace kivo::platform

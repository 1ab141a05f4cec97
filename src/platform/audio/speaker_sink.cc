/*
 * Carries rendered audio and per-cycle timing from the device's I/O side to a WAV file, an
 * in-memory buffer and a CSV log without making the I/O side wait. TryPush() copies a cycle into a
 * lock-free ring, and a writer thread later drains the attached rings under `mutex_`, placing
 * audio by hardware position and filling gaps with silence. Control calls take the same mutex;
 * those that switch or close an output drain first, so cycles already queued reach the old one.
 * ResolveAnchor() stays outside the mutex and passes its position through an atomic.
 */
#include "platform/audio/speaker_sink.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include "base/log/zvc_log.h"

#define SINK_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

namespace {
// The writer drains the rings this often (each wake-up costs more than the
// copy it does). A ring holds at least 128 periods of 5 ms (640 ms), so a
// writer late by a whole wait still loses nothing.
constexpr auto kDrainInterval = std::chrono::milliseconds(200);
// 28,800,000 frames: ten minutes at 48 kHz, but thirty at 16 kHz, since the limit counts frames
// and not time.
constexpr int64_t kMaxGapFrames = 10LL * 60 * 48000;      // silence written for one gap at most
constexpr size_t kZeroChunkFrames = 4096;
}  // namespace

// All storage is allocated here at two samples per frame, so TryPush() never allocates, and mono
// input fits because it is widened to stereo.
SpeakerRing::SpeakerRing(size_t slots, uint32_t max_frames)
    : slots_(slots), max_frames_(max_frames), records_(slots), samples_(slots * max_frames * 2) {}

bool SpeakerRing::TryPush(const CycleRecord& record, const int16_t* samples, uint32_t channels) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // Head and tail only count up, so their difference is the fill level. The acquire pairs with the
  // release in Pop(): a slot is reused only after the reader has finished with it. When full, the
  // new cycle is refused and the queued ones stay intact.
  if (head - tail_.load(std::memory_order_acquire) >= slots_) return false;
  const size_t slot = static_cast<size_t>(head % slots_);
  CycleRecord& r = records_[slot];
  r = record;
  r.frames = std::min(record.frames, max_frames_);
  int16_t* dst = &samples_[slot * max_frames_ * 2];
  if (samples && r.frames > 0) {
    if (channels == 2) {
      memcpy(dst, samples, static_cast<size_t>(r.frames) * 2 * sizeof(int16_t));
    } else {
      for (uint32_t i = 0; i < r.frames; ++i) dst[2 * i] = dst[2 * i + 1] = samples[i];
    }
  } else {
    // A cycle without samples still takes a slot, so its timing reaches the CSV log.
    r.frames = 0;
  }
  // Published last: the release makes the record and samples visible before the reader can see the
  // new head.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

// The returned pointers stay valid until Pop(), because the producer cannot reuse the slot before
// the tail moves.
const CycleRecord* SpeakerRing::Front(const int16_t** stereo) const {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == head_.load(std::memory_order_acquire)) return nullptr;
  const size_t slot = static_cast<size_t>(tail % slots_);
  *stereo = &samples_[slot * max_frames_ * 2];
  return &records_[slot];
}

void SpeakerRing::Pop() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

bool SpeakerRing::empty() const {
  return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire);
}

SpeakerSink::SpeakerSink(int sample_rate)
    : sample_rate_(sample_rate), zeros_(kZeroChunkFrames * 2, 0) {
  // Started in the body, when all members the thread uses are already constructed.
  writer_ = std::thread([this] { WriterLoop(); });
}

SpeakerSink::~SpeakerSink() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  // After the join, this drains what was pushed since the writer's last pass.
  Close();
}

void SpeakerSink::WriterLoop() {
  pthread_setname_np(pthread_self(), "VirtAudioWriter");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // The I/O side never signals (that could block it): drain the rings at
    // a steady pace, in batches of several cycles.
    cv_.wait_for(lock, kDrainInterval);
    DrainLocked();
  }
}

// A failed append, including one at the WAV size limit, ends only the file; the memory copy goes
// on.
void SpeakerSink::WriteAudioLocked(const int16_t* stereo, size_t frames) {
  if (frames == 0) return;
  if (wav_.is_open() && !wav_.Append(stereo, frames)) {
    SINK_LOG(kLevelError, "virtual speaker: write to %s failed, closing it", wav_.path().c_str());
    wav_.Close();
  }
  if (memory_capacity_ == 0) return;
  memory_.insert(memory_.end(), stereo, stereo + frames * 2);
  const size_t cap = memory_capacity_ * 2;
  // Trimming waits until the buffer is half over capacity, so old samples are not shifted out on
  // each write. With a capacity of 1,000 frames (2,000 samples), it is cut back to 2,000 once it
  // exceeds 3,000.
  if (memory_.size() > cap + cap / 2) memory_.erase(memory_.begin(), memory_.end() - static_cast<ptrdiff_t>(cap));
}

void SpeakerSink::DrainLocked() {
  auto drain = [this](SpeakerRing& ring) {
    const int16_t* stereo = nullptr;
    while (const CycleRecord* r = ring.Front(&stereo)) {
      if (csv_) {
        fprintf(csv_, "%" PRId64 ",%" PRIu64 ",%u,%u,%d\n", r->cycle, r->host_ns, r->frames, r->callback_us,
                r->status);
      }
      if (r->frames > 0) {
        // The first audio after a restart fixes where the file begins. With an anchor of 1,000 and
        // a first cycle at 1,480, 480 frames of silence lead in; with no anchor yet, the file
        // starts at the cycle itself.
        if (write_head_ == kPendingAnchor) {
          const int64_t anchor = anchor_.load(std::memory_order_acquire);
          write_head_ = anchor == kPendingAnchor ? r->hw_pos : anchor;
        }
        if (timeline_ && r->hw_pos > write_head_) {
          int64_t gap = r->hw_pos - write_head_;
          if (gap > kMaxGapFrames) {
            SINK_LOG(kLevelWarn, "virtual speaker: %" PRId64 " frames of silence cut to %" PRId64, gap, kMaxGapFrames);
            gap = kMaxGapFrames;
          }
          // A gap of 10,000 frames goes out as 4,096, 4,096 and 1,808.
          for (int64_t left = gap; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(left, kZeroChunkFrames));
            WriteAudioLocked(zeros_.data(), n);
            left -= static_cast<int64_t>(n);
          }
          // Set to the cycle's position even when the gap was cut, or the next cycle would see the
          // remainder as a new gap.
          write_head_ = r->hw_pos;
        }
        WriteAudioLocked(stereo, r->frames);
        write_head_ += r->frames;
      }
      ring.Pop();
    }
  };
  for (auto& ring : rings_) drain(*ring);
  for (auto& ring : detached_) drain(*ring);
  // Detached rings get this one last drain, then the sink drops its references.
  detached_.clear();
}

bool SpeakerSink::SetWav(const std::string& path, bool timeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Must precede the reset of the write head, which the queued cycles still need for their place
  // in the old file.
  DrainLocked();
  wav_.Close();
  timeline_ = timeline;
  anchor_.store(kPendingAnchor);
  write_head_ = kPendingAnchor;
  if (!wav_.Open(path, sample_rate_, 2)) {
    SINK_LOG(kLevelError, "virtual speaker: cannot create %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

void SpeakerSink::SetNowhere() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  wav_.Close();
}

bool SpeakerSink::SetTimingLog(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  if (csv_) fclose(csv_);
  csv_ = nullptr;
  if (path.empty()) return true;
  csv_ = fopen(path.c_str(), "w");
  if (!csv_) {
    SINK_LOG(kLevelError, "virtual speaker: cannot create timing log %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  fprintf(csv_, "cycle,host_ns,frames,callback_us,status\n");
  return true;
}

void SpeakerSink::SetMemoryCapacity(size_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  memory_capacity_ = frames;
  // A capacity of 0 empties the buffer and turns the memory copy off.
  if (memory_.size() > frames * 2) memory_.erase(memory_.begin(), memory_.end() - static_cast<ptrdiff_t>(frames * 2));
}

void SpeakerSink::ResolveAnchor(int64_t hw_pos) {
  int64_t expected = kPendingAnchor;
  // Only the first call after SetWav() or Reset() takes effect; later ones find the anchor already
  // set.
  anchor_.compare_exchange_strong(expected, hw_pos, std::memory_order_acq_rel);
}

void SpeakerSink::Attach(std::shared_ptr<SpeakerRing> ring) {
  std::lock_guard<std::mutex> lock(mutex_);
  rings_.push_back(std::move(ring));
}

void SpeakerSink::Detach(const std::shared_ptr<SpeakerRing>& ring) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(rings_.begin(), rings_.end(), ring);
  if (it == rings_.end()) return;
  detached_.push_back(*it);
  rings_.erase(it);
}

void SpeakerSink::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  // Also flushes the stream, so the file on disk can be read up to here while it stays open.
  wav_.PatchHeader();
  if (csv_) fflush(csv_);
}

void SpeakerSink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  wav_.Close();
  if (csv_) fclose(csv_);
  csv_ = nullptr;
}

size_t SpeakerSink::TakeFrames(std::vector<int16_t>* out, size_t max_frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  const size_t n = std::min(max_frames, memory_.size() / 2);
  out->insert(out->end(), memory_.begin(), memory_.begin() + static_cast<ptrdiff_t>(n * 2));
  memory_.erase(memory_.begin(), memory_.begin() + static_cast<ptrdiff_t>(n * 2));
  return n;
}

uint64_t SpeakerSink::frames_written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes silence written for gaps, and keeps the last file's count after it is closed.
  return wav_.frames_written();
}

std::string SpeakerSink::wav_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wav_.is_open() ? wav_.path() : std::string();
}

bool SpeakerSink::timeline() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeline_;
}

void SpeakerSink::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainLocked();
  wav_.Close();
  if (csv_) fclose(csv_);
  csv_ = nullptr;
  // Cleared after the drain, so cycles queued before the reset cannot turn up in memory later.
  memory_.clear();
  memory_capacity_ = 0;
  timeline_ = true;
  anchor_.store(kPendingAnchor);
  write_head_ = kPendingAnchor;
}

}  // namespace kivo::platform

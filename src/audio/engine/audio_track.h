// AudioTrackInterface / AudioTrackBase: a mixable PCM queue that one party
// writes in its own format and a mixer reads in another. Reads deliver whole
// frames only, converted to the reader's rate and channels, stamped with a
// timestamp derived from the writer's, and passed through the track's
// volume, level meter and mute.
// Threads: writer and reader may differ; every ring, read, write, clear and
// timestamp operation runs under the track's buffer mutex. Volume, flags and
// the meter's read side (GetVolumeLevel, GetMaxEnergyPer2Seconds) need no
// buffer mutex. A delivered frame, and the bytes UnsafeReadData lends, are
// valid only until the next operation on the track. Once formats are stable
// reads allocate nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/effects/volume_controller.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/silk_resampler.h"
#include "audio/engine/zvc_volume_level_s16.h"
#include "audio/engine/zvc_webrtc_ring_buffer.h"

namespace zvmorvik::audio {

class AudioTrackInterface {
 public:
  virtual ~AudioTrackInterface() = default;

  // Delivers one frame in `format`'s description (its explicit request_bytes
  // when use_request_bytes is set, else frame_len_ms of queued audio);
  // returns the bytes delivered, 0 when not enough is queued.
  virtual int ReadData(const AudioFrame* format, std::function<void(AudioFrame*)> deliver) = 0;
  // As ReadData with `out` as request and result; without conversion `out`
  // borrows the track's bytes.
  virtual int UnsafeReadData(AudioFrame* out) = 0;
  // Bytes written, 0 when the frame was dropped (no room), -1 on error.
  virtual int WriteData(const AudioFrame* frame) = 0;
  virtual int AvailableWriteSize() = 0;
  virtual int AvailableReadSize() = 0;
  virtual int AvailableReadDurationInMs() = 0;
  virtual int GetReadPos() = 0;
  virtual int GetWritePos() = 0;
  virtual int MoveReadPos(int bytes) = 0;
  virtual int64_t GetTotalReadedDataPos() = 0;
  virtual void ResetTotalReadedDataPos() = 0;
  virtual int AdjustBufferSize(int bytes) = 0;
  virtual void Clear() = 0;
  virtual void SetVolume(int volume) = 0;
  virtual int GetVolume() = 0;
  virtual int GetVolumeLevel() = 0;
  virtual int GetMaxEnergyPer2Seconds() = 0;
  virtual void EnableAudioVolumeEvaluation(bool enable) = 0;
  virtual void MuteAudio(bool mute) = 0;
  virtual void MuteAudioInSpeaker(bool mute) = 0;

  uint32_t audio_track_id_ = 0;
};

class AudioTrackBase : public AudioTrackInterface {
 public:
  // No ring when ring_size < 1 (reads and sizes give 0, writes -1).
  explicit AudioTrackBase(int ring_size);
  ~AudioTrackBase() override;
  AudioTrackBase(const AudioTrackBase&) = delete;
  AudioTrackBase& operator=(const AudioTrackBase&) = delete;

  int ReadData(const AudioFrame* format, std::function<void(AudioFrame*)> deliver) override;
  int UnsafeReadData(AudioFrame* out) override;
  int WriteData(const AudioFrame* frame) override;
  int AvailableWriteSize() override;
  int AvailableReadSize() override;
  int AvailableReadDurationInMs() override;
  int GetReadPos() override;
  int GetWritePos() override;
  int MoveReadPos(int bytes) override;
  int64_t GetTotalReadedDataPos() override;
  void ResetTotalReadedDataPos() override;
  // Resizes the ring keeping the queued bytes in order (those beyond the
  // new size are dropped); returns the new size, 0 on failure.
  int AdjustBufferSize(int bytes) override;
  void Clear() override;
  void SetVolume(int volume) override;
  int GetVolume() override;
  int GetVolumeLevel() override;
  int GetMaxEnergyPer2Seconds() override;
  void EnableAudioVolumeEvaluation(bool enable) override;
  void MuteAudio(bool mute) override;
  void MuteAudioInSpeaker(bool mute) override;
  void SetTimestampLoggingEnabled(bool enabled);

  // As WriteData, noting that the frame's first sample was captured at
  // `capture_ms` (this process's PTS clock, fractional ms, mod 2^32) where
  // that differs from the frame's own stamp: a mix of audio read from
  // another track carries its source's capture time this way. The stamp the
  // track hands on with its reads is unaffected.
  int WriteDataCapturedAt(const AudioFrame* frame, double capture_ms);
  // When the first sample the last read (ReadData, UnsafeReadData) took was
  // captured: the capture stamp of the written frame it came from plus its
  // position in that frame, fractional ms mod 2^32. Unlike the delivered
  // frame's timestamp_ms (a running count the track only re-anchors when it
  // drifts far), this is exact for frames of any size and with gaps between
  // their stamps. False when unknown (nothing read yet, or the read started
  // in bytes that were rewound to past what the track remembers).
  bool LastReadCaptureMs(double* capture_ms);

 private:
  // Growable FIFO; grows on writes only (a track's writes size it once).
  template <typename T>
  class GrowableFifo {
   public:
    bool empty() const { return size_ == 0; }
    const T& front() const { return items_[head_]; }
    T& back() { return items_[(head_ + size_ - 1) % items_.size()]; }
    T pop() {
      T value = items_[head_];
      head_ = (head_ + 1) % items_.size();
      --size_;
      return value;
    }
    void pop_back() { --size_; }
    void push(const T& value) {
      if (size_ == items_.size()) {
        // Grow, unrolling the circle so the oldest entry is first.
        std::vector<T> grown(std::max<size_t>(64, items_.size() * 2));
        for (size_t i = 0; i < size_; ++i) grown[i] = items_[(head_ + i) % items_.size()];
        items_.swap(grown);
        head_ = 0;
      }
      items_[(head_ + size_) % items_.size()] = value;
      ++size_;
    }
    void clear() { head_ = size_ = 0; }

   private:
    std::vector<T> items_;
    size_t head_ = 0;
    size_t size_ = 0;
  };

  // Where each written frame's bytes start in the track's byte count and
  // when its first sample was captured.
  struct CapturedBlock {
    uint64_t start = 0;
    uint32_t bytes = 0;
    double capture_ms = 0;
  };

  int WriteLocked(const AudioFrame* frame, double capture_ms);
  // The capture bookkeeping of a read, a skip or a rewind of `bytes`.
  void AdvanceCaptureLocked(int64_t bytes, bool note_read);
  void ResetCaptureLocked();

  // Bytes to take for request `format`, whole sample frames; 0 for none.
  uint32_t ReadSizeLocked(const AudioFrame* format) const;
  // Reads `size` bytes into read_frame_; false when not enough are queued.
  bool TakeLocked(uint32_t size);
  uint32_t TrackTimestampLocked(uint32_t size, const AudioFrame& out);
  void VolumeStage(AudioFrame* out);
  bool ResetRingLocked();

  std::mutex buffer_mutex_;
  VolumeController volume_;
  std::atomic<bool> mute_{false};
  std::atomic<bool> mute_in_speaker_{false};
  std::atomic<bool> evaluation_{true};
  ZVCVolumeLevelS16 level_meter_;
  ZVCWebRtc_RingBuffer* ring_ = nullptr;
  AudioFrame read_frame_;    // borrows the bytes of the last read
  AudioFrame output_frame_;  // ReadData's delivered frame
  AudioFrame request_copy_;  // UnsafeReadData: the request's description
  uint32_t input_sample_rate_ = 0;
  uint32_t input_channels_ = 0;
  uint32_t input_bits_ = 0;
  int64_t total_read_ = 0;
  SilkResampler resampler_;
  bool written_ = false;
  GrowableFifo<uint32_t> timestamps_;
  AudioFrame last_written_;  // description only
  uint32_t base_timestamp_ = 0;
  uint32_t delivered_since_base_ = 0;
  uint32_t bytes_left_of_oldest_ = 0;
  uint32_t last_written_length_ = 0;
  uint32_t last_delivered_timestamp_ = 0;
  uint32_t dropped_bytes_ = 0;
  uint64_t last_drop_warning_ms_ = 0;
  bool timestamp_logging_ = false;
  uint64_t last_reset_warning_ms_ = 0;
  uint32_t tolerance_below_ms_ = 150;
  uint32_t tolerance_above_ms_ = 150;
  uint32_t min_timestamp_step_ = 2;
  uint32_t paced_errors_ = 0;
  GrowableFifo<CapturedBlock> captured_;
  uint64_t capture_written_ = 0;  // bytes written since the last reset
  uint64_t capture_read_ = 0;     // bytes read (or skipped) since then
  bool last_read_capture_known_ = false;
  double last_read_capture_ms_ = 0;
};

}  // namespace zvmorvik::audio

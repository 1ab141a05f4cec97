/*
 * Queues PCM bytes in a ring and hands them out in the reader's format. A write records the bytes,
 * the frame's stamp and a capture block; a read sizes the request in the writer's format, takes
 * those bytes, converts them if needed, stamps them, then applies volume, metering and mute. Two
 * separate time records run beside the ring: a smoothed output timestamp, and exact capture times
 * kept by byte position. The ring and both records must be reset together, and methods ending in
 * Locked expect the caller to hold buffer_mutex_.
 */
#include "audio/engine/audio_track.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {
namespace {

constexpr char kTag[] = "AudioEngine:AudioTrackBase";
// Per-frame error lines: the first of every 3000.
constexpr uint32_t kLogPacing = 3000;

// Shared by all tracks in the process; atomic because tracks may be constructed on different
// threads.
std::atomic<uint32_t> g_track_counter{0};

bool SupportedFormat(uint32_t rate, uint32_t channels, uint32_t bits) {
  return rate >= 8000 && rate <= 192000 && (channels == 1 || channels == 2) && bits == 16;
}

}  // namespace

// ---- AudioTrackBase ----

AudioTrackBase::AudioTrackBase(int ring_size) {
  if (ring_size >= 1) {
    int code = ZVCWebRtc_CreateBuffer(&ring_, static_cast<size_t>(ring_size), 1);
    if (code != 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "create buffer failed. %d", code);
      ring_ = nullptr;
    } else if ((code = ZVCWebRtc_InitBuffer(ring_)) != 0) {
      // A ring that cannot be initialised is freed and set to null, so later calls need to test
      // one condition only: ring_ == nullptr.
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "init buffer failed. %d", code);
      ZVCWebRtc_FreeBuffer(ring_);
      ring_ = nullptr;
    }
  }
  // Ids run from 0 to 9999 and then repeat: the 10001st track gets 0 again.
  audio_track_id_ = g_track_counter.fetch_add(1) % 10000;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s audio_track_id_:%d ring_buffer_cnt:%d", kTag,
          static_cast<int>(audio_track_id_), ring_size);
}

AudioTrackBase::~AudioTrackBase() {
  if (ring_ != nullptr && ZVCWebRtc_FreeBuffer(ring_) != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s ZVCWebRtc_FreeBuffer err!", kTag);
  }
}

bool AudioTrackBase::ResetRingLocked() { return ring_ != nullptr && ZVCWebRtc_InitBuffer(ring_) == 0; }

int AudioTrackBase::WriteData(const AudioFrame* frame) {
  if (frame == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s audio_data is nullptr!", kTag);
    return -1;
  }
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  // A plain write takes the frame's own stamp as its capture time.
  return WriteLocked(frame, frame->timestamp_ms);
}

int AudioTrackBase::WriteDataCapturedAt(const AudioFrame* frame, double capture_ms) {
  if (frame == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s audio_data is nullptr!", kTag);
    return -1;
  }
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  return WriteLocked(frame, capture_ms);
}

int AudioTrackBase::WriteLocked(const AudioFrame* frame, double capture_ms) {
  if (ring_ == nullptr) {
    // The old count is tested, so errors number 0, 3000, 6000 and so on are logged. Write and read
    // failures of this track share the counter.
    if (paced_errors_++ % kLogPacing == 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s buffer is not create!", kTag);
    }
    return -1;
  }
  if (frame->length < 1 || frame->data == nullptr) return 0;
  // Only 16-bit mono or stereo within the resampler's rates can be
  // converted on reads; anything else is refused rather than queued.
  if (!SupportedFormat(frame->sample_rate, frame->channels, frame->bits_per_sample)) {
    if (paced_errors_++ % kLogPacing == 0) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__,
              "%s unsupported format sample_rate:%u channels:%u bits:%u audio_track_id_:%u", kTag,
              frame->sample_rate, frame->channels, frame->bits_per_sample, audio_track_id_);
    }
    return -1;
  }
  // Bytes already queued are in the old format and could not be told apart from new ones, so a
  // change of format discards the queue along with its stamps and capture blocks. The first write
  // also lands here, since the input fields start at 0.
  if (frame->sample_rate != input_sample_rate_ || frame->bits_per_sample != input_bits_ ||
      frame->channels != input_channels_) {
    input_sample_rate_ = frame->sample_rate;
    input_bits_ = frame->bits_per_sample;
    input_channels_ = frame->channels;
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__,
            "%s input_sample_rate_:%d,input_bits_:%d input_channels_:%d audio_track_id_:%d", kTag,
            static_cast<int>(input_sample_rate_), static_cast<int>(input_bits_), static_cast<int>(input_channels_),
            static_cast<int>(audio_track_id_));
    base_timestamp_ = 0;
    delivered_since_base_ = 0;
    bytes_left_of_oldest_ = 0;
    timestamps_.clear();
    ResetCaptureLocked();
    if (!ResetRingLocked()) {
      zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s buffer init error!", kTag);
      return -1;
    }
  }
  const uint32_t length = static_cast<uint32_t>(frame->length);
  // A frame is queued whole or not at all; a partial write would put the stamps out of step with
  // the bytes. Dropped bytes are only counted here.
  if (ZVCWebRtc_available_write(ring_) < length) {
    dropped_bytes_ += length;
    return 0;
  }
  // Drops are reported by a later write that does fit, at least 1001 ms after the previous
  // warning. Until then the count keeps adding up.
  if (dropped_bytes_ > 0) {
    const uint64_t now = zvf_gettickcount();
    if (now - last_drop_warning_ms_ >= 1001) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s trackid: %d dropped %u audio data.", kTag,
              static_cast<int>(audio_track_id_), dropped_bytes_);
      dropped_bytes_ = 0;
      last_drop_warning_ms_ = now;
    }
  }
  written_ = true;
  const size_t written = ZVCWebRtc_WriteBuffer(ring_, frame->data, length);
  last_written_.CopyInfo(frame);
  last_written_length_ = length;
  // One stamp is queued for each accepted frame; TrackTimestampLocked pops them as the frames'
  // bytes are used up.
  timestamps_.push(frame->timestamp_ms);
  if (written > 0) {
    // The block uses the number of bytes the ring took, which keeps capture_written_ in step with
    // the ring's content.
    captured_.push(CapturedBlock{capture_written_, static_cast<uint32_t>(written), capture_ms});
    capture_written_ += written;
  }
  return static_cast<int>(written);
}

void AudioTrackBase::ResetCaptureLocked() {
  captured_.clear();
  capture_written_ = 0;
  capture_read_ = 0;
  last_read_capture_known_ = false;
}

// Moves the capture read position after the ring has moved. With note_read set, the capture time
// is worked out before the move, so it belongs to the first sample taken and not to the one after
// the last.
void AudioTrackBase::AdvanceCaptureLocked(int64_t bytes, bool note_read) {
  // Frames wholly before the read position are done with.
  const auto drop_done = [this] {
    while (!captured_.empty() && captured_.front().start + captured_.front().bytes <= capture_read_) {
      captured_.pop();
    }
  };
  if (note_read) {
    drop_done();
    const double bytes_per_ms =
        static_cast<double>(input_sample_rate_) * input_channels_ * (input_bits_ / 8) / 1000.0;
    // The time is known when the oldest block covers the read position. At 48000 Hz stereo 16-bit
    // there are 192 bytes per ms, so a block starting at byte 3840 with capture time 1000.0, read
    // from byte 4800, gives 1000 + 960 / 192 = 1005.0.
    last_read_capture_known_ =
        !captured_.empty() && captured_.front().start <= capture_read_ && bytes_per_ms > 0;
    if (last_read_capture_known_) {
      const CapturedBlock& block = captured_.front();
      const double ms = block.capture_ms + static_cast<double>(capture_read_ - block.start) / bytes_per_ms;
      last_read_capture_ms_ = std::fmod(ms, 4294967296.0);
    }
  }
  if (bytes < 0) {
    // A rewind: bytes before the oldest remembered frame read as unknown.
    const uint64_t back = static_cast<uint64_t>(-bytes);
    // The position is unsigned, so a rewind past the last reset stops at 0 instead of wrapping.
    capture_read_ = back > capture_read_ ? 0 : capture_read_ - back;
    return;
  }
  capture_read_ += static_cast<uint64_t>(bytes);
  drop_done();
}

bool AudioTrackBase::LastReadCaptureMs(double* capture_ms) {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (!last_read_capture_known_) return false;
  if (capture_ms != nullptr) *capture_ms = last_read_capture_ms_;
  return true;
}

// Converts a request into bytes of the writer's format. By duration, 20 ms of 48000 Hz stereo
// 16-bit is 3840 bytes. By explicit size, 3840 bytes wanted at 48000 Hz stereo from a 16000 Hz
// mono writer is 16000 * 1 * 3840 / 96000 = 640 bytes.
uint32_t AudioTrackBase::ReadSizeLocked(const AudioFrame* format) const {
  const uint64_t frame_bytes = static_cast<uint64_t>(input_bits_ / 8) * input_channels_;
  // Before the first write the input format is all zero, so there is nothing to size and the
  // modulo below would divide by zero.
  if (frame_bytes == 0) return 0;
  uint64_t size = 0;
  if (!format->use_request_bytes) {
    size = static_cast<uint64_t>(input_bits_) * input_sample_rate_ * input_channels_ * format->frame_len_ms / 8 /
           1000;
  } else {
    const uint64_t divisor = static_cast<uint64_t>(format->channels) * format->sample_rate;
    if (divisor == 0) return 0;
    size = static_cast<uint64_t>(last_written_.sample_rate) * last_written_.channels * format->request_bytes /
           divisor;
  }
  // Whole sample frames only: an odd size would shift every later sample.
  size -= size % frame_bytes;
  return size > UINT32_MAX / 2 ? 0 : static_cast<uint32_t>(size);
}

bool AudioTrackBase::TakeLocked(uint32_t size) {
  // Checked before the ring is touched, so a request that cannot be met in full leaves the queue
  // as it was.
  if (size == 0 || ZVCWebRtc_available_read(ring_) < size) return false;
  void* bytes = nullptr;
  const size_t got = ZVCWebRtc_ReadBuffer(ring_, &bytes, nullptr, size);
  if (got != size || bytes == nullptr) return false;
  read_frame_.SetBuffer(static_cast<uint8_t*>(bytes), static_cast<int>(size), false);
  read_frame_.sample_rate = input_sample_rate_;
  read_frame_.channels = input_channels_;
  read_frame_.bits_per_sample = input_bits_;
  total_read_ += size;
  AdvanceCaptureLocked(size, true);
  return true;
}

// Stamps a read by counting delivered bytes from a base stamp, and checks the result against the
// stamp of the written frame being consumed. Here size is in ring bytes of the writer's format,
// while out describes the converted audio.
uint32_t AudioTrackBase::TrackTimestampLocked(uint32_t size, const AudioFrame& out) {
  if (timestamps_.empty()) return 0;
  uint32_t head = timestamps_.front();
  // A zero count means a fresh start or a reset on the previous read, so the oldest queued stamp
  // becomes the new base.
  if (delivered_since_base_ == 0) base_timestamp_ = head;
  if (size >= 1 && last_written_length_ >= 1) {
    if (bytes_left_of_oldest_ > size) {
      bytes_left_of_oldest_ -= size;
    } else {
      // Walks through the queued frames, taking the last written length as the size of each. With
      // 1920-byte frames and 960-byte reads, the first read leaves 960 bytes of the oldest frame
      // and keeps its stamp queued; the second uses up the rest and pops it.
      uint32_t r = size;
      if (bytes_left_of_oldest_ >= 1) {
        r -= bytes_left_of_oldest_;
        head = timestamps_.pop();
      }
      while (r >= last_written_length_) {
        r -= last_written_length_;
        if (!timestamps_.empty()) head = timestamps_.pop();
      }
      bytes_left_of_oldest_ = r == 0 ? 0 : last_written_length_ - r;
    }
  }
  uint32_t computed = base_timestamp_;
  // Delivered bytes are counted after conversion, so the rate comes from out. At 48000 Hz mono
  // 16-bit, 96 bytes make 1 ms: with base 100 and 960 bytes delivered, the next stamp is 110.
  const float bytes_per_ms = static_cast<float>(out.sample_rate) * static_cast<float>(out.channels) *
                             static_cast<float>(out.bits_per_sample) / 8.0f / 1000.0f;
  if (delivered_since_base_ != 0 && bytes_per_ms > 0.0f) {
    computed = base_timestamp_ + static_cast<uint32_t>(static_cast<float>(delivered_since_base_) / bytes_per_ms);
  }
  delivered_since_base_ += static_cast<uint32_t>(out.length);
  uint32_t result = computed;
  // The tolerance is added on either side rather than subtracted, which avoids unsigned underflow
  // for small stamps. With head 1000, computed values from 850 to 1150 are kept; anything outside
  // is replaced by head and the count restarts.
  if (computed + tolerance_below_ms_ < head || computed > head + tolerance_above_ms_) {
    const uint64_t now = zvf_gettickcount();
    if (timestamp_logging_ && now - last_reset_warning_ms_ >= 1000) {
      zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s trackid: %d, reset timestamp, calc: %u, input: %u", kTag,
              static_cast<int>(audio_track_id_), computed, head);
      last_reset_warning_ms_ = now;
    }
    delivered_since_base_ = 0;
    result = head;
  }
  // Keeps delivered stamps rising when the input repeats or steps back: after 500, a result of 490
  // goes out as 502.
  if (result <= last_delivered_timestamp_) result = last_delivered_timestamp_ + min_timestamp_step_;
  last_delivered_timestamp_ = result;
  return result;
}

// The order matters: the meter sees audio after volume but before muting, so it goes on measuring
// the real signal while silence is delivered.
void AudioTrackBase::VolumeStage(AudioFrame* out) {
  volume_.Process(out);
  if (evaluation_.load(std::memory_order_relaxed) && out->data != nullptr) {
    level_meter_.SetCalParams(out->sample_rate, out->channels);
    level_meter_.CalculateLevel(reinterpret_cast<const int16_t*>(out->data), static_cast<unsigned>(out->length / 2));
  }
  if ((mute_.load(std::memory_order_relaxed) || mute_in_speaker_.load(std::memory_order_relaxed)) &&
      out->data != nullptr && out->length > 0) {
    std::memset(out->data, 0, static_cast<size_t>(out->length));
  }
}

int AudioTrackBase::ReadData(const AudioFrame* format, std::function<void(AudioFrame*)> deliver) {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr) {
    if (paced_errors_++ % kLogPacing == 0) zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s ReadData error!", kTag);
    return 0;
  }
  if (format == nullptr || !SupportedFormat(format->sample_rate, format->channels, format->bits_per_sample)) return 0;
  const uint32_t size = ReadSizeLocked(format);
  if (!TakeLocked(size)) return 0;

  if (format->sample_rate == input_sample_rate_ && format->channels == input_channels_) {
    output_frame_.Deepcopy(read_frame_);
  } else {
    output_frame_.length = 0;
    resampler_.Config(static_cast<int>(input_sample_rate_), static_cast<int>(input_channels_),
                      static_cast<int>(format->sample_rate), static_cast<int>(format->channels));
    resampler_.Resample(&read_frame_, &output_frame_);
  }
  // The request's description must be in place before the stamp is computed, because
  // TrackTimestampLocked takes rate, channels and bits from this frame.
  output_frame_.CopyInfo(format);
  output_frame_.samples_per_channel = static_cast<uint32_t>(output_frame_.length / 2) / format->channels;
  output_frame_.timestamp_ms = TrackTimestampLocked(size, output_frame_);
  VolumeStage(&output_frame_);
  // The callback runs with buffer_mutex_ held. It must not call a track method that takes this
  // mutex, which is not recursive, and it must finish with the frame before returning.
  if (deliver) deliver(&output_frame_);
  return output_frame_.length;
}

// The caller's frame is both request and result. If the format is refused or too little is queued,
// it is left unchanged.
int AudioTrackBase::UnsafeReadData(AudioFrame* out) {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr) {
    if (paced_errors_++ % kLogPacing == 0) zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s ReadData error!", kTag);
    return 0;
  }
  if (out == nullptr || !SupportedFormat(out->sample_rate, out->channels, out->bits_per_sample)) return 0;
  const uint32_t size = ReadSizeLocked(out);
  if (!TakeLocked(size)) return 0;

  if (out->sample_rate == input_sample_rate_ && out->channels == input_channels_) {
    // No copy is made: out points at the bytes just read, and VolumeStage then scales or silences
    // them in place.
    out->SetBuffer(read_frame_.data, read_frame_.length, false);
  } else {
    // The request is saved so that out's description can be restored after resampling, whatever
    // the resampler writes into it.
    request_copy_.CopyInfo(out);
    // Never resample into bytes lent by an earlier read: they are the ring's.
    if (!out->owns_data) out->SetBuffer(nullptr, 0, false);
    out->length = 0;
    resampler_.Config(static_cast<int>(input_sample_rate_), static_cast<int>(input_channels_),
                      static_cast<int>(out->sample_rate), static_cast<int>(out->channels));
    resampler_.Resample(&read_frame_, out);
    out->CopyInfo(&request_copy_);
  }
  out->samples_per_channel = static_cast<uint32_t>(out->length / 2) / out->channels;
  out->timestamp_ms = TrackTimestampLocked(size, *out);
  VolumeStage(out);
  return out->length;
}

int AudioTrackBase::AvailableWriteSize() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s buffer is not create!", kTag);
    return 0;
  }
  return static_cast<int>(ZVCWebRtc_available_write(ring_));
}

int AudioTrackBase::AvailableReadSize() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s buffer is not create!", kTag);
    return 0;
  }
  return static_cast<int>(ZVCWebRtc_available_read(ring_));
}

int AudioTrackBase::AvailableReadDurationInMs() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "%s buffer is not create!", kTag);
    return 0;
  }
  const uint64_t bits = static_cast<uint64_t>(input_channels_) * input_sample_rate_ * input_bits_;
  // Covers the time before the first write, when the input format is zero and the division below
  // would fail.
  if (bits < 8) return 0;
  // For example, 38400 queued bytes at 48000 Hz stereo 16-bit, 192000 bytes per second, give 200
  // ms.
  return static_cast<int>(static_cast<uint64_t>(ZVCWebRtc_available_read(ring_)) * 1000 / (bits / 8));
}

int AudioTrackBase::GetReadPos() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  return ring_ != nullptr ? static_cast<int>(ZVCWebRtc_get_read_pos(ring_)) : 0;
}

int AudioTrackBase::GetWritePos() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  return ring_ != nullptr ? static_cast<int>(ZVCWebRtc_get_write_pos(ring_)) : 0;
}

int AudioTrackBase::MoveReadPos(int bytes) {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr) return 0;
  // The bookkeeping follows the distance the ring reports, not the one asked for. The capture time
  // of the last read stays as it was, since skipping is not a read.
  const int moved = ZVCWebRtc_MoveReadPtr(ring_, bytes);
  total_read_ += moved;
  AdvanceCaptureLocked(moved, false);
  return moved;
}

int64_t AudioTrackBase::GetTotalReadedDataPos() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  return total_read_;
}

void AudioTrackBase::ResetTotalReadedDataPos() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  // Resets this counter alone; capture_read_ is separate, so capture times stay right.
  total_read_ = 0;
}

int AudioTrackBase::AdjustBufferSize(int bytes) {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ == nullptr || bytes < 1) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "adjust buffer size failed. %d", -1);
    return 0;
  }
  // The ring keeps its positions on a resize, which would misplace (or
  // reach past) queued bytes: take them out, resize, put them back in order.
  const size_t readable = ZVCWebRtc_available_read(ring_);
  std::vector<uint8_t> queued;
  if (readable > 0) {
    void* ptr = nullptr;
    const size_t got = ZVCWebRtc_ReadBuffer(ring_, &ptr, nullptr, readable);
    queued.assign(static_cast<const uint8_t*>(ptr), static_cast<const uint8_t*>(ptr) + got);
  }
  const int code = ZVCWebRtc_AdjustBufferSize(ring_, static_cast<size_t>(bytes), 1);
  // The result code is not checked until the end, so the saved bytes go back into the ring even
  // when the resize fails.
  ZVCWebRtc_InitBuffer(ring_);
  const size_t kept = ZVCWebRtc_WriteBuffer(ring_, queued.data(), queued.size());
  // The newest bytes that no longer fit are gone: so are their frames.
  capture_written_ = capture_read_ + kept;
  while (!captured_.empty() && captured_.back().start >= capture_written_) captured_.pop_back();
  // The newest surviving block may be cut short. With the read position at 1000, blocks starting
  // at 1000 and 2920 of 1920 bytes each, and 3000 bytes kept, the end is 4000 and the second block
  // shrinks to 1080.
  if (!captured_.empty() && captured_.back().start + captured_.back().bytes > capture_written_) {
    captured_.back().bytes = static_cast<uint32_t>(capture_written_ - captured_.back().start);
  }
  if (code != 0) {
    zvf_log(kLevelError, __FILE__, __LINE__, __func__, "adjust buffer size failed. %d", code);
    return 0;
  }
  return bytes;
}

// Empties the queue but keeps the input format, volume and mute settings, so a write in the same
// format carries on without a format reset.
void AudioTrackBase::Clear() {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  if (ring_ != nullptr) ZVCWebRtc_InitBuffer(ring_);
  total_read_ = 0;
  written_ = false;
  delivered_since_base_ = 0;
  bytes_left_of_oldest_ = 0;
  // Lets stamps start again from a lower value. A format change in WriteLocked leaves this field
  // alone, so there the delivered stamps keep rising.
  last_delivered_timestamp_ = 0;
  timestamps_.clear();
  ResetCaptureLocked();
}

void AudioTrackBase::SetVolume(int volume) { volume_.SetIntVolume(volume); }
int AudioTrackBase::GetVolume() { return volume_.GetIntVolume(); }

int AudioTrackBase::GetVolumeLevel() {
  const int level = level_meter_.GetVolumeLevel();
  // mute_ alone forces the level to 0; with only the speaker mute set, the measured level is still
  // reported.
  return mute_.load(std::memory_order_relaxed) ? 0 : level;
}

int AudioTrackBase::GetMaxEnergyPer2Seconds() { return level_meter_.GetMaxEnergyPer2Seconds(); }

void AudioTrackBase::EnableAudioVolumeEvaluation(bool enable) { evaluation_.store(enable); }
void AudioTrackBase::MuteAudio(bool mute) { mute_.store(mute); }
void AudioTrackBase::MuteAudioInSpeaker(bool mute) { mute_in_speaker_.store(mute); }

void AudioTrackBase::SetTimestampLoggingEnabled(bool enabled) {
  // The flag is a plain bool read during timestamping under this mutex, hence the lock here,
  // unlike the atomic flags above.
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  timestamp_logging_ = enabled;
}

}  // namespace zvmorvik::audio

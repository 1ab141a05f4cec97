/*
 * Keeps the latest device readings and measures how fast audio really flows. Setters overwrite one
 * field each under a common mutex, and GetStatus copies the fields into a new bucket under the
 * same mutex, so a report never mixes in a half-done write. LoopHealthMonitor is separate from
 * that: it adds up the playing time of the frames it is given and reports the clock time that
 * passed for each 2000 ms of audio.
 */
#include "audio/device/audio_device_statistics.h"

#include "audio/engine/audio_frame.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

// Generates one locked setter per use. Name and Type must match a declaration in the class; the
// field keeps the last value, nothing is summed up.
#define KIVO_STAT_SETTER(Name, Type, field)      \
  void AudioDeviceStatistics::Name(Type v) {     \
    std::lock_guard<std::mutex> lock(mutex_);    \
    field = v;                                   \
  }
KIVO_STAT_SETTER(SetAECEnabled, bool, aec_enabled_)
KIVO_STAT_SETTER(SetANSEnabled, bool, ans_enabled_)
KIVO_STAT_SETTER(SetAGCEnabled, bool, agc_enabled_)
KIVO_STAT_SETTER(SetCaptureStatus, bool, capture_status_)
KIVO_STAT_SETTER(SetPlayStatus, bool, play_status_)
KIVO_STAT_SETTER(SetInterruptedStatus, bool, interrupted_status_)
KIVO_STAT_SETTER(SetVolumeStatus, bool, volume_status_)
KIVO_STAT_SETTER(SetEarphoneUsingStatus, bool, earphone_using_)
KIVO_STAT_SETTER(SetBackgroundStatus, bool, background_)
KIVO_STAT_SETTER(SetOtherAppPlayingStatus, bool, other_app_playing_)
KIVO_STAT_SETTER(SetCapture50TimeLength, int, capture_loop_time_)
KIVO_STAT_SETTER(SetPlay50TimeLength, int, play_loop_time_)
KIVO_STAT_SETTER(SetCaptureMuteState, unsigned, capture_mute_state_)
KIVO_STAT_SETTER(SetCaptureVolume, unsigned, capture_volume_)
KIVO_STAT_SETTER(SetWinDeviceBoostLevel, unsigned, device_boost_level_)
KIVO_STAT_SETTER(SetPlayMuteState, unsigned, play_mute_state_)
KIVO_STAT_SETTER(SetPlayVolume, unsigned, play_volume_)
KIVO_STAT_SETTER(SetCaptureDetectionCnt, unsigned, detection_cnt_)
KIVO_STAT_SETTER(SetCaptureLongSilentCnt, unsigned, long_silent_cnt_)
KIVO_STAT_SETTER(SetCaptureMagnitudeOverloadCnt, unsigned, magnitude_overload_cnt_)
KIVO_STAT_SETTER(SetCaptureSampleLostCnt, unsigned, sample_lost_cnt_)
KIVO_STAT_SETTER(SetCaptureDetectionState, unsigned, detection_state_)
#undef KIVO_STAT_SETTER

void AudioDeviceStatistics::SetCaptureEnergy(unsigned energy) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_energy_ = energy;
  // Stamped with the value, so that GetStatus can tell a current energy from one left over after
  // capture ended.
  last_energy_time_.store(zvf_gettickcount(), std::memory_order_relaxed);
}

std::unique_ptr<basic::StatusBucket> AudioDeviceStatistics::GetStatus(unsigned /*type*/) {
  // Allocated before the lock is taken, which keeps that cost away from threads waiting in a
  // setter.
  auto bucket = std::make_unique<basic::StatusBucket>();
  std::lock_guard<std::mutex> lock(mutex_);
  // An energy set 4000 ms ago is still reported; at 4001 ms it becomes 0. The field itself is
  // cleared, so later reports stay at 0 until the next SetCaptureEnergy.
  if (zvf_gettickcount() - last_energy_time_.load(std::memory_order_relaxed) >= 4001) capture_energy_ = 0;
  const std::string id = kId;
  bucket->SetBoolStatus(id, 10400, capture_status_);
  bucket->SetBoolStatus(id, 10401, play_status_);
  bucket->SetBoolStatus(id, 10402, interrupted_status_);
  bucket->SetBoolStatus(id, 10403, volume_status_);
  bucket->SetBoolStatus(id, 10405, aec_enabled_);
  bucket->SetBoolStatus(id, 10406, ans_enabled_);
  bucket->SetBoolStatus(id, 10407, agc_enabled_);
  bucket->SetUint32Status(id, 10005, static_cast<unsigned>(capture_loop_time_));
  bucket->SetUint32Status(id, 10006, static_cast<unsigned>(play_loop_time_));
  bucket->SetBoolStatus(id, 10404, earphone_using_);
  bucket->SetBoolStatus(id, 10409, background_);
  bucket->SetBoolStatus(id, 10408, other_app_playing_);
  bucket->SetUint32Status(id, 10010, capture_energy_);
  bucket->SetUint32Status(id, 10012, capture_mute_state_);
  bucket->SetUint32Status(id, 10013, capture_volume_);
  bucket->SetUint32Status(id, 10014, device_boost_level_);
  bucket->SetUint32Status(id, 10015, play_mute_state_);
  bucket->SetUint32Status(id, 10016, play_volume_);
  bucket->SetUint32Status(id, 10019, detection_cnt_);
  bucket->SetUint32Status(id, 10020, long_silent_cnt_);
  bucket->SetUint32Status(id, 10021, magnitude_overload_cnt_);
  bucket->SetUint32Status(id, 10022, sample_lost_cnt_);
  bucket->SetUint32Status(id, 10023, detection_state_);
  return bucket;
}

// Mono 16-bit frames of 960 bytes at 48000 Hz hold 480 samples and add 10 ms each, so the 200th
// reaches 2000. An elapsed time of 2500 then means the audio came slower than real time. Takes no
// lock: calls on one monitor must not overlap.
bool LoopHealthMonitor::LoopIsTriggered(const AudioFrame* frame, int& elapsed_ms) {
  if (frame == nullptr) return false;
  if (frame->channels >= 1 && frame->bits_per_sample >= 1 && frame->sample_rate >= 1) {
    const uint32_t bytes_per_frame = frame->channels * frame->bits_per_sample / 8;
    // Guards the division: 1 channel of 4 bits gives 4 / 8 = 0 bytes. The length test also keeps a
    // negative length from turning into a huge unsigned one.
    if (bytes_per_frame != 0 && frame->length > 0) {
      const uint32_t samples = static_cast<uint32_t>(frame->length) / bytes_per_frame;
      accumulated_ms_ += static_cast<float>(samples) * 1000.0f / static_cast<float>(frame->sample_rate);
    }
  }
  elapsed_ms = 0;
  if (accumulated_ms_ < 2000.0f) return false;
  const uint64_t now = zvf_gettickcount();
  // With no earlier trigger there is nothing to measure from: elapsed_ms stays 0 and the call
  // returns false, but the time noted below starts the next round.
  if (last_trigger_time_ != 0) elapsed_ms = static_cast<int>(now - last_trigger_time_);
  accumulated_ms_ = 0.0f;
  last_trigger_time_ = now;
  return elapsed_ms > 0;
}

}  // namespace zvmorvik::audio

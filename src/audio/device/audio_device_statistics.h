// AudioDeviceStatistics: the audio device's state for the engine's status
// query (session and 3A switches, app state, capture energy, the
// abnormal-capture detector's counters, loop speeds), filed under the
// local stream's id. Every setter and GetStatus may run on any thread: one
// mutex serialises them.
//
// LoopHealthMonitor: how much wall-clock time each 2000 ms of audio passing
// through one callback loop took. Used by one audio I/O thread only; no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zvmorvik {
class AudioFrame;
namespace basic {
class StatusBucket;
}
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AudioDeviceStatistics {
 public:
  AudioDeviceStatistics() = default;
  AudioDeviceStatistics(const AudioDeviceStatistics&) = delete;
  AudioDeviceStatistics& operator=(const AudioDeviceStatistics&) = delete;

  void SetAECEnabled(bool v);
  void SetANSEnabled(bool v);
  void SetAGCEnabled(bool v);
  void SetCaptureStatus(bool v);
  void SetPlayStatus(bool v);
  void SetInterruptedStatus(bool v);
  void SetVolumeStatus(bool v);
  void SetEarphoneUsingStatus(bool v);
  void SetBackgroundStatus(bool v);
  void SetOtherAppPlayingStatus(bool v);
  void SetCapture50TimeLength(int ms);
  void SetPlay50TimeLength(int ms);
  // Also records now as the time of the last energy update.
  void SetCaptureEnergy(unsigned energy);
  void SetCaptureMuteState(unsigned v);
  void SetCaptureVolume(unsigned v);
  void SetWinDeviceBoostLevel(unsigned v);
  void SetPlayMuteState(unsigned v);
  void SetPlayVolume(unsigned v);
  void SetCaptureDetectionCnt(unsigned v);
  void SetCaptureLongSilentCnt(unsigned v);
  void SetCaptureMagnitudeOverloadCnt(unsigned v);
  void SetCaptureSampleLostCnt(unsigned v);
  void SetCaptureDetectionState(unsigned v);

  // A new bucket with every value under the local id; the capture energy is
  // cleared first when no energy came for more than 4000 ms. The argument
  // is not used.
  std::unique_ptr<basic::StatusBucket> GetStatus(unsigned type);

  static constexpr char kId[] = "18446744073709551615";

 private:
  std::mutex mutex_;
  bool aec_enabled_ = false, ans_enabled_ = false, agc_enabled_ = false;
  bool capture_status_ = false, interrupted_status_ = false, play_status_ = false, volume_status_ = false;
  int32_t capture_loop_time_ = 0, play_loop_time_ = 0;
  bool earphone_using_ = false, background_ = false, other_app_playing_ = false;
  uint32_t capture_energy_ = 0, capture_mute_state_ = 0, capture_volume_ = 0, device_boost_level_ = 0;
  uint32_t play_mute_state_ = 0, play_volume_ = 0;
  std::atomic<uint64_t> last_energy_time_{0};
  uint32_t detection_cnt_ = 0, long_silent_cnt_ = 0, magnitude_overload_cnt_ = 0, sample_lost_cnt_ = 0;
  uint32_t detection_state_ = 0;
};

class LoopHealthMonitor {
 public:
  LoopHealthMonitor() = default;
  virtual ~LoopHealthMonitor() = default;
  LoopHealthMonitor(const LoopHealthMonitor&) = delete;
  LoopHealthMonitor& operator=(const LoopHealthMonitor&) = delete;

  // Adds the frame's duration; once 2000 ms of audio have passed, resets
  // and reports in `elapsed_ms` the wall-clock ms since the previous
  // trigger (0 at the first one, which only records its time). True when
  // elapsed_ms > 0. A null frame returns false and leaves elapsed_ms alone.
  bool LoopIsTriggered(const AudioFrame* frame, int& elapsed_ms);

 private:
  uint64_t last_trigger_time_ = 0;
  float accumulated_ms_ = 0.0f;
};

}  // namespace zvmorvik::audio

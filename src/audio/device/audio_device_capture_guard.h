// AudioDeviceCaptureGuard keeps the capture callback fed when the capture
// device falls quiet: a timer on its own loop "AudioDeviceCaptureGuardThread"
// checks how long ago the device last delivered; past the threshold it
// delivers 20 ms frames of silence in the last seen format (events 10000 at
// the start of such a stretch, 10001 at its end).
//
// While the device delivers, a check cannot find it quiet before the
// threshold has passed since the last delivery it saw, so the next check is
// due then (never sooner than one interval); once silence is being delivered
// the checks come every interval. A stop of the device is still found within
// one interval after the threshold, and a delivering device costs the loop
// one wake-up per threshold instead of one per interval.
//
// Threading: SetConfig, Start and Stop come from the device's control loop;
// OnDeviceCaptureEvent from the audio I/O thread or the 3A worker (lock-free:
// one atomic store, a post only when the format changes); ticks, the format,
// the threshold and the active flag live on the guard loop, where silent
// frames are delivered. Reset has no caller in the device and must not race
// the loop. The callback is not owned and must outlive the guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zvmorvik {
class AudioFrame;
class MessageLoop;
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AudioCaptureGuardCallback {
 public:
  virtual ~AudioCaptureGuardCallback() = default;
  virtual void OnCaptureGuardAudioData(AudioFrame* frame) = 0;
};

class AudioDeviceCaptureGuard {
 public:
  // `clock` (ns, may be empty) drives the guard loop in tests.
  explicit AudioDeviceCaptureGuard(std::function<int64_t()> clock = nullptr);
  ~AudioDeviceCaptureGuard();
  AudioDeviceCaptureGuard(const AudioDeviceCaptureGuard&) = delete;
  AudioDeviceCaptureGuard& operator=(const AudioDeviceCaptureGuard&) = delete;

  void SetCallback(AudioCaptureGuardCallback* callback) { callback_.store(callback); }
  // The interval applies at the next Start; the threshold is set on the loop.
  void SetConfig(int interval_ms, int threshold_ms);
  // Always true.
  bool Start(int sample_rate, int channels, int bits);
  void OnDeviceCaptureEvent(int sample_rate, int channels, int bits);
  // Stops the ticks only: an active guard raises no 10001 here.
  void Stop();
  void Reset();

  static int GetAudioSizeByDuration(int sample_rate, int channels, int bits, int duration_ms);

  // Runs `task` on the guard loop (tests use it to wait for the loop).
  void PostForTesting(std::function<void()> task);
  // True on the guard loop, where silent frames are delivered.
  bool OnGuardLoop() const;
  bool active_for_testing() const { return active_.load(); }
  // Checks run so far (each is one wake-up of the guard loop).
  uint64_t checks_for_testing() const { return checks_.load(); }

 private:
  // The chain of checks: a posted check runs only while its generation is
  // the current one, so Start and Stop end an older chain without waiting
  // for it. Shared with the posted tasks, which may outlive the guard on a
  // quitting loop.
  struct Schedule {
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> running{false};
  };
  void OnTimer();
  // Posts the next check of `generation` after `delay_ms`.
  void ScheduleCheck(int delay_ms, uint32_t generation);
  // How long after now the next check is due (guard loop).
  int NextCheckDelayMs() const;
  static uint64_t PackFormat(int sample_rate, int channels, int bits);

  std::shared_ptr<MessageLoop> loop_;
  std::shared_ptr<Schedule> schedule_ = std::make_shared<Schedule>();
  std::atomic<uint64_t> checks_{0};
  // Guard loop only, except the packed copy read by OnDeviceCaptureEvent.
  int sample_rate_ = 0, channels_ = 0, bits_ = 0;
  std::atomic<uint64_t> format_{0};
  int threshold_ms_ = 2000;
  std::atomic<int> interval_ms_{20};
  std::atomic<bool> active_{false};
  std::atomic<uint64_t> last_device_event_time_{0};
  std::vector<uint8_t> silent_buffer_;
  std::atomic<AudioCaptureGuardCallback*> callback_{nullptr};
};

// Delivers guard frames to an adapter held weakly.
class AudioCaptureGuardCallbackAdapter;

class AudioCaptureGuardCallbackImpl : public AudioCaptureGuardCallback {
 public:
  explicit AudioCaptureGuardCallbackImpl(std::weak_ptr<AudioCaptureGuardCallbackAdapter> adapter)
      : adapter_(std::move(adapter)) {}
  void OnCaptureGuardAudioData(AudioFrame* frame) override;

 private:
  std::weak_ptr<AudioCaptureGuardCallbackAdapter> adapter_;
};

class AudioCaptureGuardDelegate {
 public:
  virtual ~AudioCaptureGuardDelegate() = default;
  virtual void onCaptureGuardAudioData(AudioFrame* /*frame*/) {}
};

class AudioCaptureGuardCallbackAdapter : public std::enable_shared_from_this<AudioCaptureGuardCallbackAdapter> {
 public:
  // init: — stores the delegate weakly and makes the callback object.
  static std::shared_ptr<AudioCaptureGuardCallbackAdapter> Create(std::weak_ptr<AudioCaptureGuardDelegate> delegate);
  AudioCaptureGuardCallback* getCallback() const { return callback_.get(); }
  void notifyCaptureGuardAudioData(AudioFrame* frame);

 private:
  AudioCaptureGuardCallbackAdapter() = default;
  std::unique_ptr<AudioCaptureGuardCallbackImpl> callback_;
  std::weak_ptr<AudioCaptureGuardDelegate> delegate_;
};

}  // namespace zvmorvik::audio

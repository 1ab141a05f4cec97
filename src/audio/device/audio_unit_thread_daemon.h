// AudioUnitThreadDaemon: the restart watchdog of the audio device. The I/O
// callbacks report every buffer (notifyCapturing/notifyPlaying, audio I/O
// thread, lock-free); a TaskTimer on the device's control loop checks once
// per interval whether the expected callbacks came and whether capture was
// more than digital silence, and asks the delegate to restart the units
// when not. The check and the delegate calls run on the control loop.
// Destruction (on the control loop) stops the timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace zvmorvik {
class AudioFrame;
class MessageLoop;
class TaskTimer;
}  // namespace zvmorvik

namespace zvmorvik::audio {

// Every operation is optional: the defaults answer "not expected" and do
// nothing.
class AudioUnitThreadDaemonDelegate {
 public:
  virtual ~AudioUnitThreadDaemonDelegate() = default;
  virtual void onNeedRestartAudioUnit() {}
  virtual bool onGetCaptureState() { return false; }
  virtual bool onGetPlayState() { return false; }
};

class AudioUnitThreadDaemon : public std::enable_shared_from_this<AudioUnitThreadDaemon> {
 public:
  static constexpr uint32_t kMinIntervalMs = 2000;

  // init:delegate:intervalInMs: — an interval below 2000 ms runs at 2000;
  // the first check comes one interval after creation. The delegate is
  // held weakly (the device owns the watchdog).
  static std::shared_ptr<AudioUnitThreadDaemon> Create(std::shared_ptr<MessageLoop> queue,
                                                       std::weak_ptr<AudioUnitThreadDaemonDelegate> delegate,
                                                       uint32_t interval_ms);
  ~AudioUnitThreadDaemon();
  AudioUnitThreadDaemon(const AudioUnitThreadDaemon&) = delete;
  AudioUnitThreadDaemon& operator=(const AudioUnitThreadDaemon&) = delete;

  // Audio I/O thread.
  void notifyCapturing(const AudioFrame* frame);
  void notifyPlaying();

  // The check; the timer runs it on the control loop.
  void timingProcess();
  bool needCapture();
  bool needPlay();
  bool isThreadDead();
  bool isCaptureMute();

  uint32_t interval_ms() const { return interval_ms_; }

 private:
  AudioUnitThreadDaemon(std::shared_ptr<MessageLoop> queue, std::weak_ptr<AudioUnitThreadDaemonDelegate> delegate,
                        uint32_t interval_ms);
  void initTimer();

  std::atomic<bool> thread_alive_{false};
  std::atomic<uint16_t> max_captured_value_{0};
  uint32_t interval_ms_;
  std::weak_ptr<AudioUnitThreadDaemonDelegate> delegate_;
  std::shared_ptr<MessageLoop> queue_;
  std::shared_ptr<TaskTimer> timer_;
};

}  // namespace zvmorvik::audio

// The two observers that bring the platform's audio-session notices onto the
// audio device's control loop (their delegate queue).
//
// AudioHardwareSystemNotificationsObserver watches while capture or play
// runs: route changes (handed to its callback, normally the hardware
// manager, then reported as event 2030 and recorder events 1001/1002) and,
// every 2 s, whether another app plays, the output volume, whether the
// session is in VOIP mode and the play device type.
//
// AudioHardwareSystemNotificationsLifelongObserver lives as long as the
// audio device: interruptions (10028/10029), application activity and the
// loss and reset of the media services.
//
// Threading: make both with Create(). Start/stop calls and the properties
// may be used from any thread; route changes, status ticks, the end of an
// interruption and the activity flag run on the delegate queue, so the
// callback and the delegate are only called there. The start of an
// interruption is handled on the thread that posts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device/device_error_apple.h"
#include "audio/device/hardware_manager.h"
#include "audio/device/play_route.h"
#include "platform/notification_center.h"

namespace zvmorvik {
class MessageLoop;
class TaskTimer;
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AudioHardwareSystemNotificationsObserver
    : public std::enable_shared_from_this<AudioHardwareSystemNotificationsObserver> {
 public:
  using RouteChangeDetails = AudioHardwareSystemNotificationsCallback::RouteChangeDetails;

  // `delegate_queue` may be null: then route changes are not followed and
  // no status timer runs.
  static std::shared_ptr<AudioHardwareSystemNotificationsObserver> Create(
      std::shared_ptr<MessageLoop> delegate_queue);
  ~AudioHardwareSystemNotificationsObserver();

  AudioHardwareSystemNotificationsObserver(const AudioHardwareSystemNotificationsObserver&) = delete;
  AudioHardwareSystemNotificationsObserver& operator=(const AudioHardwareSystemNotificationsObserver&) = delete;

  // Not owned; must outlive the observation (or be reset to null first).
  void setCallback(AudioHardwareSystemNotificationsCallback* callback) { callback_ = callback; }

  // The hardware in use is not read. The first started side subscribes to
  // route changes and starts the status timer (which ticks at once); the
  // last stopped side ends both.
  void startCaptureObservation(const Hardware* hardware);
  void startPlayObservation(const Hardware* hardware);
  void stopCaptureObservation();
  void stopPlayObservation();
  void restartCaptureObservation(const Hardware*) {}
  void restartPlayObservation(const Hardware*) {}

  // The session's output volume × 100, truncated.
  static int getPlayHardwareVolume();
  // The details of one route-change notice: its reason (0 with a log line
  // when missing or not an unsigned 64-bit value) and the current output
  // port type when it differs from the previous route's (none when it does
  // not, or when the previous route is missing).
  static RouteChangeDetails getRouteChangeDetails(const kivo::platform::Notification& notification);

  bool isOtherAPPPlaying() const { return other_app_playing_; }
  bool isInVOIPMode() const { return in_voip_mode_; }
  int playDeviceType() const { return play_device_type_; }
  int playHardwareVolume() const { return play_hardware_volume_; }
  bool isCaptureObservationStarted() const;
  bool isPlayObservationStarted() const;
  // Whether route changes are subscribed and the status timer runs.
  bool isObserving() const;

 private:
  explicit AudioHardwareSystemNotificationsObserver(std::shared_ptr<MessageLoop> delegate_queue);

  void ObserveIfPlayOrCaptureFirstStarted();
  void StopObservingIfPlayAndCaptureBothStopped();
  // Drops the subscription and the timer; call with mutex_ held. The timer
  // is handed out to be stopped outside the lock.
  std::shared_ptr<TaskTimer> UnsubscribeLocked();
  void OnStatusTick();
  void HandleRouteChange(const kivo::platform::Notification& notification);
  void ReportRouteChangeEvent(const kivo::platform::Notification& notification, const DeviceErrorApple& result);

  const std::shared_ptr<MessageLoop> delegate_queue_;
  std::atomic<AudioHardwareSystemNotificationsCallback*> callback_{nullptr};

  mutable std::mutex mutex_;  // guards the flags, the token and the timer
  bool capture_started_ = false;
  bool play_started_ = false;
  kivo::platform::NotificationCenter::Token route_token_ = 0;
  std::shared_ptr<TaskTimer> status_timer_;

  std::atomic<bool> other_app_playing_{false};
  std::atomic<bool> in_voip_mode_{false};
  std::atomic<int> play_device_type_{0};
  std::atomic<int> play_hardware_volume_{0};
};

// What the lifelong observer asks of the audio device.
class AudioHardwareSystemNotificationsLifelongObserverDelegate {
 public:
  virtual ~AudioHardwareSystemNotificationsLifelongObserverDelegate() = default;
  // Called on the delegate queue when an interruption has ended (false).
  virtual DeviceErrorApple onInterruption(bool interrupted) = 0;
};

class AudioHardwareSystemNotificationsLifelongObserver
    : public std::enable_shared_from_this<AudioHardwareSystemNotificationsLifelongObserver> {
 public:
  using Block = std::function<void(AudioHardwareSystemNotificationsLifelongObserver&)>;

  // Subscribes at once; with a queue it also reads the application state.
  static std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> Create(
      std::shared_ptr<MessageLoop> delegate_queue);
  // Unsubscribes.
  ~AudioHardwareSystemNotificationsLifelongObserver();

  AudioHardwareSystemNotificationsLifelongObserver(const AudioHardwareSystemNotificationsLifelongObserver&) = delete;
  AudioHardwareSystemNotificationsLifelongObserver& operator=(const AudioHardwareSystemNotificationsLifelongObserver&) =
      delete;

  // Held weakly.
  void setDelegate(std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserverDelegate> delegate);

  bool isInterrupted() const { return interrupted_; }
  bool isAPPActive() const { return app_active_; }

  // Reads the application state on the main queue, then stores it on the
  // delegate queue.
  void updateApplicationActiveState();

  // Run `block` with this observer on the delegate queue: later, now and
  // wait for it (at once when already on the queue), or after `delay_ms`.
  // Skipped when there is no queue or the observer is gone by then; syncRun
  // also returns when the queue drops the block.
  void asyncRun(Block block);
  void syncRun(Block block);
  void runAfter(int delay_ms, Block block);

 private:
  explicit AudioHardwareSystemNotificationsLifelongObserver(std::shared_ptr<MessageLoop> delegate_queue);

  void Subscribe();
  void HandleInterruption(const kivo::platform::Notification& notification);
  void SetAppActiveOnQueue(bool active);

  const std::shared_ptr<MessageLoop> delegate_queue_;
  std::mutex delegate_mutex_;
  std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserverDelegate> delegate_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> app_active_{false};
  std::vector<kivo::platform::NotificationCenter::Token> tokens_;  // set once in Create
};

}  // namespace zvmorvik::audio

/*
 * Adapts the system-notification observers to the two interfaces the audio device uses. The build
 * picks one of two sets of classes with the same names. With the observers' header present, the
 * wrappers forward to shared observer objects; without it, route questions are put to the session
 * on each call and interruption is a stored flag. The factory at the end returns the same pair of
 * interfaces either way. In the observer build, route notices go to a raw callback, while
 * interruptions pass through a forwarder that holds the device weakly.
 */
#include "audio/device/device_observers.h"

#include <atomic>

#include "audio/device/play_route.h"
#include "audio/device/audio_session_category.h"
#include "base/loop/message_loop.h"
#include "platform/application.h"
#include "platform/audio/virtual_audio_session.h"

#if __has_include("audio/device/system_notifications_observer.h")
#include "audio/device/system_notifications_observer.h"
#define KIVO_HAS_SYSTEM_OBSERVERS 1
#else
#define KIVO_HAS_SYSTEM_OBSERVERS 0
#endif

namespace zvmorvik::audio {

namespace {

#if KIVO_HAS_SYSTEM_OBSERVERS

class RouteObserver : public DeviceRouteObserver {
 public:
  explicit RouteObserver(std::shared_ptr<AudioHardwareSystemNotificationsObserver> o) : o_(std::move(o)) {}
  // The observer is shared and may outlive this wrapper, so the raw callback is cleared here; a
  // later notice could otherwise reach a manager that is gone.
  ~RouteObserver() override { o_->setCallback(nullptr); }
  void detachCallback() override { o_->setCallback(nullptr); }
  void startCaptureObservation(const Hardware* h) override { o_->startCaptureObservation(h); }
  void startPlayObservation(const Hardware* h) override { o_->startPlayObservation(h); }
  void stopCaptureObservation() override { o_->stopCaptureObservation(); }
  void stopPlayObservation() override { o_->stopPlayObservation(); }
  void restartCaptureObservation(const Hardware* h) override { o_->restartCaptureObservation(h); }
  void restartPlayObservation(const Hardware* h) override { o_->restartPlayObservation(h); }
  bool isOtherAPPPlaying() const override { return o_->isOtherAPPPlaying(); }
  bool isInVOIPMode() const override { return o_->isInVOIPMode(); }
  int playDeviceType() const override { return o_->playDeviceType(); }

 private:
  std::shared_ptr<AudioHardwareSystemNotificationsObserver> o_;
};

// Turns the observer's delegate calls into the device's.
class InterruptionForwarder : public AudioHardwareSystemNotificationsLifelongObserverDelegate {
 public:
  explicit InterruptionForwarder(std::weak_ptr<DeviceInterruptionDelegate> d) : d_(std::move(d)) {}
  DeviceErrorApple onInterruption(bool interrupted) override {
    // The lock keeps the device alive for the length of the call. Once the device is gone, an
    // interruption notice is answered with success.
    if (auto d = d_.lock()) return d->onInterruption(interrupted);
    return {};
  }

 private:
  std::weak_ptr<DeviceInterruptionDelegate> d_;
};

class LifelongObserver : public DeviceLifelongObserver {
 public:
  LifelongObserver(std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> o,
                   std::shared_ptr<InterruptionForwarder> forwarder)
      : o_(std::move(o)), forwarder_(std::move(forwarder)) {
    // The forwarder is also kept as a member, so it lives as long as this wrapper however the
    // observer holds its delegate.
    o_->setDelegate(forwarder_);
  }
  // A cleared flag holds until the next interruption notice.
  bool isInterrupted() const override { return o_->isInterrupted() && !cleared_.load(); }
  // Sets a mask, not the state: false hides the observer's flag, and true only lifts the mask, so
  // true reports no interruption that the observer itself does not.
  void setInterrupted(bool interrupted) override { cleared_.store(!interrupted); }
  bool isAPPActive() const override { return o_->isAPPActive(); }
  void updateApplicationActiveState() override { o_->updateApplicationActiveState(); }

 private:
  std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> o_;
  std::shared_ptr<InterruptionForwarder> forwarder_;
  std::atomic<bool> cleared_{false};
};

#else

// With no observer to start or detach, the start and stop calls are empty, and the base class's
// empty detach and restart calls are inherited.
class RouteObserver : public DeviceRouteObserver {
 public:
  void startCaptureObservation(const Hardware*) override {}
  void startPlayObservation(const Hardware*) override {}
  void stopCaptureObservation() override {}
  void stopPlayObservation() override {}
  bool isOtherAPPPlaying() const override {
    return kivo::platform::VirtualAudioSession::sharedInstance().isOtherAudioPlaying();
  }
  bool isInVOIPMode() const override { return Category::IsSystemInVOIPMode(); }
  int playDeviceType() const override { return AudioPortType::getInUsetPlayDeviceType(); }
};

class LifelongObserver : public DeviceLifelongObserver {
 public:
  bool isInterrupted() const override { return interrupted_.load(); }
  // The only writer of the flag in this build.
  void setInterrupted(bool interrupted) override { interrupted_.store(interrupted); }
  bool isAPPActive() const override {
    return kivo::platform::CurrentApplicationState() == kivo::platform::ApplicationState::kActive;
  }
  // Nothing to refresh: isAPPActive asks for the application state on each call.
  void updateApplicationActiveState() override {}

 private:
  std::atomic<bool> interrupted_{false};
};

#endif

}  // namespace

DeviceObservers CreateDeviceObservers(std::shared_ptr<MessageLoop> queue,
                                      AudioHardwareSystemNotificationsCallback* callback,
                                      std::weak_ptr<DeviceInterruptionDelegate> delegate) {
  DeviceObservers out;
#if KIVO_HAS_SYSTEM_OBSERVERS
  auto route = AudioHardwareSystemNotificationsObserver::Create(queue);
  // Set before the wrapper is handed out, so an observation started through it finds the callback
  // in place.
  route->setCallback(callback);
  out.route = std::make_unique<RouteObserver>(std::move(route));
  out.lifelong = std::make_unique<LifelongObserver>(AudioHardwareSystemNotificationsLifelongObserver::Create(queue),
                                                    std::make_shared<InterruptionForwarder>(std::move(delegate)));
#else
  (void)queue;
  (void)callback;
  (void)delegate;
  out.route = std::make_unique<RouteObserver>();
  out.lifelong = std::make_unique<LifelongObserver>();
#endif
  return out;
}

}  // namespace zvmorvik::audio

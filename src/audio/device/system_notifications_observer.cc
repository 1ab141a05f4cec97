/*
 * Turns notifications of the audio session and the application into callbacks and local events,
 * most of the work being posted to a delegate queue. The route observer is subscribed while
 * capture or playout observation is on: it hands a route change to its callback, reports the
 * outcome, and polls volume and other applications' playback with a timer. The lifelong observer
 * follows interruptions and the active state from creation to destruction. Posted work holds weak
 * pointers and is dropped once its observer is gone, so both classes must be created through
 * Create. In the route observer one mutex guards the started flags, the subscription token and the
 * timer.
 */
#include "audio/device/system_notifications_observer.h"

#include <json/json.h>

#include <cstdint>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

#include "audio/device/audio_session_category.h"
#include "audio/device/device_events.h"
#include "audio/device/system_text_util.h"
#include "audio/engine/audio_event_codes.h"
#include "base/log/zvc_log.h"
#include "base/loop/message_loop.h"
#include "base/loop/task_timer.h"
#include "platform/application.h"
#include "platform/audio/virtual_audio_session.h"
#include "platform/dispatch_queue.h"

namespace zvmorvik::audio {

namespace P = kivo::platform;

namespace {

constexpr char kLogTag[] = "AudioEngine:Device";
// Volume and other applications' playback are polled, so a change can be reported up to two
// seconds late.
constexpr int kStatusIntervalMs = 2000;
// Event recorder entries of a wired and of a Bluetooth headset.
constexpr int kRecorderWiredHeadset = 1001;
constexpr int kRecorderBluetoothHeadset = 1002;

// The platform defines no reason 5, hence the gap. ReasonName looks the text up here and strips
// the common prefix.
constexpr SystemEnumPair kRouteChangeReasons[] = {
    {0, "AVAudioSessionRouteChangeReasonUnknown"},
    {1, "AVAudioSessionRouteChangeReasonNewDeviceAvailable"},
    {2, "AVAudioSessionRouteChangeReasonOldDeviceUnavailable"},
    {3, "AVAudioSessionRouteChangeReasonCategoryChange"},
    {4, "AVAudioSessionRouteChangeReasonOverride"},
    {6, "AVAudioSessionRouteChangeReasonWakeFromSleep"},
    {7, "AVAudioSessionRouteChangeReasonNoSuitableRouteForCategory"},
    {8, "AVAudioSessionRouteChangeReasonRouteConfigurationChange"},
};

P::VirtualAudioSession& Session() { return P::VirtualAudioSession::sharedInstance(); }

// The unsigned value under `key`; none, with a log line, when it is missing
// or of another type.
std::optional<uint64_t> ReadUnsigned(const P::Notification& n, const char* key) {
  auto it = n.user_info.find(key);
  if (it == n.user_info.end()) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s %s without %s", kLogTag, n.name.c_str(), key);
    return std::nullopt;
  }
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The stored type
  // must match exactly, so a value put in as a plain int is not read.
  if (const auto* v = std::any_cast<uint64_t>(&it->second)) return *v;
  zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s %s: %s is not an unsigned value", kLogTag, n.name.c_str(),
          key);
  return std::nullopt;
}

// A missing reason becomes 0, the unknown reason, so the change is still handled and reported.
uint64_t RouteChangeReason(const P::Notification& n) {
  return ReadUnsigned(n, P::AVAudioSessionRouteChangeReasonKey).value_or(0);
}

// The route before the change; none, with a log line, when it is missing or
// of another type.
const P::AVAudioSessionRouteDescription* PreviousRoute(const P::Notification& n) {
  auto it = n.user_info.find(P::AVAudioSessionRouteChangePreviousRouteKey);
  // The result points into n.user_info and is valid only as long as that notification.
  const P::AVAudioSessionRouteDescription* route =
      it == n.user_info.end() ? nullptr : std::any_cast<P::AVAudioSessionRouteDescription>(&it->second);
  if (route == nullptr) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s %s without a usable %s", kLogTag, n.name.c_str(),
            P::AVAudioSessionRouteChangePreviousRouteKey);
  }
  return route;
}

std::string ReasonName(uint64_t reason) {
  // A value beyond the signed range would turn into an arbitrary negative number, so it is mapped
  // to -1, which the table does not contain. Reason 2 is looked up as it is and leaves
  // OldDeviceUnavailable after the prefix is removed.
  const int64_t value = reason > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(reason);
  return RemoveStringPrefix(SystemEnumToString(value, kRouteChangeReasons,
                                               static_cast<int>(std::size(kRouteChangeReasons))),
                            "AVAudioSessionRouteChangeReason");
}

std::string PortName(const std::string& port_type) { return RemoveStringPrefix(port_type, "AVAudioSessionPort"); }

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Without this setting JsonCpp writes non-ASCII text as escape sequences.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Route observer

std::shared_ptr<AudioHardwareSystemNotificationsObserver> AudioHardwareSystemNotificationsObserver::Create(
    std::shared_ptr<MessageLoop> delegate_queue) {
  // The object has to belong to a shared_ptr before observation starts, because weak_from_this
  // would otherwise be empty and the queued tasks would find no observer.
  return std::shared_ptr<AudioHardwareSystemNotificationsObserver>(
      new AudioHardwareSystemNotificationsObserver(std::move(delegate_queue)));
}

AudioHardwareSystemNotificationsObserver::AudioHardwareSystemNotificationsObserver(
    std::shared_ptr<MessageLoop> delegate_queue)
    : delegate_queue_(std::move(delegate_queue)) {}

// The route handler captures a raw this, so the subscription is removed before the members go.
AudioHardwareSystemNotificationsObserver::~AudioHardwareSystemNotificationsObserver() {
  std::shared_ptr<TaskTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer = UnsubscribeLocked();
  }
  if (timer) timer->Stop();
}

void AudioHardwareSystemNotificationsObserver::startCaptureObservation(const Hardware*) {
  {
    // The lock ends with this block because the call below takes the same non-recursive mutex
    // again.
    std::lock_guard<std::mutex> lock(mutex_);
    capture_started_ = true;
  }
  ObserveIfPlayOrCaptureFirstStarted();
}

void AudioHardwareSystemNotificationsObserver::startPlayObservation(const Hardware*) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    play_started_ = true;
  }
  ObserveIfPlayOrCaptureFirstStarted();
}

void AudioHardwareSystemNotificationsObserver::stopCaptureObservation() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared even if the other side is still on; the call below then keeps the subscription for
    // that side.
    capture_started_ = false;
  }
  StopObservingIfPlayAndCaptureBothStopped();
}

void AudioHardwareSystemNotificationsObserver::stopPlayObservation() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    play_started_ = false;
  }
  StopObservingIfPlayAndCaptureBothStopped();
}

bool AudioHardwareSystemNotificationsObserver::isCaptureObservationStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_started_;
}

bool AudioHardwareSystemNotificationsObserver::isPlayObservationStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return play_started_;
}

bool AudioHardwareSystemNotificationsObserver::isObserving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Token 0 stands for no subscription; UnsubscribeLocked writes it back after a removal.
  return route_token_ != 0;
}

// Subscribes when exactly one side is started. Starting capture first gives true and false, so it
// subscribes; starting playout next gives true and true, and the existing subscription serves
// both. Both can be false if a stop gets in between setting the flag and taking the lock here.
void AudioHardwareSystemNotificationsObserver::ObserveIfPlayOrCaptureFirstStarted() {
  std::shared_ptr<TaskTimer> old_timer;
  std::shared_ptr<TaskTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capture_started_ == play_started_) return;  // not exactly one side
    // Starting the only started side again subscribes again: the old
    // subscription and timer are replaced, never doubled.
    old_timer = UnsubscribeLocked();
    std::weak_ptr<AudioHardwareSystemNotificationsObserver> weak = weak_from_this();
    route_token_ = P::NotificationCenter::Default().AddObserver(
        P::AVAudioSessionRouteChangeNotification, weak, [this](const P::Notification& n) { HandleRouteChange(n); });
    // Without a queue there is no polling, and HandleRouteChange drops its notifications as well.
    if (delegate_queue_) {
      timer = TaskTimer::Create(delegate_queue_);
      status_timer_ = timer;
      // The tick holds only weak pointers. A strong one to the timer would make the timer and its
      // own callback keep each other alive, and a strong one to the observer would keep it from
      // being destroyed.
      auto tick = [weak, weak_timer = std::weak_ptr<TaskTimer>(timer)] {
        auto self = weak.lock();
        if (!self) return;
        {
          // A tick of a timer that has been cancelled or replaced is stale.
          std::lock_guard<std::mutex> lock(self->mutex_);
          // The null test is needed besides the comparison: after a stop status_timer_ is null,
          // and if the timer is gone too, lock() also gives null and the two would compare equal.
          if (self->status_timer_ == nullptr || self->status_timer_ != weak_timer.lock()) return;
        }
        // Runs after the lock is released, so posting events does not hold up a start or stop on
        // another thread.
        self->OnStatusTick();
      };
      // mutex_ is still held, so a tick that the queue's thread picks up early waits until the
      // token and timer are in place.
      timer->Start(kStatusIntervalMs, tick);
      delegate_queue_->PostTask(tick);  // the first tick at once
    }
  }
  // The old timer is stopped after the new one is set up; its ticks are already stale because
  // status_timer_ no longer points to it.
  if (old_timer) old_timer->Stop();
}

void AudioHardwareSystemNotificationsObserver::StopObservingIfPlayAndCaptureBothStopped() {
  std::shared_ptr<TaskTimer> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A side that is still on needs the subscription, so only the last stop removes it.
    if (capture_started_ || play_started_) return;
    timer = UnsubscribeLocked();
  }
  if (timer) timer->Stop();
}

// The caller must hold mutex_. The timer is returned and not stopped here, because its tick takes
// the same mutex: if Stop waits for a running tick, stopping under the lock would deadlock.
// Callers release the lock first. A second call finds token 0 and a null timer and has no effect.
std::shared_ptr<TaskTimer> AudioHardwareSystemNotificationsObserver::UnsubscribeLocked() {
  if (route_token_ != 0) P::NotificationCenter::Default().RemoveObserver(route_token_);
  route_token_ = 0;
  return std::exchange(status_timer_, nullptr);
}

int AudioHardwareSystemNotificationsObserver::getPlayHardwareVolume() {
  // The session's volume runs from 0 to 1, and the cast cuts off the fraction: 0.0625 gives 6.25
  // and is reported as 6.
  return static_cast<int>(Session().outputVolume() * 100);
}

// Compares each polled value with that of the previous tick and posts an event only on a
// difference, so a steady state stays silent. Playback that starts and stops again between two
// ticks leaves no trace.
void AudioHardwareSystemNotificationsObserver::OnStatusTick() {
  const bool other_playing = Session().isOtherAudioPlaying();
  if (other_playing != other_app_playing_) {
    if (other_playing) {
      PostLocalAudioEvent(kAudioLevelEvent, kAudioEventOtherAppStartPlaying,
                          "AudioDevice: other app start playing(iOS)");
    } else {
      PostLocalAudioEvent(kAudioLevelEvent, kAudioEventOtherAppStopPlaying, "AudioDevice: other app stop playing(iOS)");
    }
    other_app_playing_ = other_playing;
  }
  const int volume = getPlayHardwareVolume();
  if (volume != play_hardware_volume_) {
    PostLocalAudioEvent(kAudioLevelEvent, kAudioEventSetHardwarePlayVolume,
                        "AudioDevice: set hardware(system) play volume", std::to_string(volume));
    play_hardware_volume_ = volume;
  }
  // These two are refreshed without an event. They are as old as the last tick and stop changing
  // once the timer is stopped.
  in_voip_mode_ = Category::IsSystemInVOIPMode();
  play_device_type_ = AudioPortType::getInUsetPlayDeviceType();
}

AudioHardwareSystemNotificationsObserver::RouteChangeDetails
AudioHardwareSystemNotificationsObserver::getRouteChangeDetails(const P::Notification& notification) {
  RouteChangeDetails details;
  details.reason = RouteChangeReason(notification);
  const P::AVAudioSessionRouteDescription* previous = PreviousRoute(notification);
  // Only the reason is known in this case. With no port type set, HandleHardwarePlugged reads the
  // output in use itself.
  if (previous == nullptr) return details;
  // This is the route at the time the queue gets here, not when the notification was sent. After
  // two quick changes both may therefore see the final output.
  const std::string current = AudioPortType::getOutputPortType(Session().currentRoute());
  if (current != AudioPortType::getOutputPortType(*previous)) {
    details.has_new_output_port_type = true;
    details.new_output_port_type = current;
  }
  return details;
}

void AudioHardwareSystemNotificationsObserver::HandleRouteChange(const P::Notification& notification) {
  if (!delegate_queue_) return;
  std::weak_ptr<AudioHardwareSystemNotificationsObserver> weak = weak_from_this();
  // The notification is captured by value, since the reference is not guaranteed to live until the
  // task runs. The callback is called before the report so that the report can include its result.
  delegate_queue_->PostTask([weak, notification] {
    auto self = weak.lock();
    if (!self) return;
    DeviceErrorApple result;
    // Without a callback the result stays at its default, and the change is reported all the same.
    if (AudioHardwareSystemNotificationsCallback* callback = self->callback_) {
      const RouteChangeDetails details = getRouteChangeDetails(notification);
      result = callback->OnRouteChanged(&details);
    }
    self->ReportRouteChangeEvent(notification, result);
  });
}

void AudioHardwareSystemNotificationsObserver::ReportRouteChangeEvent(const P::Notification& notification,
                                                                      const DeviceErrorApple& result) {
  const P::AVAudioSessionRouteDescription* previous = PreviousRoute(notification);
  if (previous == nullptr) return;  // nothing to compare with
  const uint64_t reason = RouteChangeReason(notification);
  // Read again after the callback, which may have changed the category or the output override, so
  // the report shows the route that came out of the handling.
  const P::AVAudioSessionRouteDescription current = Session().currentRoute();
  const std::string prev_out = AudioPortType::getOutputPortType(*previous);
  const std::string cur_out = AudioPortType::getOutputPortType(current);
  const std::string prev_in = AudioPortType::getInputPortType(*previous);
  const std::string cur_in = AudioPortType::getInputPortType(current);
  const bool output_changed = prev_out != cur_out;
  const bool input_changed = prev_in != cur_in;
  // Many category changes leave both ports as they were; those produce no event.
  if (!output_changed && !input_changed) return;

  std::string info = "device change";
  if (output_changed) info += ", play device change from [" + PortName(prev_out) + "] to [" + PortName(cur_out) + "]";
  if (input_changed) info += ", capture device change from [" + PortName(prev_in) + "] to [" + PortName(cur_in) + "]";
  info += ", reason [" + ReasonName(reason) + "]";
  if (result.IsFailed()) info += ", but failed to handle it, " + result.GetMessage();

  Json::Value report(Json::objectValue);
  report["info"] = info;
  const bool plug = reason == P::AVAudioSessionRouteChangeReasonNewDeviceAvailable ||
                    reason == P::AVAudioSessionRouteChangeReasonOldDeviceUnavailable;
  // The key is present only if a plug event changed whether a headset is in use. Speaker to wired
  // gives true, wired to speaker gives false, and wired to Bluetooth leaves the key out because
  // both are headsets. The input is consulted only when the output did not change.
  if (plug) {
    if (output_changed) {
      if (AudioPortType::isOutputHeadset(prev_out) != AudioPortType::isOutputHeadset(cur_out)) {
        report["isChangedToHeadset"] = AudioPortType::isOutputHeadset(cur_out);
      }
    } else if (AudioPortType::isInputHeadset(prev_in) != AudioPortType::isInputHeadset(cur_in)) {
      report["isChangedToHeadset"] = AudioPortType::isInputHeadset(cur_in);
    }
  }

  // Value 1 records an arrival and 0 a removal. An arrival is classified by the new output; a
  // removal needs the previous output, since the current one no longer shows the headset.
  if (plug && output_changed) {
    if (reason == P::AVAudioSessionRouteChangeReasonNewDeviceAvailable) {
      const int32_t type = AudioPortType::getOutputDeviceType(cur_out);
      if (type == kDeviceWiredHeadSet) RecordHeadsetEvent(kRecorderWiredHeadset, 1);
      if (type == kDeviceBluetoothHeadSet) RecordHeadsetEvent(kRecorderBluetoothHeadset, 1);
    } else if (!AudioPortType::isOutputHeadset(cur_out)) {
      const int32_t type = AudioPortType::getOutputDeviceType(prev_out);
      if (type == kDeviceWiredHeadSet) RecordHeadsetEvent(kRecorderWiredHeadset, 0);
      if (type == kDeviceBluetoothHeadSet) RecordHeadsetEvent(kRecorderBluetoothHeadset, 0);
    }
  }

  PostLocalAudioEvent(kAudioLevelEvent, kAudioEventPlayDeviceChanged, "AudioDevice: current play device changed",
                      CompactJson(report));
}

// ---------------------------------------------------------------------------
// Lifelong observer

std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver>
AudioHardwareSystemNotificationsLifelongObserver::Create(std::shared_ptr<MessageLoop> delegate_queue) {
  std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> observer(
      new AudioHardwareSystemNotificationsLifelongObserver(std::move(delegate_queue)));
  // Notifications tell only of later changes, so the state at creation is asked for once. Without
  // a queue the answer could not be stored. This and Subscribe use weak_from_this, which works
  // only after the shared_ptr above exists, so neither can move into the constructor.
  if (observer->delegate_queue_) observer->updateApplicationActiveState();
  observer->Subscribe();
  return observer;
}

AudioHardwareSystemNotificationsLifelongObserver::AudioHardwareSystemNotificationsLifelongObserver(
    std::shared_ptr<MessageLoop> delegate_queue)
    : delegate_queue_(std::move(delegate_queue)) {}

AudioHardwareSystemNotificationsLifelongObserver::~AudioHardwareSystemNotificationsLifelongObserver() {
  // Several handlers capture a raw this, so the tokens must be removed before the object goes.
  for (auto token : tokens_) P::NotificationCenter::Default().RemoveObserver(token);
}

void AudioHardwareSystemNotificationsLifelongObserver::setDelegate(
    std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserverDelegate> delegate) {
  // The lock is needed because the end of an interruption reads delegate_ on the queue while this
  // may run on another thread. The delegate is held weakly and may disappear at any time.
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

void AudioHardwareSystemNotificationsLifelongObserver::Subscribe() {
  auto& center = P::NotificationCenter::Default();
  std::weak_ptr<void> owner = weak_from_this();
  auto add = [&](const char* name, P::NotificationCenter::Observer observer) {
    // The token is kept for the destructor, which is the only place that unsubscribes.
    tokens_.push_back(center.AddObserver(name, owner, std::move(observer)));
  };
  add(P::AVAudioSessionInterruptionNotification, [this](const P::Notification& n) { HandleInterruption(n); });
  add(P::kApplicationDidEnterBackgroundNotification, [](const P::Notification&) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s application enters background", kLogTag);
  });
  // An application also resigns active without going to the background, for instance under an
  // incoming call alert. That is why the active state is cleared here and the background handler
  // only logs.
  add(P::kApplicationWillResignActiveNotification, [this](const P::Notification&) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s application becomes inactive", kLogTag);
    SetAppActiveOnQueue(false);
  });
  add(P::kApplicationDidBecomeActiveNotification, [this](const P::Notification&) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s application becomes active", kLogTag);
    SetAppActiveOnQueue(true);
  });
  add(P::AVAudioSessionMediaServicesWereLostNotification, [](const P::Notification&) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s media services were lost!!!", kLogTag);
  });
  add(P::AVAudioSessionMediaServicesWereResetNotification, [](const P::Notification&) {
    zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s media services were reset!!!", kLogTag);
  });
}

// app_active_ is written in a queue task, not on the thread of the notification, so other work on
// the queue sees it change only between tasks.
void AudioHardwareSystemNotificationsLifelongObserver::SetAppActiveOnQueue(bool active) {
  asyncRun([active](AudioHardwareSystemNotificationsLifelongObserver& self) { self.app_active_ = active; });
}

void AudioHardwareSystemNotificationsLifelongObserver::updateApplicationActiveState() {
  std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserver> weak = weak_from_this();
  // UIKit's application state belongs to the main thread, so it is read there and then posted to
  // the delegate queue. Two hops lie between creation and the stored value; until then app_active_
  // keeps its initial value.
  P::DispatchQueue::Main().Async([weak] {
    const bool active = P::CurrentApplicationState() == P::ApplicationState::kActive;
    if (auto self = weak.lock()) self->SetAppActiveOnQueue(active);
  });
}

// The start of an interruption is marked and reported at once on the notifying thread, while the
// end goes through the queue because the delegate has work to do there. A missing or mistyped type
// changes nothing.
void AudioHardwareSystemNotificationsLifelongObserver::HandleInterruption(const P::Notification& notification) {
  const std::optional<uint64_t> type = ReadUnsigned(notification, P::AVAudioSessionInterruptionTypeKey);
  if (!type) return;
  if (*type == P::AVAudioSessionInterruptionTypeBegan) {
    interrupted_ = true;
    PostLocalAudioEvent(kAudioLevelEvent, kAudioEventInterrupted, "AudioDevice: interrupted by other app or system");
  } else if (*type == P::AVAudioSessionInterruptionTypeEnded) {
    asyncRun([](AudioHardwareSystemNotificationsLifelongObserver& self) {
      std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserverDelegate> delegate;
      {
        std::lock_guard<std::mutex> lock(self.delegate_mutex_);
        // The lock covers only the copy to a strong pointer. onInterruption then runs without it,
        // so the delegate may call setDelegate without deadlock and cannot be destroyed during the
        // call.
        delegate = self.delegate_.lock();
      }
      // With no delegate nothing is resumed, so no resume event is posted either.
      if (!delegate) return;
      // The argument false says that the interruption is over. The event follows the call so that
      // it can carry the result's message.
      const DeviceErrorApple result = delegate->onInterruption(false);
      PostLocalAudioEvent(kAudioLevelEvent, kAudioEventResumeFromInterruption, "AudioDevice: resume from interruption",
                          result.GetMessage());
    });
    // Set without waiting for the block above, so interrupted_ can be false before the delegate
    // has resumed.
    interrupted_ = false;
  } else {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s interruption of unknown type %llu ignored", kLogTag,
            static_cast<unsigned long long>(*type));
  }
}

// Returns before the block has run, and drops it silently when there is no queue, the block is
// empty or the observer has gone by then. The strong pointer taken in the task keeps the observer
// alive while the block uses it.
void AudioHardwareSystemNotificationsLifelongObserver::asyncRun(Block block) {
  if (!delegate_queue_ || !block) return;
  std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserver> weak = weak_from_this();
  delegate_queue_->PostTask([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void AudioHardwareSystemNotificationsLifelongObserver::syncRun(Block block) {
  if (!delegate_queue_ || !block) return;
  // On the queue's own thread the block runs directly. Waiting there would deadlock, because the
  // thread would be blocked on a task that only it can run.
  if (delegate_queue_->BelongsToCurrentThread()) {
    block(*this);
    return;
  }
  std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserver> weak = weak_from_this();
  // A packaged_task can only be moved; holding it in a shared_ptr makes the posted lambda
  // copyable, as a std::function requires.
  auto task = std::make_shared<std::packaged_task<void()>>([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
  std::future<void> done = task->get_future();
  delegate_queue_->PostTask([task] { (*task)(); });
  task.reset();  // a dropped block breaks the promise instead of waiting forever
  try {
    // Waits until the block has run, and passes on an exception thrown by it. Only a future_error,
    // which a dropped task causes, is caught below. If the observer is gone, the task finishes
    // normally without running the block.
    done.get();
  } catch (const std::future_error&) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s delegate queue dropped a synchronous block", kLogTag);
  }
}

// The delay does not keep the observer alive: if it is destroyed in the meantime, the block is
// discarded unrun. No handle is returned, so a caller cannot cancel, and the block has to check
// for itself whether its work is still wanted.
void AudioHardwareSystemNotificationsLifelongObserver::runAfter(int delay_ms, Block block) {
  if (!delegate_queue_ || !block) return;
  std::weak_ptr<AudioHardwareSystemNotificationsLifelongObserver> weak = weak_from_this();
  delegate_queue_->PostDelayTask(delay_ms, [weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

}  // namespace zvmorvik::audio

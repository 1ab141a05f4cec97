/*
 * Runs the audio device for capture and play. Most public calls post a task to one control loop,
 * where the internal start and stop methods drive the hardware manager, the 3A processor, the
 * observers and the guard, and outcomes go out as local audio events. State that other threads
 * read is kept in atomics; what comes from the hardware manager is copied into them after each
 * task that goes through Post(). A successful start is announced separately, by
 * captureStartSuccessfully() and playStartSuccessfully(). Both sides share one watchdog, made at
 * the first start and dropped at the last stop.
 */
#include "audio/device/zvc_audio_device_apple_impl.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "audio/device/audio_device_log.h"
#include "audio/device/device_events.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/processing/audio_3a_async_processor.h"
#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "audio/processing/audio_3a_processor_manager.h"
#include "audio/processing/audio_3a_strategy_manager.h"
#include "audio/processing/audio_abnormal_detect_wrapper.h"
#include "audio/processing/audio_play_preprocessor.h"
#include "audio/processing/obra_file_manager.h"
#include "base/loop/message_loop.h"
#include "base/status/status_bucket.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"
#include "platform/audio/virtual_audio_session.h"
#include "platform/dispatch_queue.h"

namespace zvmorvik::audio {

namespace {
constexpr char kTag[] = "AudioEngine:Device";
constexpr char kControlQueueName[] = "com.brelsen.morvik.audio_device";

void Raise(int level, int code, const char* text, const std::string& detail) {
  PostLocalAudioEvent(level, code, text, detail);
}
}  // namespace

namespace {
// The process-wide device. Both are left alive at exit: audio threads may
// still reach the device while statics are destroyed.
std::mutex& SharedInstanceMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<ZVCAudioDeviceAppleImpl>& SharedInstanceSlot() {
  static auto* slot = new std::shared_ptr<ZVCAudioDeviceAppleImpl>;
  return *slot;
}
}  // namespace

std::shared_ptr<ZVCAudioDeviceAppleImpl> ZVCAudioDeviceAppleImpl::sharedInstance() {
  std::lock_guard<std::mutex> lock(SharedInstanceMutex());
  std::shared_ptr<ZVCAudioDeviceAppleImpl>& slot = SharedInstanceSlot();
  // The device is built and initialised with the lock held, so threads that race for the first
  // call get the same instance. The null clock is handed on as it is to the parts init() makes.
  if (!slot) slot = CreateForTesting(nullptr);
  return slot;
}

void ZVCAudioDeviceAppleImpl::ReleaseSharedInstanceForTesting() {
  std::shared_ptr<ZVCAudioDeviceAppleImpl> released;
  {
    std::lock_guard<std::mutex> lock(SharedInstanceMutex());
    // The slot is emptied under the lock, but the stops and the wait below happen outside it, so a
    // control-loop task that asks for sharedInstance() meanwhile cannot deadlock with this thread.
    released.swap(SharedInstanceSlot());
  }
  if (!released) return;
  released->stopCapture();
  released->stopPlay();
  // The posted stops hold the device weakly, so this reference has to last until they have run;
  // dropped earlier, it would make them do nothing.
  released->WaitIdleForTesting();
}

std::shared_ptr<ZVCAudioDeviceAppleImpl> ZVCAudioDeviceAppleImpl::CreateForTesting(ClockNs clock) {
  // The last reference may be dropped by a callback on one of the device's
  // own threads (a weak delegate locked on the 3A worker, the guard loop or
  // the control loop). Destroying there would join or free the very thread
  // that runs the destructor, so that release hands the device to a thread
  // of its own.
  std::shared_ptr<ZVCAudioDeviceAppleImpl> device(
      new ZVCAudioDeviceAppleImpl(std::move(clock)), [](ZVCAudioDeviceAppleImpl* d) {
        if (d->onOwnThread()) {
          std::thread([d] { delete d; }).detach();
        } else {
          delete d;
        }
      });
  device->init();
  return device;
}

ZVCAudioDeviceAppleImpl::ZVCAudioDeviceAppleImpl(ClockNs clock) : clock_(std::move(clock)) {}

// Kept apart from the constructor because weak_from_this() gives an empty pointer until a
// shared_ptr owns the object. The adapters, the processor and the observers get only this weak
// reference, so none of them keeps the device alive through it.
void ZVCAudioDeviceAppleImpl::init() {
  std::weak_ptr<ZVCAudioDeviceAppleImpl> weak = weak_from_this();
  control_ = MessageLoop::CreateWithClockForTesting(kControlQueueName, clock_);
  processor_ = Audio3aProcessorManager::Create();
  processor_->setProcessedDataDelegate(weak);
  hardware_ = HardwareManagerFactory::CreateManager();
  hardware_adapter_ = AudioHardwareCallbackAdapter::Create(weak);
  hardware_->SetCaptureDataCallback(hardware_adapter_->getCaptureDataCallback());
  hardware_->SetPlayDataCallback(hardware_adapter_->getPlayDataCallback());
  hardware_->SetEventCallback(hardware_adapter_->getEventCallback());
  // The cast gives null when the manager made by the factory does not implement the route callback
  // interface.
  observers_ = CreateDeviceObservers(control_, dynamic_cast<AudioHardwareSystemNotificationsCallback*>(hardware_.get()),
                                     weak);
  strategy_ = std::make_unique<Audio3aStrategyManager>();
  ai_model_files_ = std::make_unique<AdspAIModelFilesManagerApple>(clock_);
  guard_ = std::make_unique<AudioDeviceCaptureGuard>(clock_);
  guard_adapter_ = AudioCaptureGuardCallbackAdapter::Create(weak);
  guard_->SetCallback(guard_adapter_->getCallback());
  // On a low-performance device the detector stays null, so code that uses it has to test it
  // first, as getStatus() does.
  if (!ZVCSystemUtil::isLowPerformanceDevice()) detector_ = std::make_unique<AudioAbnormalDetectWrapper>();
  // Both first-data tasks are made once and can be posted again for later starts. The capture time
  // is read when the task runs, not when it is posted. Unlike work sent through Post(), they do
  // not refresh the cached state afterwards.
  first_capture_task_ = std::make_shared<const std::function<void()>>([weak] {
    if (auto self = weak.lock()) self->captureStartSuccessfully(self->first_capture_time_.load());
  });
  first_play_task_ = std::make_shared<const std::function<void()>>([weak] {
    if (auto self = weak.lock()) self->playStartSuccessfully();
  });
  // Gives the cached values a first reading, so that getters called before any task has run do not
  // return mere defaults.
  RefreshCachedState();
}

ZVCAudioDeviceAppleImpl::~ZVCAudioDeviceAppleImpl() {
  // The units stop (waiting for a running pass) before what they call goes.
  daemon_.store(nullptr);
  // Route notices call the hardware manager on the control loop: detach
  // them, and let one already running finish, before the manager goes.
  observers_.route->detachCallback();
  if (!control_->BelongsToCurrentThread()) {
    // A marker task is queued behind the work already waiting, and its completion shows that this
    // work is done. On the control loop itself the wait would block the very task it waits for,
    // hence the check above. After 5 s the teardown goes on regardless; the promise is shared so
    // that a late marker still has something to set.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> drained = done->get_future();
    control_->PostTask([done] { done->set_value(); });
    drained.wait_for(std::chrono::seconds(5));
  }
  hardware_.reset();
  guard_.reset();
  if (processor_) processor_->stop();
  control_->Quit();
}

// Tells the deleter whether it runs on a thread that the destructor would have to wait for. The
// control loop and the guard are null until init() has made them, hence the null checks.
bool ZVCAudioDeviceAppleImpl::onOwnThread() const {
  return (control_ && control_->BelongsToCurrentThread()) || (guard_ && guard_->OnGuardLoop()) ||
         Audio3aAsyncProcessor::OnWorkerThread();
}

// Queued work does not keep the device alive: tasks still waiting when the last reference goes are
// skipped. While a task runs, the locked pointer holds the device, so the last reference can be
// dropped right here on the control loop, a case the deleter in CreateForTesting() handles.
void ZVCAudioDeviceAppleImpl::Post(std::function<void(ZVCAudioDeviceAppleImpl&)> task) {
  std::weak_ptr<ZVCAudioDeviceAppleImpl> weak = weak_from_this();
  control_->PostTask([weak, task = std::move(task)] {
    if (auto self = weak.lock()) {
      task(*self);
      self->RefreshCachedState();
    }
  });
}

// Waits up to 10 s for a marker queued behind the present tasks and returns false on timeout. Do
// not call it on the control loop, where it would wait for a task that cannot start.
bool ZVCAudioDeviceAppleImpl::WaitIdleForTesting() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  control_->PostTask([done] { done->set_value(); });
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

bool ZVCAudioDeviceAppleImpl::is3aStartedForTesting() const { return processor_->isAsyncStarted(); }

// Copies the manager's values into atomics so that fillFactors() and onGet3aStrategy() need not
// enter the manager. The copies are as old as the last refresh, so code that changes the hardware
// outside Post() has to call this itself.
void ZVCAudioDeviceAppleImpl::RefreshCachedState() {
  if (!hardware_) return;
  system_volume_type_.store(static_cast<int32_t>(hardware_->GetSystemVolumeType()));
  in_use_play_hardware_.store(hardware_->GetInUsePlayHardware().type);
  voip_mode_expected_.store(hardware_->IsVOIPModeExpected());
}

// Each part brings its own leading comma, so the result can be appended to a message as it is: in
// the background and interrupted gives ", APP is in backgroud, APP is interrupted". It is empty
// when none of the states holds.
std::string ZVCAudioDeviceAppleImpl::getAPPStates() const {
  std::string s;
  if (isInBackground()) s += ", APP is in backgroud";
  if (isOtherAPPPlaying()) s += ", other APP is playing";
  if (isInterrupted()) s += ", APP is interrupted";
  return s;
}

bool ZVCAudioDeviceAppleImpl::isInterrupted() const { return observers_.lifelong->isInterrupted(); }
bool ZVCAudioDeviceAppleImpl::isInBackground() const { return !observers_.lifelong->isAPPActive(); }
bool ZVCAudioDeviceAppleImpl::isOtherAPPPlaying() const { return observers_.route->isOtherAPPPlaying(); }
bool ZVCAudioDeviceAppleImpl::onGetVOIPModeState() const { return observers_.route->isInVOIPMode(); }

void ZVCAudioDeviceAppleImpl::muteCapture(bool mute) {
  KIVO_DEVICE_LOG("%s public api call : %s:%d", kTag, "muteCapture:", mute ? 1 : 0);
}

// --- Capture.

void ZVCAudioDeviceAppleImpl::startCapture(int sample_rate, int channels) {
  KIVO_DEVICE_LOG("%s public api call : %s", kTag, "startCapture:channels:");
  Post([sample_rate, channels](ZVCAudioDeviceAppleImpl& d) { d.startCaptureWithPermission(sample_rate, channels); });
}

void ZVCAudioDeviceAppleImpl::startCaptureWithPermission(int sample_rate, int channels) {
  if (capture_started_.load()) return;
  auto& session = kivo::platform::VirtualAudioSession::sharedInstance();
  // Status 3 starts at once, 0 asks for access first, 1 and 2 raise the no-permission error, and
  // any other value is ignored without an event.
  switch (session.authorizationStatus()) {
    case 3:
      startCaptureTask(sample_rate, channels);
      break;
    case 0: {
      // The request is made on the main queue and its answer need not arrive on the control loop,
      // so a granted start goes back through Post(). Another start may have got in by then; the
      // started check in startCaptureInternal() turns the later one into a no-op.
      std::weak_ptr<ZVCAudioDeviceAppleImpl> weak = weak_from_this();
      kivo::platform::DispatchQueue::Main().Async([weak, sample_rate, channels] {
        kivo::platform::VirtualAudioSession::sharedInstance().requestAccess([weak, sample_rate, channels](bool granted) {
          auto self = weak.lock();
          if (!self) return;
          if (granted) {
            self->Post([sample_rate, channels](ZVCAudioDeviceAppleImpl& d) { d.startCaptureTask(sample_rate, channels); });
          } else {
            Raise(kAudioLevelError, kAudioErrorNoMicPermission, "AudioDevice: has no microphone permision",
                  DeviceErrorApple().GetMessage());
          }
        });
      });
      break;
    }
    case 1:
    case 2:
      Raise(kAudioLevelError, kAudioErrorNoMicPermission, "AudioDevice: has no microphone permision",
            DeviceErrorApple().GetMessage());
      break;
    default:
      break;
  }
}

void ZVCAudioDeviceAppleImpl::startCaptureTask(int sample_rate, int channels) {
  DeviceErrorApple r = startCaptureInternal(sample_rate, channels);
  // Only failure is reported here. Success is announced by captureStartSuccessfully(), which also
  // knows how long the start took.
  if (r.IsFailed()) {
    r.AppendAdditionalMessage(hardware_->GetCaptureHardwareDetails());
    r.AppendAdditionalMessage(getAPPStates());
    Raise(kAudioLevelWarning, kAudioWarningStartCaptureDeviceFailed, "AudioDevice: start capture device failed",
          r.GetMessage());
  }
}

DeviceErrorApple ZVCAudioDeviceAppleImpl::startCaptureInternal(int sample_rate, int channels) {
  if (capture_started_.load()) {
    KIVO_DEVICE_LOG("%s capture has be started, ignore!", kTag);
    return {};
  }
  // Has to come before capture_started_ is set: the watchdog is created only while neither side
  // counts as started.
  createWatchdogIfNeeded();
  // The first-data mark, the times and the format are set before the hardware opens, since data
  // may arrive while OpenCapture() is still running and would otherwise meet the values of the
  // previous run.
  first_data_captured_.store(false);
  first_capture_time_.store(0);
  start_capture_time_ = zvf_gettickcount();
  capture_loop_monitor_.store(std::make_shared<LoopHealthMonitor>());
  capture_rate_.store(sample_rate);
  capture_channels_.store(channels);
  capture_bits_.store(16);
  strategy_->setup(static_cast<int>(low_latency_.load()));
  // Capture runs at the requested rate while the 3A processor works at the rate the strategy
  // manager prefers for it, so the processor is given both.
  const int process_rate = Audio3aStrategyManager::getPrefferedSampleRate(sample_rate, channels);
  processor_->start(sample_rate, process_rate);
  // Set before the hardware opens, because the data path turns buffers away while capture does not
  // count as started. After a failed open the flag stays set, further starts are ignored, and
  // stopCapture() is what takes the setup down again.
  capture_started_.store(true);
  DeviceErrorApple r = hardware_->OpenCapture();
  if (r.IsFailed()) return r;
  const Hardware hw = hardware_->GetInUseCaptureHardware();
  // Reached only when the hardware has opened, so after a failed start the route observer does not
  // count capture as running.
  observers_.route->startCaptureObservation(&hw);
  return {};
}

void ZVCAudioDeviceAppleImpl::stopCapture() {
  KIVO_DEVICE_LOG("%s public api call : %s", kTag, "stopCapture");
  Post([](ZVCAudioDeviceAppleImpl& d) {
    DeviceErrorApple r = d.stopCaptureInternal();
    // A stop that finds capture already stopped returns an empty result as well, so it is reported
    // by the same success event as one that closed the hardware.
    if (r.IsFailed()) {
      r.AppendAdditionalMessage(d.hardware_->GetCaptureHardwareDetails());
      r.AppendAdditionalMessage(d.getAPPStates());
      Raise(kAudioLevelWarning, kAudioWarningStopCaptureDeviceFailed, "AudioDevice: stop capture device failed",
            r.GetMessage());
    } else {
      Raise(kAudioLevelEvent, kAudioEventStopCaptureDeviceSuccess, "AudioDevice: stop capture device success",
            d.hardware_->GetCaptureHardwareDetails());
    }
  });
}

DeviceErrorApple ZVCAudioDeviceAppleImpl::stopCaptureInternal() {
  if (!capture_started_.load()) {
    KIVO_DEVICE_LOG("%s capture has be stopped, ignore!", kTag);
    return {};
  }
  // Cleared before anything is taken down, so that new buffers are turned away first. The watchdog
  // release at the end also depends on it: with the flag still set it would do nothing.
  capture_started_.store(false);
  observers_.route->stopCaptureObservation();
  // A failed close does not cut the teardown short; its result is kept and returned once
  // everything else has been stopped.
  DeviceErrorApple r = hardware_->CloseCapture();
  processor_->stop();
  strategy_->shutdown();
  guard_->Stop();
  capture_loop_monitor_.store(nullptr);
  // Ear monitoring ends with capture and has to be switched on again for the next run.
  ear_monitoring_.store(false);
  capture_rate_.store(0);
  capture_channels_.store(0);
  capture_bits_.store(0);
  // The meter belongs to the I/O thread; with capture stopped a racing
  // buffer no longer reaches it (the path stops at the started check).
  energy_meter_.Reset();
  releaseWatchdogIfNeeded();
  return r;
}

void ZVCAudioDeviceAppleImpl::pauseCapture() {
  KIVO_DEVICE_LOG("%s public api call : %s", kTag, "pauseCapture");
  Post([](ZVCAudioDeviceAppleImpl& d) {
    DeviceErrorApple r = d.pauseCaptureInternal();
    if (r.IsFailed()) {
      r.AppendAdditionalMessage("pause capture failed");
      r.AppendAdditionalMessage(d.getAPPStates());
      Raise(kAudioLevelWarning, kAudioWarningPauseCaptureDeviceFailed, "AudioDevice: pause capture device failed",
            r.GetMessage());
    } else {
      Raise(kAudioLevelEvent, kAudioEventPauseCapture, "AudioDevice: pause capture", "");
    }
  });
}

// Only the hardware pauses. capture_started_ stays set and the 3A processor, the guard and the
// route observation are left running, so a start during the pause is ignored and
// resumeCaptureInternal() has nothing to rebuild.
DeviceErrorApple ZVCAudioDeviceAppleImpl::pauseCaptureInternal() {
  if (!capture_started_.load()) {
    KIVO_DEVICE_LOG("%s capture has not been started!", kTag);
    return {};
  }
  return hardware_->PauseCapture();
}

void ZVCAudioDeviceAppleImpl::resumeCapture() {
  KIVO_DEVICE_LOG("%s public api call : %s", kTag, "resumeCapture");
  Post([](ZVCAudioDeviceAppleImpl& d) {
    DeviceErrorApple r = d.resumeCaptureInternal();
    if (r.IsFailed()) {
      r.AppendAdditionalMessage(d.hardware_->GetCaptureHardwareDetails());
      r.AppendAdditionalMessage(d.getAPPStates());
      Raise(kAudioLevelWarning, kAudioWarningRestartCaptureDeviceFailed, "AudioDevice: restart capture device failed",
            r.GetMessage());
    } else {
      Raise(kAudioLevelEvent, kAudioEventResumeCapture, "AudioDevice: resume capture",
            d.hardware_->GetCaptureHardwareDetails());
    }
  });
}

DeviceErrorApple ZVCAudioDeviceAppleImpl::resumeCaptureInternal() {
  if (!capture_started_.load()) {
    KIVO_DEVICE_LOG("%s capture has not been started , ignore to resume!", kTag);
    return {};
  }
  return hardware_->ResumeCapture();
}

// Takes effect once per start, since startCaptureInternal() clears the mark tested here. A start
// at tick 1000 with first data at 1250 reports "cost 250 MS"; the signed cast shows a time before
// the start as a small negative number instead of a huge one.
void ZVCAudioDeviceAppleImpl::captureStartSuccessfully(uint64_t time) {
  if (first_data_captured_.load()) return;
  first_data_captured_.store(true);
  const std::string text = "Mic:" + hardware_->GetCaptureHardwareDetails() + ", cost " +
                           std::to_string(static_cast<long long>(time - start_capture_time_)) + " MS";
  Raise(kAudioLevelEvent, kAudioEventStartCaptureDeviceSuccess, "AudioDevice: start capture device success", text);
  hardware_->SwitchToSpeakerIfNeeded();
  // This task may have been queued before a stop that ran first. Without the check the guard would
  // start with a rate, channel count and sample size of 0, and no stop would be left to end it.
  if (capture_started_.load()) {
    guard_->SetConfig(50, 150);
    guard_->Start(capture_rate_.load(), capture_channels_.load(), capture_bits_.load());
  }
  ai_model_files_->ApplyFiles();
}

// --- Playout.

void ZVCAudioDeviceAppleImpl::startPlay() {
  KIVO_DEVICE_LOG("%s public api call : %s", kTag, "startPlay");
  Post([](ZVCAudioDeviceAppleImpl& d) {
    DeviceErrorApple r = d.startPlayInternal();
    if (r.IsFailed()) {
      r.AppendAdditionalMessage(d.hardware_->GetPlayHardwareDetails());
      r.AppendAdditionalMessage(d.getAPPStates());
      Raise(kAudioLevelWarning, kAudioWarningStartPlayDeviceFailed, "AudioDevice: start play device failed",
            r.GetMessage());
    }
  });
}

DeviceErrorApple ZVCAudioDeviceAppleImpl::startPlayInternal() {
  if (play_started_.load()) {
    KIVO_DEVICE_LOG("%s play has be started, ignore!", kTag);
    return {};
  }
  // As for capture, the watchdog comes before the started flag, and the first-data mark, monitor
  // and preprocessor before OpenPlay(), which may already ask for data.
  createWatchdogIfNeeded();
  first_data_played_.store(false);
  play_loop_monitor_.store(std::make_shared<LoopHealthMonitor>());
  // Made anew for each start with the low-latency value of this moment. stopPlayInternal() leaves
  // it in place, so it lives until the next start replaces it.
  play_preprocessor_.store(std::make_shared<AudioPlayPreprocessor>(weak_from_this(), low_latency_.load()));
  play_started_.store(true);
  DeviceErrorApple r = hardware_->OpenPlay();
  if (r.IsFailed()) return r;
  const Hardware hw = hardware_->GetInUsePlayHardware();
  observers_.route->startPlayObservation(&hw);
  return {};
}

void ZVCAudioDeviceAppleImpl::stopPlay() {
  KIVO_DEVICE_LOG("%s public api call : %s", kTag, "stopPlay");
  Post([](ZVCAudioDeviceAppleImpl& d) {
    DeviceErrorApple r = d.stopPlayInternal();
    if (r.IsFailed()) {
      r.AppendAdditionalMessage(d.hardware_->GetPlayHardwareDetails());
      r.AppendAdditionalMessage(d.getAPPStates());
      Raise(kAudioLevelWarning, kAudioWarningStopPlayDeviceFailed, "AudioDevice: stop play device failed",
            r.GetMessage());
    } else {
      Raise(kAudioLevelEvent, kAudioEventStopPlayDeviceSuccess, "AudioDevice: stop play device success",
            d.hardware_->GetPlayHardwareDetails());
    }
  });
}

DeviceErrorApple ZVCAudioDeviceAppleImpl::stopPlayInternal() {
  if (!play_started_.load()) {
    KIVO_DEVICE_LOG("%s play has be stopped, ignore!", kTag);
    return {};
  }
  // Cleared first because releaseWatchdogIfNeeded() below looks at both flags. If capture still
  // runs, the watchdog stays for it.
  play_started_.store(false);
  observers_.route->stopPlayObservation();
  DeviceErrorApple r = hardware_->ClosePlay();
  play_loop_monitor_.store(nullptr);
  releaseWatchdogIfNeeded();
  return r;
}

// Acts once per start: startPlayInternal() clears the mark, and repeated calls after that return
// at once. The switch to the speaker waits until play is known to work.
void ZVCAudioDeviceAppleImpl::playStartSuccessfully() {
  if (first_data_played_.load()) return;
  first_data_played_.store(true);
  Raise(kAudioLevelEvent, kAudioEventStartPlayDeviceSuccess, "AudioDevice: start play device success",
        hardware_->GetPlayHardwareDetails());
  hardware_->SwitchToSpeakerIfNeeded();
}

// --- Watchdog, interruptions, hardware reports.

void ZVCAudioDeviceAppleImpl::createWatchdogIfNeeded() {
  // The second side to start finds the first one's flag set and keeps the existing watchdog. The
  // restart switch and the interval are read here, so the values present at the first start are
  // the ones handed over.
  if (auto_restart_.load() && !capture_started_.load() && !play_started_.load()) {
    daemon_.store(AudioUnitThreadDaemon::Create(control_, weak_from_this(), auto_restart_interval_ms_.load()));
  }
}

void ZVCAudioDeviceAppleImpl::releaseWatchdogIfNeeded() {
  // Callers clear their own flag first. The interruption mark is dropped along with the watchdog,
  // so that one left over from this run does not hold back restarts in the next.
  if (!capture_started_.load() && !play_started_.load()) {
    daemon_.store(nullptr);
    observers_.lifelong->setInterrupted(false);
  }
}

bool ZVCAudioDeviceAppleImpl::onGetCaptureState() { return capture_started_.load() && !hardware_->IsCapturePaused(); }

void ZVCAudioDeviceAppleImpl::onNeedRestartAudioUnit() {
  // Both conditions are needed to skip: an interrupted app in the foreground is still restarted.
  // The activity flag may be out of date, so a new reading is requested; it arrives later through
  // the queues and counts for the next attempt, not this one.
  if (isInBackground() && isInterrupted()) {
    KIVO_DEVICE_LOG("%s ignore restart when system audio is interrupted and app is in background!", kTag);
    observers_.lifelong->updateApplicationActiveState();
    return;
  }
  // One restart serves both sides. With capture and play both running it is reported as a capture
  // restart, and the event goes out whether or not it worked, with the result in its text.
  const DeviceErrorApple r = hardware_->ForceRestart();
  if (capture_started_.load()) {
    Raise(kAudioLevelEvent, kAudioEventRestartCaptureDevice, "AudioDevice: restart capture device", r.GetMessage());
  } else {
    Raise(kAudioLevelEvent, kAudioEventRestartPlayDevice, "AudioDevice: restart play device", r.GetMessage());
  }
  // Needed because this method is not wrapped in Post() here, and a restart may change the
  // hardware in use or the expected mode.
  RefreshCachedState();
}

DeviceErrorApple ZVCAudioDeviceAppleImpl::onInterruption(bool began) {
  // The beginning of an interruption needs no action on the hardware; its end forces a restart,
  // whose result goes back to the caller.
  if (began) return {};
  DeviceErrorApple r = hardware_->ForceRestart();
  RefreshCachedState();
  return r;
}

void ZVCAudioDeviceAppleImpl::onAudioUnitEvent(const DeviceErrorApple& event) {
  // A start event after the first data has been seen means that the unit came up again within the
  // same capture, so the 3A processor drops what it built up before the break. During the initial
  // start the first-data mark is still false and nothing is reset.
  if (event.event_code == kAudioEventStartCaptureDeviceSuccess && capture_started_.load() &&
      first_data_captured_.load()) {
    processor_->reset();
  }
}

void ZVCAudioDeviceAppleImpl::onAudioUnitError(const DeviceErrorApple& error) {
  // May come from the audio I/O thread (the 50th render failure): the event
  // is raised from the control loop.
  if (error.event_code != kAudioWarningVolumeTypeSwitchFailed &&
      error.event_code != kAudioWarningRestoreSessionCategoryFailed)
    return;
  // The task outlives this call, so it needs its own copy of the error. The app states are added
  // when the task runs and describe that moment, not the one of the failure.
  DeviceErrorApple copy = error;
  Post([copy](ZVCAudioDeviceAppleImpl& d) mutable {
    copy.AppendAdditionalMessage(d.getAPPStates());
    if (copy.event_code == kAudioWarningVolumeTypeSwitchFailed) {
      Raise(kAudioLevelWarning, kAudioWarningVolumeTypeSwitchFailed, "AudioDevice: volume type switch failed",
            copy.GetMessage());
    } else {
      Raise(kAudioLevelWarning, kAudioWarningRestoreSessionCategoryFailed,
            "AudioDevice: restore audio session category failed\xEF\xBC\x88iOS\xEF\xBC\x89", copy.GetMessage());
    }
  });
}

// --- Simple forwarders.

void ZVCAudioDeviceAppleImpl::setDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) {
  // The callback is held weakly, so its owner must keep it alive. It is replaced when the task
  // runs, which means the previous one can still be in use for a short time after this call
  // returns.
  Post([callback](ZVCAudioDeviceAppleImpl& d) { d.capture_callback_.store(callback); });
}
void ZVCAudioDeviceAppleImpl::setDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) {
  Post([callback](ZVCAudioDeviceAppleImpl& d) { d.play_callback_.store(callback); });
}
void ZVCAudioDeviceAppleImpl::setIsEarMonitoringEnabled(bool enabled) {
  Post([enabled](ZVCAudioDeviceAppleImpl& d) { d.ear_monitoring_.store(enabled); });
}
void ZVCAudioDeviceAppleImpl::enableSoftAEC(bool e) {
  // The 3A switches go into the strategy, and take effect through the result that
  // onGet3aStrategy() and getStatus() ask of it.
  Post([e](ZVCAudioDeviceAppleImpl& d) { d.strategy_->enableAec(e); });
}
void ZVCAudioDeviceAppleImpl::enableSoftANS(bool e) {
  Post([e](ZVCAudioDeviceAppleImpl& d) { d.strategy_->enableAns(e); });
}
void ZVCAudioDeviceAppleImpl::enableSoftAGC(bool e) {
  Post([e](ZVCAudioDeviceAppleImpl& d) { d.strategy_->enableAgc(e); });
}
void ZVCAudioDeviceAppleImpl::enableSync3A(bool e) {
  Post([e](ZVCAudioDeviceAppleImpl& d) { d.strategy_->setIsSync3aAbilityEnabled(e); });
}
void ZVCAudioDeviceAppleImpl::enableAI3aAbility(uint32_t v) {
  Post([v](ZVCAudioDeviceAppleImpl& d) { d.strategy_->setIsAI3aAbilityEnabled(v); });
}
void ZVCAudioDeviceAppleImpl::setCustom3aImplement(int64_t pc, int64_t pd, int64_t sc, int64_t sd) {
  // The factory manager is shared by the whole process, so the device argument goes unused.
  // Posting still keeps the change in order with starts and stops.
  Post([=](ZVCAudioDeviceAppleImpl&) { Audio3aProcessingFactoryManager::GetInstance()->SetCustomFactory(pc, pd, sc, sd); });
}
void ZVCAudioDeviceAppleImpl::setSystemVolumeType(int type) {
  Post([type](ZVCAudioDeviceAppleImpl& d) {
    // The number is cast without a range check. The cached volume type follows when Post()
    // refreshes it after the task.
    d.hardware_->SetSystemVolumeType(static_cast<AudioDeviceSystemVolumeType>(type));
  });
}
void ZVCAudioDeviceAppleImpl::setPlayRoute(int route) {
  Post([route](ZVCAudioDeviceAppleImpl& d) { d.hardware_->SelectPlayRoute(static_cast<AudioDevicePlayRoute>(route)); });
}
void ZVCAudioDeviceAppleImpl::setCaptureAndPlayDurationFactor(int f) {
  Post([f](ZVCAudioDeviceAppleImpl& d) { d.hardware_->SetIOBufferDurationFactor(f); });
}
void ZVCAudioDeviceAppleImpl::enableInactivateAudioSession(int e) {
  Post([e](ZVCAudioDeviceAppleImpl& d) { d.hardware_->EnableInactivateAudioSession(e); });
}
void ZVCAudioDeviceAppleImpl::enableAudioSessionHook(int e) {
  Post([e](ZVCAudioDeviceAppleImpl& d) { d.hardware_->EnableAudioSessionHook(e); });
}
void ZVCAudioDeviceAppleImpl::forceVoipWhenCaptureOnly(int v) {
  Post([v](ZVCAudioDeviceAppleImpl& d) { d.hardware_->ForceVoipWhenCaptureOnly(v); });
}
void ZVCAudioDeviceAppleImpl::setCaptureDeviceVolume(int64_t v) {
  // The hardware manager takes an int, so the 64-bit volume has to fit into one; the same holds
  // for the play volume.
  Post([v](ZVCAudioDeviceAppleImpl& d) { d.hardware_->SetCaptureVolume(static_cast<int>(v)); });
}
void ZVCAudioDeviceAppleImpl::setPlayoutDeviceVolume(int64_t v) {
  Post([v](ZVCAudioDeviceAppleImpl& d) { d.hardware_->SetPlayVolume(static_cast<int>(v)); });
}
void ZVCAudioDeviceAppleImpl::setCaptureDeviceMuted(bool m) {
  Post([m](ZVCAudioDeviceAppleImpl& d) { d.hardware_->SetCaptureMute(m); });
}
void ZVCAudioDeviceAppleImpl::setPlayoutDeviceMuted(bool m) {
  Post([m](ZVCAudioDeviceAppleImpl& d) { d.hardware_->SetPlayMute(m); });
}
void ZVCAudioDeviceAppleImpl::setRemotePlaySoureceNumber(int n) {
  Post([n](ZVCAudioDeviceAppleImpl& d) {
    d.hardware_->SetRemotePlaySoureceNumber(n);
    // Kept here as well as in the manager because fillFactors() reads the count without entering
    // the manager.
    d.remote_play_source_number_.store(n);
  });
}
void ZVCAudioDeviceAppleImpl::setIsLowLatencyModeEnabled(int64_t v) {
  Post([v](ZVCAudioDeviceAppleImpl& d) {
    // The full value is stored for the strategy setup and the play preprocessor, which read it at
    // the next start, while the hardware gets plain on or off: 3 is stored as 3 and passed on as
    // 1.
    d.low_latency_.store(v);
    d.hardware_->EnableLowLatencyMode(static_cast<int>(v != 0));
  });
}
void ZVCAudioDeviceAppleImpl::enableDeviceAbnormalDetection(bool e) {
  Post([e](ZVCAudioDeviceAppleImpl& d) {
    if (d.detector_) d.detector_->enable.store(e);
  });
}
void ZVCAudioDeviceAppleImpl::clean() {
  Post([](ZVCAudioDeviceAppleImpl& d) {
    d.observers_.lifelong->setInterrupted(false);
    // Capture and play are not stopped by this call. A watchdog dropped while one of them runs
    // comes back only at a start made when neither does.
    d.daemon_.store(nullptr);
    d.ai_model_files_->Reset();
    d.low_latency_.store(0);
    d.hardware_->EnableLowLatencyMode(0);
  });
}

void ZVCAudioDeviceAppleImpl::resetRoomObjectSettings() {
  Post([](ZVCAudioDeviceAppleImpl& d) {
    // The echo canceller, noise suppressor and gain control switches are
    // the room object's: the next one starts from the strategy's own rule.
    if (d.strategy_) d.strategy_->reset();
  });
}

// --- 3A strategy and status.

Audio3aStrategyFactors ZVCAudioDeviceAppleImpl::fillFactors() const {
  Audio3aStrategyFactors f;
  f.is_play_started = play_started_.load();
  f.is_capture_started = capture_started_.load();
  f.is_voip_mode_expected = voip_mode_expected_.load();
  f.has_remote_play_source = remote_play_source_number_.load() != 0;
  f.play_device_type = observers_.route->playDeviceType();
  f.system_volume_type = system_volume_type_.load();
  return f;
}

Audio3aStrategyResult ZVCAudioDeviceAppleImpl::onGet3aStrategy() {
  // init() connects the processor before it makes the strategy, so a query in between gets an
  // empty result.
  if (!strategy_) return {};
  Audio3aStrategyResult r = strategy_->getResult(fillFactors());
  // Only a custom strategy asks for a volume type; the request is posted.
  if (r.has_extension_value && r.extension_value != system_volume_type_.load()) setSystemVolumeType(r.extension_value);
  // The request above is only queued, so this second result normally still rests on the old type:
  // with 0 cached and 2 wanted, it sees 0 until the task has run. Calls made before then post the
  // request again.
  return strategy_->getResult(fillFactors());
}

std::unique_ptr<basic::StatusBucket> ZVCAudioDeviceAppleImpl::getStatus(unsigned type) {
  statistics_.SetCaptureStatus(capture_started_.load());
  statistics_.SetPlayStatus(play_started_.load());
  statistics_.SetInterruptedStatus(isInterrupted());
  // These two come from the route observer's status ticks, so they can lag by about 2 s. The mode
  // is the one the session is in, not the one the manager expects, and only device type 1 counts
  // as an earphone.
  statistics_.SetVolumeStatus(observers_.route->isInVOIPMode());
  statistics_.SetEarphoneUsingStatus(observers_.route->playDeviceType() == 1);
  // Any level other than 0 counts as enabled. A volume type wanted by a custom strategy is not
  // requested here, so asking for the status does not change the device.
  const Audio3aStrategyResult r = strategy_->getResult(fillFactors());
  statistics_.SetAECEnabled(r.config.aec_level != 0);
  statistics_.SetANSEnabled(r.config.ans_level != 0);
  statistics_.SetAGCEnabled(r.config.agc_level != 0);
  statistics_.SetBackgroundStatus(isInBackground());
  statistics_.SetOtherAppPlayingStatus(isOtherAPPPlaying());
  // Without a detector the capture detection figures are not written, and statistics_ keeps what
  // it holds for them.
  if (detector_) {
    statistics_.SetCaptureDetectionCnt(detector_->detection_count.load());
    statistics_.SetCaptureLongSilentCnt(detector_->long_silence_count.load());
    statistics_.SetCaptureMagnitudeOverloadCnt(detector_->magnitude_overload_count.load());
    statistics_.SetCaptureSampleLostCnt(detector_->sample_lost_count.load());
    statistics_.SetCaptureDetectionState(detector_->detection_state.load());
  }
  return statistics_.GetStatus(type);
}

}  // namespace zvmorvik::audio

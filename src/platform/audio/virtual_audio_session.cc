/*
 * Keeps the state of a simulated audio session: category, mode, preferences, output device, volume
 * and record permission, all behind one mutex. Setters first consume a failure injected for their
 * selector, then check their arguments, and only then store, so a refused call changes no setting.
 * Changes to category, options, port override or plugged device recompute the route, and a notice
 * is posted only if it moved. Notices go out on a separate queue and permission answers on the
 * main queue, so handlers run without the session mutex and may call back in. Interruption and
 * media-services events are passed to the sound card before their notice is queued.
 */
#include "platform/audio/virtual_audio_session.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <mutex>

#include "base/log/zvc_log.h"
#include "platform/audio/virtual_audio_hardware.h"
#include "platform/dispatch_queue.h"
#include "platform/notification_center.h"

#define SESSION_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace kivo::platform {

namespace {
// Bounds for the granted I/O buffer duration; at 48,000 frames per second they give 240 and 4,464
// frames.
constexpr double kMinIOBufferDuration = 0.005;
constexpr double kMaxIOBufferDuration = 0.093;
enum class Plugged { kNone, kWired, kBluetooth, kBluetoothLE, kHDMI, kAirPlay, kUSB, kCar };
}  // namespace

// The initial values below are repeated in ResetForTesting; a field added here needs its default
// there too, or it leaks from one test into the next.
struct VirtualAudioSession::State {
  // Not recursive: the helpers in this struct expect it to be held already and must not lock it
  // again.
  std::mutex mutex;
  // Empty until a category is set, which ComputeRoute treats like playback: the sound goes to the
  // speaker, not the receiver.
  std::string category;
  uint32_t options = 0;
  std::string mode = AVAudioSessionModeDefault;
  bool active = false;
  double preferred_rate = VirtualAudioHardware::kSampleRate;
  long preferred_in = 1;
  long preferred_out = 2;
  // Kept as requested, even outside the supported range; IOBufferDuration applies the limits on
  // reading.
  double preferred_duration = 0.02;
  uint32_t override_port = AVAudioSessionPortOverrideNone;
  Plugged plugged = Plugged::kNone;
  float volume = 0.5f;
  bool other_playing = false;
  int permission = AVAuthorizationStatusAuthorized;
  AccessAnswer answer = AccessAnswer::kGrant;
  int64_t answer_delay_ms = 0;
  // Handlers held back under AccessAnswer::kHold, until AnswerPendingAccessRequests takes them or
  // a reset drops them.
  std::vector<std::function<void(bool)>> pending_access;
  // One slot per selector, so a failure injected for setCategory does not touch
  // setCategoryWithOptions.
  bool fail_pending[static_cast<int>(AudioSessionSelector::kCount)] = {};
  int64_t fail_code[static_cast<int>(AudioSessionSelector::kCount)] = {};
  // The last computed route, kept so that RerouteLocked can tell whether a change moved it and can
  // report the previous one.
  AVAudioSessionRouteDescription route;
  // Created by the first notice and kept through ResetForTesting, which lets WaitIdle use the
  // pointer after releasing the mutex.
  std::unique_ptr<DispatchQueue> notifier;

  // True (and `error` filled) when a failure was injected for `s`.
  bool Injected(AudioSessionSelector s, AudioSessionError* error) {
    const int i = static_cast<int>(s);
    if (!fail_pending[i]) return false;
    // One shot: the flag is cleared even when the caller passed no `error`, so the next call of
    // the same selector goes through.
    fail_pending[i] = false;
    if (error) *error = {fail_code[i], "injected failure"};
    return true;
  }

  // Derives the route from category, options, override and plugged device alone; mode and the
  // active flag have no part in it, so their setters need no reroute. The input is listed even for
  // a playback category.
  AVAudioSessionRouteDescription ComputeRoute() const {
    const bool play_and_record = category == AVAudioSessionCategoryPlayAndRecord;
    AVAudioSessionPortDescription out, in{AVAudioSessionPortBuiltInMic, "iPhone Microphone"};
    switch (plugged) {
      case Plugged::kWired:
        out = {AVAudioSessionPortHeadphones, "Headphones"};
        in = {AVAudioSessionPortHeadsetMic, "Headset Microphone"};
        break;
      case Plugged::kBluetooth:
        // The headset's microphone is used only over HFP, which needs both play-and-record and the
        // AllowBluetooth option. Otherwise the headset plays over A2DP and capture stays on the
        // built-in microphone.
        if (play_and_record && (options & AVAudioSessionCategoryOptionAllowBluetooth)) {
          out = {AVAudioSessionPortBluetoothHFP, "Bluetooth Headset"};
          in = {AVAudioSessionPortBluetoothHFP, "Bluetooth Headset"};
        } else {
          out = {AVAudioSessionPortBluetoothA2DP, "Bluetooth Headset"};
        }
        break;
      // From here on only the output is replaced; `in` keeps the built-in microphone.
      case Plugged::kBluetoothLE: out = {AVAudioSessionPortBluetoothLE, "Bluetooth LE"}; break;
      case Plugged::kHDMI: out = {AVAudioSessionPortHDMI, "HDMI"}; break;
      case Plugged::kAirPlay: out = {AVAudioSessionPortAirPlay, "AirPlay"}; break;
      case Plugged::kUSB: out = {AVAudioSessionPortUSBAudio, "USB Audio"}; break;
      case Plugged::kCar: out = {AVAudioSessionPortCarAudio, "Car Audio"}; break;
      case Plugged::kNone:
        // The speaker override counts only here, with nothing plugged in. Play-and-record without
        // it uses the receiver; with it, or in any other category, the speaker is used.
        if (play_and_record && override_port != AVAudioSessionPortOverrideSpeaker) {
          out = {AVAudioSessionPortBuiltInReceiver, "Receiver"};
        } else {
          out = {AVAudioSessionPortBuiltInSpeaker, "Speaker"};
        }
        break;
    }
    return {{in}, {out}};
  }

  // Queues a notice instead of posting it here, because the caller holds the mutex and an observer
  // that reads the session would deadlock. By the time it is delivered the session may have
  // changed again, so facts tied to the change must travel in `info`.
  void PostLocked(std::string name, NotificationUserInfo info) {
    if (!notifier) notifier = std::make_unique<DispatchQueue>("VirtAudioNotify");
    notifier->Async([name = std::move(name), info = std::move(info)] {
      NotificationCenter::Default().Post(name, info, &VirtualAudioSession::sharedInstance());
    });
  }

  // Recomputes the route; one notice with the previous route when it moved.
  void RerouteLocked(uint64_t reason) {
    AVAudioSessionRouteDescription next = ComputeRoute();
    // Changes without audible effect stay quiet. With wired headphones in, going from playback to
    // play-and-record gives the same two ports and no notice; with nothing plugged in, the output
    // moves from speaker to receiver and one is posted.
    if (next == route) return;
    NotificationUserInfo info;
    info[AVAudioSessionRouteChangeReasonKey] = reason;
    // Must be stored before `route` is overwritten below, or observers would get the new route as
    // the previous one.
    info[AVAudioSessionRouteChangePreviousRouteKey] = route;
    route = std::move(next);
    PostLocked(AVAudioSessionRouteChangeNotification, std::move(info));
  }
};

namespace {

// Fills `error` if the caller gave one and returns false, so that a setter can refuse in a single
// return statement.
bool Fail(AudioSessionError* error, int64_t code, const char* what) {
  if (error) *error = {code, what};
  return false;
}

bool KnownCategory(const std::string& c) {
  return c == AVAudioSessionCategoryPlayAndRecord || c == AVAudioSessionCategoryPlayback;
}
bool KnownMode(const std::string& m) { return m == AVAudioSessionModeDefault || m == AVAudioSessionModeVoiceChat; }

}  // namespace

VirtualAudioSession& VirtualAudioSession::sharedInstance() {
  // Deliberately never deleted: queued notices and delayed permission answers refer to the session
  // and its state, and may still run during exit.
  static VirtualAudioSession* session = new VirtualAudioSession();
  return *session;
}

// Computes the starting route directly, without a notice. If it were left empty, the first reroute
// would report a change even when nothing had moved.
VirtualAudioSession::VirtualAudioSession() : state_(new State) { state_->route = state_->ComputeRoute(); }

// Only records the flag; activating twice succeeds and posts nothing.
bool VirtualAudioSession::setActive(bool active, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetActive, error)) return false;
  state_->active = active;
  return true;
}

// The options are ignored. It differs from setActive only in having its own selector for injected
// failures.
bool VirtualAudioSession::setActiveWithOptions(bool active, uint32_t, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetActiveWithOptions, error)) return false;
  state_->active = active;
  return true;
}

bool VirtualAudioSession::setMode(const std::string& mode, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The injected failure is tested before the argument, so a call with an unknown mode also uses
  // it up and reports the injected code.
  if (state_->Injected(AudioSessionSelector::kSetMode, error)) return false;
  if (!KnownMode(mode)) return Fail(error, AVAudioSessionErrorCodeBadParam, "unknown mode");
  state_->mode = mode;
  return true;
}

// Leaves the options of an earlier call in force: AllowBluetooth set through
// setCategoryWithOptions still decides the Bluetooth route after this.
bool VirtualAudioSession::setCategory(const std::string& category, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetCategory, error)) return false;
  if (!KnownCategory(category)) return Fail(error, AVAudioSessionErrorCodeBadParam, "unknown category");
  state_->category = category;
  state_->RerouteLocked(AVAudioSessionRouteChangeReasonCategoryChange);
  return true;
}

bool VirtualAudioSession::setCategoryWithOptions(const std::string& category, uint32_t options,
                                                 AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetCategoryWithOptions, error)) return false;
  if (!KnownCategory(category)) return Fail(error, AVAudioSessionErrorCodeBadParam, "unknown category");
  state_->category = category;
  // Replaces the whole option set without checking the bits. Passing 0 clears AllowBluetooth,
  // which moves a plugged Bluetooth headset from HFP to A2DP.
  state_->options = options;
  state_->RerouteLocked(AVAudioSessionRouteChangeReasonCategoryChange);
  return true;
}

bool VirtualAudioSession::setCategoryMode(const std::string& category, const std::string& mode, uint32_t options,
                                          AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetCategoryMode, error)) return false;
  if (!KnownCategory(category)) return Fail(error, AVAudioSessionErrorCodeBadParam, "unknown category");
  // Both names are checked before either is stored, so a bad mode cannot leave a new category
  // behind with the old mode.
  if (!KnownMode(mode)) return Fail(error, AVAudioSessionErrorCodeBadParam, "unknown mode");
  state_->category = category;
  state_->mode = mode;
  state_->options = options;
  state_->RerouteLocked(AVAudioSessionRouteChangeReasonCategoryChange);
  return true;
}

bool VirtualAudioSession::setPreferredIOBufferDuration(double seconds, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetPreferredIOBufferDuration, error)) return false;
  // The finite test is needed for NaN, which would pass `seconds <= 0` as false. A tiny but
  // positive value is accepted here and raised on reading.
  if (!std::isfinite(seconds) || seconds <= 0) return Fail(error, AVAudioSessionErrorCodeBadParam, "bad duration");
  state_->preferred_duration = seconds;
  return true;
}

bool VirtualAudioSession::setPreferredSampleRate(double hz, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetPreferredSampleRate, error)) return false;
  if (!std::isfinite(hz) || hz <= 0) return Fail(error, AVAudioSessionErrorCodeBadParam, "bad sample rate");
  // Remembered for preferredSampleRate only; sampleRate keeps reporting the card's fixed rate.
  state_->preferred_rate = hz;
  return true;
}

bool VirtualAudioSession::setPreferredOutputNumberOfChannels(long count, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetPreferredOutputNumberOfChannels, error)) return false;
  if (count < 1 || count > 2) return Fail(error, AVAudioSessionErrorCodeBadParam, "bad channel count");
  state_->preferred_out = count;
  return true;
}

bool VirtualAudioSession::setPreferredInputNumberOfChannels(long count, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kSetPreferredInputNumberOfChannels, error)) return false;
  if (count < 1 || count > 2) return Fail(error, AVAudioSessionErrorCodeBadParam, "bad channel count");
  state_->preferred_in = count;
  return true;
}

bool VirtualAudioSession::overrideOutputAudioPort(uint32_t port_override, AudioSessionError* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->Injected(AudioSessionSelector::kOverrideOutputAudioPort, error)) return false;
  if (port_override != AVAudioSessionPortOverrideNone && port_override != AVAudioSessionPortOverrideSpeaker)
    return Fail(error, AVAudioSessionErrorCodeBadParam, "unknown port override");
  // The override outlives later category changes and device plugging, and takes effect again once
  // ComputeRoute reaches the case with nothing plugged in.
  state_->override_port = port_override;
  state_->RerouteLocked(AVAudioSessionRouteChangeReasonOverride);
  return true;
}

std::string VirtualAudioSession::category() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->category;
}
uint32_t VirtualAudioSession::categoryOptions() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->options;
}
std::string VirtualAudioSession::mode() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->mode;
}
bool VirtualAudioSession::isActive() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->active;
}
double VirtualAudioSession::sampleRate() const { return VirtualAudioHardware::kSampleRate; }
double VirtualAudioSession::preferredSampleRate() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->preferred_rate;
}
// Reports the preferred count as the actual one: any accepted preference, 1 or 2, is granted in
// full. The output count works the same way.
long VirtualAudioSession::inputNumberOfChannels() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->preferred_in;
}
long VirtualAudioSession::outputNumberOfChannels() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->preferred_out;
}
double VirtualAudioSession::preferredIOBufferDuration() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->preferred_duration;
}
double VirtualAudioSession::IOBufferDuration() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The duration granted, which the card turns into its period: the default 0.02 s gives 960
  // frames, while a request for 0.001 s is raised to 0.005 s, or 240 frames.
  return std::clamp(state_->preferred_duration, kMinIOBufferDuration, kMaxIOBufferDuration);
}
uint32_t VirtualAudioSession::outputOverride() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->override_port;
}
AVAudioSessionRouteDescription VirtualAudioSession::currentRoute() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->route;
}
float VirtualAudioSession::outputVolume() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->volume;
}
bool VirtualAudioSession::isOtherAudioPlaying() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->other_playing;
}

int VirtualAudioSession::authorizationStatus() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->permission;
}

// Answers in one of three ways: at once from a settled permission, later by
// AnswerPendingAccessRequests when answers are held, or after the configured delay. An empty
// handler is ignored and leaves the permission undecided.
void VirtualAudioSession::requestAccess(std::function<void(bool granted)> handler) {
  if (!handler) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->permission != AVAuthorizationStatusNotDetermined) {
    // A restricted status counts as refused, just like a denied one. The handler still goes
    // through the main queue, not called here under the lock.
    const bool granted = state_->permission == AVAuthorizationStatusAuthorized;
    DispatchQueue::Main().Async([handler = std::move(handler), granted] { handler(granted); });
    return;
  }
  if (state_->answer == AccessAnswer::kHold) {
    state_->pending_access.push_back(std::move(handler));
    return;
  }
  // The answer is fixed when the request is made; a later SetAccessAnswer does not alter one
  // already on its way.
  const bool granted = state_->answer == AccessAnswer::kGrant;
  State* state = state_;
  DispatchQueue::Main().After(state_->answer_delay_ms, [state, handler = std::move(handler), granted] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // The status stays undetermined until the delay has passed, and is stored before the handler
      // runs so that the handler reads the new value. The inner scope frees the mutex first, since
      // the handler may call the session.
      state->permission = granted ? AVAuthorizationStatusAuthorized : AVAuthorizationStatusDenied;
    }
    handler(granted);
  });
}

void VirtualAudioSession::PlugOutput(OutputKind kind) {
  // Indexed by the value of OutputKind, so the entries must keep that enum's order, and a kind
  // added there needs its entry at the same position.
  static constexpr Plugged kMap[] = {Plugged::kWired, Plugged::kBluetooth, Plugged::kBluetoothLE, Plugged::kHDMI,
                                     Plugged::kAirPlay, Plugged::kUSB, Plugged::kCar};
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Only one device is held at a time: plugging a second replaces the first, and plugging the same
  // kind again posts nothing.
  state_->plugged = kMap[static_cast<int>(kind)];
  state_->RerouteLocked(AVAudioSessionRouteChangeReasonNewDeviceAvailable);
}

// Category, options and override are kept, so the sound falls back to the receiver or the speaker
// as they dictate.
void VirtualAudioSession::Unplug() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->plugged = Plugged::kNone;
  state_->RerouteLocked(AVAudioSessionRouteChangeReasonOldDeviceUnavailable);
}

void VirtualAudioSession::SetOtherAudioPlaying(bool playing) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->other_playing = playing;
}

void VirtualAudioSession::SetOutputVolume(float volume) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // NaN would pass through std::clamp unchanged, so non-finite values are turned into 0 first.
  state_->volume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 0.0f;
}

void VirtualAudioSession::BeginInterruption() {
  // The card is told first, so the interruption is already in force when observers hear of it, and
  // its call is made without holding the session mutex. The session's active flag is not touched.
  VirtualAudioHardware::Instance().SetInterrupted(true);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->PostLocked(AVAudioSessionInterruptionNotification,
                     {{AVAudioSessionInterruptionTypeKey, AVAudioSessionInterruptionTypeBegan}});
}

void VirtualAudioSession::EndInterruption() {
  // Lifting the flag does not by itself resume callbacks: a unit has to be started after the
  // interruption ends.
  VirtualAudioHardware::Instance().SetInterrupted(false);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->PostLocked(AVAudioSessionInterruptionNotification,
                     {{AVAudioSessionInterruptionTypeKey, AVAudioSessionInterruptionTypeEnded}});
}

void VirtualAudioSession::LoseMediaServices() {
  VirtualAudioHardware::Instance().SetMediaServicesLost(true);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->PostLocked(AVAudioSessionMediaServicesWereLostNotification, {});
}

// Session settings survive the loss and the reset alike; only the card's flag changes and a notice
// goes out.
void VirtualAudioSession::ResetMediaServices() {
  VirtualAudioHardware::Instance().SetMediaServicesLost(false);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->PostLocked(AVAudioSessionMediaServicesWereResetNotification, {});
}

void VirtualAudioSession::SetRecordPermission(int status) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The authorization statuses run from 0 (not determined) to 3 (authorized); values outside are
  // pulled to the nearest end. Requests already held are not answered by this.
  state_->permission = std::clamp(status, 0, 3);
}

void VirtualAudioSession::SetAccessAnswer(AccessAnswer answer, int64_t delay_ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->answer = answer;
  state_->answer_delay_ms = delay_ms;
}

void VirtualAudioSession::AnswerPendingAccessRequests(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Taking the whole list under the lock means each handler is answered once, even if two
    // threads answer together.
    pending.swap(state_->pending_access);
    // With no request waiting the permission stays as it was; an answer without a question decides
    // nothing.
    if (!pending.empty())
      state_->permission = granted ? AVAuthorizationStatusAuthorized : AVAuthorizationStatusDenied;
  }
  for (auto& handler : pending) DispatchQueue::Main().Async([handler = std::move(handler), granted] { handler(granted); });
}

void VirtualAudioSession::FailNext(AudioSessionSelector selector, int64_t code) {
  const int i = static_cast<int>(selector);
  // Rejects values that would index outside the arrays, kCount itself included.
  if (i < 0 || i >= static_cast<int>(AudioSessionSelector::kCount)) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Failures do not add up: a second call before the first is consumed just replaces the code, and
  // one call fails.
  state_->fail_pending[i] = true;
  state_->fail_code[i] = code;
}

void VirtualAudioSession::WaitIdle() {
  DispatchQueue* notifier;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    notifier = state_->notifier.get();
  }
  // An observer running on the notifier queue must not wait here, as it would be waiting for
  // itself to finish. With no notifier yet, no notice was ever queued.
  if (!notifier || notifier->IsCurrent()) return;
  // Waits without the mutex, because observers still to run may need it to read the session.
  // Permission handlers on the main queue are not waited for.
  auto done = notifier->Sync([] {});
  if (done.valid()) done.wait();
}

void VirtualAudioSession::ResetForTesting() {
  // Must come before the lock, which WaitIdle takes itself. It also lets notices already queued
  // reach their observers before the settings are wiped.
  WaitIdle();
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  s.category.clear();
  s.options = 0;
  s.mode = AVAudioSessionModeDefault;
  s.active = false;
  s.preferred_rate = VirtualAudioHardware::kSampleRate;
  s.preferred_in = 1;
  s.preferred_out = 2;
  s.preferred_duration = 0.02;
  s.override_port = AVAudioSessionPortOverrideNone;
  s.plugged = Plugged::kNone;
  s.volume = 0.5f;
  s.other_playing = false;
  s.permission = AVAuthorizationStatusAuthorized;
  s.answer = AccessAnswer::kGrant;
  s.answer_delay_ms = 0;
  // Held requests are dropped without an answer; their handlers are not called.
  s.pending_access.clear();
  // The codes may stay, as they are read only while their flag is set.
  std::fill(std::begin(s.fail_pending), std::end(s.fail_pending), false);
  // Assigned directly rather than through RerouteLocked, so a reset posts no route change.
  s.route = s.ComputeRoute();
}

}  // namespace kivo::platform

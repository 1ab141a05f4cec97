/*
 * Keeps one audio unit and the audio session in step with whether capture and play are open. Each
 * change first updates the open flags and the VOIP state, because both the unit description and
 * the session category are derived from them. StartAudioUnit is the common path: it replaces a
 * unit that no longer fits, runs a session configuration step and then starts the unit. Restarts
 * destroy the unit first, which forces a rebuild and lets the session be deactivated in between.
 */
#include "audio/device/hardware_manager_ios.h"

#include <sstream>

#include "audio/device/device_events.h"
#include "audio/device/zvc_audio_session.h"
#include "audio/engine/audio_event_codes.h"
#include "base/log/zvc_log.h"
#include "base/time/zvc_time.h"
#include "base/util/zvc_system_util.h"

namespace zvmorvik::audio {

namespace {

namespace P = kivo::platform;

constexpr char kTag[] = "AudioEngine:Device";
constexpr uint64_t kForceRestartSpacingMs = 2000;

P::VirtualAudioSession& Session() { return P::VirtualAudioSession::sharedInstance(); }

}  // namespace

// Shared by all managers, so a newly made one is still held to the spacing after its predecessor's
// last forced restart.
uint64_t HardwareManagerIOS::last_force_restart_time = 0;

std::unique_ptr<HardwareManager> HardwareManagerFactory::CreateManager() {
  return std::make_unique<HardwareManagerIOS>();
}

HardwareManagerIOS::HardwareManagerIOS() {
  voip_.Reset();
  route_.Reset();
}

HardwareManagerIOS::~HardwareManagerIOS() {
  route_.Reset();
  DestroyAudioUnit();
}

AudioUnitDescription HardwareManagerIOS::GetExpectedAudioUnitDescription() const {
  const bool voip = voip_.mode();
  const bool capture = IsCaptureActive();
  // Active capture always brings play with it, so opening or closing play meanwhile leaves the
  // description equal and the running unit can stay. The format has one channel in VOIP mode and
  // two otherwise.
  const bool play = capture || play_open_;
  return AudioUnitDescription(voip, capture, play, DataBasicDescription(48000, voip ? 1 : 2, 16));
}

Category::SetFactors HardwareManagerIOS::GetCategorySetFactors() const {
  Category::SetFactors f;
  f.capturing = IsCaptureActive();
  f.play_route = route_;
  f.voip = voip_.mode();
  return f;
}

void HardwareManagerIOS::SetIOBufferDurationFactor(int factor) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "Set IO Buffer Duration Factor to %d", factor);
  // A factor outside 1 to 4 is dropped and the old one stays. The new value takes effect when the
  // session is next configured, not at once.
  if (factor >= 1 && factor <= 4) io_buffer_duration_factor_ = factor;
}

void HardwareManagerIOS::EnableAudioSessionHook(int enable) {
  // The hook is a host-side extension of the session class; nothing here
  // implements it, so the request is recorded and logged only.
  session_hook_ = enable != 0;
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s audio session hook %s: not available, ignored", kTag,
          session_hook_ ? "enable" : "disable");
}

void HardwareManagerIOS::SetSystemVolumeType(AudioDeviceSystemVolumeType type) {
  // A mode change interrupts running audio, so it is handled only when the setter returns true.
  if (voip_.SetSystemVolumeType(type)) HandleVOIPModeChanged();
}

void HardwareManagerIOS::SetRemotePlaySoureceNumber(int number) {
  if (voip_.SetRemotePlaySoureceNumber(number)) HandleVOIPModeChanged();
}

void HardwareManagerIOS::OnAudioUnitEvent(const DeviceErrorApple& event) {
  if (event_callback_) event_callback_->OnAudioUnitEvent(event);
}

void HardwareManagerIOS::OnAudioUnitError(const DeviceErrorApple& error) {
  if (event_callback_) event_callback_->OnAudioUnitError(error);
}

std::string HardwareManagerIOS::HardwareDetailsToString() const {
  std::ostringstream s;
  s << CategoryToString();
  s << ", hardware sample rate:" << Session().sampleRate();
  s << ", input channels:" << Session().inputNumberOfChannels();
  s << ", output channels:" << Session().outputNumberOfChannels();
  s << ", IO duration: " << Session().IOBufferDuration();
  const Hardware in_use = GetInUsePlayHardware();
  s << ", play device:" << in_use.ToString();
  // The wanted route is added only when the session plays elsewhere, so "but need" in the text
  // marks a route that is not in effect.
  if (in_use.type != route_.current_route()) s << " but need " << Hardware::ToString(route_.current_route());
  s << ", system in " << (IsSystemInVOIPMode() ? "VOIP mode" : "media mode");
  return s.str();
}

// ---- Start, session configuration, activation

DeviceErrorApple HardwareManagerIOS::StartAudioUnit(const Step& step) {
  // With neither direction wanted, a leftover unit is dropped and the call succeeds without
  // running `step`.
  if (!IsCaptureActive() && !play_open_) {
    DestroyAudioUnit();
    return {};
  }
  RecreateAudioUnitIfNeeded();
  // The step runs before Start so that I/O begins on a configured session. If it fails, Start is
  // not reached and the caller's open flags stay as set.
  DeviceErrorApple r = step();
  if (r.IsFailed()) return r;
  r = unit_->Start();
  if (r.IsFailed()) return r;
  return {};
}

void HardwareManagerIOS::RecreateAudioUnitIfNeeded() {
  const AudioUnitDescription expected = GetExpectedAudioUnitDescription();
  // A unit cannot be reconfigured: an equal description keeps the present one, for which a second
  // Start does nothing, and any difference replaces it.
  if (unit_ && unit_->description() == expected) return;
  // Without this, the new unit would be built while the old one still existed.
  DestroyAudioUnit();
  unit_ = std::make_unique<AudioUnitWrapper>(expected);
  unit_->SetCaptureDataCallback(capture_callback_);
  unit_->SetPlayDataCallback(play_callback_);
  unit_->SetEventListener(this);
}

DeviceErrorApple HardwareManagerIOS::ConfigAudioSessionParams() {
  // The category is the only part whose failure stops the configuration. The rate, channel and
  // duration settings after it are preferences, set without asking for an error.
  DeviceErrorApple r = Category::SetCategoryWithOptionsAndMode(GetCategorySetFactors());
  if (r.IsFailed()) return r;
  SetAudioStreamParams();
  SetIOBufferDuration();
  SwitchToReceiverIfNeeded();
  return {};
}

void HardwareManagerIOS::SetAudioStreamParams() {
  ZVCAudioSession::sharedInstance().setPreferredSampleRate(48000, nullptr);
  const int channels = GetPreferredChannels();
  Session().setPreferredInputNumberOfChannels(channels, nullptr);
  zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s",
          "AudioEngine: Call AVAudioSession API: setPreferredInputNumberOfChannels:error:");
  ZVCAudioSession::sharedInstance().setPreferredOutputNumberOfChannels(channels, nullptr);
}

void HardwareManagerIOS::SetIOBufferDuration() {
  double seconds;
  // The short duration wins over the factor. The Bluetooth case tests the open flag, so paused
  // capture counts too.
  if (low_latency_ ||
      (route_.current_route() == kDeviceBluetoothHeadSet && (capture_open_ || voip_.mode()))) {
    seconds = 0.005;
  } else {
    // Factor 1 asks for about 0.02 s and factor 4 for about 0.08 s.
    seconds = static_cast<double>(static_cast<float>(io_buffer_duration_factor_) * 0.02f);
  }
  ZVCAudioSession::sharedInstance().setPreferredIOBufferDuration(seconds, nullptr);
}

DeviceErrorApple HardwareManagerIOS::ActiveAudioSession(bool active) {
  AudioSessionError error;
  if (active) {
    ZVCAudioSession::sharedInstance().setActive(true, &error);
  } else {
    // The option lets other apps know that they may resume audio this session had interrupted.
    ZVCAudioSession::sharedInstance().setActiveWithOptions(false, P::AVAudioSessionSetActiveOptionNotifyOthersOnDeactivation,
                                                           &error);
  }
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s", "AudioEngine: Call AVAudioSession API: setActive");
  if (error.code == 0) return {};
  DeviceErrorApple r(error.code, std::string(active ? "active " : "inactive") + "audio session failed!");
  // A busy session is logged but returned as success, so callers that give up on a failed result
  // carry on.
  if (error.code == P::AVAudioSessionErrorCodeIsBusy) {
    zvf_log(kLevelWarn, __FILE__, __LINE__, __func__, "%s %s", kTag, r.GetMessage().c_str());
    return {};
  }
  return r;
}

DeviceErrorApple HardwareManagerIOS::DeactivateIfConfigured() {
  // A started unit blocks deactivation, so callers that want it destroy the unit first. ClosePlay
  // during running capture finds the unit started and leaves the session active.
  if (ZVCSystemUtil::isVersionNoLessThan("14") && inactivate_session_ && !(unit_ && unit_->started())) {
    return ActiveAudioSession(false);
  }
  return {};
}

// ---- Open, close, pause, resume, restart

DeviceErrorApple HardwareManagerIOS::OpenCapture() {
  InitializeIfCaptureAndPlayNotOpened();
  if (capture_open_) return {};
  // Set before the start, which derives the unit and category from these values. They survive a
  // failed start, so a restart can try again.
  capture_open_ = true;
  capture_paused_ = false;
  voip_.SetCaptureState(true);
  DeviceErrorApple r = StartAudioUnit([this] { return ConfigAudioSessionParams(); });
  if (r.IsFailed()) return r;
  if (event_callback_) {
    DeviceErrorApple started;
    started.event_code = kAudioEventStartCaptureDeviceSuccess;
    event_callback_->OnAudioUnitEvent(started);
  }
  return {};
}

DeviceErrorApple HardwareManagerIOS::OpenPlay() {
  InitializeIfCaptureAndPlayNotOpened();
  if (play_open_) return {};
  play_open_ = true;
  if (!capture_open_) return StartAudioUnit([this] { return ConfigAudioSessionParams(); });
  return {};
}

DeviceErrorApple HardwareManagerIOS::CloseCapture() {
  if (!capture_open_) return {};
  // Read before the close, since UninitializeIfCaptureAndPlayBothClosed may reset the VOIP state
  // and the test below needs the type used until now.
  const AudioDeviceSystemVolumeType type = voip_.system_volume_type();
  capture_open_ = false;
  capture_paused_ = false;
  voip_.SetCaptureState(false);
  UninitializeIfCaptureAndPlayBothClosed();
  // Needed even when play stays open: a started unit would make DeactivateIfConfigured do nothing.
  DestroyAudioUnit();
  if (type != kAudioDeviceSystemVolumeTypeMedia) {
    DeviceErrorApple r = DeactivateIfConfigured();
    if (r.IsFailed()) return r;
  }
  DeviceErrorApple r = Category::SetCategoryWithOptionsAndMode(GetCategorySetFactors());
  if (r.IsFailed()) return r;
  // Play that is still open gets a new unit here. The step is empty because the category has just
  // been set.
  return StartAudioUnit([] { return DeviceErrorApple(); });
}

DeviceErrorApple HardwareManagerIOS::ClosePlay() {
  if (!play_open_) return {};
  play_open_ = false;
  // Taken before the reset in the next call, for the same reason as in CloseCapture.
  const AudioDeviceSystemVolumeType type = voip_.system_volume_type();
  UninitializeIfCaptureAndPlayBothClosed();
  if (type == kAudioDeviceSystemVolumeTypeVOIP) {
    DeviceErrorApple r = DeactivateIfConfigured();
    if (r.IsFailed()) return r;
  }
  return Category::SetCategoryWithOptionsAndMode(GetCategorySetFactors());
}

void HardwareManagerIOS::UninitializeIfCaptureAndPlayBothClosed() {
  if (capture_open_ || play_open_) return;
  route_.Reset();
  voip_.Reset();
  DestroyAudioUnit();
}

DeviceErrorApple HardwareManagerIOS::PauseCapture() {
  if (!capture_open_ || capture_paused_) return {};
  capture_paused_ = true;
  voip_.SetCaptureState(false);
  return Restart();
}

DeviceErrorApple HardwareManagerIOS::ResumeCapture() {
  if (!capture_open_ || !capture_paused_) return {};
  capture_paused_ = false;
  voip_.SetCaptureState(true);
  return Restart();
}

DeviceErrorApple HardwareManagerIOS::RestartStep() {
  // StartAudioUnit has already built the new unit at this point but not started it, so the
  // deactivation is not blocked.
  if (capture_open_ && voip_.system_volume_type() != kAudioDeviceSystemVolumeTypeMedia) {
    DeviceErrorApple r = DeactivateIfConfigured();
    if (r.IsFailed()) return r;
  }
  return ConfigAudioSessionParams();
}

DeviceErrorApple HardwareManagerIOS::Restart() {
  // Forces a new unit even when the description is unchanged; RecreateAudioUnitIfNeeded would
  // otherwise keep the old one.
  DestroyAudioUnit();
  if (!IsCaptureActive() && !play_open_) return DeviceErrorApple(-1, "device is not started");
  return StartAudioUnit([this] { return RestartStep(); });
}

DeviceErrorApple HardwareManagerIOS::ForceRestart() {
  const uint64_t now = zvf_gettickcount();
  // After a restart at 10000 ms, a call at 11999 is refused and one at 12000 passes. A refused
  // call does not move the stored time, but a restart that fails does count.
  if (now < last_force_restart_time + kForceRestartSpacingMs) return DeviceErrorApple(-1, "restart too fast!");
  last_force_restart_time = now;
  DeviceErrorApple r = Restart();
  r.AppendAdditionalMessage(HardwareDetailsToString());
  return r;
}

void HardwareManagerIOS::HandleVOIPModeChanged() {
  if (!capture_open_ && !play_open_) return;
  DestroyAudioUnit();
  // The result is dropped on purpose of the flow: Restart follows either way, and its result alone
  // decides which event is posted.
  DeactivateIfConfigured();
  DeviceErrorApple r = Restart();
  std::string text = r.IsFailed() ? "change failed!" : "";
  text += HardwareDetailsToString();
  // GetMessage puts this after the code, so a failure reads as the message, "[error:<code>]",
  // "change failed!" and then the session details.
  r.AppendAdditionalMessage(text);
  if (r.IsFailed()) {
    PostLocalAudioEvent(kAudioLevelWarning, kAudioWarningVolumeTypeSwitchFailed,
                        "AudioDevice: volume type switch failed", r.GetMessage());
  } else if (voip_.mode()) {
    PostLocalAudioEvent(kAudioLevelEvent, kAudioEventSwitchToVoipVolumeType, "AudioDevice: switch to VOIP volume type",
                        r.GetMessage());
  } else {
    PostLocalAudioEvent(kAudioLevelEvent, kAudioEventSwitchToMediaVolumeType,
                        "AudioDevice: switch to media volume type", r.GetMessage());
  }
}

}  // namespace zvmorvik::audio

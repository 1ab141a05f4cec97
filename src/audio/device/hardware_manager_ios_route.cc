// The play-route half of HardwareManagerIOS: route initialisation, the
// application's speaker or earpiece choice, the output override and the
// reaction to system route changes.
#include "audio/device/device_events.h"
#include "audio/device/hardware_manager_ios.h"
#include "audio/device/zvc_audio_session.h"
#include "audio/engine/audio_event_codes.h"

namespace zvmorvik::audio {

namespace {

namespace P = kivo::platform;

// Type 3 also covers outputs such as HDMI or AirPlay, so voip_ is told of a headset for those too.
bool IsHeadset(int32_t route) { return route == kDeviceWiredHeadSet || route == kDeviceBluetoothHeadSet; }

}  // namespace

// Reads the session at the moment of the call, so this is what plays now. route_.current_route()
// is what is wanted, and the two can differ.
Hardware HardwareManagerIOS::GetInUsePlayHardware() const { return Hardware(AudioPortType::getInUsetPlayDeviceType()); }

bool HardwareManagerIOS::IsUsingReceiver() const { return GetInUsePlayHardware().type == kDeviceEarPhone; }

bool HardwareManagerIOS::IsUsingSpeaker() const { return GetInUsePlayHardware().type == kDeviceSpeakerPhone; }

// Seeds the route from the output in use before the first side opens. It has to run before an open
// flag is set, because one set flag makes it return; the second side to open therefore keeps the
// route already chosen.
void HardwareManagerIOS::InitializeIfCaptureAndPlayNotOpened() {
  if (capture_open_ || play_open_) return;
  route_.SelectRouteBySystem(Hardware(AudioPortType::getOutputDeviceType(AudioPortType::getInUseOutputPortType())));
  voip_.SetHeadsetUsingState(IsHeadset(route_.current_route()));
  // A headset that was connected before the open causes no plug notification, so its presence is
  // recorded here with the same value 1 that the observer uses for an arrival.
  if (route_.current_route() == kDeviceWiredHeadSet) RecordHeadsetEvent(1001, 1);
  if (route_.current_route() == kDeviceBluetoothHeadSet) RecordHeadsetEvent(1002, 1);
}

// The choice is stored even when nothing is open, but acted on only if it moves the effective
// route. With a wired headset the slots are 3, 2, 0; choosing the earpiece makes them 3, 1, 0, the
// route stays 3 and the session is left alone. Once the headset is gone, the stored earpiece wins.
DeviceErrorApple HardwareManagerIOS::SelectPlayRoute(AudioDevicePlayRoute route) {
  const int32_t before = route_.current_route();
  route_.SelectRouteByApp(route);
  if ((!capture_open_ && !play_open_) || route_.current_route() == before) return {};
  // The category goes first because the override methods do nothing unless a play-and-record
  // category is in use. If it fails, the override is skipped.
  DeviceErrorApple r = Category::SetCategoryWithOptionsAndMode(GetCategorySetFactors());
  if (r.IsSuccess()) r = SwitchToSpeakerOrReceiverIfNeeded();
  const int32_t now = route_.current_route();
  const int code = now == kDeviceSpeakerPhone ? kAudioEventSwitchToHandsfree : kAudioEventSwitchToHandset;
  const char* phrase =
      now == kDeviceSpeakerPhone ? "AudioDevice: switch to handsfree" : "AudioDevice: switch to handset";
  if (r.IsSuccess()) {
    if (now == kDeviceSpeakerPhone || now == kDeviceEarPhone) PostLocalAudioEvent(kAudioLevelEvent, code, phrase);
    return {};
  }
  // route_ keeps the new choice after a failure, so the next OnRouteChanged tries the override for
  // it again.
  r.AppendAdditionalMessage(", failed" + CategoryToString());
  if (now == kDeviceSpeakerPhone || now == kDeviceEarPhone) {
    PostLocalAudioEvent(kAudioLevelEvent, code, phrase, r.GetMessage());
  }
  return r;
}

DeviceErrorApple HardwareManagerIOS::SwitchToReceiverIfNeeded() {
  if (!Category::IsPlayAndRecordCategoryUsed() || route_.current_route() != kDeviceEarPhone) return {};
  AudioSessionError error;
  // None does not name the receiver; it removes a speaker override so that the category's own
  // default output applies.
  ZVCAudioSession::sharedInstance().overrideOutputAudioPort(P::AVAudioSessionPortOverrideNone, &error);
  return error.code ? DeviceErrorApple(error.code, "") : DeviceErrorApple();
}

DeviceErrorApple HardwareManagerIOS::SwitchToSpeakerIfNeeded() {
  // AVAudioSession accepts the speaker override only in the play-and-record category, so in any
  // other one this returns success without a call.
  if (!Category::IsPlayAndRecordCategoryUsed() || route_.current_route() != kDeviceSpeakerPhone) return {};
  AudioSessionError error;
  ZVCAudioSession::sharedInstance().overrideOutputAudioPort(P::AVAudioSessionPortOverrideSpeaker, &error);
  return error.code ? DeviceErrorApple(error.code, "") : DeviceErrorApple();
}

// Both methods test the same route against different types, so at most one override is sent, and
// none while a headset is the route.
DeviceErrorApple HardwareManagerIOS::SwitchToSpeakerOrReceiverIfNeeded() {
  DeviceErrorApple r = SwitchToReceiverIfNeeded();
  if (r.IsFailed()) return r;
  return SwitchToSpeakerIfNeeded();
}

DeviceErrorApple HardwareManagerIOS::OnRouteChanged(const RouteChangeDetails* details) {
  if ((!capture_open_ && !play_open_) || !details) return {};
  switch (details->reason) {
    case P::AVAudioSessionRouteChangeReasonNewDeviceAvailable:
    case P::AVAudioSessionRouteChangeReasonOldDeviceUnavailable:
      HandleHardwarePlugged(*details);
      break;
    case P::AVAudioSessionRouteChangeReasonCategoryChange:
      HandleCategoryChanged(details);
      break;
    case P::AVAudioSessionRouteChangeReasonOverride:
      // Overrides, including those sent above, arrive with this reason. They matter only while
      // route_ says Bluetooth, when the output may have been moved away from the headset and has
      // to be read again.
      if (route_.current_route() == kDeviceBluetoothHeadSet) HandleHardwarePlugged(*details);
      break;
    default:
      break;
  }
  // A speaker override lasts only until the route changes, so it is applied again here, also after
  // reasons the switch does not handle.
  return SwitchToSpeakerOrReceiverIfNeeded();
}

void HardwareManagerIOS::HandleHardwarePlugged(const RouteChangeDetails& details) {
  // A change without a port type (the output type did not move) re-reads
  // the output in use, so the route stays true to what plays.
  const std::string port =
      details.has_new_output_port_type ? details.new_output_port_type : AudioPortType::getInUseOutputPortType();
  route_.SelectRouteBySystem(Hardware(AudioPortType::getOutputDeviceType(port)));
  const int32_t current = route_.current_route();
  if (current == kDeviceNone) return;
  // A changed mode comes first and returns, so a Bluetooth headset that also flips the mode does
  // not reach the restart below.
  if (voip_.SetHeadsetUsingState(IsHeadset(current))) {
    HandleVOIPModeChanged();
    return;
  }
  // With factor 2 and playout alone in media mode this is false, and only the category is set. The
  // same headset with capture open restarts the unit.
  if (current == kDeviceBluetoothHeadSet && (capture_open_ || voip_.mode()) && io_buffer_duration_factor_ != 1) {
    HandleBluetoothPluggedIn();
    return;
  }
  Category::SetCategoryWithMode(GetCategorySetFactors());
}

// A failed restart ends in a warning event and is not returned, so OnRouteChanged still goes on to
// the output override. When both sides are open, the warning names capture.
void HardwareManagerIOS::HandleBluetoothPluggedIn() {
  if (!capture_open_ && !play_open_) return;
  DeviceErrorApple r = Restart();
  if (r.IsSuccess()) return;
  r.AppendAdditionalMessage("restart audio unit failed when bluetooth plugged in!" + HardwareDetailsToString());
  if (capture_open_) {
    PostLocalAudioEvent(kAudioLevelWarning, kAudioWarningRestartCaptureDeviceFailed,
                        "AudioDevice: restart capture device failed", r.GetMessage());
  } else {
    PostLocalAudioEvent(kAudioLevelWarning, kAudioWarningRestartPlayDeviceFailed,
                        "AudioDevice: restart play device failed", r.GetMessage());
  }
}

void HardwareManagerIOS::HandleCategoryChanged(const RouteChangeDetails* details) {
  if (!details || (!capture_open_ && !play_open_)) return;
  const Category::SetFactors factors = GetCategorySetFactors();
  std::string text = Category::ToString(factors);
  // The category is applied again only when the session has no delegate and these factors call for
  // play-and-record; otherwise the change is just reported.
  if (!ZVCAudioSession::sharedInstance().delegate() && Category::IsPlayAndRecordCategoryExpected(factors)) {
    const DeviceErrorApple r = Category::SetCategoryWithMode(factors);
    const std::string after = Category::ToString(factors);
    // Equal texts mean that setting the category again altered nothing visible, so neither a
    // correction nor a failure is mentioned.
    if (after != text) {
      text += ". but params are invalid for APP, so set to " + after;
      if (r.IsFailed()) text += "but set failed, " + r.GetMessage();
    }
  }
  PostLocalAudioEvent(kAudioLevelEvent, kAudioEventSessionParamsChanged,
                      "AudioDevice: audio session params has been changed", text);
}

}  // namespace zvmorvik::audio

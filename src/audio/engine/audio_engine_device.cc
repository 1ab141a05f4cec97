// The engine's pass-through of device settings to the audio device.
#include "audio/device/audio_device_interface.h"
#include "audio/engine/audio_engine.h"
#include "audio/engine/local_audio_stream.h"
#include "base/event/zvc_event_recorder.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

// Hands control calls and settings from the engine to the audio device that device() returns, on
// the caller's thread. Arguments go through as given and results come back as the device reports
// them; only the play route is mapped to one of two values and also remembered in the engine.
// Starting capture is the one call that involves a stream: it registers the local stream as the
// receiver of captured audio before the device starts.
constexpr char kTag[] = "AudioEngine:AudioEngine";
// The local user in event records.
constexpr char kLocalUserId[] = "18446744073709551615";

// A macro because __FILE__, __LINE__ and __func__ must expand at the calling line; inside a helper
// function they would name the helper. The format string is the first of the variadic arguments.
#define AE_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

}  // namespace

// Creates the local stream when there is none yet, so capture can be started before anything else
// has touched that stream.
void AudioEngine::StartAudioDeviceCapture(int sample_rate, int channels) {
  AE_LOG(kLevelInfo, "%s StartAudioDeviceCapture", kTag);
  AudioDeviceInterface* d = device();
  // Registered before StartCapture, so the first captured frame already has a receiver.
  d->SetAuidoDeviceCaptureCallback(GetLocalAudioStream());
  d->StartCapture(sample_rate, channels);
  AE_LOG(kLevelInfo, "%s StartAudioDeviceCapture OK", kTag);
}

void AudioEngine::StopAudioDeviceCapture() {
  AE_LOG(kLevelInfo, "%s StopAudioDeviceCapture", kTag);
  device()->StopCapture();
  AE_LOG(kLevelInfo, "%s StopAudioDeviceCapture OK", kTag);
}

// A pause is undone by ResumeAudioCapture, which needs no rate or channels, whereas capture after
// a stop has to be started with both again.
void AudioEngine::PauseAudioCapture(bool send_mute_data) {
  AE_LOG(kLevelInfo, "%s PauseAudioCapture send_mute_data:%d", kTag, send_mute_data);
  device()->PauseCapture(send_mute_data);
}

void AudioEngine::ResumeAudioCapture() {
  AE_LOG(kLevelInfo, "ResumeAudioCapture");
  device()->ResumeCapture();
}

bool AudioEngine::IsAudioDeviceCapturing() { return device()->IsCapturing(); }
bool AudioEngine::IsAudioDevicePlaying() { return device()->IsPlaying(); }
// Sets the volume on the device itself; SetSoftwareCaptureVolume goes to the local stream instead.
void AudioEngine::SetMicrophoneDeviceVolume(int volume) { device()->SetCapDeviceVolume(volume); }
int AudioEngine::GetMicrophoneDeviceVolume() { return device()->GetCapDeviceVolume(); }
int AudioEngine::GetMicrophoneDeviceVolumeLevel() { return device()->GetCapDeviceLevel(); }
void AudioEngine::SetCapDeviceMute(bool mute) { device()->SetCapDeviceMute(mute); }
bool AudioEngine::GetCapDeviceMute() { return device()->GetCapDeviceMute(); }
// Acts on the speaker device, while SetMixingPlayoutVolume acts on the mix in the remote stream
// before the device gets it.
void AudioEngine::SetSpeakerDeviceVolume(int volume) { device()->SetPlayDeviceVolume(volume); }
int AudioEngine::GetSpeakerDeviceVolume() { return device()->GetPlayDeviceVolume(); }
int AudioEngine::GetSpeakerDeviceVolumeLevel() { return device()->GetPlayDeviceLevel(); }
void AudioEngine::SetPlayDeviceMute(bool mute) { device()->SetPlayDeviceMute(mute); }
bool AudioEngine::GetPlayDeviceMute() { return device()->GetPlayDeviceMute(); }
std::vector<_AudioDeviceInfo> AudioEngine::GetCaptureDeviceList() { return device()->GetCapDeviceList(); }

void AudioEngine::SwitchCapDevice(const _AudioDeviceInfo& info) {
  AE_LOG(kLevelInfo, "%s SwitchCapDevice", kTag);
  device()->SwitchCapDevice(info);
}

_AudioDeviceInfo AudioEngine::GetActiveCapDevice() { return device()->GetActiveCapDevice(); }
std::vector<_AudioDeviceInfo> AudioEngine::GetPlayoutDeviceList() { return device()->GetSpeakerDeviceList(); }

void AudioEngine::SwitchPlayDevice(const _AudioDeviceInfo& info) {
  AE_LOG(kLevelInfo, "%s SwitchPlayDevice", kTag);
  device()->SwitchPlayDevice(info);
}

_AudioDeviceInfo AudioEngine::GetActivePlayDevice() { return device()->GetActivePlayDevice(); }

// Goes to the device as a plain number and leaves play_route_ alone, so play_route() does not
// reflect this choice.
void AudioEngine::SetPlayoutDevice(int device_type) {
  AE_LOG(kLevelInfo, "%s SetPlayoutDevice device_type:%d", kTag, device_type);
  device()->SetActivePlayDeviceState(device_type);
}

void AudioEngine::EnableAutoRestartDevice(bool enable) {
  AE_LOG(kLevelInfo, "%s EnableAutoRestartDevice %d", kTag, enable);
  device()->EnableAutoRestartDevice(enable);
}

void AudioEngine::SetAutoRestartInterval(unsigned interval_ms) {
  // The cast only suits the %d of the log; the device receives the unsigned value.
  AE_LOG(kLevelInfo, "%s SetAutoRestartInterval %d", kTag, static_cast<int>(interval_ms));
  device()->SetAutoRestartInterval(interval_ms);
}

void AudioEngine::SetDeviceCaptureAndPlayDurationFactor(int factor) {
  device()->SetCaptureAndPlayDurationFactor(factor);
}

void AudioEngine::EnableInactivateAudioSession(int enable) { device()->EnableInactivateAudioSession(enable); }
void AudioEngine::EnableAudioSessionHook(int enable) { device()->EnableAudioSessionHook(enable); }
void AudioEngine::EnableSync3A(bool enable) { device()->EnableSync3A(enable); }
void AudioEngine::EnableDeviceAbnormalDetection(bool enable) { device()->EnableDeviceAbnormalDetection(enable); }

int AudioEngine::InitAudioDevice(bool use_system_device) {
  AE_LOG(kLevelInfo, "InitAudioDevice is_use_system_device:%d", use_system_device);
  return device()->InitAudioDevice();
}

void AudioEngine::UnInitAudioDevice() {
  AE_LOG(kLevelInfo, "UnInitAudioDevice");
  device()->UnInitAudioDevice();
}

void AudioEngine::SetAudioDeviceType(bool use_system_device) {
  AE_LOG(kLevelInfo, "SetAudioDeviceType is_use_system_device:%d", use_system_device);
}

// Route 1 selects the earpiece and every other number the speaker, so 0 and 2 both give the
// speaker.
void AudioEngine::SetAudioRoute(int route) {
  AE_LOG(kLevelInfo, "%s SetAudioRoute route:%d ", kTag, route);
  const AudioDevicePlayRoute play_route = route == 1 ? kAudioDevicePlayRouteEarpiece : kAudioDevicePlayRouteSpeaker;
  // Keeps the mapped route in the engine, so play_route() can answer without asking the device.
  play_route_.store(play_route);
  device()->SetAudioDevicePlayRoute(play_route);
  // The event carries the number the caller passed, not the mapped route: a call with 2 is
  // recorded as 2 although the speaker was chosen.
  ZVCEventRecorder::getInstance()->addEventMsg(kLocalUserId, ZVEEventAudioRoute, static_cast<unsigned>(route),
                                               ZVCEventRecorder::kNoParam, "", KivoStreamTypeNone);
}

}  // namespace zvmorvik::audio

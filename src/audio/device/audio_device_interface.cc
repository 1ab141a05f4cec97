/*
 * Creates the single device object on first use and passes its calls on to the platform
 * implementation. A call fetches the shared implementation anew, converts its arguments where the
 * two sides differ (levels to switches, enums to ints) and returns what the implementation
 * answers. The forwarder adds no locking, range checks or state of its own; the atomic pointer and
 * the mutex here serve creation alone.
 */
#include "audio/device/audio_device_interface.h"

#include <atomic>

#include "audio/device/zvc_audio_device_apple_impl.h"
#include "base/status/status_bucket.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::audio {

namespace {
// Written once, under the mutex, and read without it afterwards.
std::atomic<AudioDeviceInterface*> g_instance{nullptr};
// Never destroyed: the audio threads may still run while the process exits.
ZVCMutex& g_instance_mutex = *new ZVCMutex(false);

// The returned shared_ptr is a temporary that lives to the end of the calling expression, so the
// caller's reference holds for the whole forwarded call.
std::shared_ptr<ZVCAudioDeviceAppleImpl> Impl() { return ZVCAudioDeviceAppleImpl::sharedInstance(); }
}  // namespace

// Double-checked creation: once the pointer is set, callers take the first load and never touch
// the mutex. Two threads that both see null queue on the lock, and the second finds the first
// one's object in the repeated load instead of making another.
AudioDeviceInterface* AudioDeviceInterface::GetInstance() {
  AudioDeviceInterface* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  g_instance_mutex.lock();
  // Relaxed is enough here, because holding the mutex already orders this load after the store of
  // an earlier holder.
  instance = g_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new AudioDeviceApple();
    // Release pairs with the acquire load above: a thread that sees the pointer without the lock
    // also sees the constructed object behind it.
    g_instance.store(instance, std::memory_order_release);
  }
  g_instance_mutex.unlock();
  return instance;
}

void AudioDeviceApple::SetAuidoDeviceCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> cb) {
  Impl()->setDataCaptureCallback(std::move(cb));
}
void AudioDeviceApple::SetAudioDevicePlayCallback(std::weak_ptr<AudioDevicePlayCallback> cb) {
  Impl()->setDataPlayCallback(std::move(cb));
}
void AudioDeviceApple::StartCapture(int sample_rate, int channels) { Impl()->startCapture(sample_rate, channels); }
void AudioDeviceApple::StopCapture() { Impl()->stopCapture(); }
// The flag is dropped, so false pauses just as true does; ResumeCapture is the call that goes the
// other way.
void AudioDeviceApple::PauseCapture(bool) { Impl()->pauseCapture(); }
void AudioDeviceApple::ResumeCapture() { Impl()->resumeCapture(); }
void AudioDeviceApple::StartPlay() { Impl()->startPlay(); }
void AudioDeviceApple::StopPlay() { Impl()->stopPlay(); }
bool AudioDeviceApple::IsPlaying() { return Impl()->isPlayStarted(); }
bool AudioDeviceApple::IsCapturing() { return Impl()->isCaptureStarted(); }
void AudioDeviceApple::EnableEarMonitoring(bool e) { Impl()->setIsEarMonitoringEnabled(e); }
void AudioDeviceApple::EnableAutoRestartDevice(bool e) { Impl()->setEnableAutoRestart(e); }
void AudioDeviceApple::SetAutoRestartInterval(unsigned int ms) { Impl()->setAutoRestartIntervalInMS(ms); }
void AudioDeviceApple::SetCaptureAndPlayDurationFactor(int f) { Impl()->setCaptureAndPlayDurationFactor(f); }
void AudioDeviceApple::EnableInactivateAudioSession(int e) { Impl()->enableInactivateAudioSession(e); }
void AudioDeviceApple::EnableAudioSessionHook(int e) { Impl()->enableAudioSessionHook(e); }
void AudioDeviceApple::EnableSync3A(bool e) { Impl()->enableSync3A(e); }
void AudioDeviceApple::ForceVoipWhenCaptureOnly(int v) { Impl()->forceVoipWhenCaptureOnly(v); }
// The level becomes a plain switch: 0 and negative values turn the canceller off, while 1, 2 and 3
// all turn it on alike. Gain control and noise suppression below follow the same rule.
void AudioDeviceApple::SetSoftAEC(int level) { Impl()->enableSoftAEC(level >= 1); }
void AudioDeviceApple::SetSoftAGC(int level) { Impl()->enableSoftAGC(level >= 1); }
void AudioDeviceApple::SetSoftANS(int level) { Impl()->enableSoftANS(level >= 1); }
int AudioDeviceApple::GetCapDeviceVolume() { return static_cast<int>(Impl()->captureDeviceVolume()); }
void AudioDeviceApple::SetCapDeviceVolume(int v) { Impl()->setCaptureDeviceVolume(v); }
void AudioDeviceApple::SetCapDeviceMute(bool m) { Impl()->setCaptureDeviceMuted(m); }
bool AudioDeviceApple::GetCapDeviceMute() { return Impl()->isCaptureDeviceMuted(); }
int AudioDeviceApple::GetPlayDeviceVolume() { return static_cast<int>(Impl()->playoutDeviceVolume()); }
void AudioDeviceApple::SetPlayDeviceVolume(int v) { Impl()->setPlayoutDeviceVolume(v); }
void AudioDeviceApple::SetPlayDeviceMute(bool m) { Impl()->setPlayoutDeviceMuted(m); }
bool AudioDeviceApple::GetPlayDeviceMute() { return Impl()->isPlayoutDeviceMuted(); }
// The route crosses as its integer value, so renumbering AudioDevicePlayRoute changes what the
// implementation receives. The volume type below depends on its numbers in the same way.
void AudioDeviceApple::SetAudioDevicePlayRoute(AudioDevicePlayRoute r) { Impl()->setPlayRoute(static_cast<int>(r)); }
void AudioDeviceApple::SetAudioDeviceVolumeType(AudioDeviceSystemVolumeType t) {
  Impl()->setSystemVolumeType(static_cast<int>(t));
}
int AudioDeviceApple::GetActivePlayDeviceState() { return Impl()->getActivePlayDeviceState(); }
void AudioDeviceApple::SetDownStreamNumber(int n) { Impl()->setRemotePlaySoureceNumber(n); }
void AudioDeviceApple::Clean() { Impl()->clean(); }
void AudioDeviceApple::ResetRoomObjectSettings() { Impl()->resetRoomObjectSettings(); }
void AudioDeviceApple::EnableDeviceAbnormalDetection(bool e) { Impl()->enableDeviceAbnormalDetection(e); }
void AudioDeviceApple::EnableLowLatencyMode(bool e) { Impl()->setIsLowLatencyModeEnabled(e ? 1 : 0); }
std::unique_ptr<basic::StatusBucket> AudioDeviceApple::GetStatus(unsigned int type) {
  return Impl()->getStatus(type);
}

}  // namespace zvmorvik::audio

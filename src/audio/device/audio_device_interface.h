// AudioDeviceInterface: the one process-wide audio device the engine talks
// to. GetInstance returns AudioDeviceApple, a stateless forwarder to
// ZVCAudioDeviceAppleImpl::sharedInstance(); operations the platform does
// not support have fixed answers. Any thread may call any operation:
// control operations are queued on the device's control loop and return at
// once, queries answer from atomic flags (so a query right after a control
// call may still see the old state). The instance is never destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/play_route.h"
#include "audio/device/voip_mode_manager.h"
#include "audio/engine/audio_device_callbacks.h"

namespace zvmorvik {
namespace basic {
// Declared only, which is enough for the unique_ptr in GetStatus's signature. Code that receives
// the pointer and lets it go must include the full definition, as unique_ptr cannot delete an
// incomplete type.
class StatusBucket;
}

// A device description; nothing fills one on this platform.
struct _AudioDeviceInfo {
  // The defaults are what a caller gets from the active-device queries of AudioDeviceApple: empty
  // strings, zeros and is_default false. An id of 0 therefore does not show that a device was
  // found.
  int32_t device_type = 0;
  std::string device_name;
  std::string device_guid;
  int32_t device_id = 0;  // the value the switch operations hand on
  uint32_t device_state = 0;
  bool is_default = false;
};

}  // namespace zvmorvik

namespace zvmorvik::audio {

// Accepted and ignored on this platform.
struct AudioDeviceServerConfig {};

// The operations are pure virtual except ResetRoomObjectSettings, whose empty body lets an
// implementation without such settings leave it out. A new pure operation must be added to
// AudioDeviceApple too, or GetInstance can no longer create it.
class AudioDeviceInterface {
 public:
  // The caller borrows the pointer and must not delete it; later calls return the same one, so it
  // may be kept.
  static AudioDeviceInterface* GetInstance();
  virtual ~AudioDeviceInterface() = default;

  // Taking a weak_ptr means that registering does not by itself keep the callback alive: the
  // caller has to hold its own shared_ptr for as long as it wants to be called.
  virtual void SetAuidoDeviceCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) = 0;
  virtual void SetAudioDevicePlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) = 0;
  virtual int InitAudioDevice() = 0;
  virtual void UnInitAudioDevice() = 0;
  // AudioDeviceApple hands both numbers on unchecked, so a zero or negative value reaches the
  // implementation as it is.
  virtual void StartCapture(int sample_rate, int channels) = 0;
  virtual void StopCapture() = 0;
  virtual void PauseCapture(bool flag) = 0;
  virtual void ResumeCapture() = 0;
  virtual void StartPlay() = 0;
  virtual void StopPlay() = 0;
  virtual bool IsPlaying() = 0;
  virtual bool IsCapturing() = 0;
  // This is the ear monitoring switch that has an effect through AudioDeviceApple;
  // EnableCapDeviceEarMonitoring and SetAudioEarMonitoringVolume further down are empty there.
  virtual void EnableEarMonitoring(bool enable) = 0;
  virtual void EnableAutoRestartDevice(bool enable) = 0;
  virtual void SetAutoRestartInterval(unsigned int ms) = 0;
  virtual void SetAudioServerConfig(const AudioDeviceServerConfig& config) = 0;
  virtual void SetCaptureAndPlayDurationFactor(int factor) = 0;
  virtual void EnableInactivateAudioSession(int enable) = 0;
  virtual void EnableAudioSessionHook(int enable) = 0;
  virtual void EnableSync3A(bool enable) = 0;
  virtual void ForceVoipWhenCaptureOnly(int value) = 0;
  virtual void SetSoftAEC(int level) = 0;
  virtual void SetSoftAGC(int level) = 0;
  virtual void SetSoftANS(int level) = 0;
  // May be empty, and is so in AudioDeviceApple, as is the speaker list; check the size before
  // taking a first element.
  virtual std::vector<_AudioDeviceInfo> GetCapDeviceList() = 0;
  virtual int GetCapDeviceVolume() = 0;
  virtual void SetCapDeviceVolume(int volume) = 0;
  // AudioDeviceApple answers a constant 0 here and for the play level, so a 0 says nothing about
  // whether sound is present.
  virtual int GetCapDeviceLevel() = 0;
  virtual void SwitchCapDevice(const _AudioDeviceInfo& info) = 0;
  virtual _AudioDeviceInfo GetActiveCapDevice() = 0;
  virtual void SetCapDeviceMute(bool mute) = 0;
  virtual bool GetCapDeviceMute() = 0;
  virtual void EnableCapDeviceEarMonitoring(bool enable) = 0;
  virtual void SetAudioEarMonitoringVolume(int volume) = 0;
  virtual std::vector<_AudioDeviceInfo> GetSpeakerDeviceList() = 0;
  virtual int GetPlayDeviceVolume() = 0;
  virtual void SetPlayDeviceVolume(int volume) = 0;
  virtual int GetPlayDeviceLevel() = 0;
  virtual void SwitchPlayDevice(const _AudioDeviceInfo& info) = 0;
  virtual _AudioDeviceInfo GetActivePlayDevice() = 0;
  virtual void SetPlayDeviceMute(bool mute) = 0;
  virtual bool GetPlayDeviceMute() = 0;
  virtual void SetAudioDevicePlayRoute(AudioDevicePlayRoute route) = 0;
  virtual void SetAudioDeviceVolumeType(AudioDeviceSystemVolumeType type) = 0;
  // Not a counterpart of the getter below in AudioDeviceApple: the setter is empty while the
  // getter asks the implementation, so a state set here does not come back from there.
  virtual void SetActivePlayDeviceState(int state) = 0;
  virtual int GetActivePlayDeviceState() = 0;
  virtual void SetDownStreamNumber(int number) = 0;
  virtual void Clean() = 0;
  // The hand-over to the next room object: the echo canceller, noise
  // suppressor and gain control switches and the media volume type back to
  // the strategy's own rule (a room object keeps them from room to room, so
  // Clean leaves them).
  virtual void ResetRoomObjectSettings() {}
  virtual void EnableDeviceAbnormalDetection(bool enable) = 0;
  virtual void EnableLowLatencyMode(bool enable) = 0;
  // The caller owns the returned bucket. The type goes through to the implementation without being
  // looked at on the way.
  virtual std::unique_ptr<basic::StatusBucket> GetStatus(unsigned int type) = 0;
  // The length is passed by pointer, so an implementation can change it as well as the data.
  // AudioDeviceApple touches neither in this and the two calls below.
  virtual int OnUlmaModuleCapAudioData(char* data, int* length, int sample_rate, int channels, int bits,
                                       long long timestamp) = 0;
  virtual int OnUlmaModulePlayAudioData(char* data, int* length, int sample_rate, int channels, int bits) = 0;
  virtual int OnUlmaModuleOrgCapAudioData(char* data, int* length, int sample_rate, int channels, int bits) = 0;
};

// Holds no data members, so its calls need no lock of their own. Methods declared without a body
// forward to the shared implementation; those with a body here do nothing or return a constant.
// Giving one of the latter a real effect means moving it to the forwarding group, since there is
// no field here to remember a value in.
class AudioDeviceApple : public AudioDeviceInterface {
 public:
  void SetAuidoDeviceCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) override;
  void SetAudioDevicePlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) override;
  // Reports success without doing anything, so in this class StartCapture and StartPlay do not
  // depend on it having been called, and UnInitAudioDevice stops nothing.
  int InitAudioDevice() override { return 0; }
  void UnInitAudioDevice() override {}
  void StartCapture(int sample_rate, int channels) override;
  void StopCapture() override;
  void PauseCapture(bool flag) override;
  void ResumeCapture() override;
  void StartPlay() override;
  void StopPlay() override;
  bool IsPlaying() override;
  bool IsCapturing() override;
  void EnableEarMonitoring(bool enable) override;
  void EnableAutoRestartDevice(bool enable) override;
  void SetAutoRestartInterval(unsigned int ms) override;
  void SetAudioServerConfig(const AudioDeviceServerConfig&) override {}
  void SetCaptureAndPlayDurationFactor(int factor) override;
  void EnableInactivateAudioSession(int enable) override;
  void EnableAudioSessionHook(int enable) override;
  void EnableSync3A(bool enable) override;
  void ForceVoipWhenCaptureOnly(int value) override;
  void SetSoftAEC(int level) override;
  void SetSoftAGC(int level) override;
  void SetSoftANS(int level) override;
  std::vector<_AudioDeviceInfo> GetCapDeviceList() override { return {}; }
  int GetCapDeviceVolume() override;
  void SetCapDeviceVolume(int volume) override;
  int GetCapDeviceLevel() override { return 0; }
  // The chosen device is discarded, and GetActiveCapDevice below returns an empty description
  // whatever was passed here.
  void SwitchCapDevice(const _AudioDeviceInfo&) override {}
  _AudioDeviceInfo GetActiveCapDevice() override { return {}; }
  void SetCapDeviceMute(bool mute) override;
  bool GetCapDeviceMute() override;
  void EnableCapDeviceEarMonitoring(bool) override {}
  void SetAudioEarMonitoringVolume(int) override {}
  std::vector<_AudioDeviceInfo> GetSpeakerDeviceList() override { return {}; }
  int GetPlayDeviceVolume() override;
  void SetPlayDeviceVolume(int volume) override;
  int GetPlayDeviceLevel() override { return 0; }
  void SwitchPlayDevice(const _AudioDeviceInfo&) override {}
  _AudioDeviceInfo GetActivePlayDevice() override { return {}; }
  void SetPlayDeviceMute(bool mute) override;
  bool GetPlayDeviceMute() override;
  void SetAudioDevicePlayRoute(AudioDevicePlayRoute route) override;
  void SetAudioDeviceVolumeType(AudioDeviceSystemVolumeType type) override;
  void SetActivePlayDeviceState(int) override {}
  int GetActivePlayDeviceState() override;
  void SetDownStreamNumber(int number) override;
  void Clean() override;
  void ResetRoomObjectSettings() override;
  void EnableDeviceAbnormalDetection(bool enable) override;
  void EnableLowLatencyMode(bool enable) override;
  std::unique_ptr<basic::StatusBucket> GetStatus(unsigned int type) override;
  // Returns 0 for any input, null pointers included, because the arguments are never read.
  int OnUlmaModuleCapAudioData(char*, int*, int, int, int, long long) override { return 0; }
  int OnUlmaModulePlayAudioData(char*, int*, int, int, int) override { return 0; }
  int OnUlmaModuleOrgCapAudioData(char*, int*, int, int, int) override { return 0; }
};

}  // namespace zvmorvik::audio

// VOIPModeManager: turns the device's situation (capture state, headset,
// remote sources, the application's volume type and the capture-only force
// value) into the VOIP or media decision. Used on the audio device's
// control loop only.
//
// SystemVolumeTypePlatformAdaptIOS: the few device models on which a
// requested volume type is replaced by media.
#pragma once

#include <cstdint>
#include <string>

namespace zvmorvik {

enum AudioDeviceSystemVolumeType : int32_t {
  kAudioDeviceSystemVolumeTypeAuto = 0,
  kAudioDeviceSystemVolumeTypeMedia = 1,
  kAudioDeviceSystemVolumeTypeVOIP = 2,
};

namespace audio {

class VOIPModeManager {
 public:
  VOIPModeManager() = default;
  virtual ~VOIPModeManager() = default;
  VOIPModeManager(const VOIPModeManager&) = default;
  VOIPModeManager& operator=(const VOIPModeManager&) = default;

  // "SystemVolumeTypeAuto", "SystemVolumeTypeMedia", "SystemVolumeTypeVOIP";
  // empty for any other value.
  static std::string TypeToString(AudioDeviceSystemVolumeType type);

  // Each stores its value, recomputes the mode and returns whether it
  // changed.
  bool SetCaptureState(bool capturing);
  bool SetHeadsetUsingState(bool in_use);
  bool SetSystemVolumeType(AudioDeviceSystemVolumeType type);
  bool SetRemotePlaySoureceNumber(int number);
  bool UpdateModeIfChanged();

  // The decision for the present values, not stored.
  bool GetNewMode() const;
  bool IsForcedUsingVoip() const { return force_value_ != 1; }
  // Mode, capturing and headset false, volume type auto; the force value
  // and the remote source count are kept.
  void Reset();

  void SetForceValue(int32_t value) { force_value_ = value; }
  bool mode() const { return mode_; }
  AudioDeviceSystemVolumeType system_volume_type() const { return system_volume_type_; }
  int32_t force_value() const { return force_value_; }
  int32_t remote_play_source_number() const { return remote_play_source_number_; }

 private:
  bool mode_ = false;
  bool capturing_ = false;
  bool headset_in_use_ = false;
  int32_t force_value_ = 0;
  int32_t remote_play_source_number_ = 0;
  AudioDeviceSystemVolumeType system_volume_type_ = kAudioDeviceSystemVolumeTypeAuto;
};

}  // namespace audio

// Media on "iPad7,1" and "iPad7,2", and on "iPhone12,1"/"iPhone12,5" with
// system version exactly "13.3"; otherwise `type`.
AudioDeviceSystemVolumeType SystemVolumeTypePlatformAdaptIOS(AudioDeviceSystemVolumeType type,
                                                             const std::string& model,
                                                             const std::string& version);
// The rule above for this machine's model and system version.
AudioDeviceSystemVolumeType SystemVolumeTypePlatformAdaptIOS(AudioDeviceSystemVolumeType type);

}  // namespace zvmorvik

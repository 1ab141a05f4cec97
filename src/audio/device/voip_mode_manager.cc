/*
 * Decides between VOIP and media mode from a few stored inputs. The setters defined here write
 * their input and go through UpdateModeIfChanged(), which compares a fresh decision with the
 * stored mode, so the caller learns whether it has to act. SetForceValue() only stores, so a new
 * force value counts from the next update on.
 */
#include "audio/device/voip_mode_manager.h"

#include "base/util/zvc_system_util.h"

namespace zvmorvik {

namespace audio {

std::string VOIPModeManager::TypeToString(AudioDeviceSystemVolumeType type) {
  switch (type) {
    case kAudioDeviceSystemVolumeTypeAuto: return "SystemVolumeTypeAuto";
    case kAudioDeviceSystemVolumeTypeMedia: return "SystemVolumeTypeMedia";
    case kAudioDeviceSystemVolumeTypeVOIP: return "SystemVolumeTypeVOIP";
    default: return "";
  }
}

bool VOIPModeManager::SetCaptureState(bool capturing) {
  capturing_ = capturing;
  return UpdateModeIfChanged();
}

bool VOIPModeManager::SetHeadsetUsingState(bool in_use) {
  headset_in_use_ = in_use;
  return UpdateModeIfChanged();
}

bool VOIPModeManager::SetSystemVolumeType(AudioDeviceSystemVolumeType type) {
  system_volume_type_ = type;
  return UpdateModeIfChanged();
}

bool VOIPModeManager::SetRemotePlaySoureceNumber(int number) {
  remote_play_source_number_ = number;
  return UpdateModeIfChanged();
}

bool VOIPModeManager::UpdateModeIfChanged() {
  const bool next = GetNewMode();
  const bool changed = next != mode_;
  mode_ = next;
  return changed;
}

// An explicit type settles the matter before the situation is looked at. With auto, capturing, no
// headset and no remote source, force value 0 gives VOIP and 1 gives media; with 2 remote sources
// it is VOIP either way.
bool VOIPModeManager::GetNewMode() const {
  if (system_volume_type_ == kAudioDeviceSystemVolumeTypeVOIP) return true;
  if (system_volume_type_ != kAudioDeviceSystemVolumeTypeAuto) return false;
  if (!capturing_ || headset_in_use_) return false;
  if (remote_play_source_number_ > 0) return true;
  return IsForcedUsingVoip();
}

void VOIPModeManager::Reset() {
  mode_ = false;
  capturing_ = false;
  headset_in_use_ = false;
  system_volume_type_ = kAudioDeviceSystemVolumeTypeAuto;
}

}  // namespace audio

AudioDeviceSystemVolumeType SystemVolumeTypePlatformAdaptIOS(AudioDeviceSystemVolumeType type,
                                                             const std::string& model,
                                                             const std::string& version) {
  // The requested type is not consulted here, so even VOIP becomes media. Versions are compared as
  // whole text: "13.3.1" does not match "13.3".
  if (model == "iPad7,1" || model == "iPad7,2") return kAudioDeviceSystemVolumeTypeMedia;
  if ((model == "iPhone12,1" || model == "iPhone12,5") && version == "13.3") {
    return kAudioDeviceSystemVolumeTypeMedia;
  }
  return type;
}

AudioDeviceSystemVolumeType SystemVolumeTypePlatformAdaptIOS(AudioDeviceSystemVolumeType type) {
  return SystemVolumeTypePlatformAdaptIOS(type, ZVCSystemUtil::deviceModelVersion(),
                                          ZVCSystemUtil::getSystemVersion());
}

}  // namespace zvmorvik

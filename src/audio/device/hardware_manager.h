// HardwareManager: the audio device's half that owns the I/O unit and the
// audio session. Made by HardwareManagerFactory::CreateManager; every call
// runs on the audio device's control loop (the manager takes no lock).
// Callbacks handed in are not owned and must outlive the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/device/audio_unit_wrapper.h"
#include "audio/device/device_error_apple.h"
#include "audio/device/play_route.h"
#include "audio/device/voip_mode_manager.h"

namespace zvmorvik::audio {

class HardwareManagerEventCallback {
 public:
  virtual ~HardwareManagerEventCallback() = default;
  virtual void OnAudioUnitEvent(const DeviceErrorApple& event) = 0;
  virtual void OnAudioUnitError(const DeviceErrorApple& error) = 0;
};

// What the route observer hands the manager on a system route change.
class AudioHardwareSystemNotificationsCallback {
 public:
  struct RouteChangeDetails {
    uint64_t reason = 0;
    bool has_new_output_port_type = false;  // false: the output port type did not change
    std::string new_output_port_type;
  };
  virtual ~AudioHardwareSystemNotificationsCallback() = default;
  virtual DeviceErrorApple OnRouteChanged(const RouteChangeDetails* details) = 0;
};

class HardwareManager {
 public:
  virtual ~HardwareManager() = default;
  virtual void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) = 0;
  virtual void SetPlayDataCallback(AudioUnitPlayDataCallback* callback) = 0;
  virtual void SetEventCallback(HardwareManagerEventCallback* callback) = 0;
  virtual DeviceErrorApple OpenCapture() = 0;
  virtual DeviceErrorApple OpenPlay() = 0;
  virtual DeviceErrorApple CloseCapture() = 0;
  virtual DeviceErrorApple ClosePlay() = 0;
  virtual DeviceErrorApple PauseCapture() = 0;
  virtual DeviceErrorApple ResumeCapture() = 0;
  virtual DeviceErrorApple ForceRestart() = 0;
  virtual void SetSystemVolumeType(AudioDeviceSystemVolumeType type) = 0;
  virtual AudioDeviceSystemVolumeType GetSystemVolumeType() const = 0;
  // Device selection has no meaning here; both succeed and do nothing.
  virtual DeviceErrorApple SelectCaptureDevice(const Hardware& hardware) = 0;
  virtual DeviceErrorApple SelectPlayDevice(const Hardware& hardware) = 0;
  virtual DeviceErrorApple SetCaptureVolume(int volume) = 0;
  virtual DeviceErrorApple GetCaptureVolume(int& volume) = 0;
  virtual DeviceErrorApple SetCaptureMute(bool mute) = 0;
  virtual DeviceErrorApple GetCaptureMute(bool& mute) = 0;
  virtual DeviceErrorApple SetPlayVolume(int volume) = 0;
  virtual DeviceErrorApple GetPlayVolume(int& volume) = 0;
  virtual DeviceErrorApple SetPlayMute(bool mute) = 0;
  virtual DeviceErrorApple GetPlayMute(bool& mute) = 0;
  virtual Hardware GetInUseCaptureHardware() const = 0;
  virtual Hardware GetInUsePlayHardware() const = 0;
  virtual std::vector<Hardware> GetAllAvailableHardwaresFromSystem() = 0;
  virtual DeviceErrorApple SelectPlayRoute(AudioDevicePlayRoute route) = 0;
  virtual DeviceErrorApple SwitchToSpeakerIfNeeded() = 0;
  virtual bool IsSystemInVOIPMode() const = 0;
  virtual bool IsUsingReceiver() const = 0;
  virtual std::string GetCaptureHardwareDetails() const = 0;
  virtual std::string GetPlayHardwareDetails() const = 0;
  virtual void SetIOBufferDurationFactor(int factor) = 0;
  virtual bool IsCapturePaused() const = 0;
  virtual void EnableLowLatencyMode(int enable) = 0;
  virtual void EnableInactivateAudioSession(int enable) = 0;
  virtual void EnableAudioSessionHook(int enable) = 0;
  virtual void SetRemotePlaySoureceNumber(int number) = 0;
  virtual bool IsVOIPModeExpected() const = 0;
  virtual void ForceVoipWhenCaptureOnly(int value) = 0;
  virtual DeviceErrorApple OnRouteChanged(const AudioHardwareSystemNotificationsCallback::RouteChangeDetails* details) = 0;
  virtual void OnAudioUnitEvent(const DeviceErrorApple& event) = 0;
  virtual void OnAudioUnitError(const DeviceErrorApple& error) = 0;
};

class HardwareManagerFactory {
 public:
  static std::unique_ptr<HardwareManager> CreateManager();
};

}  // namespace zvmorvik::audio

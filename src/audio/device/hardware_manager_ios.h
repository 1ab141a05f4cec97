// HardwareManagerIOS: decides when the one I/O unit is created, rebuilt,
// started or torn down as capture and playout open, close, pause and
// resume; configures the audio session before every start; follows the
// volume type (VOIP or media) and the play route. Every call runs on the
// audio device's control loop, route changes included; the manager takes
// no lock. The audio I/O thread enters only the unit wrapper.
#pragma once

#include <functional>

#include "audio/device/audio_session_category.h"
#include "audio/device/hardware_manager.h"

namespace zvmorvik::audio {

// Capture and playout share the single unit_, so the two open flags and capture_paused_ record
// what each side wants, while route_ and voip_ hold the wanted route and mode. A system route
// change enters at OnRouteChanged, updates those two, and ends in a mode change, a unit restart or
// just a new category.
class HardwareManagerIOS : public HardwareManager,
                           public AudioHardwareSystemNotificationsCallback,
                           public AudioUnitEventListener {
 public:
  HardwareManagerIOS();
  ~HardwareManagerIOS() override;
  // unit_ has exactly one owner, so a copied manager could not share it.
  HardwareManagerIOS(const HardwareManagerIOS&) = delete;
  HardwareManagerIOS& operator=(const HardwareManagerIOS&) = delete;

  // The three callbacks are kept as raw pointers without ownership, so each object must stay alive
  // while it is set. The setters only store the pointer and do not touch a unit that already
  // exists.
  void SetCaptureDataCallback(AudioUnitCaptureDataCallback* callback) override { capture_callback_ = callback; }
  void SetPlayDataCallback(AudioUnitPlayDataCallback* callback) override { play_callback_ = callback; }
  void SetEventCallback(HardwareManagerEventCallback* callback) override { event_callback_ = callback; }
  DeviceErrorApple OpenCapture() override;
  DeviceErrorApple OpenPlay() override;
  DeviceErrorApple CloseCapture() override;
  DeviceErrorApple ClosePlay() override;
  DeviceErrorApple PauseCapture() override;
  DeviceErrorApple ResumeCapture() override;
  DeviceErrorApple ForceRestart() override;
  void SetSystemVolumeType(AudioDeviceSystemVolumeType type) override;
  AudioDeviceSystemVolumeType GetSystemVolumeType() const override { return voip_.system_volume_type(); }
  // These device, volume and mute calls do nothing and return a default result. The getters leave
  // their reference argument as it was, so a caller has to initialise it first.
  DeviceErrorApple SelectCaptureDevice(const Hardware&) override { return {}; }
  DeviceErrorApple SelectPlayDevice(const Hardware&) override { return {}; }
  DeviceErrorApple SetCaptureVolume(int) override { return {}; }
  DeviceErrorApple GetCaptureVolume(int&) override { return {}; }
  DeviceErrorApple SetCaptureMute(bool) override { return {}; }
  DeviceErrorApple GetCaptureMute(bool&) override { return {}; }
  DeviceErrorApple SetPlayVolume(int) override { return {}; }
  DeviceErrorApple GetPlayVolume(int&) override { return {}; }
  DeviceErrorApple SetPlayMute(bool) override { return {}; }
  DeviceErrorApple GetPlayMute(bool&) override { return {}; }
  Hardware GetInUseCaptureHardware() const override { return Hardware(kDeviceNone); }
  Hardware GetInUsePlayHardware() const override;
  std::vector<Hardware> GetAllAvailableHardwaresFromSystem() override { return {}; }
  DeviceErrorApple SelectPlayRoute(AudioDevicePlayRoute route) override;
  DeviceErrorApple SwitchToSpeakerIfNeeded() override;
  // Asks Category about the system, whereas IsVOIPModeExpected answers from voip_, so the two can
  // differ.
  bool IsSystemInVOIPMode() const override { return Category::IsSystemInVOIPMode(); }
  bool IsUsingReceiver() const override;
  bool IsUsingSpeaker() const;
  std::string GetCaptureHardwareDetails() const override { return HardwareDetailsToString(); }
  std::string GetPlayHardwareDetails() const override { return HardwareDetailsToString(); }
  void SetIOBufferDurationFactor(int factor) override;
  bool IsCapturePaused() const override { return capture_paused_; }
  // Zero switches off and any other value, negative ones included, switches on. Only the flag is
  // stored; nothing is restarted here.
  void EnableLowLatencyMode(int enable) override { low_latency_ = enable != 0; }
  void EnableInactivateAudioSession(int enable) override { inactivate_session_ = enable != 0; }
  void EnableAudioSessionHook(int enable) override;
  void SetRemotePlaySoureceNumber(int number) override;
  bool IsVOIPModeExpected() const override { return voip_.GetNewMode(); }
  void ForceVoipWhenCaptureOnly(int value) override { voip_.SetForceValue(value); }
  DeviceErrorApple OnRouteChanged(const RouteChangeDetails* details) override;
  void OnAudioUnitEvent(const DeviceErrorApple& event) override;
  void OnAudioUnitError(const DeviceErrorApple& error) override;

  // What the unit must look like now: 48 kHz, 16 bits, mono in VOIP mode.
  AudioUnitDescription GetExpectedAudioUnitDescription() const;
  // At 16 bits this means 2 bytes of samples per frame in VOIP mode and 4 bytes otherwise.
  int GetPreferredChannels() const { return voip_.mode() ? 1 : 2; }
  std::string CategoryToString() const { return Category::ToString(GetCategorySetFactors()); }
  std::string HardwareDetailsToString() const;

  // For tests: the unit (null when none) and the route state.
  const AudioUnitWrapper* unit() const { return unit_.get(); }
  const PriorityPlayRoute& play_route() const { return route_; }
  bool audio_session_hook_enabled() const { return session_hook_; }
  // The process-wide time of the last accepted ForceRestart.
  static uint64_t last_force_restart_time;

 private:
  using Step = std::function<DeviceErrorApple()>;

  // A paused capture is still open: open and paused gives false here. Code that asks whether a
  // side still needs the session must test capture_open_ itself, as the route methods do.
  bool IsCaptureActive() const { return capture_open_ && !capture_paused_; }
  Category::SetFactors GetCategorySetFactors() const;
  DeviceErrorApple StartAudioUnit(const Step& step);
  void RecreateAudioUnitIfNeeded();
  // Drops the only owner, so unit() returns null afterwards and a pointer taken from it earlier is
  // dangling. The open flags keep their values.
  void DestroyAudioUnit() { unit_.reset(); }
  DeviceErrorApple ConfigAudioSessionParams();
  void SetAudioStreamParams();
  void SetIOBufferDuration();
  DeviceErrorApple ActiveAudioSession(bool active);
  DeviceErrorApple DeactivateIfConfigured();
  DeviceErrorApple Restart();
  DeviceErrorApple RestartStep();
  void UninitializeIfCaptureAndPlayBothClosed();
  void HandleVOIPModeChanged();

  // Routes.
  void InitializeIfCaptureAndPlayNotOpened();
  DeviceErrorApple SwitchToReceiverIfNeeded();
  DeviceErrorApple SwitchToSpeakerOrReceiverIfNeeded();
  void HandleHardwarePlugged(const RouteChangeDetails& details);
  void HandleBluetoothPluggedIn();
  void HandleCategoryChanged(const RouteChangeDetails* details);

  // 1 is the neutral value: HandleHardwarePlugged restarts the unit for a Bluetooth headset only
  // when the factor differs from it.
  int32_t io_buffer_duration_factor_ = 1;
  std::unique_ptr<AudioUnitWrapper> unit_;
  AudioUnitCaptureDataCallback* capture_callback_ = nullptr;
  AudioUnitPlayDataCallback* play_callback_ = nullptr;
  // With both open flags false, OnRouteChanged ignores the change and SelectPlayRoute merely
  // records the choice. One of them is enough to make both act.
  bool capture_open_ = false;
  bool play_open_ = false;
  bool capture_paused_ = false;
  HardwareManagerEventCallback* event_callback_ = nullptr;
  // Must be told of each headset change through SetHeadsetUsingState; when that returns true
  // during a plug event, HandleVOIPModeChanged has to follow.
  VOIPModeManager voip_;
  PriorityPlayRoute route_;
  bool low_latency_ = false;
  bool inactivate_session_ = false;
  bool session_hook_ = false;
};

}  // namespace zvmorvik::audio

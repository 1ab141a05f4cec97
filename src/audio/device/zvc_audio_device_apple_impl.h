// ZVCAudioDeviceAppleImpl: the process-wide audio device. It owns the
// hardware manager, both system observers, capture 3A, the 3A strategy, the
// play preprocessor, the capture guard, the restart watchdog and the
// statistics, keeps the capture and play state machines and raises the
// device's audio events.
//
// Threading: every control operation posts a task to the serial control
// loop "com.brelsen.morvik.audio_device" and returns; the hardware manager,
// the observers' deliveries and the watchdog's timer run there too. Queries
// answer at once from atomic flags. The data path (onCaptureData,
// onGetDatatoPlay and what they call) runs on the audio I/O thread: it only
// reads flags, never blocks or allocates, and posts only the first-data
// tasks. Processed capture may also arrive from the 3A worker and guard
// frames from "AudioDeviceCaptureGuardThread".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/device/audio_device_capture_guard.h"
#include "audio/device/audio_device_statistics.h"
#include "audio/device/audio_hardware_callback_adapter.h"
#include "audio/device/audio_unit_thread_daemon.h"
#include "audio/device/device_observers.h"
#include "audio/engine/audio_device_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/data_basic_description.h"
#include "audio/engine/zvc_volume_level_s16.h"
#include "audio/processing/audio_3a_delegates.h"

namespace zvmorvik {
class MessageLoop;
namespace basic {
class StatusBucket;
}
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AdspAIModelFilesManagerApple;
class AudioAbnormalDetectWrapper;
class Audio3aProcessorManager;
class Audio3aStrategyManager;
class AudioPlayPreprocessor;

class ZVCAudioDeviceAppleImpl : public std::enable_shared_from_this<ZVCAudioDeviceAppleImpl>,
                                public AudioHardwareDelegate,
                                public AudioCaptureGuardDelegate,
                                public AudioUnitThreadDaemonDelegate,
                                public DeviceInterruptionDelegate,
                                public Audio3aProcessorDelegate,
                                public AudioPlayPreprocessedDelegate {
 public:
  using ClockNs = std::function<int64_t()>;

  static std::shared_ptr<ZVCAudioDeviceAppleImpl> sharedInstance();
  // Stops and drops the process-wide device (made again on the next
  // sharedInstance), so tests that build their own device on the one
  // virtual session never share its notices with it. Not for production:
  // callers holding the old device keep a stopped one.
  static void ReleaseSharedInstanceForTesting();
  // A separate device whose loops read `clock` (ns; empty: the steady
  // clock). For tests; the process uses sharedInstance.
  static std::shared_ptr<ZVCAudioDeviceAppleImpl> CreateForTesting(ClockNs clock);
  ~ZVCAudioDeviceAppleImpl() override;
  ZVCAudioDeviceAppleImpl(const ZVCAudioDeviceAppleImpl&) = delete;
  ZVCAudioDeviceAppleImpl& operator=(const ZVCAudioDeviceAppleImpl&) = delete;

  // --- Queued control operations.
  void startCapture(int sample_rate, int channels);
  void stopCapture();
  void pauseCapture();
  void resumeCapture();
  void startPlay();
  void stopPlay();
  void setDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback);
  void setDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback);
  void setIsEarMonitoringEnabled(bool enabled);
  void enableSoftAEC(bool enable);
  void enableSoftANS(bool enable);
  void enableSoftAGC(bool enable);
  void enableSync3A(bool enable);
  void enableAI3aAbility(uint32_t value);
  void setCustom3aImplement(int64_t processor_creater, int64_t processor_destroyer, int64_t strategy_creater,
                            int64_t strategy_destroyer);
  void setSystemVolumeType(int type);
  void setPlayRoute(int route);
  void setCaptureAndPlayDurationFactor(int factor);
  void enableInactivateAudioSession(int enable);
  void enableAudioSessionHook(int enable);
  void forceVoipWhenCaptureOnly(int value);
  void setCaptureDeviceVolume(int64_t volume);
  void setPlayoutDeviceVolume(int64_t volume);
  void setCaptureDeviceMuted(bool muted);
  void setPlayoutDeviceMuted(bool muted);
  void setRemotePlaySoureceNumber(int number);
  void setIsLowLatencyModeEnabled(int64_t value);
  void enableDeviceAbnormalDetection(bool enable);
  void clean();
  void resetRoomObjectSettings();

  // --- At once, any thread.
  void setEnableAutoRestart(bool enable) { auto_restart_.store(enable); }
  void setAutoRestartIntervalInMS(uint32_t ms) { auto_restart_interval_ms_.store(ms); }
  bool isCaptureStarted() const { return capture_started_.load(); }
  bool isPlayStarted() const { return play_started_.load(); }
  bool enableAutoRestart() const { return auto_restart_.load(); }
  uint32_t autoRestartIntervalInMS() const { return auto_restart_interval_ms_.load(); }
  bool isInterrupted() const;
  bool isInBackground() const;
  bool isOtherAPPPlaying() const;
  int64_t captureDeviceVolume() const { return 0; }
  int64_t playoutDeviceVolume() const { return 0; }
  bool isCaptureDeviceMuted() const { return false; }
  bool isPlayoutDeviceMuted() const { return false; }
  int getActivePlayDeviceState() const { return in_use_play_hardware_.load(); }
  void muteCapture(bool mute);
  std::unique_ptr<basic::StatusBucket> getStatus(unsigned type);
  // ", APP is in backgroud", ", other APP is playing", ", APP is interrupted".
  std::string getAPPStates() const;

  // --- Delegates.
  bool onGetCaptureState() override;
  bool onGetPlayState() override { return play_started_.load(); }
  void onNeedRestartAudioUnit() override;
  DeviceErrorApple onInterruption(bool began) override;
  void onAudioUnitEvent(const DeviceErrorApple& event) override;
  void onAudioUnitError(const DeviceErrorApple& error) override;
  Audio3aStrategyResult onGet3aStrategy() override;
  bool onGetVOIPModeState() const;

  // --- Data path (audio I/O thread; see the threading note above).
  void onCaptureData(AudioFrame* frame) override;
  void onSend3aProcessedData(AudioFrame* frame) override;
  void onCaptureGuardAudioData(AudioFrame* frame) override;
  void onGetDatatoPlay(AudioFrame* frame) override;
  void onGetDataToPlayPreprocess(AudioFrame* frame) override;

  // --- Tests.
  // Waits (up to 10 s) until every control task posted so far has run.
  bool WaitIdleForTesting();
  // The 3A worker has taken the start (frames before it are dropped).
  bool is3aStartedForTesting() const;
  bool has_watchdog_for_testing() const { return daemon_.load() != nullptr; }
  bool isEarMonitoringEnabled() const { return ear_monitoring_.load(); }
  HardwareManager* hardware_manager_for_testing() const { return hardware_.get(); }
  AudioDeviceCaptureGuard* capture_guard_for_testing() const { return guard_.get(); }
  AudioAbnormalDetectWrapper* detector_for_testing() const { return detector_.get(); }

 private:
  explicit ZVCAudioDeviceAppleImpl(ClockNs clock);
  void init();
  void Post(std::function<void(ZVCAudioDeviceAppleImpl&)> task);
  void startCaptureWithPermission(int sample_rate, int channels);
  void startCaptureTask(int sample_rate, int channels);
  DeviceErrorApple startCaptureInternal(int sample_rate, int channels);
  DeviceErrorApple stopCaptureInternal();
  DeviceErrorApple pauseCaptureInternal();
  DeviceErrorApple resumeCaptureInternal();
  DeviceErrorApple startPlayInternal();
  DeviceErrorApple stopPlayInternal();
  void createWatchdogIfNeeded();
  void releaseWatchdogIfNeeded();
  void captureStartSuccessfully(uint64_t time);
  void playStartSuccessfully();
  void RefreshCachedState();
  // True on the control loop, the guard loop or the 3A worker.
  bool onOwnThread() const;
  Audio3aStrategyFactors fillFactors() const;
  void monitorCaptureLoopHealth(const AudioFrame* frame);
  void monitorPlayLoopHealth(const AudioFrame* frame);
  bool earMonitoringInEffect() const;

  ClockNs clock_;
  std::shared_ptr<MessageLoop> control_;
  std::unique_ptr<HardwareManager> hardware_;
  std::unique_ptr<AudioDeviceCaptureGuard> guard_;
  std::unique_ptr<AdspAIModelFilesManagerApple> ai_model_files_;
  std::atomic<std::weak_ptr<AudioDeviceCapCallback>> capture_callback_;
  std::atomic<std::weak_ptr<AudioDevicePlayCallback>> play_callback_;
  AudioDeviceStatistics statistics_;
  std::atomic<std::shared_ptr<LoopHealthMonitor>> capture_loop_monitor_;
  std::atomic<std::shared_ptr<LoopHealthMonitor>> play_loop_monitor_;
  AudioFrame ear_monitoring_help_frame_;  // I/O thread only
  ZVCVolumeLevelS16 energy_meter_;        // I/O thread only
  std::unique_ptr<AudioAbnormalDetectWrapper> detector_;
  std::atomic<bool> capture_started_{false}, play_started_{false}, auto_restart_{true};
  std::atomic<bool> first_data_captured_{false}, first_data_played_{false}, ear_monitoring_{false};
  std::atomic<uint32_t> auto_restart_interval_ms_{5000};
  std::atomic<int32_t> remote_play_source_number_{0};
  std::atomic<int64_t> low_latency_{0};
  uint64_t start_capture_time_ = 0;  // control loop
  std::shared_ptr<AudioHardwareCallbackAdapter> hardware_adapter_;
  std::shared_ptr<Audio3aProcessorManager> processor_;
  std::atomic<std::shared_ptr<AudioPlayPreprocessor>> play_preprocessor_;
  std::shared_ptr<AudioCaptureGuardCallbackAdapter> guard_adapter_;
  DeviceObservers observers_;
  std::unique_ptr<Audio3aStrategyManager> strategy_;
  std::atomic<std::shared_ptr<AudioUnitThreadDaemon>> daemon_;
  std::atomic<int32_t> capture_rate_{0}, capture_channels_{0}, capture_bits_{0};
  // Copies of hardware-manager state for other threads, refreshed after
  // every control task.
  std::atomic<int32_t> system_volume_type_{0}, in_use_play_hardware_{0};
  std::atomic<bool> voip_mode_expected_{false};
  // First-data tasks built once: the I/O thread posts them without
  // allocating. The capture time is that of the first frame after a start.
  std::shared_ptr<const std::function<void()>> first_capture_task_, first_play_task_;
  std::atomic<uint64_t> first_capture_time_{0};
};

}  // namespace zvmorvik::audio

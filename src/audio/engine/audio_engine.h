// AudioEngine: the one process-wide entry to the audio engine. The public
// API, the stream controllers, the music manager, the room session and the
// report collectors reach capture, publishing, playout and the audio device
// only through it. It owns the local (publishing) stream, the remote
// (playout) stream, the quality manager, the in-line 3A processor of custom
// capture, the dump file stream and the mixer of the mixed-all callback, and
// passes device settings on to the audio device singleton.
//
// Threading: the engine has no thread; every call runs on its caller's
// thread (the API's queue, the controllers' threads, the receive and
// heartbeat threads, the host's capture and rendering threads). Flags are
// atomics; each stream mutex guards only the lazy creation of and access to
// its stream pointer, never a call into the stream; the quality mutex
// serialises the quality manager. The streams, the device and the 3A
// processor serialise their own work. The engine is never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/codec/audio_codec_types.h"
#include "audio/device/play_route.h"
#include "audio/effects/audio_effector_types.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_encoder_config.h"
#include "audio/engine/audio_track_target.h"
#include "audio/engine/quality_manager.h"
#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "base/event/event_dispatcher.h"
#include "video/codec/zv_codec_data_processing_callback.h"

namespace zvmorvik {
class AudioFrame;
class ZVSAudioFrame;
struct _AudioDeviceInfo;
namespace basic {
class StatusBucket;
}
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AudioDeviceInterface;
class AudioFileWriteStream;
class AudioTrackInterface;
class Audio3aSyncProcessor;
class DataMixer;
class LocalAudioFileWriteCallback;
class LocalAudioStream;
class RemoteAudioStream;
struct AudioFileWriteConfig;

// What StartLocalAudio needs.
struct AudioCaptureParams {
  uint32_t codec_format = 0;  // 10 AAC, 11 Opus, 99 PCM; 0 is refused
  bool custom_capture = false;  // the host delivers the PCM (no device capture)
  bool option_flag = false;     // handed to the local stream unchanged
  bool extra_output = false;    // the local stream's extra-output flag
};

class AudioEngine : public basic::EventCallback, public ExternalAudioTrackTarget {
 public:
  // Takes every received audio packet in place of the remote stream while
  // installed (tests record what the transport delivers).
  using RemotePacketReceiver = std::function<void(const std::string& user_id, const ZVSAudioFrame& frame)>;

  // The last value each remote-user setter received (unset: never called).
  struct RemoteUserSettings {
    std::optional<int> av_sync_delay_ms;
    std::optional<int> block_threshold_ms;
    std::optional<AudioCacheParams> cache_params;
    std::optional<AudioNetEQParams> neteq_params;
    int reset_obsolete_count = 0;
    bool has_codec_data_params = false;
    morvik::basic::AudioCodecDataProcessingCallbackParams codec_data_params;
  };

  static AudioEngine* GetInstance();
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // ---- Lifecycle ----
  // Back to the idle configuration (quality, device, local stream, what the
  // room set for the remote users, mixed-all callback, custom rendering,
  // low latency, playout flag, software AEC level). Streams are kept. A room
  // object calls it when it leaves its room: what the object keeps from room
  // to room (ear monitoring and its volume, the playout volume and route,
  // the mixed-play PCM format, playout kept for the mixed-play callback, the
  // volume of new music) stays for its next room.
  void Clean();
  // Clean, and those per-object settings back to their defaults too (with
  // the device's echo canceller, noise suppressor and gain control switches
  // and media volume type): the engine goes to the next room object (the
  // object's tear-down and release, a new object's start).
  void HandOverToNextRoomObject();
  // Device, local and remote buckets merged in that order (the first value
  // of a key wins). Never creates a stream.
  std::shared_ptr<basic::StatusBucket> GetStatus(unsigned interval_seconds);
  // An empty or expired listener is ignored.
  void AddEventCallback(std::weak_ptr<basic::EventCallback> callback);
  std::shared_ptr<LocalAudioStream> GetLocalAudioStream();
  std::shared_ptr<RemoteAudioStream> GetRemoteAudioStream();

  // Only event 2030 (play device changed) does anything: ear monitoring is
  // evaluated again for the new play device.
  void OnEvent(const std::string& id, int code, const std::string& msg, const std::string& params) override;
  void OnError(const std::string&, int, const std::string&, const std::string&) override {}

  // ---- Publishing ----
  void StartLocalAudio(const AudioCaptureParams& params);
  void StopLocalAudio();
  void PauseLocalStream(std::function<void()> paused);
  void ResumeLocalStream();
  void EnableCustomAudioCapture(bool enable);
  // While the local stream runs, moves its input between the device and the
  // host's PCM (custom): the device capture stops or starts again at the
  // stream's rate, and the inline 3A follows the custom input. Nothing
  // happens when the stream is stopped or the input is already that one.
  void SwitchLocalCaptureSource(bool custom);
  // Host PCM in place of the microphone; null, empty or unexpected frames
  // are dropped.
  void AppendCustomPCMData(AudioFrame* frame);
  void SetEncoderSampleRate(_ZVESampleRate rate);
  void SetEncoderChannels(_ZVEChannelsPerSample channels);
  _ZVESampleRate GetEncoderSampleRate();
  _ZVEChannelsPerSample GetEncoderChannels();
  AudioEncoderConfig GetAudioEncoderConfig();
  void SetAudioQuality(AudioQualityType type, AudioQualityPriority priority);
  void SetAudioQuality(_ZVESampleRate sample_rate, _ZVEChannelsPerSample channels, int bitrate_kbps,
                       int encode_mode, int system_volume_type, AudioQualityPriority priority);
  void SetSystemVolumeType(AudioDeviceSystemVolumeType type);
  void EnableLowLatencyMode(bool enable);
  void EnableAudioEarMonitoring(bool enable, bool forced);
  void EnablePlayMicrophoneData(bool on);
  void SetAudioEarMonitoringVolume(int volume);
  void StartLocalAudioRecording(std::weak_ptr<AudioCaptureDataCallback> callback);
  void StopLocalAudioRecording(std::weak_ptr<AudioCaptureDataCallback> callback);
  // ExternalAudioTrackTarget: the music manager and external audio attach
  // their publish tracks here.
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackInterface> track) override;
  void DelTrackerFromLocalStream(int track_id) override;
  void SetSoftAEC(int level);
  void SetSoftAGC(int level);
  void SetSoftANS(int level);

  // Forwarders to the local stream (created when absent).
  void MuteLocalAudio(bool mute);
  void EnableMixMode(bool enable);
  void SetCaptureRawDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void SetCaptureDataCallbackFormat(const DataCallbackFormat& format);
  void SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format);
  void SetCaptureDataCallback(std::weak_ptr<AudioCaptureDataCallback> callback);
  void SetAudioEngineEncodedDataCallback(std::weak_ptr<EncodedAudioDataCallback> callback);
  void SetAudioEngineEncodedDataPackWithULMAHeaderCallback(
      std::weak_ptr<EncodedAudioDataPackWithULMAHeaderCallback> callback);
  void SetSoftwareCaptureVolume(int volume);
  int GetSoftwareCaptureVolume();
  int GetSoftwareCaptureVolumeLevel();
  void SetMixingPublishVolume(int volume);
  void SetAudioEncoderParam(_ZVEAudioFrameLenMs frame_len, int bitrate);
  void SetEncoderFECPercent(float percent);
  void EnableCaptureEOSMode(bool enable);
  void EnableInbandFEC(bool enable);
  void SetCaptureSpeedRate(float speed_rate);
  void SetCaptureReverbType(ReverbType type);
  void SetCaptureVoiceChanger(AudioChangerType type);
  void SetAudioFrameExtraData(const uint8_t* data, unsigned length);
  void SetLocalStreamAudioCodecDataProcessingCallbackParams(
      const morvik::basic::AudioCodecDataProcessingCallbackParams& params);
  void EnableAudioVolumeEvaluation(bool enable, int interval_ms);

  // ---- Remote users and playout (audio_engine_playout.cc) ----
  void AppendRemoteAudioData(const std::string& user_id, const ZVSAudioFrame& frame);
  void StartRemoteAudio(const std::string& user_id, bool is_realtime);
  void StopRemoteAudio(const std::string& user_id);
  void StopAllRemoteAudio();
  void MuteRemoteAudio(const std::string& user_id, bool mute);
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackInterface> track) override;
  void DelTrackerFromRemoteStream(int track_id) override;
  void SetMaxSelectedPlayStreams(unsigned count);

  void MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute);
  void MuteAllRemoteAudio(bool mute);
  // The host's mute, mute in the speaker and play volume of one user back
  // to their defaults (RemoteAudioStream::ResetRemoteUserChoices).
  void ResetRemoteUserChoices(const std::string& user_id);
  bool IsRemoteAudioPlaying(const std::string& user_id);
  void SetPlayoutDataCallbackFormat(const DataCallbackFormat& format);
  void SetRemoteStreamDataCallback(const std::string& user_id, std::weak_ptr<RemoteAudioStreamDataCallback> callback);
  void SetRemoteStreamDataCallbackFormat(const std::string& user_id, const DataCallbackFormat& format);
  void SetRemoteAudioEventCallback(const std::string& user_id, std::weak_ptr<AudioJitterBufferCallback> callback);
  void SetMixingPlayoutVolume(int volume);
  int GetMixingPlayoutVolume();
  int GetMixingPlayoutVolumeLevel();
  void SetRemotePlayoutVolume(const std::string& user_id, int volume);
  int GetRemotePlayoutVolume(const std::string& user_id);
  int GetRemotePlayoutVolumeLevel(const std::string& user_id);
  void SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params);
  void SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params);
  void GetRemoteAudioStatus(const std::string& user_id, AudioSyncInfo& info);
  void SetRemoteAudioBlockThreshold(const std::string& user_id, int threshold_ms);
  // A remote sender's own audio mute: its silence is not counted as a stall.
  void SetRemoteAudioSenderMuted(const std::string& user_id, bool muted);
  void SetRemoteAudioJitterCycle(const std::string& user_id, int cycle_ms);
  // Takes every jitter-buffer mutex: call it holding no lock of your own.
  void SetRTTAndUpdateNetEQ(int rtt_ms);
  void ResetRemoteAudioObsoleteStatus(const std::string& user_id);
  void SetRemoteAudioAVSyncDelay(const std::string& user_id, int delay_ms);
  int GetRemoteAudioCount();
  void SetRemoteStreamAudioCodecDataProcessingCallbackParams(
      const std::string& stream_id, const morvik::basic::AudioCodecDataProcessingCallbackParams& params);
  void SetCacheParams(int min_ms, int max_ms);
  void EnableAudioJitterBufferAccelerate(bool enable);

  void StartAudioPlay();
  // Stops device playout unless a live mixed playout callback is kept
  // running or something is left to play.
  void StopAudioPlay();
  void StopRemoteAudioStream();
  void SetAudioEnginePlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback);
  void ForceCallbackMixedPlayAudioFrame(bool force);
  void EnableCustomAudioRendering(bool enable);
  // Fills `frame` with the playout mix while custom rendering is on.
  void GetCustomAudioRenderingFrame(AudioFrame* frame);
  void SetMixedAllDataCallback(std::weak_ptr<MixedAllDataCallback> callback);

  // ---- Dump files (audio_engine_dump.cc) ----
  // 0 on success; -1 while a dump runs; the file stream's negative result
  // when its configuration or start fails.
  int StartAudioFileDumping(const AudioFileWriteConfig& config);
  void StopAudioFileDumping();
  void AddFileDumpingTracker(std::weak_ptr<AudioTrackInterface> track);
  void DelFileDumpingTracker(int track_id);
  void SetAudioFileDumpingCallback(std::weak_ptr<LocalAudioFileWriteCallback> callback);

  // ---- Device pass-through (audio_engine_device.cc) ----
  void StartAudioDeviceCapture(int sample_rate, int channels);
  void StopAudioDeviceCapture();
  void PauseAudioCapture(bool send_mute_data);
  void ResumeAudioCapture();
  bool IsAudioDeviceCapturing();
  bool IsAudioDevicePlaying();
  void SetMicrophoneDeviceVolume(int volume);
  int GetMicrophoneDeviceVolume();
  int GetMicrophoneDeviceVolumeLevel();
  void SetCapDeviceMute(bool mute);
  bool GetCapDeviceMute();
  void SetSpeakerDeviceVolume(int volume);
  int GetSpeakerDeviceVolume();
  int GetSpeakerDeviceVolumeLevel();
  void SetPlayDeviceMute(bool mute);
  bool GetPlayDeviceMute();
  std::vector<_AudioDeviceInfo> GetCaptureDeviceList();
  void SwitchCapDevice(const _AudioDeviceInfo& info);
  _AudioDeviceInfo GetActiveCapDevice();
  std::vector<_AudioDeviceInfo> GetPlayoutDeviceList();
  void SwitchPlayDevice(const _AudioDeviceInfo& info);
  _AudioDeviceInfo GetActivePlayDevice();
  void SetPlayoutDevice(int device_type);
  void EnableAutoRestartDevice(bool enable);
  void SetAutoRestartInterval(unsigned interval_ms);
  void SetDeviceCaptureAndPlayDurationFactor(int factor);
  void EnableInactivateAudioSession(int enable);
  void EnableAudioSessionHook(int enable);
  void EnableSync3A(bool enable);
  void EnableDeviceAbnormalDetection(bool enable);
  int InitAudioDevice(bool use_system_device);
  void UnInitAudioDevice();
  void SetAudioDeviceType(bool use_system_device);
  void SetAudioDeviceDSPEnabled(bool) {}
  // 1 the earpiece, anything else the speaker.
  void SetAudioRoute(int route);

  // ---- Test seams ----
  void SetRemotePacketReceiver(RemotePacketReceiver receiver);
  std::optional<RemoteUserSettings> GetRemoteUserSettings(const std::string& user_id);
  int last_rtt_ms();
  // Replaces the device the engine talks to (null: the process-wide one).
  void SetAudioDeviceForTesting(AudioDeviceInterface* device);
  bool local_audio_started() const { return local_started_.load(); }
  bool playout_started() const { return playout_started_.load(); }
  bool ear_monitoring_enabled() const { return ear_monitoring_.load(); }
  bool custom_capture_enabled() const { return custom_capture_.load(); }
  bool custom_rendering_enabled() const { return custom_rendering_.load(); }
  bool keeps_playout_for_mixed_callback() const { return keep_playout_.load(); }
  bool low_latency_mode() const { return low_latency_.load(); }
  AudioDevicePlayRoute play_route() const { return play_route_.load(); }
  AudioDeviceSystemVolumeType GetSystemVolumeTypeForTesting();
  std::shared_ptr<Audio3aSyncProcessor> custom_capture_3a() const { return sync_3a_; }
  std::shared_ptr<AudioFileWriteStream> file_write_stream_for_testing() { return file_stream_if_any(); }
  // Stops publishing, playout and any dump, drains and drops the streams,
  // and forgets every receiver, setting, hook and flag (tests start from a
  // clean engine, and nothing of the old streams runs on afterwards).
  void ResetForTesting();

 private:
  AudioEngine();

  AudioDeviceInterface* device();
  std::shared_ptr<LocalAudioStream> local_stream_if_any();
  std::shared_ptr<RemoteAudioStream> remote_stream_if_any();
  std::shared_ptr<AudioFileWriteStream> file_stream_if_any();
  std::shared_ptr<AudioFileWriteStream> GetFileWriteStream();
  // Removes the dump stream from every source it may be attached to.
  void DetachFileWriteStream(AudioFileWriteStream& file);
  void StopAudioPlayInternal();
  void StopRemoteStreamInternal();
  // Whether a kept mixed playout callback holds playout running.
  bool KeepsPlayoutForCallback(RemoteAudioStream& remote);
  void RaiseLocalEvent(int code, const std::string& text);

  std::mutex remote_mutex_;
  std::shared_ptr<RemoteAudioStream> remote_stream_;  // guarded by remote_mutex_
  std::weak_ptr<AudioEngine> weak_self_;
  std::mutex local_mutex_;
  std::shared_ptr<LocalAudioStream> local_stream_;  // guarded by local_mutex_
  std::mutex file_mutex_;
  std::shared_ptr<AudioFileWriteStream> file_stream_;  // guarded by file_mutex_
  std::mutex quality_mutex_;
  QualityManager quality_;  // guarded by quality_mutex_

  std::atomic<bool> ear_monitoring_{false};
  std::atomic<bool> ear_monitoring_forced_{false};
  std::atomic<bool> custom_rendering_{false};
  std::atomic<bool> custom_capture_{false};
  std::atomic<uint32_t> custom_capture_frames_{0};
  std::atomic<bool> keep_playout_{false};
  std::atomic<bool> local_started_{false};
  std::atomic<int32_t> local_rate_{0};      // the running stream's device capture format
  std::atomic<int32_t> local_channels_{0};
  std::atomic<bool> low_latency_{false};
  const std::shared_ptr<DataMixer> mixer_;
  const std::shared_ptr<Audio3aSyncProcessor> sync_3a_;
  std::atomic<int32_t> soft_aec_level_{0};
  std::atomic<AudioDevicePlayRoute> play_route_{kAudioDevicePlayRouteSpeaker};
  std::atomic<bool> playout_started_{false};
  std::atomic<AudioDeviceInterface*> device_for_testing_{nullptr};

  // Test seams.
  std::mutex seam_mutex_;
  std::shared_ptr<RemotePacketReceiver> receiver_;     // guarded by seam_mutex_
  std::map<std::string, RemoteUserSettings> settings_;  // guarded by seam_mutex_
  int rtt_ms_ = 0;                                      // guarded by seam_mutex_
};

}  // namespace zvmorvik::audio

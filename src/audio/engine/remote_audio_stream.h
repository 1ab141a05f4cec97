// RemoteAudioStream: the receive and playout half of the audio engine. It
// keeps one jitter buffer per remote user, writes every received packet of a
// user into it, and answers the audio device's pull with the mix of every
// buffer and playout track, after the playout volume, the playout data
// callback and the read-only taps. Settings given for a user before the
// user's buffer exists are remembered and replayed when it is created.
// Threads: AppendRemoteAudioData from any receive thread; setters from the
// engine's callers; OnGetDatatoPlay and OnGetRawPlayoutData from the audio
// I/O thread only (the playout callbacker lives there). Every lock guards
// only its own map or fields and is held for look-ups and copies, never
// while a buffer decodes or a listener runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/effects/volume_controller.h"
#include "audio/engine/audio_data_callbacks.h"
#include "audio/engine/audio_device_callbacks.h"
#include "audio/engine/audio_frame.h"
#include "audio/engine/formatted_data_callbackers.h"
#include "audio/engine/zvc_volume_level_s16.h"
#include "audio/jitter/audio_jitter_buffer_interface.h"
#include "base/thread/zvc_mutex.h"

namespace zvmorvik::basic {
class StatusBucket;
}

namespace zvmorvik::audio {

class AudioTrackInterface;
class RemoteAudioStatistics;

class RemoteAudioStream : public AudioDevicePlayCallback,
                          public FormattedPlayoutDataCallbacker::RawDataProvider,
                          public std::enable_shared_from_this<RemoteAudioStream> {
 public:
  static constexpr int kLogPeriod = 3000;
  static constexpr int kLowLatencyMinCacheMs = 20;
  static constexpr int kLowLatencyMaxCacheMs = 60;

  // What a room object sets for every user at once. A room left and a new
  // room object start from these defaults: ResetRoomSettings puts back the
  // whole record, so a field added here is reset with the others.
  struct AllUserSettings {
    bool mute_all = false;
    bool volume_evaluation = false;
    bool accelerate = true;
    int custom_min_cache_ms = -1;
    int custom_max_cache_ms = -1;
  };

  RemoteAudioStream();
  ~RemoteAudioStream() override;
  RemoteAudioStream(const RemoteAudioStream&) = delete;
  RemoteAudioStream& operator=(const RemoteAudioStream&) = delete;

  // Lifecycle. Stop stops every user, drops the tracks and the mute-all
  // flag; the per-user settings stay for the users' next buffers.
  void Start();
  void Stop();

  // Users.
  void StartRemoteAudio(const std::string& user_id, bool is_realtime);
  void StopRemoteAudio(const std::string& user_id);
  void StopAllRemoteAudio();
  bool IsRemoteAudioPlaying(const std::string& user_id);
  // A packet of a user without a buffer is dropped silently.
  void AppendRemoteAudioData(const std::string& user_id, const ZVSAudioFrame& frame);
  int GetRemoteAudioCount();
  int GetPlayoutAudioCount();
  // Every user's statistics bucket for the report interval (seconds), merged.
  std::shared_ptr<basic::StatusBucket> GetStatus(unsigned interval_seconds);

  // Per-user settings: applied at once when the user has a buffer, and
  // remembered: every buffer made for the user (at its start, again after it
  // left and came back or the stream stopped) gets them all.
  void SetRemotePlayVolume(const std::string& user_id, int volume);
  void MuteRemoteAudio(const std::string& user_id, bool mute);
  void MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute);
  void SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params);
  void SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params);
  void SetRemoteAudioJitterCycle(const std::string& user_id, int cycle_ms);
  void SetRemoteAudioBlockThreshold(const std::string& user_id, int threshold_ms);
  // The user's sender muted or unmuted its audio (for the stall figures).
  void SetRemoteAudioSenderMuted(const std::string& user_id, bool muted);
  void SetRemoteAudioAVSyncDelay(const std::string& user_id, int delay_ms);
  void SetRemoteAudioEventCallback(const std::string& user_id, std::weak_ptr<AudioJitterBufferCallback> callback);
  void SetRemoteStreamDataCallbackFormat(const std::string& user_id, const DataCallbackFormat& format);
  void SetRemoteStreamDataCallback(const std::string& user_id, std::weak_ptr<RemoteAudioStreamDataCallback> callback);
  void SetRemoteStreamAudioCodecDataProcessingCallbackParams(
      const std::string& user_id, const morvik::basic::AudioCodecDataProcessingCallbackParams& params);

  // The host's own choices for one user (mute, mute in the speaker, play
  // volume) back to their defaults, on the user's buffer and in what is
  // remembered for its next one. A sub room that goes gives back what it
  // chose for the users it played, which share one buffer per user with
  // every other room session of the process.
  void ResetRemoteUserChoices(const std::string& user_id);
  struct UserChoices {
    bool mute = false;
    bool mute_in_speaker = false;
    int play_volume = 100;
  };
  // What the user's buffer plays with, or its next one would.
  UserChoices GetRemoteUserChoicesForTesting(const std::string& user_id);

  // Per-user queries; 0 (or nothing) without a buffer.
  void ResetRemoteAudioObsoleteStatus(const std::string& user_id);
  void GetRemoteAudioStatus(const std::string& user_id, AudioSyncInfo& info);
  int GetRemoteAudioVolume(const std::string& user_id);
  int GetRemoteAudioVolumeLevel(const std::string& user_id);

  // All users.
  void MuteAllRemoteAudio(bool mute);
  void SetRTTAndUpdateNetEQ(int rtt_ms);
  void EnableAudioVolumeEvaluation(bool enable, int interval_ms);
  void EnableAudioJitterBufferAccelerate(bool enable);
  void SetCacheParams(int min_ms, int max_ms);
  void EnableLowLatencyMode(bool enable);
  // A room left: the all-user record and low latency back to their defaults
  // (applied to every running buffer), and the remembered settings of users
  // without a buffer dropped. Running buffers keep their own per-user
  // settings.
  void ResetRoomSettings();
  // The hand-over to the next room object: ResetRoomSettings, and the
  // playout volume and the mixed-play format back to their defaults.
  void ResetRoomObjectSettings();
  AllUserSettings GetAllUserSettingsForTesting();
  // The user's statistics (null without a buffer).
  std::shared_ptr<RemoteAudioStatistics> GetStatisticsForTesting(const std::string& user_id);

  // Playout.
  void SetPlayoutVolume(int volume);
  int GetPlayoutVolume();
  int GetPlayoutVolumeLevel();
  void SetPlayoutDataCallbackFormat(const DataCallbackFormat& format);
  void SetPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback);
  std::weak_ptr<AudioPlayoutDataCallback> GetPlayoutDataCallback();
  DataCallbackFormat GetPlayoutDataCallbackFormatForTesting();
  void AddReadonlyPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback);
  void RemoveReadonlyPlayoutDataCallback(std::weak_ptr<AudioPlayoutDataCallback> callback);
  void AddTrack(int track_id, std::shared_ptr<AudioTrackInterface> track);
  void RemoveTrack(int track_id);

  // Device side (audio I/O thread).
  void OnGetDatatoPlay(AudioFrame* frame) override;
  void OnGetRawPlayoutData(AudioFrame* frame) override;

  // For tests: the buffer of a user (null without one) and the tap count.
  std::shared_ptr<AudioJitterBufferInterface> GetJitterBuffer(const std::string& user_id);
  size_t ReadonlyCallbackCount();

 private:
  using BufferMap = std::unordered_map<std::string, std::shared_ptr<AudioJitterBufferInterface>>;

  void CreateJitterBuffer(const std::string& user_id, bool is_realtime);
  std::shared_ptr<AudioJitterBufferInterface> FindBuffer(const std::string& user_id);
  std::shared_ptr<JitterBufferParams> GetOrCreateParams(const std::string& user_id);
  // Runs `apply` on the user's buffer when it has one, then stores the value
  // through `store` with its flag set: every setting given is replayed on
  // the user's next new buffer.
  template <typename Apply, typename Store>
  void ApplyOrRemember(const std::string& user_id, Apply apply, Store store);
  void ReplayPendingSettings(const std::string& user_id);
  // Tells the user's statistics whether this side muted the user (alone or
  // with everyone): a stream the host muted is no stall.
  void UpdateReceiverMute(const std::string& user_id);
  void UpdateReceiverMuteOfAll();
  // Removes expired or empty taps and, when `callback` is alive, its entries.
  void PruneTapsLocked(const std::weak_ptr<AudioPlayoutDataCallback>& callback);
  void Deliver(AudioFrame* output, const AudioFrame* produced);

  ZVCMutex state_lock_{false};
  int state_ = 0;  // 0 idle, 1 started, 3 stopped

  ZVCMutex buffer_lock_{false};
  BufferMap buffers_;
  std::unordered_map<std::string, std::shared_ptr<RemoteAudioStatistics>> statistics_;
  AllUserSettings all_users_;  // guarded by buffer_lock_
  std::atomic<bool> volume_evaluation_{false};  // written under buffer_lock_, read by the pull

  ZVCMutex track_lock_{false};
  std::unordered_map<uint32_t, std::shared_ptr<AudioTrackInterface>> tracks_;

  ZVCMutex settings_lock_{false};
  std::unordered_map<std::string, std::shared_ptr<JitterBufferParams>> settings_;

  ZVCMutex tap_lock_{false};
  std::list<std::weak_ptr<AudioPlayoutDataCallback>> taps_;

  // Audio I/O thread only.
  std::unique_ptr<FormattedPlayoutDataCallbacker> callbacker_;
  // What one pull reads and calls, collected under the locks and emptied
  // after the pull; they keep their capacity, so a pull does not allocate.
  std::vector<std::shared_ptr<AudioJitterBufferInterface>> pull_buffers_;
  std::vector<std::shared_ptr<AudioTrackInterface>> pull_tracks_;
  // What each buffer reads into: kept from pull to pull so that a buffer
  // converted to the device's format (mono to stereo, another rate) does
  // not take a new block from the heap every pull.
  AudioFrame pull_scratch_;
  std::vector<std::shared_ptr<AudioPlayoutDataCallback>> pull_taps_;

  ZVCMutex format_lock_{false};
  std::weak_ptr<AudioPlayoutDataCallback> playout_callback_;
  DataCallbackFormat playout_format_{};
  bool format_changed_ = false;

  std::atomic<bool> low_latency_{false};
  VolumeController playout_volume_;
  ZVCVolumeLevelS16 level_meter_;
  // Counted by the play thread, reset by Stop on a control thread.
  std::atomic<uint32_t> pull_count_{0};
  std::atomic<uint32_t> empty_mix_count_{0};
};

}  // namespace zvmorvik::audio

// AudioBGMPlayer: plays one piece of background music. It decodes the file
// with an AudioFileReader into a large decode ring that no mixer sees, and
// moves 20 ms frames from there through its own effect chain into two small
// tracks the audio engine mixes: the playout track (heard locally) and the
// publish track (sent). A decode timer pulls data from the reader, a publish
// timer fills the tracks (every 1 ms while the whole clip is held in the
// ring, "cached mode", else every 10 ms); the engine's consumption of the
// playout track paces the music.
//
// Threading: every control call only queues a task on the player's own
// MessageLoop "AudioBGMPlayerThread" and returns; all state changes happen
// there, and events (AudioBGMNotifyCallback, audio events 10025-10027) are
// delivered there. The getters read atomics and may be called from any
// thread; SetNotifyCallback must be called before the first start. The
// tracks lock themselves and are shared with the engine's mixing threads.
// Always owned by a shared pointer; queued tasks keep it alive, timer runs
// hold it weakly.
//
// The statics (clip cache, reader choice, path clean-up, duration by path)
// may be called from any thread: the cache locks itself and every reader
// made there belongs to its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/effects/audio_effector_types.h"
#include "audio/effects/music/audio_bgm_types.h"
#include "audio/effects/music/audio_file_reader.h"
#include "audio/effects/music/lru_cache.h"
#include "audio/engine/audio_frame.h"
#include "platform/file_stamp.h"

namespace zvmorvik {
class MessageLoop;
class TaskTimer;
}  // namespace zvmorvik

namespace zvmorvik::audio {

class AudioEffectorProcessor;
class AudioTrackBase;

class AudioBGMPlayer : public AudioDecodeCallback, public std::enable_shared_from_this<AudioBGMPlayer> {
 public:
  enum State : int32_t { kIdle = 0, kPreloaded = 1, kPlaying = 2, kPaused = 3, kStopped = 4 };

  static constexpr int kDecodeBufferBytes = 3840000;  // 20 s of output
  static constexpr int kTrackBytes = 76800;           // 400 ms
  // The publish track is filled in step with the playout track but read by
  // another mixer, which may run a little behind: twice the room, so that a
  // reader a few frames late loses nothing.
  static constexpr int kPublishTrackBytes = 2 * kTrackBytes;  // 800 ms
  static constexpr int kFrameBytes = 3840;            // 20 ms
  static constexpr int kStartMaxFrameSize = 46080;    // 240 ms
  static constexpr int64_t kMaxCachedClipMs = 29999;
  // Playout free space meaning fewer than one frame is still queued.
  static constexpr int kDrainedPlayoutFree = kTrackBytes - kFrameBytes + 1;
  static constexpr int kCachedTimerMs = 1;
  static constexpr int kNormalTimerMs = 10;

  // Clips a play left fully decoded, keyed by the location exactly as the
  // player received it; 10 entries; never destroyed.
  static LruCache<std::string, std::shared_ptr<AudioFrame>>& bgm_cache_;
  // The cached clip of `path`, while it still is the file's audio: the
  // clip of a local file that changed on disk since it was decoded (a
  // recording made again under the same name, a file still growing when it
  // played) is dropped and null returned, so the file is read again.
  static std::shared_ptr<AudioFrame> FindCachedClip(const std::string& path);
  // Caches `clip` for `path`, decoded from the file as `stamp` found it.
  static void CacheClip(const std::string& path, std::shared_ptr<AudioFrame> clip,
                        const std::optional<kivo::platform::FileStamp>& stamp);

  // A cached clip → an AudioPcmReader (not opened); else an AudioFFmpeg that
  // opened the location (already open); else an AudioFileReaderApple (not
  // opened). Never null.
  static std::unique_ptr<AudioFileReader> CreateFileReader(const std::string& path);
  // The path without a leading "file://" in any letter case.
  static std::string TrimFileScheme(const std::string& path);
  // Duration in ms on the caller's thread; -1 when the location cannot be
  // opened. A "CopyRightMusic://" location is not opened.
  static int64_t GetDurationByPath(const std::string& path);

  // `effects` replaces the default effect chain (tests and benchmarks).
  explicit AudioBGMPlayer(std::shared_ptr<AudioEffectorProcessor> effects = nullptr);
  ~AudioBGMPlayer() override;
  AudioBGMPlayer(const AudioBGMPlayer&) = delete;
  AudioBGMPlayer& operator=(const AudioBGMPlayer&) = delete;

  // Starts the player's thread and queues the creation of its timers.
  void Initialize();
  // Queues the teardown, which ends the thread.
  void Uninitialize();
  void SetNotifyCallback(int64_t id, std::weak_ptr<AudioBGMNotifyCallback> callback);
  // Silence to put in the publish track before the next published frame
  // (only while effects run on playout only).
  void SetMuteDataDurationToPublishTrack(uint64_t ms);
  std::shared_ptr<AudioTrackBase> GetPlayoutAudioTrack();
  std::shared_ptr<AudioTrackBase> GetPublishAudioTrack();
  int64_t GetTotalDurationInMs();
  int64_t GetCurrentPositionInMs();
  // Bytes of the play range in the output format; never below 0.
  int64_t GetAvailableBGMBytes();
  int32_t GetState() const { return current_state_.load(); }
  // 20 ms frames of published music dropped because the publish track was
  // full (its reader stalled), since construction.
  int64_t GetPublishDroppedFrames() const { return publish_dropped_frames_.load(); }
  bool IsCachedMode() const { return is_short_file_.load(); }

  // Queued operations (always true / nothing returned).
  bool StartPlay(const AudioBGMParams& params);
  void StopPlay();
  void Pause();
  void Resume();
  void SetPublishOn(bool on);
  void SeekToTime(uint64_t ms);
  void SeekToPosition(uint64_t byte_pos);
  void StartPlayRange(uint64_t start_ms, uint64_t end_ms);
  void SetPlayoutVolume(int32_t volume);
  void SetPublishVolume(int32_t volume);
  void SetPitch(float pitch);
  void SetSpeedRate(float rate, bool playout_only);
  void SetVoiceChangerType(AudioChangerType type);
  void SetReverbType(ReverbType type);

  // Benchmark and test hooks: RunOnPlayerThreadForTesting queues `task` on
  // the player's thread (false before Initialize); RunPublishStepForTesting
  // runs one publish step and must be called from such a task.
  bool RunOnPlayerThreadForTesting(std::function<void()> task);
  void RunPublishStepForTesting() { PublishStep(); }

  // AudioDecodeCallback: called by the reader inside Decode, on the
  // player's thread.
  void OnDecodeData(AudioFrame* frame) override;
  void OnDecodeError(int32_t code, const std::string& msg) override;
  void OnDecodeEndOfFile() override;

 private:
  // Control and timing (audio_bgm_player.cc).
  void PostControl(const char* name, void (AudioBGMPlayer::*task)());
  template <class F>
  void Post(F&& f);
  bool CheckInitialized();
  void InitializeInternal();
  void UninitializeInternal();
  void StartPlayInternal(const AudioBGMParams& params);
  void StartInternal(const std::string& path);
  void StopPlayInternal();
  void PauseInternal();
  void ResumeInternal();
  void SeekToTimeInternal(uint64_t ms);
  void SeekToPositionInternal(uint64_t byte_pos);
  void RegulatePlayRange();
  void RegulateRangeEnd();
  // The length the play now has (ms): duration, total size and an end that
  // follows the duration.
  void SetDuration(int64_t ms);
  void PositionSeek(int64_t byte_pos);
  void ClearBuffers();
  void StartDecodeTimer();
  void StartPublishTimer();
  void StopTimers();
  int64_t BytesPerMs() const;
  void CheckProgress();
  void CheckEnd();
  void ReportProgress(int64_t position_ms);
  void NotifyStart();
  void ReportError(const char* name, int32_t code, const std::string& reason, bool at_start);

  // Data path (audio_bgm_player_data.cc).
  void DecodeStep();
  void PublishStep();
  int WriteFrameEffectsOnBoth();
  int WriteFrameEffectsOnPlayout();
  void WriteToTracks(const AudioFrame* frame);
  void WriteToPublishTrack(const AudioFrame* frame);
  void WriteSilenceLeadIn(const AudioFrame* frame, uint64_t mute_ms);
  bool Publishing() const { return enable_publish_.load() && publish_on_.load(); }
  void CacheDecodedClip();
  void SettleDurationToDecoded();
  void LeaveCachedMode(int incoming_bytes);

  std::shared_ptr<MessageLoop> message_loop_;
  std::unique_ptr<AudioFileReader> reader_;
  std::unique_ptr<AudioTrackBase> decode_buffer_;
  // Set on construction, dropped by the teardown; the mutex guards the
  // pointers (the getters run on other threads), the tracks lock themselves.
  std::mutex tracks_mutex_;
  std::shared_ptr<AudioTrackBase> publish_track_;
  std::shared_ptr<AudioTrackBase> playout_track_;
  // The publish step's copies, taken once per step on the player's thread.
  std::shared_ptr<AudioTrackBase> step_publish_;
  std::shared_ptr<AudioTrackBase> step_playout_;

  std::atomic<int32_t> current_state_{kIdle};
  std::atomic<bool> is_short_file_{false};
  int32_t sample_rate_ = 48000;
  int32_t channels_ = 2;
  int32_t bits_ = 16;
  std::atomic<int32_t> cycle_{0};
  std::atomic<int64_t> duration_{0};
  std::atomic<int64_t> total_size_{0};
  std::string path_;
  // The local file's stamp when this play opened it (none for a stream).
  std::optional<kivo::platform::FileStamp> source_stamp_;
  std::atomic<bool> enable_publish_{false};
  std::atomic<bool> publish_on_{true};
  std::atomic<bool> initialized_{false};
  std::atomic<int64_t> current_position_{0};
  std::atomic<int64_t> publish_dropped_frames_{0};
  std::shared_ptr<TaskTimer> decode_timer_;
  std::shared_ptr<TaskTimer> publish_timer_;
  // The decode step as the decode timer queues it (built once, held weakly
  // by the queue).
  std::shared_ptr<const std::function<void()>> decode_task_;
  int timer_interval_ = kNormalTimerMs;
  std::unique_ptr<AudioFrame> frame_template_;
  int32_t decoded_frame_counter_ = 0;
  int32_t progress_counter_ = 0;
  uint32_t pending_skip_ = 0;
  std::atomic<int64_t> range_start_{0};
  std::atomic<int64_t> range_end_{0};
  // The end the host gave (StartPlayRange), 0 for none. Decoding stops there
  // only when it was given: without one, play runs until the decoder has no
  // more audio, whatever length the container stated or estimated.
  int64_t requested_end_ = 0;
  // File position (output bytes) of the decode ring's first byte.
  int64_t start_offset_ = 0;
  int64_t decoded_bytes_ = 0;
  int32_t max_frame_size_ = kStartMaxFrameSize;
  std::weak_ptr<AudioBGMNotifyCallback> notify_callback_;
  int64_t music_id_ = 0;
  std::shared_ptr<AudioEffectorProcessor> effects_;
  bool effect_only_on_playout_ = false;
  std::atomic<uint64_t> mute_duration_to_publish_{0};
  bool decode_finished_ = false;
  // The current round (from a start or a loop's restart, time seeks
  // included) has decoded audio.
  bool round_had_audio_ = false;
  // A decode error waiting for the listener to reach it: reported as the
  // play's end once what was decoded before it has played out.
  bool pending_error_ = false;
  int32_t pending_error_code_ = 0;
  std::string pending_error_msg_;
  bool first_frame_logged_ = false;
  // Result of the current decode-ring read callback (playout-only mode).
  int step_sum_ = 0;
};

}  // namespace zvmorvik::audio

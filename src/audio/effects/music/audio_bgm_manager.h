// AudioBGMManager: the process-wide owner of all background music. It keeps
// one AudioBGMPlayer per caller-chosen music id (created on first use,
// destroyed by StopPlay), attaches each player's playout track to the
// remote (playout) stream and its publish track to the local (published)
// stream through the installed ExternalAudioTrackTarget (the audio engine
// installs itself when it is created; tests install their own), applies the
// publishing switch and the all-volume to every player, and forwards the
// players' events to one external callback.
//
// Threading: any thread (the music facade calls it from its serial queue,
// the audio engine from the publishing path). The player map has its own
// mutex; finding or creating a player happens under it, so two threads
// never create two players for one id. Player operations only queue tasks.
// Events arrive on the players' threads and are forwarded there. The
// manager is never destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/effects/music/audio_bgm_types.h"
#include "audio/effects/music/zvc_safe_map.h"
#include "audio/engine/audio_track_target.h"

namespace zvmorvik::audio {

// Not included here: the reader interface it pulls in declares its own
// sample-rate aliases, which clash with the engine's in files that include
// both.
class AudioBGMPlayer;

class AudioBGMManager : public AudioBGMNotifyCallback {
 public:
  static AudioBGMManager* GetInstance();
  ~AudioBGMManager() override;
  AudioBGMManager(const AudioBGMManager&) = delete;
  AudioBGMManager& operator=(const AudioBGMManager&) = delete;

  // Where player tracks are attached from now on (held weakly); players
  // that exist already are attached at their next start or resume.
  void SetTrackTarget(std::weak_ptr<ExternalAudioTrackTarget> target);
  // Replaces the one external receiver of music events (the id is unused).
  void SetNotifyCallback(int64_t id, std::weak_ptr<AudioBGMNotifyCallback> callback);
  bool CheckBGMIsExist(int64_t id);
  // Finds or creates the player of `id` (never null).
  std::shared_ptr<AudioBGMPlayer> GetPlayer(int64_t id);
  // Number of live players.
  size_t GetPlayerCount();

  bool StartPlay(int64_t id, const AudioBGMParams& params);
  void StopPlay(int64_t id);
  void Pause(int64_t id);
  void Resume(int64_t id);
  void SeekToTime(int64_t id, uint64_t ms);
  void SeekToPosition(int64_t id, uint64_t byte_pos);
  void StartPlayRange(int64_t id, uint64_t start_ms, uint64_t end_ms);
  void SetPlayoutVolume(int64_t id, int32_t volume);
  void SetPublishVolume(int64_t id, int32_t volume);
  void SetPitch(int64_t id, float pitch);
  void SetSpeedRate(int64_t id, float rate);
  void SetPlayoutSpeedRate(int64_t id, float rate);
  void SetVoiceChangerType(int64_t id, int32_t type);
  void SetReverbType(int64_t id, int32_t type);
  void SetMuteDataDurationToPublish(int64_t id, uint64_t ms);
  int64_t GetCurrentPositionInMs(int64_t id);
  int64_t GetTotalDurationInMs(int64_t id);
  int64_t GetAvailableBGMBytes(int64_t id);
  int64_t GetDurationByPath(const std::string& path);
  // Stored and applied to every player (and copied into later ones).
  void SetPublishOn(bool on);
  void SetAllVolume(int32_t volume);
  int32_t GetAllVolume() const { return all_volume_.load(); }

  // AudioBGMNotifyCallback: forwarded to the external callback while it lives.
  void OnPlayStart(int64_t id, int32_t err_code, const std::string& msg) override;
  void OnPlayProgress(int64_t id, int64_t cur_ms, int64_t total_ms) override;
  void OnPlayLoop(int64_t id, int64_t loop_remain) override;
  void OnPlayEnd(int64_t id, int32_t err_code, const std::string& msg) override;

 private:
  AudioBGMManager() = default;

  std::shared_ptr<AudioBGMPlayer> CreateBGM(int64_t id);
  void DestroyBGM(int64_t id);
  // The player of `id` or null, logging "<operation> failed" when absent.
  std::shared_ptr<AudioBGMPlayer> FindPlayer(int64_t id, const char* operation);
  void AttachTracks(const std::shared_ptr<AudioBGMPlayer>& player);
  void DetachTracks(const std::shared_ptr<AudioBGMPlayer>& player);
  std::shared_ptr<AudioBGMNotifyCallback> LockCallback();
  std::shared_ptr<ExternalAudioTrackTarget> LockTarget();

  std::mutex callback_mutex_;  // guards notify_callback_ and track_target_
  std::weak_ptr<AudioBGMNotifyCallback> notify_callback_;
  std::weak_ptr<ExternalAudioTrackTarget> track_target_;
  std::shared_ptr<AudioBGMManager> self_;
  ZVCSafeMap<int64_t, AudioBGMPlayer> players_;
  std::atomic<bool> publish_on_{false};
  std::atomic<int32_t> all_volume_{100};
};

}  // namespace zvmorvik::audio

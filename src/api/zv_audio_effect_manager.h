// ZVAudioEffectManager: the room object's music and voice-effect facade
// (KIVOAudioEffectManager is its public face). Voice settings go to the
// audio engine, music to the process-wide music manager, which runs one
// player per music id. The facade keeps the ids it started or preloaded
// with the host's closures, reports copyrighted music through
// ZVCopyrightedMediaProcessor, and moves every operation onto the room's
// serial queue and every host closure onto the delegate queue.
//
// Music ids are signed 64-bit. The public forms take a 32-bit id and widen
// it with sign extension; the forms with a leading underscore take the
// 64-bit id. An id with bit 33 set is a sound effect (the room object plays
// effect E under E | 0x200000000), 0x100000000 is the legacy background
// music.
//
// Threading: commands log on the caller's thread and run on `queue` in call
// order; a command still queued when the facade is released is dropped.
// getMusicCurrentPosInMS and getMusicDurationInMS run on the caller's
// thread. Playback events arrive on the music players' threads and only
// post to `queue`. Without a queue every command runs at once on the
// caller's thread (for callers that use the facade from one thread only).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/kivo_audio_effect_manager.h"
#include "api/kivo_cloud_types.h"
// Kept for the files that reach the volume evaluator through this header.
#include "api/zvc_audio_volume_evaluator.h"
#include "audio/effects/music/audio_bgm_types.h"

namespace zvmorvik::audio {
class AudioBGMManager;
class AudioEngine;
}  // namespace zvmorvik::audio

namespace kivo::api {

class ZVCopyrightedMediaProcessor;

// The host's closures of one music; each may be empty.
struct ZVAudioMusicInfo {
  std::function<void(int64_t code)> startBlock;
  std::function<void(int64_t positionMs, int64_t durationMs)> progressBlock;
  std::function<void(int64_t code)> completeBlock;
};

// The facade's side of the music events (all four on the player's thread).
class KIVOAudioEffectDelegate {
 public:
  virtual ~KIVOAudioEffectDelegate() = default;
  virtual void onBgmPlayStart(int64_t id, int64_t code, const std::string& reason) = 0;
  virtual void onBgmPlayProgress(int64_t id, int64_t currentTime, int64_t totalTime) = 0;
  virtual void onBgmPlayLoop(int64_t id, int64_t loopCountRemain) = 0;
  virtual void onBgmPlayEnd(int64_t id, int64_t code, const std::string& reason) = 0;
};

}  // namespace kivo::api

namespace zvmorvik {

// The music manager's listener: forwards each event to the facade while it
// lives (held weakly), the code widened with sign extension.
class KIVOAudioEffectCallback : public audio::AudioBGMNotifyCallback {
 public:
  explicit KIVOAudioEffectCallback(std::weak_ptr<kivo::api::KIVOAudioEffectDelegate> delegate);
  void OnPlayStart(int64_t id, int32_t err_code, const std::string& msg) override;
  void OnPlayProgress(int64_t id, int64_t cur_ms, int64_t total_ms) override;
  void OnPlayLoop(int64_t id, int64_t loop_remain) override;
  void OnPlayEnd(int64_t id, int32_t err_code, const std::string& msg) override;

 private:
  const std::weak_ptr<kivo::api::KIVOAudioEffectDelegate> delegate_;
};

}  // namespace zvmorvik

namespace kivo::api {

class ZVAudioEffectManager : public KIVOAudioEffectManager,
                             public KIVOAudioEffectDelegate,
                             public std::enable_shared_from_this<ZVAudioEffectManager> {
 public:
  using Block = std::function<void(ZVAudioEffectManager&)>;

  static constexpr int64_t kEffectIdBit = int64_t{1} << 33;

  // Makes the facade and registers its listener with the music manager.
  static std::shared_ptr<ZVAudioEffectManager> create(KIVODispatchQueuePtr queue,
                                                      KIVODispatchQueuePtr delegateQueue);
  ~ZVAudioEffectManager() override;
  ZVAudioEffectManager(const ZVAudioEffectManager&) = delete;
  ZVAudioEffectManager& operator=(const ZVAudioEffectManager&) = delete;

  void setDelegate(std::weak_ptr<ZVAudioEffectManagerDelegate> delegate) override;

  // Voice.
  // Ear monitoring through the play devices the engine allows for it.
  void enableVoiceEarMonitor(bool enable) override;
  void setVoiceEarMonitorVolume(int64_t volume) override;
  // Also reports the daily-use event 1007.
  void setVoiceReverbType(int64_t type) override;
  void setVoiceChangerType(int64_t type) override;
  void setVoiceVolume(int64_t volume) override;

  // Music. A second start of an id replaces its closures; a null parameter
  // record is refused with a log line.
  void startPlayMusic(std::shared_ptr<ZVAudioMusicParam> param, StartBlock onStart, ProgressBlock onProgress,
                      CompleteBlock onComplete) override;
  void _startPlayMusic(int64_t id, std::shared_ptr<ZVAudioMusicParam> param, StartBlock onStart,
                       ProgressBlock onProgress, CompleteBlock onComplete);
  // Loads the music without starting it; its later events call no closure.
  void _preloadMusic(int64_t id, std::shared_ptr<ZVAudioMusicParam> param);
  void stopPlayMusic(int32_t id) override;
  void _stopPlayMusic(int64_t id);
  void pausePlayMusic(int32_t id) override;
  void _pausePlayMusic(int64_t id);
  void resumePlayMusic(int32_t id) override;
  void _resumePlayMusic(int64_t id);
  void setMusicPublishVolume(int32_t id, int64_t volume) override;
  void _setMusicPublishVolume(int64_t id, int64_t volume);
  void setMusicPlayoutVolume(int32_t id, int64_t volume) override;
  void _setMusicPlayoutVolume(int64_t id, int64_t volume);
  void setAllMusicVolume(int64_t volume) override;
  void _setAllMusicVolume(int64_t volume);
  void setMusicPitch(int32_t id, double pitch) override;
  void _setMusicPitch(int64_t id, double pitch);
  void setMusicSpeedRate(int32_t id, double speedRate) override;
  void _setMusicSpeedRate(int64_t id, double speedRate);
  void _setMusicPlayoutSpeedRate(int64_t id, double speedRate);
  void seekMusicToPosInMS(int32_t id, int64_t pts) override;
  void _seekMusicToPosInMS(int64_t id, int64_t pts);
  void _seekMusicToPosInBytes(int64_t id, int64_t position);
  // Every id this facade started or preloaded, sound effects included.
  void stopAll();
  // Only the ids with bit 33 set.
  void stopAllAudioEffects();
  // Playout, then publish volume of every id with bit 33 set.
  void setAllAudioEffectsVolume(int64_t volume);
  // No copyright reports, unlike the single-id forms.
  void pauseAll();
  void resumeAll();

  // Caller's thread.
  int64_t getMusicCurrentPosInMS(int32_t id) override;
  int64_t _getMusicCurrentPosInMS(int64_t id);
  // -1 without a path; otherwise the duration of the (resolved) file in ms.
  int64_t getMusicDurationInMS(const std::optional<std::string>& path) override;

  // KIVOAudioEffectDelegate (music players' threads).
  void onBgmPlayStart(int64_t id, int64_t code, const std::string& reason) override;
  void onBgmPlayProgress(int64_t id, int64_t currentTime, int64_t totalTime) override;
  void onBgmPlayLoop(int64_t id, int64_t loopCountRemain) override;
  void onBgmPlayEnd(int64_t id, int64_t code, const std::string& reason) override;

  // Queue helpers: `block` runs with the facade on `queue` (asyncRun,
  // syncRun — never from `queue` itself) or `delegateQueue` (asyncDelegateRun)
  // while the facade lives, at once when the queue is null.
  void asyncRun(Block block);
  void asyncDelegateRun(Block block);
  void syncRun(Block block);

  // Tests: the ids in the map (read on `queue`).
  std::vector<int64_t> musicIdsForTesting();
  ZVCopyrightedMediaProcessor& copyrightedMediaProcessor() { return *copyrightedMediaProcessor_; }

 private:
  ZVAudioEffectManager(KIVODispatchQueuePtr queue, KIVODispatchQueuePtr delegateQueue);

  void dispatchOnQueue(const KIVODispatchQueuePtr& queue, Block block, bool isAsync);
  void logApi(const std::string& line);
  std::shared_ptr<ZVAudioEffectManagerDelegate> delegate();
  // Queue: start or preload of one id.
  void startInternal(int64_t id, const ZVAudioMusicParam& param, std::shared_ptr<ZVAudioMusicInfo> info,
                     bool preload);
  // Queue: reports the stop, stops the player and forgets the id.
  void stopInternal(int64_t id);
  // Queue: a snapshot of the ids (all, or only the sound effects).
  std::vector<int64_t> musicIds(bool effectsOnly) const;
  std::shared_ptr<ZVAudioMusicInfo> musicInfo(int64_t id) const;

  const KIVODispatchQueuePtr queue_;
  const KIVODispatchQueuePtr delegateQueue_;
  zvmorvik::audio::AudioEngine* const audioEngine_;
  zvmorvik::audio::AudioBGMManager* const manager_;
  // The ids started or preloaded and not yet stopped (queue).
  std::map<int64_t, std::shared_ptr<ZVAudioMusicInfo>> audioEffectMap_;
  const std::unique_ptr<ZVCopyrightedMediaProcessor> copyrightedMediaProcessor_;
  std::mutex delegateMutex_;
  std::weak_ptr<ZVAudioEffectManagerDelegate> delegate_;  // guarded by delegateMutex_
  std::shared_ptr<zvmorvik::KIVOAudioEffectCallback> callback_;  // set once by create()
};

}  // namespace kivo::api

/*
 * Keeps the music players by id and passes control calls on to them. Starting and the per-player
 * settings create a missing player on demand, while stop, pause, resume and seek need one that
 * exists. The manager also connects each player's two tracks to the engine's track target, and
 * acts as the players' notify callback, relaying their events to the registered one. Target and
 * callback are held weakly and locked for each use, so either may go away while players run.
 */
#include "audio/effects/music/audio_bgm_manager.h"

#include <utility>

#include "audio/effects/music/audio_bgm_player.h"
#include "audio/engine/audio_track.h"
#include "base/log/zvc_log.h"
#include "base/thread/zvc_mutex.h"

// A macro, so that file, line and function are those of the place that logs.
#define BGM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {

namespace {
constexpr char kTag[] = "AudioEngine : AudioBGMManager";
}  // namespace

std::atomic<AudioBGMManager*> bgm_manager{nullptr};
// Never destroyed: players may still run while the process exits.
ZVCMutex& bgm_manager_mutex = *new ZVCMutex(false);

AudioBGMManager* AudioBGMManager::GetInstance() {
  // Never destroyed (it owns itself through self_): the engine may call it
  // during process exit, when only the first test, not the lock, is safe.
  AudioBGMManager* existing = bgm_manager.load(std::memory_order_acquire);
  // The acquire load pairs with the release store below: a thread that sees the pointer also sees
  // the finished object, including self_.
  if (existing != nullptr) return existing;
  std::lock_guard<ZVCMutex> lock(bgm_manager_mutex);
  // Two threads may both have found null above, so the second to get the mutex must look again.
  // Relaxed order is enough, as the mutex already orders these accesses.
  existing = bgm_manager.load(std::memory_order_relaxed);
  if (existing == nullptr) {
    existing = new AudioBGMManager();
    // Set before the pointer is published, because CreateBGM gives players a weak reference made
    // from self_.
    existing->self_ = std::shared_ptr<AudioBGMManager>(existing);
    bgm_manager.store(existing, std::memory_order_release);
  }
  return existing;
}

AudioBGMManager::~AudioBGMManager() = default;

void AudioBGMManager::SetTrackTarget(std::weak_ptr<ExternalAudioTrackTarget> target) {
  // Nothing is attached here: the engine installs itself while it is being
  // created and must not be called back then. Every start and resume
  // attaches the tracks again.
  std::lock_guard<std::mutex> lock(callback_mutex_);
  track_target_ = std::move(target);
}

// The id is ignored: one callback serves all players, and a new one replaces the last.
void AudioBGMManager::SetNotifyCallback(int64_t /*id*/, std::weak_ptr<AudioBGMNotifyCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  notify_callback_ = std::move(callback);
}

bool AudioBGMManager::CheckBGMIsExist(int64_t id) { return players_.find(id); }

size_t AudioBGMManager::GetPlayerCount() { return players_.size(); }

std::shared_ptr<AudioBGMPlayer> AudioBGMManager::GetPlayer(int64_t id) {
  // Another thread may create the player between this lookup and CreateBGM. CreateBGM then logs an
  // error but returns that player, so both callers share it.
  if (auto player = players_.get(id)) return player;
  return CreateBGM(id);
}

std::shared_ptr<AudioBGMPlayer> AudioBGMManager::CreateBGM(int64_t id) {
  BGM_LOG(kLevelInfo, "%s CreateBGM bgm id:%lld begin! ", kTag, static_cast<long long>(id));
  auto [player, created] = players_.find_or_create(id, [this, id] {
    auto made = std::make_shared<AudioBGMPlayer>();
    made->Initialize();
    made->SetNotifyCallback(id, std::weak_ptr<AudioBGMNotifyCallback>(self_));
    // A new player takes over the manager-wide publish switch and volume, so values set before it
    // existed still apply to it.
    made->SetPublishOn(publish_on_.load());
    made->SetPlayoutVolume(all_volume_.load());
    made->SetPublishVolume(all_volume_.load());
    return made;
  });
  if (!created) {
    BGM_LOG(kLevelError, "%s CreateBGM failed, audio_bgm has already create! bgm id:%lld ", kTag,
            static_cast<long long>(id));
    return player;
  }
  AttachTracks(player);
  BGM_LOG(kLevelInfo, "%s CreateBGM bgm id:%lld end! ", kTag, static_cast<long long>(id));
  return player;
}

void AudioBGMManager::DestroyBGM(int64_t id) {
  BGM_LOG(kLevelInfo, "%s DestroyBGM bgm id:%lld begin! ", kTag, static_cast<long long>(id));
  auto player = players_.get(id);
  if (player == nullptr) {
    BGM_LOG(kLevelError, "%s DestroyBGM failed, can not find bgm id:%lld ", kTag, static_cast<long long>(id));
    return;
  }
  // The tracks leave the target first, so that it no longer mixes a player that is being shut
  // down. The local shared pointer keeps the player alive until this method returns, even after
  // the erase.
  DetachTracks(player);
  player->Uninitialize();
  players_.erase(id);
  BGM_LOG(kLevelInfo, "%s DestroyBGM bgm id:%lld | %lld end! ", kTag, static_cast<long long>(id),
          static_cast<long long>(players_.size()));
}

// Unlike GetPlayer it creates nothing; the operation name serves only the log.
std::shared_ptr<AudioBGMPlayer> AudioBGMManager::FindPlayer(int64_t id, const char* operation) {
  auto player = players_.get(id);
  if (player == nullptr) {
    BGM_LOG(kLevelError, "%s %s failed, can not find bgm id:%lld ", kTag, operation, static_cast<long long>(id));
  }
  return player;
}

// A missing target does not stop playback: a later StartPlay or Resume tries again. When StartPlay
// makes a new player, its tracks are added twice, once by CreateBGM and once by StartPlay.
void AudioBGMManager::AttachTracks(const std::shared_ptr<AudioBGMPlayer>& player) {
  auto target = LockTarget();
  if (target == nullptr) {
    BGM_LOG(kLevelWarn, "%s no track target, the music is not mixed yet", kTag);
    return;
  }
  target->AddTrackerToRemoteStream(std::static_pointer_cast<AudioTrackInterface>(player->GetPlayoutAudioTrack()));
  target->AddTrackerToLocalStream(std::static_pointer_cast<AudioTrackInterface>(player->GetPublishAudioTrack()));
}

void AudioBGMManager::DetachTracks(const std::shared_ptr<AudioBGMPlayer>& player) {
  auto target = LockTarget();
  if (target == nullptr) return;
  if (auto track = player->GetPlayoutAudioTrack()) {
    target->DelTrackerFromRemoteStream(static_cast<int>(track->audio_track_id_));
  }
  if (auto track = player->GetPublishAudioTrack()) {
    target->DelTrackerFromLocalStream(static_cast<int>(track->audio_track_id_));
  }
}

bool AudioBGMManager::StartPlay(int64_t id, const AudioBGMParams& params) {
  auto player = GetPlayer(id);
  // Needed for existing players too: Pause may have removed the tracks, or there was no target
  // when the player was made.
  AttachTracks(player);
  return player->StartPlay(params);
}

void AudioBGMManager::StopPlay(int64_t id) {
  auto player = FindPlayer(id, "StopPlay");
  if (player == nullptr) return;
  player->StopPlay();
  // Stopping also removes the player, so a later StartPlay with this id begins with a new one.
  // Pitch, speed and effects set on the old one are gone, and the manager-wide volume and publish
  // switch apply again.
  DestroyBGM(id);
}

// Only the tracks are withdrawn; the player stays under its id for Resume.
void AudioBGMManager::Pause(int64_t id) {
  auto player = FindPlayer(id, "Pause");
  if (player == nullptr) return;
  player->Pause();
  DetachTracks(player);
}

void AudioBGMManager::Resume(int64_t id) {
  auto player = FindPlayer(id, "Resume");
  if (player == nullptr) return;
  player->Resume();
  // The target is locked anew, so one installed during the pause receives the tracks.
  AttachTracks(player);
}

void AudioBGMManager::SeekToTime(int64_t id, uint64_t ms) {
  if (auto player = FindPlayer(id, "SeekToTime")) player->SeekToTime(ms);
}

void AudioBGMManager::SeekToPosition(int64_t id, uint64_t byte_pos) {
  if (auto player = FindPlayer(id, "SeekToPosition")) player->SeekToPosition(byte_pos);
}

void AudioBGMManager::StartPlayRange(int64_t id, uint64_t start_ms, uint64_t end_ms) {
  GetPlayer(id)->StartPlayRange(start_ms, end_ms);
}

// These setters create a missing player, so a value may be set before StartPlay, which then finds
// the same player. After StopPlay the same call makes a fresh one.
void AudioBGMManager::SetPlayoutVolume(int64_t id, int32_t volume) { GetPlayer(id)->SetPlayoutVolume(volume); }
void AudioBGMManager::SetPublishVolume(int64_t id, int32_t volume) { GetPlayer(id)->SetPublishVolume(volume); }
void AudioBGMManager::SetPitch(int64_t id, float pitch) { GetPlayer(id)->SetPitch(pitch); }
void AudioBGMManager::SetSpeedRate(int64_t id, float rate) { GetPlayer(id)->SetSpeedRate(rate, false); }
void AudioBGMManager::SetPlayoutSpeedRate(int64_t id, float rate) { GetPlayer(id)->SetSpeedRate(rate, true); }

// The type has no named values but a fixed int32_t base, so the cast keeps any number as it is.
// ReverbType below works the same way.
void AudioBGMManager::SetVoiceChangerType(int64_t id, int32_t type) {
  GetPlayer(id)->SetVoiceChangerType(static_cast<AudioChangerType>(type));
}

void AudioBGMManager::SetReverbType(int64_t id, int32_t type) {
  GetPlayer(id)->SetReverbType(static_cast<ReverbType>(type));
}

void AudioBGMManager::SetMuteDataDurationToPublish(int64_t id, uint64_t ms) {
  GetPlayer(id)->SetMuteDataDurationToPublishTrack(ms);
}

// Asking creates a player too: the position of an unknown id comes from a new player, while -1
// here covers only a null one.
int64_t AudioBGMManager::GetCurrentPositionInMs(int64_t id) {
  auto player = GetPlayer(id);
  return player != nullptr ? player->GetCurrentPositionInMs() : -1;
}

int64_t AudioBGMManager::GetTotalDurationInMs(int64_t id) {
  auto player = GetPlayer(id);
  return player != nullptr ? player->GetTotalDurationInMs() : -1;
}

int64_t AudioBGMManager::GetAvailableBGMBytes(int64_t id) {
  auto player = GetPlayer(id);
  return player != nullptr ? player->GetAvailableBGMBytes() : -1;
}

int64_t AudioBGMManager::GetDurationByPath(const std::string& path) { return AudioBGMPlayer::GetDurationByPath(path); }

void AudioBGMManager::SetPublishOn(bool on) {
  BGM_LOG(kLevelInfo, "%s SetPublishOn:%d", kTag, on ? 1 : 0);
  // Stored before the walk: in the other order, a player created between walk and store would keep
  // the old value.
  publish_on_.store(on);
  players_.for_each([on](int64_t, const std::shared_ptr<AudioBGMPlayer>& player) { player->SetPublishOn(on); });
}

// Overrides volumes set for single players; SetPlayoutVolume and SetPublishVolume can make them
// differ again afterwards.
void AudioBGMManager::SetAllVolume(int32_t volume) {
  all_volume_.store(volume);
  players_.for_each([volume](int64_t, const std::shared_ptr<AudioBGMPlayer>& player) {
    player->SetPublishVolume(volume);
    player->SetPlayoutVolume(volume);
  });
}

// Returns a strong reference and releases callback_mutex_ before the caller uses it. The callback
// thus stays alive during its call and may itself call SetNotifyCallback without deadlock. Null
// means that none was set or that it has expired; the event is then dropped.
std::shared_ptr<AudioBGMNotifyCallback> AudioBGMManager::LockCallback() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return notify_callback_.lock();
}

// Follows LockCallback: the target is called without callback_mutex_ held, so it may call back
// into SetTrackTarget.
std::shared_ptr<ExternalAudioTrackTarget> AudioBGMManager::LockTarget() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return track_target_.lock();
}

void AudioBGMManager::OnPlayStart(int64_t id, int32_t err_code, const std::string& msg) {
  if (auto callback = LockCallback()) callback->OnPlayStart(id, err_code, msg);
}

void AudioBGMManager::OnPlayProgress(int64_t id, int64_t cur_ms, int64_t total_ms) {
  if (auto callback = LockCallback()) callback->OnPlayProgress(id, cur_ms, total_ms);
}

void AudioBGMManager::OnPlayLoop(int64_t id, int64_t loop_remain) {
  if (auto callback = LockCallback()) callback->OnPlayLoop(id, loop_remain);
}

// Only reports the end. The player stays in players_ until StopPlay or DestroyBGM, so
// GetPlayerCount still counts it.
void AudioBGMManager::OnPlayEnd(int64_t id, int32_t err_code, const std::string& msg) {
  BGM_LOG(kLevelInfo, "%s OnPlayEnd bgm id:%lld ", kTag, static_cast<long long>(id));
  if (auto callback = LockCallback()) callback->OnPlayEnd(id, err_code, msg);
}

}  // namespace zvmorvik::audio

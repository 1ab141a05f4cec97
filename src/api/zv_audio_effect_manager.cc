#include "api/zv_audio_effect_manager.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "api/zv_copyrighted_media_processor.h"
#include "audio/effects/music/audio_bgm_manager.h"
#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "platform/device_info.h"
#include "platform/dispatch_queue.h"

namespace kivo::api {
namespace {

constexpr char kLogFile[] = "project/ios/sdk/morvik/ZVMorvikSDK/audio_effect/ZVAudioEffectManager";

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // Text beyond 1023 characters is cut off, and vsnprintf still ends it with a zero. A very long
  // path can therefore push the later fields of a log line out.
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  return buffer;
}

// int64_t is long on some platforms and long long on others; the cast makes it match %lld on both.
long long LL(int64_t v) { return static_cast<long long>(v); }

}  // namespace

// ---- ZVAudioMusicParam ----

ZVAudioMusicParam::ZVAudioMusicParam(int32_t bgmId, std::optional<std::string> bgmPath)
    : ID(bgmId), path(std::move(bgmPath)) {}

ZVAudioMusicParam::ZVAudioMusicParam(int32_t bgmId, std::optional<std::string> bgmPath, int64_t loops,
                                     bool publishToo, bool enableCache)
    : ID(bgmId), path(std::move(bgmPath)), loopCount(loops), publish(publishToo), isShortFile(enableCache) {}

// An absent path is printed as a fixed word, because an empty optional must not be dereferenced.
std::string ZVAudioMusicParam::description() const {
  return Format("ZVAudioMusicParam ID: %d, path: %s, loopCount: %lld, publish: %s, enableCache: %s", ID,
                path ? path->c_str() : "(null)", LL(loopCount), YesNo(publish), YesNo(isShortFile));
}

}  // namespace kivo::api

// ---- KIVOAudioEffectCallback ----

namespace zvmorvik {

// The facade owns this listener through callback_, so a strong pointer back would form a cycle and
// neither object would ever be released.
KIVOAudioEffectCallback::KIVOAudioEffectCallback(std::weak_ptr<kivo::api::KIVOAudioEffectDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void KIVOAudioEffectCallback::OnPlayStart(int64_t id, int32_t err_code, const std::string& msg) {
  // The locked pointer keeps the facade alive until the handler returns; once the facade is gone,
  // the event is dropped.
  if (auto d = delegate_.lock()) d->onBgmPlayStart(id, err_code, msg);
}

void KIVOAudioEffectCallback::OnPlayProgress(int64_t id, int64_t cur_ms, int64_t total_ms) {
  if (auto d = delegate_.lock()) d->onBgmPlayProgress(id, cur_ms, total_ms);
}

void KIVOAudioEffectCallback::OnPlayLoop(int64_t id, int64_t loop_remain) {
  if (auto d = delegate_.lock()) d->onBgmPlayLoop(id, loop_remain);
}

void KIVOAudioEffectCallback::OnPlayEnd(int64_t id, int32_t err_code, const std::string& msg) {
  if (auto d = delegate_.lock()) d->onBgmPlayEnd(id, err_code, msg);
}

}  // namespace zvmorvik

namespace kivo::api {

// ---- Lifecycle ----

ZVAudioEffectManager::ZVAudioEffectManager(KIVODispatchQueuePtr queue, KIVODispatchQueuePtr delegateQueue)
    : queue_(std::move(queue)),
      delegateQueue_(std::move(delegateQueue)),
      audioEngine_(zvmorvik::audio::AudioEngine::GetInstance()),
      manager_(zvmorvik::audio::AudioBGMManager::GetInstance()),
      copyrightedMediaProcessor_(std::make_unique<ZVCopyrightedMediaProcessor>()) {}

// Defined here, where ZVCopyrightedMediaProcessor is a complete type: the header only declares it,
// and unique_ptr needs the full type to delete it.
ZVAudioEffectManager::~ZVAudioEffectManager() = default;

std::shared_ptr<ZVAudioEffectManager> ZVAudioEffectManager::create(KIVODispatchQueuePtr queue,
                                                                   KIVODispatchQueuePtr delegateQueue) {
  // The constructor is private, so make_shared cannot reach it. The listener is made afterwards
  // because it needs a weak pointer to an object that a shared_ptr already owns.
  std::shared_ptr<ZVAudioEffectManager> manager(new ZVAudioEffectManager(std::move(queue), std::move(delegateQueue)));
  manager->callback_ = std::make_shared<zvmorvik::KIVOAudioEffectCallback>(
      std::weak_ptr<KIVOAudioEffectDelegate>(manager));
  // The music manager keeps one listener for all music: the facade that
  // registered last (every start registers again) hears the events.
  manager->manager_->SetNotifyCallback(0, manager->callback_);
  return manager;
}

void ZVAudioEffectManager::setDelegate(std::weak_ptr<ZVAudioEffectManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

// Returns a strong reference and releases the mutex before the caller uses it. The delegate thus
// stays alive during its callback and may call setDelegate from there without a deadlock. The
// result is null when no delegate was set or it has been released.
std::shared_ptr<ZVAudioEffectManagerDelegate> ZVAudioEffectManager::delegate() {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  return delegate_.lock();
}

void ZVAudioEffectManager::logApi(const std::string& line) {
  zvf_log(kLevelInfo, kLogFile, __LINE__, "logApi", "AudioEffectManager[%p], %s", static_cast<void*>(this),
          line.c_str());
}

// ---- Voice ----

void ZVAudioEffectManager::enableVoiceEarMonitor(bool enable) {
  logApi(Format("enableVoiceEarMonitor:%d", enable ? 1 : 0));
  asyncRun([enable](ZVAudioEffectManager& m) {
    m.audioEngine_->EnableAudioEarMonitoring(enable, false);
    // Runs on queue_ right after the engine call, not on delegateQueue_ as the music closures do.
    if (auto d = m.delegate()) d->onSwitchVoiceEarMonitor(enable);
  });
}

void ZVAudioEffectManager::setVoiceEarMonitorVolume(int64_t volume) {
  logApi(Format("setVoiceEarMonitorVolume:%lld", LL(volume)));
  asyncRun([volume](ZVAudioEffectManager& m) {
    m.audioEngine_->SetAudioEarMonitoringVolume(static_cast<int>(volume));
  });
}

void ZVAudioEffectManager::setVoiceReverbType(int64_t type) {
  // Runs on the caller's thread at every call, before the setting itself is queued.
  zvmorvik::ZVDRApi::zvReportDAU(1007);
  logApi(Format("setVoiceReverbType:%lld", LL(type)));
  asyncRun([type](ZVAudioEffectManager& m) {
    m.audioEngine_->SetCaptureReverbType(static_cast<zvmorvik::ReverbType>(type));
  });
}

void ZVAudioEffectManager::setVoiceChangerType(int64_t type) {
  logApi(Format("setVoiceChangerType:%lld", LL(type)));
  asyncRun([type](ZVAudioEffectManager& m) {
    m.audioEngine_->SetCaptureVoiceChanger(static_cast<zvmorvik::AudioChangerType>(type));
  });
}

void ZVAudioEffectManager::setVoiceVolume(int64_t volume) {
  logApi(Format("setVoiceVolume:%lld", LL(volume)));
  asyncRun([volume](ZVAudioEffectManager& m) {
    m.audioEngine_->SetSoftwareCaptureVolume(static_cast<int>(volume));
  });
}

// ---- Music ----

void ZVAudioEffectManager::startPlayMusic(std::shared_ptr<ZVAudioMusicParam> param, StartBlock onStart,
                                          ProgressBlock onProgress, CompleteBlock onComplete) {
  // The id is read before param is moved away. A null record gets id 0 here, which then serves
  // only the log line of the refusal.
  const int64_t id = param ? static_cast<int64_t>(param->ID) : 0;
  _startPlayMusic(id, std::move(param), std::move(onStart), std::move(onProgress), std::move(onComplete));
}

void ZVAudioEffectManager::_startPlayMusic(int64_t id, std::shared_ptr<ZVAudioMusicParam> param, StartBlock onStart,
                                           ProgressBlock onProgress, CompleteBlock onComplete) {
  if (!param) {
    logApi(Format("startPlayMusic:%lld ignored: no parameters", LL(id)));
    return;
  }
  logApi(Format("startPlayMusic:%lld params:%s", LL(id), param->description().c_str()));
  // The closures sit in one shared record, so the queued task, the map and later event tasks can
  // hold it together, and it outlives its removal from the map.
  auto info = std::make_shared<ZVAudioMusicInfo>();
  info->startBlock = std::move(onStart);
  info->progressBlock = std::move(onProgress);
  info->completeBlock = std::move(onComplete);
  // The host may change its record after the call: work on a copy.
  asyncRun([id, copy = *param, info](ZVAudioEffectManager& m) { m.startInternal(id, copy, info, false); });
}

void ZVAudioEffectManager::_preloadMusic(int64_t id, std::shared_ptr<ZVAudioMusicParam> param) {
  if (!param) {
    logApi(Format("loadPlayMusic:%lld ignored: no parameters", LL(id)));
    return;
  }
  logApi(Format("loadPlayMusic:%lld params:%s", LL(id), param->description().c_str()));
  // The empty record still enters the id in the map, so stopAll and the end handling reach
  // preloaded music too. A later start of the same id replaces it with a record that carries the
  // host's closures.
  asyncRun([id, copy = *param](ZVAudioEffectManager& m) {
    m.startInternal(id, copy, std::make_shared<ZVAudioMusicInfo>(), true);
  });
}

void ZVAudioEffectManager::startInternal(int64_t id, const ZVAudioMusicParam& param,
                                         std::shared_ptr<ZVAudioMusicInfo> info, bool preload) {
  // The entry goes in before StartPlay because the event handlers ignore ids they do not find;
  // without a queue, a start event is handled as soon as it arrives.
  audioEffectMap_[id] = std::move(info);
  zvmorvik::AudioBGMParams bgm;
  // The player gets the resolved path, while notifyStart below is given the host's own path.
  bgm.path = copyrightedMediaProcessor_->getCopyrightedBgmUriIfNeeded(param.path).value_or("");
  bgm.loopCount = static_cast<int32_t>(param.loopCount);
  bgm.publish = param.publish;
  bgm.isShortFile = param.isShortFile;
  bgm.preload = preload;
  // A real start takes the manager's single listener slot back from a facade that registered
  // later; a preload leaves the slot as it is.
  if (!preload) manager_->SetNotifyCallback(0, callback_);
  // The play range is passed by id, separately from bgm, and goes first so that it is set when
  // StartPlay runs.
  manager_->StartPlayRange(id, static_cast<uint64_t>(param.startTimeMS), static_cast<uint64_t>(param.endTimeMS));
  manager_->StartPlay(id, bgm);
  if (!preload) copyrightedMediaProcessor_->notifyStart(id, param.path);
}

void ZVAudioEffectManager::stopInternal(int64_t id) {
  // The position is read before StopPlay so that the report carries the point playback had
  // reached. For an id that is not in the map, the report and the stop call are still made and
  // erase removes nothing.
  copyrightedMediaProcessor_->notifyStop(id, _getMusicCurrentPosInMS(id));
  manager_->StopPlay(id);
  audioEffectMap_.erase(id);
}

void ZVAudioEffectManager::stopPlayMusic(int32_t id) { _stopPlayMusic(id); }

void ZVAudioEffectManager::_stopPlayMusic(int64_t id) {
  logApi(Format("stopPlayMusic:%lld", LL(id)));
  asyncRun([id](ZVAudioEffectManager& m) { m.stopInternal(id); });
}

void ZVAudioEffectManager::pausePlayMusic(int32_t id) { _pausePlayMusic(id); }

void ZVAudioEffectManager::_pausePlayMusic(int64_t id) {
  logApi(Format("pausePlayMusic:%lld", LL(id)));
  asyncRun([id](ZVAudioEffectManager& m) {
    // As with a stop, the position is read and reported before the player changes state.
    m.copyrightedMediaProcessor_->notifyPause(id, m._getMusicCurrentPosInMS(id));
    m.manager_->Pause(id);
  });
}

void ZVAudioEffectManager::resumePlayMusic(int32_t id) { _resumePlayMusic(id); }

void ZVAudioEffectManager::_resumePlayMusic(int64_t id) {
  logApi(Format("resumePlayMusic:%lld", LL(id)));
  asyncRun([id](ZVAudioEffectManager& m) {
    m.copyrightedMediaProcessor_->notifyResume(id, m._getMusicCurrentPosInMS(id));
    m.manager_->Resume(id);
  });
}

void ZVAudioEffectManager::setMusicPublishVolume(int32_t id, int64_t volume) { _setMusicPublishVolume(id, volume); }

void ZVAudioEffectManager::_setMusicPublishVolume(int64_t id, int64_t volume) {
  // Publish and playout volume and pitch are set without a log line, unlike the other music
  // commands.
  asyncRun([id, volume](ZVAudioEffectManager& m) { m.manager_->SetPublishVolume(id, static_cast<int32_t>(volume)); });
}

void ZVAudioEffectManager::setMusicPlayoutVolume(int32_t id, int64_t volume) { _setMusicPlayoutVolume(id, volume); }

void ZVAudioEffectManager::_setMusicPlayoutVolume(int64_t id, int64_t volume) {
  asyncRun([id, volume](ZVAudioEffectManager& m) { m.manager_->SetPlayoutVolume(id, static_cast<int32_t>(volume)); });
}

void ZVAudioEffectManager::setAllMusicVolume(int64_t volume) { _setAllMusicVolume(volume); }

void ZVAudioEffectManager::_setAllMusicVolume(int64_t volume) {
  logApi(Format("setAllMusicVolume:%lld", LL(volume)));
  asyncRun([volume](ZVAudioEffectManager& m) { m.manager_->SetAllVolume(static_cast<int32_t>(volume)); });
}

void ZVAudioEffectManager::setMusicPitch(int32_t id, double pitch) { _setMusicPitch(id, pitch); }

void ZVAudioEffectManager::_setMusicPitch(int64_t id, double pitch) {
  asyncRun([id, pitch](ZVAudioEffectManager& m) { m.manager_->SetPitch(id, static_cast<float>(pitch)); });
}

void ZVAudioEffectManager::setMusicSpeedRate(int32_t id, double speedRate) { _setMusicSpeedRate(id, speedRate); }

void ZVAudioEffectManager::_setMusicSpeedRate(int64_t id, double speedRate) {
  logApi(Format("setMusicSpeedRate:%lld, speedRate:%g", LL(id), speedRate));
  asyncRun([id, speedRate](ZVAudioEffectManager& m) { m.manager_->SetSpeedRate(id, static_cast<float>(speedRate)); });
}

void ZVAudioEffectManager::_setMusicPlayoutSpeedRate(int64_t id, double speedRate) {
  logApi(Format("setMusicPlayoutSpeedRate:%lld, speedRate:%g", LL(id), speedRate));
  asyncRun([id, speedRate](ZVAudioEffectManager& m) {
    m.manager_->SetPlayoutSpeedRate(id, static_cast<float>(speedRate));
  });
}

void ZVAudioEffectManager::seekMusicToPosInMS(int32_t id, int64_t pts) { _seekMusicToPosInMS(id, pts); }

void ZVAudioEffectManager::_seekMusicToPosInMS(int64_t id, int64_t pts) {
  logApi(Format("seekMusicToPosInMS:%lld, pts:%lld", LL(id), LL(pts)));
  asyncRun([id, pts](ZVAudioEffectManager& m) {
    // Reports the target, not the current position: a seek from 10000 to 45000 ms reports 45000.
    m.copyrightedMediaProcessor_->notifySeek(id, pts);
    m.manager_->SeekToTime(id, static_cast<uint64_t>(pts));
  });
}

void ZVAudioEffectManager::_seekMusicToPosInBytes(int64_t id, int64_t position) {
  logApi(Format("seekMusicToPosInBytes:%lld, position:%lld", LL(id), LL(position)));
  asyncRun([id, position](ZVAudioEffectManager& m) {
    m.manager_->SeekToPosition(id, static_cast<uint64_t>(position));
  });
}

// Returns a copy of the ids because stopInternal erases from the map, which would invalidate the
// iterator of a loop running over the map itself.
std::vector<int64_t> ZVAudioEffectManager::musicIds(bool effectsOnly) const {
  std::vector<int64_t> ids;
  for (const auto& [id, info] : audioEffectMap_) {
    // Sound effect 5 has id 0x200000005, so the bit test keeps it; the legacy background music
    // 0x100000000 has only bit 32 set and is left out when effectsOnly is true.
    if (!effectsOnly || (id & kEffectIdBit) != 0) ids.push_back(id);
  }
  return ids;
}

// Hands out shared ownership, so a caller can still use the closures after stopInternal has erased
// the entry. Null means the id was never started here or has already been stopped.
std::shared_ptr<ZVAudioMusicInfo> ZVAudioEffectManager::musicInfo(int64_t id) const {
  const auto it = audioEffectMap_.find(id);
  return it == audioEffectMap_.end() ? nullptr : it->second;
}

void ZVAudioEffectManager::stopAll() {
  logApi("stopAll");
  asyncRun([](ZVAudioEffectManager& m) {
    // The ids are collected when the task runs, so music from start commands queued before this
    // call is stopped as well.
    for (int64_t id : m.musicIds(false)) m.stopInternal(id);
  });
}

void ZVAudioEffectManager::stopAllAudioEffects() {
  logApi("stopAllAudioEffects");
  asyncRun([](ZVAudioEffectManager& m) {
    for (int64_t id : m.musicIds(true)) m.stopInternal(id);
  });
}

void ZVAudioEffectManager::setAllAudioEffectsVolume(int64_t volume) {
  logApi(Format("setAllAudioEffectsVolume:%lld", LL(volume)));
  asyncRun([volume](ZVAudioEffectManager& m) {
    // Reaches the effects in the map when the task runs; an effect started afterwards does not get
    // this volume from here.
    for (int64_t id : m.musicIds(true)) {
      m.manager_->SetPlayoutVolume(id, static_cast<int32_t>(volume));
      m.manager_->SetPublishVolume(id, static_cast<int32_t>(volume));
    }
  });
}

void ZVAudioEffectManager::pauseAll() {
  logApi("pauseAll");
  asyncRun([](ZVAudioEffectManager& m) {
    for (int64_t id : m.musicIds(false)) m.manager_->Pause(id);
  });
}

void ZVAudioEffectManager::resumeAll() {
  logApi("resumeAll");
  asyncRun([](ZVAudioEffectManager& m) {
    for (int64_t id : m.musicIds(false)) m.manager_->Resume(id);
  });
}

int64_t ZVAudioEffectManager::getMusicCurrentPosInMS(int32_t id) { return _getMusicCurrentPosInMS(id); }

// Uses only the constant manager_ pointer and never the map, which is why it can run on the
// caller's thread while queue tasks change the map.
int64_t ZVAudioEffectManager::_getMusicCurrentPosInMS(int64_t id) { return manager_->GetCurrentPositionInMs(id); }

int64_t ZVAudioEffectManager::getMusicDurationInMS(const std::optional<std::string>& path) {
  if (!path) return -1;
  // The path is resolved in the same way as for playback, so the duration belongs to the file that
  // would be played.
  return manager_->GetDurationByPath(copyrightedMediaProcessor_->getCopyrightedBgmUriIfNeeded(path).value_or(""));
}

// ---- Playback events ----

void ZVAudioEffectManager::onBgmPlayStart(int64_t id, int64_t code, const std::string& reason) {
  logApi(Format("onBgmPlayStart: %lld, code: %lld, reason: %s", LL(id), LL(code), reason.c_str()));
  asyncRun([id, code](ZVAudioEffectManager& m) {
    auto info = m.musicInfo(id);
    if (!info) return;
    // A failed start ends the music here: the id is forgotten, so a later end event finds no entry
    // and the complete closure is not called. The start closure below still gets the code, because
    // info keeps the record alive.
    if (code != 0) m.stopInternal(id);
    if (info->startBlock) {
      // The closure is copied into the task, so the delegate queue does not depend on the record
      // or the map.
      m.asyncDelegateRun([block = info->startBlock, code](ZVAudioEffectManager&) { block(code); });
    }
  });
}

void ZVAudioEffectManager::onBgmPlayProgress(int64_t id, int64_t currentTime, int64_t totalTime) {
  asyncRun([id, currentTime, totalTime](ZVAudioEffectManager& m) {
    auto info = m.musicInfo(id);
    // Progress posted before a stop but handled after it ends here, so the host sees no progress
    // for music that has been forgotten.
    if (!info) return;
    if (info->progressBlock) {
      m.asyncDelegateRun([block = info->progressBlock, currentTime, totalTime](ZVAudioEffectManager&) {
        block(currentTime, totalTime);
      });
    }
    // Reported even when the host gave no progress closure. The position is asked for again here,
    // since currentTime may have aged while the task waited in the queue.
    m.copyrightedMediaProcessor_->notifyProgress(id, m._getMusicCurrentPosInMS(id));
  });
}

void ZVAudioEffectManager::onBgmPlayLoop(int64_t id, int64_t /*loopCountRemain*/) {
  asyncRun([id](ZVAudioEffectManager& m) {
    m.copyrightedMediaProcessor_->notifyLoop(id, m._getMusicCurrentPosInMS(id));
  });
}

void ZVAudioEffectManager::onBgmPlayEnd(int64_t id, int64_t code, const std::string& reason) {
  logApi(Format("onBgmPlayEnd: %lld, code: %lld, reason: %s", LL(id), LL(code), reason.c_str()));
  asyncRun([id, code](ZVAudioEffectManager& m) {
    auto info = m.musicInfo(id);
    // After a host stop the entry is already gone, so an end event handled later does not call the
    // complete closure.
    if (!info) return;
    // The id is forgotten before the closure is posted, so if the host starts the same id again
    // from its closure, this cleanup cannot remove the new entry.
    m.stopInternal(id);
    // The player's end code: 0 for a normal end, its error otherwise.
    if (info->completeBlock) {
      m.asyncDelegateRun([block = info->completeBlock, code](ZVAudioEffectManager&) { block(code); });
    }
  });
}

// ---- Queue helpers ----

void ZVAudioEffectManager::asyncRun(Block block) { dispatchOnQueue(queue_, std::move(block), true); }

void ZVAudioEffectManager::asyncDelegateRun(Block block) { dispatchOnQueue(delegateQueue_, std::move(block), true); }

// Waits for the block, so the block may write to the caller's local variables by reference.
void ZVAudioEffectManager::syncRun(Block block) { dispatchOnQueue(queue_, std::move(block), false); }

void ZVAudioEffectManager::dispatchOnQueue(const KIVODispatchQueuePtr& queue, Block block, bool isAsync) {
  // The block runs inside the call and no strong reference is taken, so the caller must keep the
  // facade alive meanwhile.
  if (!queue) {
    block(*this);
    return;
  }
  // A strong pointer in the task would let queued work prolong the facade's life; with the weak
  // one, tasks left over after its release do nothing.
  std::weak_ptr<ZVAudioEffectManager> weak = weak_from_this();
  auto task = [weak, block = std::move(block)] {
    // Holding self keeps the facade alive until the block returns, even if the host drops its last
    // reference meanwhile. The last release can then happen on this queue.
    if (auto self = weak.lock()) block(*self);
  };
  if (isAsync) {
    queue->Async(std::move(task));
  } else {
    queue->SyncRun(task);
  }
}

std::vector<int64_t> ZVAudioEffectManager::musicIdsForTesting() {
  std::vector<int64_t> ids;
  // Capturing ids by reference works because syncRun returns only after the block has filled it.
  // Going through the queue also lets commands queued earlier take effect first.
  syncRun([&ids](ZVAudioEffectManager& m) { ids = m.musicIds(false); });
  return ids;
}

}  // namespace kivo::api

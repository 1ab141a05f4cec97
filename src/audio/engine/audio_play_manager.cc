/*
 * Counts holders rather than starts: a user's entry in the map is a set of session ids, and the
 * target is told to stop once that set has become empty. Each method changes the map under the
 * mutex, leaves the locked block and then calls the target. With a null target the sets are still
 * kept and nothing is played.
 */
#include "audio/engine/audio_play_manager.h"

#include <utility>
#include <vector>

#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"

#define APM_LOG(level, ...) zvf_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace zvmorvik::audio {
namespace {

class EnginePlayTarget : public AudioPlayTarget {
 public:
  void StartRemoteAudio(const std::string& user_id, bool is_realtime) override {
    AudioEngine::GetInstance()->StartRemoteAudio(user_id, is_realtime);
  }
  void StopRemoteAudio(const std::string& user_id) override {
    AudioEngine::GetInstance()->StopRemoteAudio(user_id);
  }
};

}  // namespace

AudioPlayManager* AudioPlayManager::GetInstance() {
  // The language runs this initialiser once even when threads race to it, and the pointer is never
  // deleted, so the registry stays usable while other statics are destroyed at exit.
  static AudioPlayManager* instance = new AudioPlayManager(std::make_shared<EnginePlayTarget>());
  return instance;
}

AudioPlayManager::AudioPlayManager(std::shared_ptr<AudioPlayTarget> target)
    : target_(std::move(target)) {}

void AudioPlayManager::StartRemoteAudio(std::string user_id, bool is_realtime, int64_t session_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A set makes repeated starts from one session count once, so a single stop undoes them all.
    sessions_[user_id].insert(session_id);
  }
  if (target_) target_->StartRemoteAudio(user_id, is_realtime);
  APM_LOG(kLevelInfo, "StartRemoteAudio tiny_id:%s, session_id:%lld", user_id.c_str(),
          static_cast<long long>(session_id));
}

void AudioPlayManager::StopRemoteAudio(std::string user_id, int64_t session_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // For an unknown user this creates an empty set, so a stop without a start falls through to
    // the erase below and still reaches the target.
    auto& sessions = sessions_[user_id];
    sessions.erase(session_id);
    if (!sessions.empty()) {
      APM_LOG(kLevelInfo,
              "Ignore StopRemoteAudio.because the same user is playing in other session. "
              "tiny_id:%s, session_id:%lld",
              user_id.c_str(), static_cast<long long>(session_id));
      return;
    }
    sessions_.erase(user_id);
  }
  if (target_) target_->StopRemoteAudio(user_id);
  APM_LOG(kLevelInfo, "StopRemoteAudio. tiny_id:%s, session_id:%lld", user_id.c_str(),
          static_cast<long long>(session_id));
}

void AudioPlayManager::StopRemoteAudioBySessionId(int64_t session_id) {
  std::vector<std::string> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [user_id, sessions] : sessions_) {
      sessions.erase(session_id);
      // No empty set stays in the map between calls, so an empty one here means this session was
      // the last holder.
      if (sessions.empty()) {
        APM_LOG(kLevelInfo, "StopRemoteAudio. tiny_id:%s", user_id.c_str());
        released.push_back(user_id);
      }
    }
    // Erasing inside the loop above would invalidate its iterator, so the names are collected
    // first.
    for (const auto& user_id : released) sessions_.erase(user_id);
  }
  if (!target_) return;
  for (const auto& user_id : released) target_->StopRemoteAudio(user_id);
}

std::set<int64_t> AudioPlayManager::SessionsOf(const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(user_id);
  return it == sessions_.end() ? std::set<int64_t>{} : it->second;
}

}  // namespace zvmorvik::audio

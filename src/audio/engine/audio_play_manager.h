// AudioPlayManager: lets several room sessions (the main room and its sub
// rooms, each a 64-bit session id) play the same remote user through the one
// audio engine. Per user it keeps the set of sessions that play it, re-issues
// the engine's start on every request and stops the user's playout only when
// the last session lets go.
//
// Threading: any thread. One mutex guards the map; it is released before
// the engine (the playout target) is called, so the target may call back.
// Calls for one user from several threads at once reach the target in no
// guaranteed order; the callers serialise one user's start and stop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace zvmorvik::audio {

// Where a user's playout is started and stopped: the audio engine in the
// process-wide registry, a recorder in tests.
class AudioPlayTarget {
 public:
  virtual ~AudioPlayTarget() = default;
  virtual void StartRemoteAudio(const std::string& user_id, bool is_realtime) = 0;
  virtual void StopRemoteAudio(const std::string& user_id) = 0;
};

class AudioPlayManager {
 public:
  // The process-wide registry (created on first use, never destroyed),
  // playing through AudioEngine::GetInstance().
  static AudioPlayManager* GetInstance();

  // A registry of its own that plays through `target` (tests).
  explicit AudioPlayManager(std::shared_ptr<AudioPlayTarget> target);
  AudioPlayManager(const AudioPlayManager&) = delete;
  AudioPlayManager& operator=(const AudioPlayManager&) = delete;

  // Adds the session to the user's set and always (re)starts the user's
  // playout with `is_realtime` (which selects the jitter buffer).
  void StartRemoteAudio(std::string user_id, bool is_realtime, int64_t session_id);
  // Removes the session; stops the user only when no session is left.
  void StopRemoteAudio(std::string user_id, int64_t session_id);
  // Releases every user the session holds (a room object is destroyed);
  // stops those held by no other session.
  void StopRemoteAudioBySessionId(int64_t session_id);

  // The sessions that play `user_id` (empty when none).
  std::set<int64_t> SessionsOf(const std::string& user_id);

 private:
  std::shared_ptr<AudioPlayTarget> target_;
  std::mutex mutex_;
  std::map<std::string, std::set<int64_t>> sessions_;  // guarded by mutex_
};

}  // namespace zvmorvik::audio

// KIVOAudioEffectManager: the public face of the room object's voice
// effects and music, handed out by KIVOCloud::getAudioEffectManager(), with
// its host receiver and the description of one music.
//
// Music ids are the host's own non-negative 32-bit numbers.
//
// Threading: commands return at once and run on the room object's engine
// queue in call order; the position and duration queries run on the
// caller's thread. The closures of a music run on the room object's
// delegate queue, the receiver on its engine queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::api {

// The host's receiver; a method not overridden does nothing.
class ZVAudioEffectManagerDelegate {
 public:
  virtual ~ZVAudioEffectManagerDelegate() = default;
  // After the engine took the new ear-monitoring setting.
  virtual void onSwitchVoiceEarMonitor(bool /*enable*/) {}
};

// The host's description of one music.
class ZVAudioMusicParam {
 public:
  ZVAudioMusicParam() = default;
  ZVAudioMusicParam(int32_t bgmId, std::optional<std::string> bgmPath);
  ZVAudioMusicParam(int32_t bgmId, std::optional<std::string> bgmPath, int64_t loops, bool publishToo,
                    bool enableCache);

  // "ZVAudioMusicParam ID: .., path: .., loopCount: .., publish: .., enableCache: ..".
  std::string description() const;

  int32_t ID = 0;
  // A local path or URL; "CopyRightMusic://" addresses are resolved first.
  std::optional<std::string> path;
  int64_t loopCount = 0;     // handed to the player as 32 bits
  bool publish = true;       // mixed into the sent stream as well
  bool isShortFile = false;  // the player may cache the decoded file
  int64_t startTimeMS = 0;   // play range
  int64_t endTimeMS = 0;
};

class KIVOAudioEffectManager {
 public:
  using StartBlock = std::function<void(int64_t code)>;
  using ProgressBlock = std::function<void(int64_t positionMs, int64_t durationMs)>;
  using CompleteBlock = std::function<void(int64_t code)>;

  virtual ~KIVOAudioEffectManager() = default;

  // Held weakly; null removes it.
  virtual void setDelegate(std::weak_ptr<ZVAudioEffectManagerDelegate> delegate) = 0;

  // Voice: ear monitoring (on the play devices that allow it) and its
  // volume, reverb and voice-changer types, the microphone volume (0..100).
  virtual void enableVoiceEarMonitor(bool enable) = 0;
  virtual void setVoiceEarMonitorVolume(int64_t volume) = 0;
  virtual void setVoiceReverbType(int64_t type) = 0;
  virtual void setVoiceChangerType(int64_t type) = 0;
  virtual void setVoiceVolume(int64_t volume) = 0;

  // Music. A second start of an id replaces its closures; a null parameter
  // record is refused with a log line. Each closure may be empty.
  virtual void startPlayMusic(std::shared_ptr<ZVAudioMusicParam> param, StartBlock onStart,
                              ProgressBlock onProgress, CompleteBlock onComplete) = 0;
  virtual void stopPlayMusic(int32_t id) = 0;
  virtual void pausePlayMusic(int32_t id) = 0;
  virtual void resumePlayMusic(int32_t id) = 0;
  // Volumes 0..100 (more amplifies).
  virtual void setMusicPublishVolume(int32_t id, int64_t volume) = 0;
  virtual void setMusicPlayoutVolume(int32_t id, int64_t volume) = 0;
  virtual void setAllMusicVolume(int64_t volume) = 0;
  virtual void setMusicPitch(int32_t id, double pitch) = 0;
  virtual void setMusicSpeedRate(int32_t id, double speedRate) = 0;
  virtual void seekMusicToPosInMS(int32_t id, int64_t pts) = 0;

  // The playing position of `id` in ms.
  virtual int64_t getMusicCurrentPosInMS(int32_t id) = 0;
  // -1 without a path; otherwise the duration of the file in ms.
  virtual int64_t getMusicDurationInMS(const std::optional<std::string>& path) = 0;
};

}  // namespace kivo::api

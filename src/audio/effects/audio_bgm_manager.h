// AudioBGMManager: the process-wide background-music manager. This build
// keeps only the publish switch the audio engine turns on while local audio
// is published (music reaches the published mix only then); the players and
// their tracks are not wired yet. Any thread may call it.
#pragma once

#include <atomic>

namespace zvmorvik::audio {

class AudioBGMManager {
 public:
  static AudioBGMManager* GetInstance();

  void SetPublishOn(bool on) { publish_on_.store(on); }
  bool IsPublishOn() const { return publish_on_.load(); }

  AudioBGMManager(const AudioBGMManager&) = delete;
  AudioBGMManager& operator=(const AudioBGMManager&) = delete;

 private:
  AudioBGMManager() = default;

  std::atomic<bool> publish_on_{false};
};

}  // namespace zvmorvik::audio

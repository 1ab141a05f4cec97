#include "audio/effects/audio_bgm_manager.h"

namespace zvmorvik::audio {

AudioBGMManager* AudioBGMManager::GetInstance() {
  // Never destroyed: the engine may call it during process exit.
  static AudioBGMManager* instance = new AudioBGMManager();
  return instance;
}

}  // namespace zvmorvik::audio

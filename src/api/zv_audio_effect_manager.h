// ZVAudioEffectManager: the room object's music and voice-effect facade
// (KIVOAudioEffectManager is its public face). This build holds the voice
// volume and the stop-all entry; the music players come with their own
// work.
//
// Threading: any thread; work runs on the room object's engine queue, host
// notices on its delegate queue.
#pragma once

#include <cstdint>
#include <memory>

#include "api/kivo_cloud_types.h"
#include "api/zvc_audio_volume_evaluator.h"

namespace kivo::api {

class KIVOAudioEffectManager {
 public:
  virtual ~KIVOAudioEffectManager() = default;
};

class ZVAudioEffectManager : public KIVOAudioEffectManager {
 public:
  ZVAudioEffectManager(KIVODispatchQueuePtr queue, KIVODispatchQueuePtr delegateQueue);

  // Logs, then sets the audio engine's software capture volume on the queue.
  void setVoiceVolume(int64_t volume);
  // Stops every music and sound-effect player (none run in this build).
  void stopAll();

 private:
  KIVODispatchQueuePtr queue_;
  KIVODispatchQueuePtr delegateQueue_;
};

}  // namespace kivo::api

#include "api/zv_audio_effect_manager.h"

#include <utility>

#include "audio/engine/audio_engine.h"
#include "base/log/zvc_log.h"
#include "platform/dispatch_queue.h"

namespace kivo::api {

ZVAudioEffectManager::ZVAudioEffectManager(KIVODispatchQueuePtr queue,
                                           KIVODispatchQueuePtr delegateQueue)
    : queue_(std::move(queue)), delegateQueue_(std::move(delegateQueue)) {}

void ZVAudioEffectManager::setVoiceVolume(int64_t volume) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "setVoiceVolume:%lld",
          static_cast<long long>(volume));
  if (!queue_) return;
  queue_->Async([volume] {
    zvmorvik::audio::AudioEngine::GetInstance()->SetSoftwareCaptureVolume(static_cast<int>(volume));
  });
}

void ZVAudioEffectManager::stopAll() {}

}  // namespace kivo::api

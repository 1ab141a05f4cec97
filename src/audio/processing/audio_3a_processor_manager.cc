#include "audio/processing/audio_3a_processor_manager.h"

#include "audio/processing/audio_3a_processing_factory_manager.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

std::shared_ptr<Audio3aProcessorManager> Audio3aProcessorManager::Create() {
  std::shared_ptr<Audio3aProcessorManager> manager(new Audio3aProcessorManager());
  manager->asyncProcessor_ = std::make_unique<Audio3aAsyncProcessor>(
      std::weak_ptr<Audio3aProcessorDelegate>(std::static_pointer_cast<Audio3aProcessorDelegate>(manager)));
  return manager;
}

Audio3aProcessorManager::Audio3aProcessorManager() : syncProcessor_(Audio3aSyncProcessor::Create()) {}

Audio3aProcessorManager::~Audio3aProcessorManager() {
  // The worker ends first, so nothing calls back into a half-destroyed
  // manager; then the synchronous processor's processor is released. When
  // the last owner let go during the worker's hand-over, this runs on the
  // worker, which is then left to end on its own after the hand-over.
  asyncProcessor_.reset();
  syncProcessor_->Stop();
}

void Audio3aProcessorManager::setProcessedDataDelegate(std::weak_ptr<Audio3aProcessorDelegate> delegate) {
  processedDataDelegate_ = std::move(delegate);
}

void Audio3aProcessorManager::start(int sampleRate, int processSampleRate) {
  const Audio3aProcessingFactory factory = Audio3aProcessingFactoryManager::GetInstance()->GetFactory();
  asyncProcessor_->start(factory, sampleRate, processSampleRate);
  syncProcessor_->Start(factory);
}

void Audio3aProcessorManager::stop() {
  syncProcessor_->Stop();
  asyncProcessor_->stop();
  last_sync_enable_state_.store(kRouteNone, std::memory_order_relaxed);
}

void Audio3aProcessorManager::reset() {
  syncProcessor_->Reset();
  asyncProcessor_->reset();
}

void Audio3aProcessorManager::processCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  const Audio3aStrategyResult result = onGet3aStrategy();
  const Audio3aConfig& config = result.config;
  int32_t route = kRouteNone;
  if (config.aec_level != 0 || config.ans_level != 0 || config.agc_level != 0) {
    route = result.sync_enabled ? kRouteSync : kRouteAsync;
  }
  const int32_t last = last_sync_enable_state_.load(std::memory_order_relaxed);
  if (route != last) {
    if (last == kRouteSync) {
      syncProcessor_->SetConfig(Audio3aConfig{});
      syncProcessor_->Reset();
    } else if (last == kRouteAsync) {
      asyncProcessor_->setConfig(Audio3aConfig{});
      asyncProcessor_->reset();
    }
    // A route change is rare (a decision change), so this line is not a
    // per-frame cost of the audio I/O thread.
    if (route != kRouteNone) {
      zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s 3a processor is changed to %s", "AudioEngine:Device",
              route == kRouteSync ? "sync" : "async");
    }
    last_sync_enable_state_.store(route, std::memory_order_relaxed);
  }
  if (route == kRouteAsync) {
    // The config rides with the frame: one command, one wake-up of the
    // worker per captured frame.
    asyncProcessor_->processCaptureData(*frame, &config);
  } else if (route == kRouteSync) {
    syncProcessor_->SetConfig(config);
    syncProcessor_->ProcessCapturedData(frame);
    sendProcessedData(frame);
  } else {
    sendProcessedData(frame);
  }
}

void Audio3aProcessorManager::receivePlayedData(const AudioFrame& frame) {
  if (frame.data == nullptr || frame.length < 1) return;
  const Audio3aStrategyResult result = onGet3aStrategy();
  if (result.config.aec_level == 0) return;
  // The config goes with the played audio: before the first captured frame
  // (and after a route change) the processor has none yet, and played audio
  // given to an unconfigured processor is dropped, with it the far end of
  // the first captured frames' echo.
  if (result.sync_enabled) {
    syncProcessor_->SetConfig(result.config);
    syncProcessor_->ReceivePlayedData(frame);
  } else {
    asyncProcessor_->receivePlayedData(frame, &result.config);
  }
}

void Audio3aProcessorManager::sendProcessedData(AudioFrame* frame) {
  if (frame == nullptr || frame->length == 0 || frame->data == nullptr) return;
  if (auto delegate = processedDataDelegate_.lock()) delegate->onSend3aProcessedData(frame);
}

void Audio3aProcessorManager::onSend3aProcessedData(AudioFrame* frame) { sendProcessedData(frame); }

Audio3aStrategyResult Audio3aProcessorManager::onGet3aStrategy() {
  if (auto delegate = processedDataDelegate_.lock()) return delegate->onGet3aStrategy();
  return Audio3aStrategyResult{};
}

}  // namespace zvmorvik::audio

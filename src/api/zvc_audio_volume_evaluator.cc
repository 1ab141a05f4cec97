/*
 * Keeps one repeating timer alive while at least one bit is set in enableFlag_. A start stores its
 * callback, sets its bit and asks for the timer; a stop clears both and cancels the timer once no
 * bit is left. A tick reads both levels from source_ and passes them to the callbacks that are
 * set. The interval is shared: only volume evaluation can change it, and the tests run at whatever
 * value was set last, even after evaluation has stopped.
 */
#include "api/zvc_audio_volume_evaluator.h"

#include <utility>

#include "audio/engine/audio_engine.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"

namespace kivo::api {
namespace {

constexpr int64_t kAllListeners = ZVCAudioVolumeEvaluator::kEvaluation |
                                  ZVCAudioVolumeEvaluator::kMicTest |
                                  ZVCAudioVolumeEvaluator::kSpeakerTest;

class EngineLevelSource : public ZVCVolumeLevelSource {
 public:
  void EnableAudioVolumeEvaluation(bool enable, int intervalMs) override {
    engine()->EnableAudioVolumeEvaluation(enable, intervalMs);
  }
  uint32_t GetSoftwareCaptureVolumeLevel() override {
    return static_cast<uint32_t>(engine()->GetSoftwareCaptureVolumeLevel());
  }
  uint32_t GetMixingPlayoutVolumeLevel() override {
    return static_cast<uint32_t>(engine()->GetMixingPlayoutVolumeLevel());
  }

 private:
  static zvmorvik::audio::AudioEngine* engine() { return zvmorvik::audio::AudioEngine::GetInstance(); }
};

}  // namespace

std::shared_ptr<ZVCVolumeLevelSource> ZVCVolumeLevelSource::audioEngine() {
  return std::make_shared<EngineLevelSource>();
}

ZVCAudioVolumeEvaluator::ZVCAudioVolumeEvaluator(KIVODispatchQueuePtr queue,
                                                 std::shared_ptr<ZVCVolumeLevelSource> source)
    : queue_(queue ? std::move(queue)
                   : platform::DispatchQueue::Global(platform::DispatchQueue::GlobalKind::kUtility)),
      source_(source ? std::move(source) : ZVCVolumeLevelSource::audioEngine()) {}

ZVCAudioVolumeEvaluator::~ZVCAudioVolumeEvaluator() {
  if (volumeTimer_) volumeTimer_->Cancel();
}

void ZVCAudioVolumeEvaluator::startVolumeEvaluation(uint64_t intervalMs, EvaluationCallback onTimer) {
  evaluationCallback_ = std::move(onTimer);
  enableFlag_ |= kEvaluation;
  startVolumeTimerIfNeeded(static_cast<int64_t>(intervalMs));
}

void ZVCAudioVolumeEvaluator::stopVolumeEvaluation() {
  evaluationCallback_ = nullptr;
  enableFlag_ &= ~kEvaluation;
  stopVolumeTimerIfNeeded();
}

void ZVCAudioVolumeEvaluator::startMicTest(LevelCallback onTimer) {
  micTestCallback_ = std::move(onTimer);
  enableFlag_ |= kMicTest;
  startVolumeTimerIfNeeded();
}

void ZVCAudioVolumeEvaluator::stopMicTest() {
  micTestCallback_ = nullptr;
  enableFlag_ &= ~kMicTest;
  stopVolumeTimerIfNeeded();
}

void ZVCAudioVolumeEvaluator::startSpeakerTest(LevelCallback onTimer) {
  speakerTestCallback_ = std::move(onTimer);
  enableFlag_ |= kSpeakerTest;
  startVolumeTimerIfNeeded();
}

void ZVCAudioVolumeEvaluator::stopSpeakerTest() {
  speakerTestCallback_ = nullptr;
  enableFlag_ &= ~kSpeakerTest;
  stopVolumeTimerIfNeeded();
}

void ZVCAudioVolumeEvaluator::startVolumeTimerIfNeeded(int64_t intervalMs) {
  // A new interval needs a new timer: with 300 running, a request for 100 cancels that timer,
  // which also turns the engine's measurement off, and starts both again at 100. With an unchanged
  // interval the running timer simply picks up the new callback.
  if (intervalMs == interval_ && volumeTimer_) return;
  if (volumeTimer_) cancelTimer();
  interval_ = intervalMs;
  startVolumeTimerIfNeeded();
}

void ZVCAudioVolumeEvaluator::startVolumeTimerIfNeeded() {
  // volumeTimer_ doubles as the running state, so a second listener joins the existing timer
  // instead of starting another.
  if ((enableFlag_ & kAllListeners) == 0 || volumeTimer_) return;
  source_->EnableAudioVolumeEvaluation(true, static_cast<int>(interval_));
  auto timer = std::make_shared<platform::DispatchTimer>(queue_);
  // The timer is owned by this object, so a strong reference in its handler would form a cycle.
  // The evaluator must itself be held by a shared_ptr, or weak is empty and the ticks do nothing.
  std::weak_ptr<ZVCAudioVolumeEvaluator> weak = weak_from_this();
  timer->SetEventHandler([weak] {
    if (auto self = weak.lock()) self->onVolumeTimer();
  });
  timer->Start(0, interval_);
  volumeTimer_ = std::move(timer);
}

void ZVCAudioVolumeEvaluator::stopVolumeTimerIfNeeded() {
  // With both tests active the flag is 2 + 4 = 6; stopping the microphone test leaves 4, so the
  // timer runs on.
  if (enableFlag_ > 0) return;
  if (volumeTimer_) cancelTimer();
}

void ZVCAudioVolumeEvaluator::cancelTimer() {
  volumeTimer_->Cancel();
  volumeTimer_.reset();
  source_->EnableAudioVolumeEvaluation(false, 0);
}

void ZVCAudioVolumeEvaluator::onVolumeTimer() {
  // Both levels are read before the first callback runs, so the listeners of one tick share the
  // same sample.
  const uint32_t capture = source_->GetSoftwareCaptureVolumeLevel();
  const uint32_t playout = source_->GetMixingPlayoutVolumeLevel();
  if (evaluationCallback_) evaluationCallback_(capture, playout);
  if (micTestCallback_) micTestCallback_(capture);
  if (speakerTestCallback_) speakerTestCallback_(playout);
}

}  // namespace kivo::api

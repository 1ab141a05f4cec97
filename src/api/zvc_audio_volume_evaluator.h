// ZVCAudioVolumeEvaluator: samples the local capture level and the mixed
// playout level on one timer and hands them to up to three listeners: the
// room's volume evaluation (both levels), a microphone test (capture level)
// and a speaker test (playout level). While any listener is active the
// engine's own level measurement is on; it goes off with the last one.
//
// Threading: the start and stop operations run on the caller's thread
// without a lock; callers use them only from the evaluator's queue (the
// room object's engine queue), where the timer fires and the listeners run.
// Destroying the evaluator cancels a running timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/kivo_cloud_types.h"

namespace kivo::platform {
class DispatchTimer;
}  // namespace kivo::platform

namespace kivo::api {

// Where the levels come from; the default is the audio engine singleton.
class ZVCVolumeLevelSource {
 public:
  virtual ~ZVCVolumeLevelSource() = default;
  virtual void EnableAudioVolumeEvaluation(bool enable, int intervalMs) = 0;
  virtual uint32_t GetSoftwareCaptureVolumeLevel() = 0;
  virtual uint32_t GetMixingPlayoutVolumeLevel() = 0;
  static std::shared_ptr<ZVCVolumeLevelSource> audioEngine();
};

class ZVCAudioVolumeEvaluator : public std::enable_shared_from_this<ZVCAudioVolumeEvaluator> {
 public:
  using EvaluationCallback = std::function<void(uint32_t capture, uint32_t playout)>;
  using LevelCallback = std::function<void(uint32_t level)>;

  static constexpr int64_t kEvaluation = 1;
  static constexpr int64_t kMicTest = 2;
  static constexpr int64_t kSpeakerTest = 4;
  static constexpr int64_t kDefaultIntervalMs = 300;

  // A null queue means the default global queue. A null source means the
  // audio engine.
  explicit ZVCAudioVolumeEvaluator(KIVODispatchQueuePtr queue,
                                   std::shared_ptr<ZVCVolumeLevelSource> source = nullptr);
  ~ZVCAudioVolumeEvaluator();
  ZVCAudioVolumeEvaluator(const ZVCAudioVolumeEvaluator&) = delete;
  ZVCAudioVolumeEvaluator& operator=(const ZVCAudioVolumeEvaluator&) = delete;

  void startVolumeEvaluation(uint64_t intervalMs, EvaluationCallback onTimer);
  void stopVolumeEvaluation();
  void startMicTest(LevelCallback onTimer);
  void stopMicTest();
  void startSpeakerTest(LevelCallback onTimer);
  void stopSpeakerTest();

  int64_t enableFlag() const { return enableFlag_; }
  int64_t interval() const { return interval_; }
  bool timerRunning() const { return volumeTimer_ != nullptr; }

 private:
  void startVolumeTimerIfNeeded(int64_t intervalMs);
  void startVolumeTimerIfNeeded();
  void stopVolumeTimerIfNeeded();
  void cancelTimer();
  void onVolumeTimer();

  KIVODispatchQueuePtr queue_;
  std::shared_ptr<ZVCVolumeLevelSource> source_;
  EvaluationCallback evaluationCallback_;
  LevelCallback micTestCallback_;
  LevelCallback speakerTestCallback_;
  std::shared_ptr<platform::DispatchTimer> volumeTimer_;
  int64_t enableFlag_ = 0;
  int64_t interval_ = kDefaultIntervalMs;
};

}  // namespace kivo::api

// Audio3aProcessorManager: routes each captured frame of the audio device to
// no 3A processor (route 0), the asynchronous one (1) or the synchronous one
// (2) as its delegate's decision says, resets the processor a route change
// leaves, and returns processed frames to the delegate. It is itself the
// delegate of its asynchronous processor.
// Threads: processCaptureData and receivePlayedData on the audio I/O
// thread; start, stop and reset on the device's control queue. It keeps no
// lock: the processors protect themselves. Frames of routes 0 and 2 reach
// the delegate on the audio I/O thread, those of route 1 on the
// asynchronous processor's worker. Owned through std::shared_ptr (Create).
#pragma once

#include <atomic>
#include <memory>

#include "audio/engine/audio_frame.h"
#include "audio/processing/audio_3a_async_processor.h"
#include "audio/processing/audio_3a_delegates.h"
#include "audio/processing/audio_3a_sync_processor.h"

namespace zvmorvik::audio {

class Audio3aProcessorManager : public Audio3aProcessorDelegate,
                                public std::enable_shared_from_this<Audio3aProcessorManager> {
 public:
  enum Route : int32_t { kRouteNone = 0, kRouteAsync = 1, kRouteSync = 2 };

  // init: both processors, route 0.
  static std::shared_ptr<Audio3aProcessorManager> Create();
  ~Audio3aProcessorManager() override;
  Audio3aProcessorManager(const Audio3aProcessorManager&) = delete;
  Audio3aProcessorManager& operator=(const Audio3aProcessorManager&) = delete;

  // Set once, before start (frames read it without a lock).
  void setProcessedDataDelegate(std::weak_ptr<Audio3aProcessorDelegate> delegate);

  // Starts both processors with the current factory.
  void start(int sampleRate, int processSampleRate);
  // Stops the synchronous, then the asynchronous processor; route 0.
  void stop();
  void reset();
  // The asynchronous worker has taken the start: until then it drops frames.
  bool isAsyncStarted() const { return asyncProcessor_->isStarted(); }
  void processCaptureData(AudioFrame* frame);
  void receivePlayedData(const AudioFrame& frame);
  void sendProcessedData(AudioFrame* frame);

  // Audio3aProcessorDelegate: the asynchronous processor's side.
  void onSend3aProcessedData(AudioFrame* frame) override;
  Audio3aStrategyResult onGet3aStrategy() override;

  const std::shared_ptr<Audio3aSyncProcessor>& syncProcessor() const { return syncProcessor_; }
  Audio3aAsyncProcessor* asyncProcessor() const { return asyncProcessor_.get(); }
  int32_t last_sync_enable_state() const { return last_sync_enable_state_.load(std::memory_order_relaxed); }

 private:
  Audio3aProcessorManager();

  std::shared_ptr<Audio3aSyncProcessor> syncProcessor_;
  // Written on the audio I/O thread, reset to 0 by stop on the control queue.
  std::atomic<int32_t> last_sync_enable_state_{kRouteNone};
  std::weak_ptr<Audio3aProcessorDelegate> processedDataDelegate_;
  std::unique_ptr<Audio3aAsyncProcessor> asyncProcessor_;
};

}  // namespace zvmorvik::audio

// ZVReplayKitMixer: turns the microphone and app audio of an in-app screen
// recording into one gap-free stream of 44,100 Hz mono 16-bit PCM. Each
// source is queued in 2048-byte blocks; the app stream is aligned to the
// microphone stream and mixed in at half level; output blocks are stamped
// on a time line that starts at the first video frame. While paused, a
// timer sends a silent block every 1024 samples instead; after a resume the
// first gap is filled with silence. It also measures the app audio's
// arrival gap (`deltaTime`), which the video path adds to frame times.
//
// Threads: every method may be called from any thread; one mutex guards the
// state, the silence timer's ticks (on the global default queue) included,
// so after resume() returns no tick stamps or sends. Made with
// std::make_shared (the timer holds it weakly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "pipeline/zv_audio_buffer_queue.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_timer.h"

namespace zvmorvik {

class ZVReplayKitMixer : public std::enable_shared_from_this<ZVReplayKitMixer> {
 public:
  using SilenceSink = std::function<void(const ZVSampleBuffer&)>;
  static constexpr int64_t kAppAudioType = 2;
  static constexpr int64_t kMicAudioType = 3;
  static constexpr int64_t kSilencePeriodNs = 23219954;  // 1024 / 44100 s

  // The silence timer runs on `timerQueue` (the global default queue when
  // null).
  explicit ZVReplayKitMixer(std::shared_ptr<kivo::platform::DispatchQueue> timerQueue = nullptr);
  ~ZVReplayKitMixer();
  ZVReplayKitMixer(const ZVReplayKitMixer&) = delete;
  ZVReplayKitMixer& operator=(const ZVReplayKitMixer&) = delete;

  // The first video frame's time; later calls change nothing.
  void setStartTime(CMTime time);
  // Queues `buffer` (type 2 app audio, any other the microphone) and
  // returns every block ready, mixed and stamped, as one buffer; none while
  // paused (the input is dropped) or before the start time.
  std::optional<ZVSampleBuffer> newSampleByMix(const ZVSampleBuffer& buffer, int64_t type);
  // Sends a silent 2048-byte block to `sink` at once and every 1024
  // samples until resume(); a running timer is cancelled first.
  void pause(SilenceSink sink);
  // Stops the silence (after it returns no tick runs on), fills the next
  // gap with silence, empties both queues. Nothing when not paused.
  void resume();
  // Empties both queues and forgets which sources were seen.
  void clear();
  bool isPaused() const;

  // The app audio's arrival gap in ms: the measured value below 3000 in
  // magnitude, else 0.
  int64_t deltaTime() const;
  void setDeltaTime(int64_t ms);
  // The output format: 44,100 Hz linear PCM, signed, packed, mono 16-bit.
  static ZVAudioStreamBasicDescription OutputDescription();
  // The process-wide tick of the last app buffer, shared by all mixers.
  static void ResetLastAppTickForTesting();

  // Sample-wise main + 0.5 x second, clamped to 16 bits and truncated
  // toward zero, over the shorter of the two.
  static void mixAudioInternal(MyAudioBuffer* main, const MyAudioBuffer* second);

 private:
  void appendSample(const ZVSampleBuffer& buffer, int64_t type);
  // The next main block and its app block (or none); false when no main.
  bool pickBuffer(std::unique_ptr<MyAudioBuffer>* main, std::unique_ptr<MyAudioBuffer>* second);
  std::optional<ZVSampleBuffer> getSendSampleBuffer(MyAudioBuffer* block);
  void silenceTick(uint64_t generation);

  const std::shared_ptr<kivo::platform::DispatchQueue> timerQueue_;
  mutable std::mutex mutex_;
  ZVAudioStreamBasicDescription asbd_;
  ZVAudioBufferQueue appSamples_;
  ZVAudioBufferQueue micSamples_;
  bool timeChecked_ = false;
  bool packPauseDelay_ = false;
  bool hasMicIn_ = false;
  bool hasAppIn_ = false;
  CMTime startTime_;
  CMTime lastSendTime_;
  CMTime lastAppTime_;
  std::unique_ptr<kivo::platform::DispatchTimer> audioTimer_;
  SilenceSink silenceSink_;
  uint64_t timerGeneration_ = 0;  // ticks of an older timer do nothing
  int64_t deltaTime_ = 0;
};

}  // namespace zvmorvik

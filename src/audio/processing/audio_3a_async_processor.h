// Audio3aAsyncProcessor: runs a factory-made 3A processor on its own worker
// thread "com.brelsen.morvik.audio_3a_async_processor". Captured frames are
// cut into 20 ms pieces, converted to the processing rate (mono), processed,
// converted to the output rate (mono) and handed to the delegate from the
// worker; played frames feed the echo reference.
// Threads: every public method may be called from any thread and returns at
// once. Commands (start, stop, reset, setConfig, captured frame, played
// frame) go through one bounded lock-free queue and run on the worker, one
// at a time, in submission order. Start and stop wait for room in a full
// queue; everything else is refused by it. Frames are copied into one of
// kFrameSlots preallocated buffers: the audio I/O thread never allocates,
// blocks or logs; with every buffer waiting (or a frame too large for one)
// the frame is dropped and counted. `stop` makes every command queued
// before it inert, so nothing queued before a stop reaches the processor or
// the delegate. Only the worker makes, uses and destroys the processor (the
// destructor destroys it after the worker has ended).
#pragma once

#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/engine/audio_frame.h"
#include "audio/engine/audio_frame_ring_buffer.h"
#include "audio/engine/silk_resampler.h"
#include "audio/processing/audio_3a_command_queue.h"
#include "audio/processing/audio_3a_delegates.h"
#include "audio/processing/audio_3a_interfaces.h"

namespace zvmorvik::audio {

class Audio3aAsyncProcessor {
 public:
  static constexpr const char* kThreadName = "com.brelsen.morvik.audio_3a_async_processor";
  static constexpr int kFrameSlots = 32;
  // True on the worker thread of any async processor: an owner dropped
  // there must not destroy the processor, whose destructor joins it.
  static bool OnWorkerThread();
  // 80 ms of 48 kHz stereo 16-bit audio.
  static constexpr int kFrameSlotBytes = 48000 * 2 * 2 * 80 / 1000;

  // init: starts the worker; the delegate is held weakly.
  explicit Audio3aAsyncProcessor(std::weak_ptr<Audio3aProcessorDelegate> delegate);
  // Ends the worker (commands still queued are not run), then destroys a
  // processor that is left. Run on the worker itself (its delegate's last
  // owner let go during a hand-over), it destroys the processor and leaves
  // the worker to end on its own once the hand-over returns.
  ~Audio3aAsyncProcessor();
  Audio3aAsyncProcessor(const Audio3aAsyncProcessor&) = delete;
  Audio3aAsyncProcessor& operator=(const Audio3aAsyncProcessor&) = delete;

  void start(const Audio3aProcessingFactory& factory, int outputSampleRate, int processSampleRate);
  // Cancels every queued command that has not begun, then queues the stop.
  void stop();
  void reset();
  void setConfig(const Audio3aConfig& config);
  // While started: copies the frame and queues its processing. With a
  // config, the worker applies it to the processor first when it differs
  // from the one it last applied (or carries a strategy's extension): the
  // same order as setConfig then processCaptureData, in one command, so the
  // worker wakes once per captured frame instead of twice.
  void processCaptureData(const AudioFrame& frame, const Audio3aConfig* config = nullptr);
  // While started: copies the frame and queues it as echo reference. A
  // config rides with it as with a captured frame: played audio that comes
  // before the first captured frame must find the processor configured, or
  // it would not keep it for that frame's echo.
  void receivePlayedData(const AudioFrame& frame, const Audio3aConfig* config = nullptr);

  // Written on the worker, read elsewhere as a quick filter.
  bool isStarted() const { return started_.load(std::memory_order_acquire); }
  // Frames refused because every buffer was waiting or the frame was larger
  // than a buffer.
  uint64_t dropped_frame_count() const { return dropped_frames_.load(std::memory_order_relaxed); }
  // reset and setConfig commands refused by a full queue.
  uint64_t dropped_command_count() const { return dropped_commands_.load(std::memory_order_relaxed); }

 private:
  enum class CommandType : uint8_t { kStart, kStop, kReset, kSetConfig, kCapture, kPlayed, kQuit };

  struct Command {
    CommandType type = CommandType::kQuit;
    uint64_t generation = 0;
    int32_t slot = -1;
    int32_t output_rate = 0;
    int32_t process_rate = 0;
    bool has_config = false;  // a captured or played frame that carries its config
    Audio3aConfig config;
    Audio3aProcessingFactory factory;
  };

  // Queues start or stop, waiting while the queue is full (the device's
  // control queue calls these, never the audio I/O thread).
  void PushControl(const Command& command);
  // Queues reset or setConfig, which the processor manager also sends from
  // the audio I/O thread: never waits; a full queue drops and counts it.
  void TryPush(const Command& command);
  // Copies the frame into a free buffer and queues it; counts a drop.
  void PushFrame(CommandType type, const AudioFrame& frame, const Audio3aConfig* config = nullptr);
  // Applies a captured frame's config unless the processor has it already.
  void ApplyFrameConfig(const Audio3aConfig& config);
  void ReleaseSlot(int32_t slot);
  // Wakes the worker for a command just queued, unless a wake-up is pending.
  void Wake();

  void WorkerLoop();
  void Run(const Command& command);
  void StartInternal(const Command& command);
  void StopInternal();
  void ResetInternal();
  void ProcessCaptureInternal(const AudioFrame& frame);
  void ReceivePlayedInternal(const AudioFrame& frame);
  void sendProcessedData(AudioFrame* frame);
  void DestroyProcessor();

  const std::weak_ptr<Audio3aProcessorDelegate> processedDataDelegate_;

  // Shared between the callers and the worker.
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> dropped_frames_{0};
  std::atomic<uint64_t> dropped_commands_{0};
  // Played audio queued since the worker was last woken, ms (see PushFrame);
  // from kPlayedRideMs on, played audio wakes the worker itself.
  static constexpr int32_t kPlayedRideMs = 40;
  std::atomic<int32_t> played_unannounced_ms_{0};
  // Room for every frame buffer plus a setConfig beside each, and more.
  Audio3aCommandQueue<Command, 256> commands_;
  Audio3aCommandQueue<int32_t, kFrameSlots> free_slots_;
  // A slot belongs to the producer that took it from free_slots_ until it
  // is queued, then to the worker until it is released.
  std::array<AudioFrame, kFrameSlots> slots_;
  sem_t wakeup_;

  // Worker only.
  std::unique_ptr<AudioFrameRingBuffer> captureDataCache_;
  SilkResampler ahead_resampler_;
  SilkResampler end_resampler_;
  AudioFrame process_frame_;
  AudioFrame output_frame_;
  int32_t outputSampleRate_ = 0;
  int32_t processSampleRate_ = 0;
  AudioPreProcessorInterface* processor_ = nullptr;
  // The config last given to processor_ (frame configs equal to it are not
  // given again); none after a start, a reset or an explicit setConfig.
  bool applied_config_known_ = false;
  Audio3aConfig applied_config_;
  Audio3aProcessingFactory processor_factory_;

  std::thread worker_;
};

}  // namespace zvmorvik::audio

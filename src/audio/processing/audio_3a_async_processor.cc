#include "audio/processing/audio_3a_async_processor.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "audio/engine/inline_pass_thread.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {

Audio3aAsyncProcessor::Audio3aAsyncProcessor(std::weak_ptr<Audio3aProcessorDelegate> delegate)
    : processedDataDelegate_(std::move(delegate)) {
  for (int32_t i = 0; i < kFrameSlots; ++i) {
    slots_[i] = AudioFrame(kFrameSlotBytes);
    free_slots_.Push(i);
  }
  sem_init(&wakeup_, 0, 0);
  worker_ = std::thread([this] { WorkerLoop(); });
}

namespace {
thread_local bool t_on_worker = false;
// Set on a worker whose processor was destroyed from inside one of its own
// hand-overs: from then on the worker touches nothing of it and ends.
thread_local bool t_worker_released = false;
}  // namespace

Audio3aAsyncProcessor::~Audio3aAsyncProcessor() {
  if (worker_.get_id() == std::this_thread::get_id()) {
    // The last owner let go while the worker held its delegate for a
    // hand-over: this runs on the worker, which cannot join itself. It is
    // left to end on its own: every step after a hand-over looks at the
    // flag first and returns without touching this object. Nobody else can
    // call in any more (there is no owner left), so the rest is safe here.
    t_worker_released = true;
    worker_.detach();
    DestroyProcessor();
    sem_destroy(&wakeup_);
    return;
  }
  Command quit;
  quit.type = CommandType::kQuit;
  PushControl(quit);
  if (worker_.joinable()) worker_.join();
  DestroyProcessor();
  sem_destroy(&wakeup_);
}

void Audio3aAsyncProcessor::Wake() {
  // A token the worker has not taken yet means it will drain the queue,
  // this command included (queued before the look), after taking it. Only
  // without one is a post needed: the captured and the played frame of one
  // device cycle then cost one wake-up call instead of two.
  // The fence orders the queued command before the look at the tokens (the
  // worker has the mirror fence between taking a token and draining).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int tokens = 0;
  if (sem_getvalue(&wakeup_, &tokens) == 0 && tokens > 0) return;
  sem_post(&wakeup_);
}

void Audio3aAsyncProcessor::PushControl(const Command& command) {
  while (!commands_.Push(command)) std::this_thread::yield();
  Wake();
}

void Audio3aAsyncProcessor::TryPush(const Command& command) {
  if (!commands_.Push(command)) {
    dropped_commands_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Wake();
}

void Audio3aAsyncProcessor::PushFrame(CommandType type, const AudioFrame& frame, const Audio3aConfig* config) {
  if (frame.data == nullptr || frame.length < 1) return;
  int32_t slot = -1;
  if (frame.length > kFrameSlotBytes || !free_slots_.Pop(&slot)) {
    dropped_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A copy of the audio and its description; nothing that could allocate.
  AudioFrame& copy = slots_[slot];
  std::memcpy(copy.data, frame.data, static_cast<size_t>(frame.length));
  copy.length = frame.length;
  copy.sample_rate = frame.sample_rate;
  copy.channels = frame.channels;
  copy.bits_per_sample = frame.bits_per_sample;
  copy.frame_len_ms = frame.frame_len_ms;
  copy.samples_per_channel = frame.samples_per_channel;
  copy.timestamp_ms = frame.timestamp_ms;

  Command command;
  command.type = type;
  command.slot = slot;
  command.generation = generation_.load(std::memory_order_acquire);
  if (config != nullptr) {
    command.has_config = true;
    command.config = *config;
  }
  if (!commands_.Push(command)) {
    ReleaseSlot(slot);
    dropped_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (type == CommandType::kPlayed) {
    // Played audio only feeds the far-end history that the next captured
    // frame is processed against, and the queue keeps their order: it can
    // ride on that frame's wake-up instead of waking the worker again in the
    // device cycle (the worker often finishes the capture before the cycle's
    // played audio, which the playout side hands over in pieces, is queued).
    // Past two periods of it the worker is woken, so a device that stops
    // capturing still has its played audio taken.
    const int32_t bytes_per_ms = static_cast<int32_t>(frame.sample_rate / 1000 * frame.channels * 2);
    const int32_t ms = bytes_per_ms > 0 ? std::max(frame.length / bytes_per_ms, 1) : kPlayedRideMs;
    if (played_unannounced_ms_.fetch_add(ms, std::memory_order_acq_rel) + ms < kPlayedRideMs) return;
  }
  played_unannounced_ms_.store(0, std::memory_order_release);
  Wake();
}

void Audio3aAsyncProcessor::ReleaseSlot(int32_t slot) {
  if (slot >= 0) free_slots_.Push(slot);
}

void Audio3aAsyncProcessor::start(const Audio3aProcessingFactory& factory, int outputSampleRate,
                                  int processSampleRate) {
  Command command;
  command.type = CommandType::kStart;
  command.generation = generation_.load(std::memory_order_acquire);
  command.factory = factory;
  command.output_rate = outputSampleRate;
  command.process_rate = processSampleRate;
  PushControl(command);
}

void Audio3aAsyncProcessor::stop() {
  Command command;
  command.type = CommandType::kStop;
  // Every command carrying an older generation becomes inert.
  command.generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  PushControl(command);
}

void Audio3aAsyncProcessor::reset() {
  Command command;
  command.type = CommandType::kReset;
  command.generation = generation_.load(std::memory_order_acquire);
  TryPush(command);
}

void Audio3aAsyncProcessor::setConfig(const Audio3aConfig& config) {
  Command command;
  command.type = CommandType::kSetConfig;
  command.generation = generation_.load(std::memory_order_acquire);
  command.config = config;
  TryPush(command);
}

void Audio3aAsyncProcessor::processCaptureData(const AudioFrame& frame, const Audio3aConfig* config) {
  if (!isStarted()) return;
  PushFrame(CommandType::kCapture, frame, config);
}

void Audio3aAsyncProcessor::receivePlayedData(const AudioFrame& frame, const Audio3aConfig* config) {
  if (!isStarted()) return;
  PushFrame(CommandType::kPlayed, frame, config);
}

bool Audio3aAsyncProcessor::OnWorkerThread() { return t_on_worker; }

void Audio3aAsyncProcessor::WorkerLoop() {
  t_on_worker = true;
  // What this thread delivers is published right here: the local stream's
  // pass runs in line instead of waking the stream's thread for each frame.
  AllowInlineCapturePassOnThisThread();
  const std::string name(kThreadName);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    if (sem_wait(&wakeup_) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    // One token may stand for several commands (see Wake): run them all.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Command command;
    while (commands_.Pop(&command)) {
      if (command.type == CommandType::kQuit) return;
      if (command.generation == generation_.load(std::memory_order_acquire)) Run(command);
      if (t_worker_released) return;  // this object is gone
      ReleaseSlot(command.slot);
    }
  }
}

void Audio3aAsyncProcessor::Run(const Command& command) {
  switch (command.type) {
    case CommandType::kStart:
      StartInternal(command);
      break;
    case CommandType::kStop:
      StopInternal();
      break;
    case CommandType::kReset:
      ResetInternal();
      break;
    case CommandType::kSetConfig:
      applied_config_known_ = false;
      if (processor_ != nullptr) processor_->SetConfig(command.config);
      break;
    case CommandType::kCapture:
      if (command.has_config) ApplyFrameConfig(command.config);
      ProcessCaptureInternal(slots_[command.slot]);
      break;
    case CommandType::kPlayed:
      if (command.has_config) ApplyFrameConfig(command.config);
      ReceivePlayedInternal(slots_[command.slot]);
      break;
    case CommandType::kQuit:
      break;
  }
}

void Audio3aAsyncProcessor::ApplyFrameConfig(const Audio3aConfig& config) {
  if (processor_ == nullptr || !started_.load(std::memory_order_relaxed)) return;
  // A strategy's extension may change behind the same pointer: given again.
  if (applied_config_known_ && config.extension == nullptr && config == applied_config_) return;
  processor_->SetConfig(config);
  applied_config_ = config;
  applied_config_known_ = true;
}

void Audio3aAsyncProcessor::StartInternal(const Command& command) {
  if (started_.load(std::memory_order_relaxed)) return;
  outputSampleRate_ = command.output_rate;
  processSampleRate_ = command.process_rate;
  if (processor_ == nullptr) {
    processor_factory_ = command.factory;
    processor_ = command.factory.processor_creater != nullptr ? command.factory.processor_creater() : nullptr;
    if (command.factory.from_custom_) {
      zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s create async processor with custom factory",
              "AudioEngine:Device");
    }
  }
  started_.store(true, std::memory_order_release);
}

void Audio3aAsyncProcessor::DestroyProcessor() {
  applied_config_known_ = false;
  if (processor_ == nullptr) return;
  if (processor_factory_.processor_destroyer != nullptr) processor_factory_.processor_destroyer(processor_);
  processor_ = nullptr;
  processor_factory_ = Audio3aProcessingFactory{};
}

void Audio3aAsyncProcessor::StopInternal() {
  if (!started_.load(std::memory_order_relaxed)) return;
  DestroyProcessor();
  captureDataCache_.reset();
  started_.store(false, std::memory_order_release);
}

void Audio3aAsyncProcessor::ResetInternal() {
  if (!started_.load(std::memory_order_relaxed)) return;
  if (processor_ != nullptr) processor_->Reset();
  applied_config_known_ = false;
  captureDataCache_.reset();
}

void Audio3aAsyncProcessor::ProcessCaptureInternal(const AudioFrame& frame) {
  if (!started_.load(std::memory_order_relaxed)) {
    captureDataCache_.reset();
    return;
  }
  if (!captureDataCache_) captureDataCache_ = std::make_unique<AudioFrameRingBuffer>();
  captureDataCache_->Write(frame);
  while (captureDataCache_->GetReadableFrameNumberMS(20) > 0) {
    AudioFrame piece = captureDataCache_->ReadMS(20);
    if (piece.data == nullptr || piece.length < 1) break;
    ahead_resampler_.Config(static_cast<int>(piece.sample_rate), static_cast<int>(piece.channels),
                            processSampleRate_, 1);
    process_frame_.length = 0;
    ahead_resampler_.Resample(&piece, &process_frame_);
    if (processor_ != nullptr) {
      processor_->ProcessCapturedData(process_frame_.data, process_frame_.length, processSampleRate_, 1);
    }
    end_resampler_.Config(processSampleRate_, 1, outputSampleRate_, 1);
    output_frame_.length = 0;
    end_resampler_.Resample(&process_frame_, &output_frame_);
    output_frame_.sample_rate = static_cast<uint32_t>(outputSampleRate_);
    output_frame_.channels = 1;
    output_frame_.bits_per_sample = 16;
    output_frame_.timestamp_ms = piece.timestamp_ms;
    sendProcessedData(&output_frame_);
    if (t_worker_released) return;  // the hand-over released the last owner
  }
}

void Audio3aAsyncProcessor::ReceivePlayedInternal(const AudioFrame& frame) {
  if (!started_.load(std::memory_order_relaxed) || processor_ == nullptr) return;
  processor_->ProcessPlayedData(frame.data, frame.length, static_cast<int32_t>(frame.sample_rate),
                                static_cast<int32_t>(frame.channels));
}

void Audio3aAsyncProcessor::sendProcessedData(AudioFrame* frame) {
  if (!started_.load(std::memory_order_relaxed)) return;
  if (auto delegate = processedDataDelegate_.lock()) delegate->onSend3aProcessedData(frame);
}

}  // namespace zvmorvik::audio

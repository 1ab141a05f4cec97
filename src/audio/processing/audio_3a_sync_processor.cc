/*
 * Passes captured audio through a reframing callbacker to a processor and feeds played audio
 * straight to the same processor. ProcessCapturedData gives the frame to the callbacker, which
 * calls back into OnCaptureData, where the processor does its work. The levels live in config_ and
 * reach the processor with each captured piece. Start must have made a processor before either
 * direction has an effect on it.
 */
#include "audio/processing/audio_3a_sync_processor.h"

#include <mutex>

#include "audio/engine/formatted_data_callbackers.h"

namespace zvmorvik::audio {

std::shared_ptr<Audio3aSyncProcessor> Audio3aSyncProcessor::Create() {
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // ProcessCapturedData calls weak_from_this.
  return std::shared_ptr<Audio3aSyncProcessor>(new Audio3aSyncProcessor());
}

Audio3aSyncProcessor::Audio3aSyncProcessor() = default;

Audio3aSyncProcessor::~Audio3aSyncProcessor() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  callbacker_.reset();
}

void Audio3aSyncProcessor::Start(const Audio3aProcessingFactory& factory) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // A second Start keeps the running processor and its factory; call Stop first to change them.
  if (processor_ != nullptr) return;
  factory_ = factory;
  processor_ = factory.processor_creater != nullptr ? factory.processor_creater() : nullptr;
}

void Audio3aSyncProcessor::Stop() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (processor_ != nullptr) {
    if (factory_.processor_destroyer != nullptr) factory_.processor_destroyer(processor_);
    processor_ = nullptr;
    factory_ = Audio3aProcessingFactory{};
  }
  // Done outside the check above, so levels set before any Start are cleared too.
  callbacker_.reset();
  config_ = Audio3aConfig{};
}

void Audio3aSyncProcessor::Reset() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (processor_ != nullptr) processor_->Reset();
  // The config stays, unlike in Stop; the next captured frame with a non-zero level makes a new
  // callbacker.
  callbacker_.reset();
}

void Audio3aSyncProcessor::SetAecLevel(int level) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  // Only stored here: OnCaptureData hands it to the processor with the next piece.
  config_.aec_level = level;
}

void Audio3aSyncProcessor::SetAnsLevel(int level) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  config_.ans_level = level;
}

void Audio3aSyncProcessor::SetAgcLevel(int level) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  config_.agc_level = level;
}

void Audio3aSyncProcessor::SetConfig(const Audio3aConfig& config) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  config_ = config;
  if (processor_ != nullptr) processor_->SetConfig(config);
}

void Audio3aSyncProcessor::ProcessCapturedData(AudioFrame* frame) {
  if (frame == nullptr) return;
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (config_.aec_level == 0 && config_.ans_level == 0 && config_.agc_level == 0) {
    // Dropping the callbacker discards its partial piece, so old audio is not joined to new audio
    // when a level is raised again.
    callbacker_.reset();
    return;
  }
  if (!callbacker_) {
    callbacker_ = std::make_unique<FormattedCaptureDataCallbacker>();
    callbacker_->SetDataCallback(weak_from_this().lock());
  }
  DataCallbackFormat format;
  format.sample_rate = 0;
  format.channels = 1;
  // Samples in 20 ms: 48000 / 50 = 960, and 16000 / 50 = 320.
  format.length = static_cast<int32_t>(frame->sample_rate / 50);
  callbacker_->SetCallbackFormat(format);
  callbacker_->Process(frame);
}

void Audio3aSyncProcessor::ReceivePlayedData(const AudioFrame& frame) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  if (processor_ == nullptr || frame.data == nullptr || frame.length < 1) return;
  processor_->ProcessPlayedData(frame.data, frame.length, static_cast<int32_t>(frame.sample_rate),
                                static_cast<int32_t>(frame.channels));
}

void Audio3aSyncProcessor::OnPlayoutData(AudioFrame* frame) {
  if (frame != nullptr) ReceivePlayedData(*frame);
}

void Audio3aSyncProcessor::OnCaptureData(AudioFrame* frame) {
  // Called from inside ProcessCapturedData, which holds the mutex.
  if (processor_ == nullptr || frame == nullptr) return;
  // Repeated for each piece because the single-level setters only write config_.
  processor_->SetConfig(config_);
  processor_->ProcessCapturedData(frame->data, frame->length, static_cast<int32_t>(frame->sample_rate),
                                  static_cast<int32_t>(frame->channels));
}

Audio3aConfig Audio3aSyncProcessor::config() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return config_;
}

bool Audio3aSyncProcessor::has_processor() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return processor_ != nullptr;
}

bool Audio3aSyncProcessor::has_callbacker() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return callbacker_ != nullptr;
}

}  // namespace zvmorvik::audio

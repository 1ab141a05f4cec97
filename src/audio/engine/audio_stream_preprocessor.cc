/*
 * Forwards capture effect settings and runs frames through the effect chain. Settings and each
 * frame's format go to the pre-setter, which is built around the processor, while the audio itself
 * goes straight to the processor. This layer holds no state beyond those two objects and takes no
 * lock.
 */
#include "audio/engine/audio_stream_preprocessor.h"

#include "audio/effects/audio_effector_pre_setter.h"
#include "audio/effects/audio_effector_processor.h"
#include "audio/engine/audio_frame.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {
constexpr const char* kTag = "AudioEngine:AudioStreamPreProcessor";
}

// The declaration order in the class matters: processor_ comes first, so it is already built when
// the pre-setter's constructor receives it.
AudioStreamPreProcessor::AudioStreamPreProcessor()
    : processor_(std::make_shared<AudioEffectorProcessor>()),
      pre_setter_(std::make_unique<AudioEffectorPreSetter>(processor_)) {}

AudioStreamPreProcessor::~AudioStreamPreProcessor() = default;

void AudioStreamPreProcessor::Process(AudioFrame* frame) {
  if (frame == nullptr) return;
  // Rate and channels are passed on ahead of processing for each frame, so a format change
  // mid-stream is announced before the first frame that uses it.
  pre_setter_->SetAudioParams(frame->sample_rate, frame->channels);
  processor_->Process(frame);
}

void AudioStreamPreProcessor::SetCaptureSpeedRate(float speed_rate) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s SetCaptureSpeedRate speed_rate:%f", kTag,
          static_cast<double>(speed_rate));
  pre_setter_->SetSpeedRate(speed_rate);
}

void AudioStreamPreProcessor::SetCaptureReverbType(ReverbType type) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s SetCaptureReverbType reverb_type:%d", kTag,
          static_cast<int>(type));
  pre_setter_->SetReverbType(type);
}

void AudioStreamPreProcessor::SetCaptureVoiceChanger(AudioChangerType type) {
  zvf_log(kLevelInfo, __FILE__, __LINE__, __func__, "%s SetCaptureVoiceChanger type:%d", kTag,
          static_cast<int>(type));
  pre_setter_->SetChangerType(type);
}

ReverbType AudioStreamPreProcessor::capture_reverb_type() const { return pre_setter_->reverb_type(); }

AudioChangerType AudioStreamPreProcessor::capture_voice_changer() const { return pre_setter_->changer_type(); }

int AudioStreamPreProcessor::GetAudioFrame(AudioFrame* out) { return processor_->GetAudioFrame(out); }

void AudioStreamPreProcessor::ClearCache() { processor_->ClearCache(); }

void AudioStreamPreProcessor::Clear() {
  pre_setter_->Reset();
  processor_->Clear();
}

}  // namespace zvmorvik::audio

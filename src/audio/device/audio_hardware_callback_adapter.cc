/*
 * Carries the hardware manager's capture, play and unit-event calls to the audio device in two
 * hops, each through a weak_ptr. A hop that fails to lock drops the call silently, so late
 * callbacks during teardown end here, and a dropped play call leaves the frame as it came. The
 * lock keeps the target alive until its call returns.
 */
#include "audio/device/audio_hardware_callback_adapter.h"

namespace zvmorvik::audio {

void HardwareCallbackImpl::OnCaptureData(AudioFrame* frame) {
  if (auto a = adapter_.lock()) a->capturePortprocess(frame);
}
void HardwareCallbackImpl::OnGetDatatoPlay(AudioFrame* frame) {
  if (auto a = adapter_.lock()) a->getDataToPlay(frame);
}
void HardwareCallbackImpl::OnAudioUnitEvent(const DeviceErrorApple& event) {
  if (auto a = adapter_.lock()) a->notifyAudioUnitEvent(event);
}
void HardwareCallbackImpl::OnAudioUnitError(const DeviceErrorApple& error) {
  if (auto a = adapter_.lock()) a->notifyAudioUnitError(error);
}

std::shared_ptr<AudioHardwareCallbackAdapter> AudioHardwareCallbackAdapter::Create(
    std::weak_ptr<AudioHardwareDelegate> delegate) {
  std::shared_ptr<AudioHardwareCallbackAdapter> adapter(new AudioHardwareCallbackAdapter());
  adapter->delegate_ = std::move(delegate);
  // The callback object holds its owner weakly, since a strong pointer would form a cycle and
  // neither would be freed.
  adapter->callback_ = std::make_unique<HardwareCallbackImpl>(adapter);
  return adapter;
}

void AudioHardwareCallbackAdapter::capturePortprocess(AudioFrame* frame) {
  if (auto d = delegate_.lock()) d->onCaptureData(frame);
}
void AudioHardwareCallbackAdapter::getDataToPlay(AudioFrame* frame) {
  if (auto d = delegate_.lock()) d->onGetDatatoPlay(frame);
}
void AudioHardwareCallbackAdapter::notifyAudioUnitEvent(const DeviceErrorApple& event) {
  if (auto d = delegate_.lock()) d->onAudioUnitEvent(event);
}
void AudioHardwareCallbackAdapter::notifyAudioUnitError(const DeviceErrorApple& error) {
  if (auto d = delegate_.lock()) d->onAudioUnitError(error);
}

}  // namespace zvmorvik::audio

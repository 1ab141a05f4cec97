/*
 * Keeps a clamped volume and its derived gain as one pair under the mutex; the processing call
 * scales samples linearly and, above unity, passes the frame on for boosting.
 */
#include "audio/effects/volume_controller.h"

#include <mutex>

#include "audio/engine/audio_frame.h"
#include "audio/engine/pcm_utils.h"

namespace zvmorvik::audio {

VolumeController::VolumeController() { SetVolumeInternal(kUnityVolume); }

void VolumeController::SetIntVolume(int volume) {
  if (volume < kMinVolume) volume = kMinVolume;
  if (volume > kMaxVolume) volume = kMaxVolume;
  SetVolumeInternal(volume);
}

// Both fields change under one lock, so Process cannot combine a new volume with an old gain.
void VolumeController::SetVolumeInternal(int volume) {
  std::lock_guard<ZVCMutex> lock(mutex_);
  volume_ = volume;
  gain_ = zvf_get_volume_from_linear(static_cast<float>(volume) / 100.0f);
}

int VolumeController::GetIntVolume() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return volume_;
}

uint32_t VolumeController::GetGainQ16() {
  std::lock_guard<ZVCMutex> lock(mutex_);
  return gain_;
}

void VolumeController::Reset() { SetVolumeInternal(kUnityVolume); }

float VolumeController::GetLinearVolume(int volume) {
  return static_cast<float>(zvf_get_volume_from_linear(static_cast<float>(volume) / 100.0f));
}

void VolumeController::Process(AudioFrame* frame) {
  if (frame == nullptr) return;
  std::lock_guard<ZVCMutex> lock(mutex_);
  // Unity leaves the samples bit-exact.
  if (volume_ == kUnityVolume) return;
  if (frame->data != nullptr) {
    zvf_set_volume_bit16(reinterpret_cast<int16_t*>(frame->data), frame->length, static_cast<int>(gain_));
  }
  // Runs on samples the linear gain has already scaled; volume 130 arrives as boost 30.
  if (volume_ > kUnityVolume) digital_.ApplyDigitalVolume(frame, volume_ - kUnityVolume);
}

}  // namespace zvmorvik::audio

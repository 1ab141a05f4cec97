// The audio device's data path: what happens to each buffer of the I/O
// unit on the audio I/O thread. Nothing here blocks, allocates or logs per
// buffer; the only posts are the prebuilt first-data tasks.
#include <cstring>

#include "audio/device/zvc_audio_device_apple_impl.h"
#include "audio/engine/pcm_utils.h"
#include "audio/processing/audio_3a_processor_manager.h"
#include "audio/processing/audio_abnormal_detect_wrapper.h"
#include "audio/processing/audio_play_preprocessor.h"
#include "base/loop/message_loop.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

// Both data paths ask this for each buffer, and on it depends whether captured samples stay in the
// buffer or are cleared. The flag alone is not enough: with it set and a device type of 3, the
// answer is still false until capture has started.
bool ZVCAudioDeviceAppleImpl::earMonitoringInEffect() const {
  if (!ear_monitoring_.load() || !capture_started_.load()) return false;
  const int type = observers_.route->playDeviceType();
  return type == 3 || type == 4;
}

// Works in place on the I/O buffer. On return a usable buffer holds either the captured sound,
// kept for ear monitoring, or silence.
void ZVCAudioDeviceAppleImpl::onCaptureData(AudioFrame* frame) {
  if (frame == nullptr) return;
  // The daemon is told before any check, so it hears of buffers that arrive while capture is
  // stopped or the format is unusable.
  if (auto daemon = daemon_.load()) daemon->notifyCapturing(frame);
  // A frame without a usable format or buffer carries nothing to pass on.
  const bool usable = frame->data != nullptr && frame->length > 0 && frame->channels > 0 && frame->sample_rate > 0;
  if (usable) {
    energy_meter_.SetCalParams(frame->sample_rate, frame->channels);
    // The length is in bytes and the meter wants 16-bit samples over all channels, so 960 bytes
    // count as 480. Metering and detection run even when capture has not started.
    energy_meter_.CalculateLevel(reinterpret_cast<const int16_t*>(frame->data),
                                 static_cast<unsigned>(frame->length) / 2);
    statistics_.SetCaptureEnergy(static_cast<unsigned>(energy_meter_.GetMaxEnergyPer2Seconds()));
    if (detector_) detector_->Process(frame->data, static_cast<unsigned>(frame->length), frame->sample_rate,
                                      frame->channels);
  }
  // Keep the original pointer and size, because processing may change both in the frame and the
  // code below must still write to the original buffer.
  uint8_t* const p = frame->data;
  const int32_t l = frame->length;
  if (!capture_started_.load() || !usable) {
    if (p != nullptr && l > 0) std::memset(p, 0, static_cast<size_t>(l));
    return;
  }
  processor_->processCaptureData(frame);
  if (!first_data_captured_.load()) {
    uint64_t expected = 0;
    // The exchange succeeds only from 0, so the earliest time stands while the flag is still
    // unset: buffers at ticks 1000 and 1010 leave 1000, though each posts the task.
    first_capture_time_.compare_exchange_strong(expected, zvf_gettickcount());
    control_->PostSharedTask(first_capture_task_);
  }
  monitorCaptureLoopHealth(frame);
  if (frame->length != l) frame->length = l;
  if (earMonitoringInEffect()) {
    // Bring the processed sound back into the original buffer when processing left it elsewhere;
    // memmove tolerates overlap.
    if (frame->data != p && frame->data != nullptr) std::memmove(p, frame->data, static_cast<size_t>(l));
    return;
  }
  std::memset(p, 0, static_cast<size_t>(l));
}

void ZVCAudioDeviceAppleImpl::onSend3aProcessedData(AudioFrame* frame) {
  if (frame == nullptr || !capture_started_.load()) return;
  // The guard learns the format of each real frame before the callback runs. Guard frames take the
  // other entry below and skip this, so they never count as device capture.
  guard_->OnDeviceCaptureEvent(static_cast<int>(frame->sample_rate), static_cast<int>(frame->channels),
                               static_cast<int>(frame->bits_per_sample));
  // Locking keeps the callback alive for the call; if its owner has gone, the frame is dropped.
  if (auto cb = capture_callback_.load().lock()) cb->OnCaptureData(frame);
}

void ZVCAudioDeviceAppleImpl::onCaptureGuardAudioData(AudioFrame* frame) {
  if (frame == nullptr || !capture_started_.load()) return;
  if (auto cb = capture_callback_.load().lock()) cb->OnCaptureData(frame);
}

void ZVCAudioDeviceAppleImpl::onGetDatatoPlay(AudioFrame* frame) {
  if (frame == nullptr) return;
  if (auto daemon = daemon_.load()) daemon->notifyPlaying();
  if (!play_started_.load()) return;
  auto preprocessor = play_preprocessor_.load();
  if (earMonitoringInEffect()) {
    AudioFrame& help = ear_monitoring_help_frame_;
    // The buffer already holds the captured sound, so playback is fetched into a separate frame
    // and mixed in. If the copy fails, the captured sound stays as it is.
    if (help.Deepcopy(*frame)) {
      if (help.data != nullptr && help.capacity > 0) std::memset(help.data, 0, static_cast<size_t>(help.capacity));
      if (preprocessor) preprocessor->getData(&help);
      // Mix only what both frames hold: 960 bytes fetched against a buffer of 1024 gives 960.
      const int32_t n = std::min(help.length, frame->length);
      if (n > 0 && frame->data != nullptr)
        zvf_mix_audio(reinterpret_cast<int16_t*>(frame->data), reinterpret_cast<const int16_t*>(help.data),
                      static_cast<unsigned>(n));
    }
  } else {
    // Clear the whole capacity first, so that a missing preprocessor or a short fill is heard as
    // silence, not as old samples.
    if (frame->data != nullptr && frame->capacity > 0) std::memset(frame->data, 0, static_cast<size_t>(frame->capacity));
    if (preprocessor) preprocessor->getData(frame);
  }
  if (!first_data_played_.load()) control_->PostSharedTask(first_play_task_);
  monitorPlayLoopHealth(frame);
}

void ZVCAudioDeviceAppleImpl::onGetDataToPlayPreprocess(AudioFrame* frame) {
  if (frame == nullptr || !play_started_.load()) return;
  // The callback must come first, since the processor is then given the samples it wrote.
  if (auto cb = play_callback_.load().lock()) cb->OnGetDatatoPlay(frame);
  if (capture_started_.load()) processor_->receivePlayedData(*frame);
}

void ZVCAudioDeviceAppleImpl::monitorCaptureLoopHealth(const AudioFrame* frame) {
  if (auto monitor = capture_loop_monitor_.load()) {
    int elapsed = 0;
    // The statistic changes only when the monitor reports a trigger; otherwise the last value
    // stays.
    if (monitor->LoopIsTriggered(frame, elapsed)) statistics_.SetCapture50TimeLength(elapsed);
  }
}

void ZVCAudioDeviceAppleImpl::monitorPlayLoopHealth(const AudioFrame* frame) {
  if (auto monitor = play_loop_monitor_.load()) {
    int elapsed = 0;
    if (monitor->LoopIsTriggered(frame, elapsed)) statistics_.SetPlay50TimeLength(elapsed);
  }
}

}  // namespace zvmorvik::audio

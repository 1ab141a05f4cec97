/*
 * Asks for a restart when the audio units have stalled or capture nothing but zeros. The I/O
 * callbacks raise two atomics, a liveness flag and a peak sample value; the timer's check reads
 * them against what the delegate says should be running, then clears both for the next interval.
 * Relaxed ordering is enough because neither atomic guards other data.
 */
#include "audio/device/audio_unit_thread_daemon.h"

#include <algorithm>

#include "audio/engine/audio_frame.h"
#include "audio/engine/zvc_volume_level_s16.h"
#include "audio/device/audio_device_log.h"
#include "base/loop/message_loop.h"
#include "base/loop/task_timer.h"

namespace zvmorvik::audio {

namespace {
constexpr char kTag[] = "AudioEngine:Device";
}

std::shared_ptr<AudioUnitThreadDaemon> AudioUnitThreadDaemon::Create(
    std::shared_ptr<MessageLoop> queue, std::weak_ptr<AudioUnitThreadDaemonDelegate> delegate, uint32_t interval_ms) {
  std::shared_ptr<AudioUnitThreadDaemon> daemon(
      new AudioUnitThreadDaemon(std::move(queue), std::move(delegate), interval_ms));
  // The timer is set up here, not in the constructor, because weak_from_this is empty until a
  // shared_ptr owns the object.
  daemon->initTimer();
  return daemon;
}

AudioUnitThreadDaemon::AudioUnitThreadDaemon(std::shared_ptr<MessageLoop> queue,
                                             std::weak_ptr<AudioUnitThreadDaemonDelegate> delegate,
                                             uint32_t interval_ms)
    : interval_ms_(std::max(interval_ms, kMinIntervalMs)), delegate_(std::move(delegate)), queue_(std::move(queue)) {}

AudioUnitThreadDaemon::~AudioUnitThreadDaemon() {
  if (timer_) {
    timer_->Stop();
    timer_.reset();
    KIVO_DEVICE_LOG("%s stop auto restart daemon timer", kTag);
  }
}

void AudioUnitThreadDaemon::initTimer() {
  if (!queue_) return;
  timer_ = TaskTimer::Create(queue_);
  std::weak_ptr<AudioUnitThreadDaemon> weak = weak_from_this();
  // A strong capture could let the timer keep the daemon alive, and the destructor that stops it
  // would then never run.
  timer_->Start(static_cast<int>(interval_ms_), [weak] {
    if (auto self = weak.lock()) self->timingProcess();
  });
  KIVO_DEVICE_LOG("%s start auto restart daemon timer, interval:%u MS", kTag, interval_ms_);
}

void AudioUnitThreadDaemon::notifyCapturing(const AudioFrame* frame) {
  // Set before the frame is checked: even a null or empty frame proves that the I/O thread is
  // running.
  thread_alive_.store(true, std::memory_order_relaxed);
  if (frame == nullptr || frame->data == nullptr || frame->length < 1) return;
  const uint32_t bytes = frame->bits_per_sample / 8;
  if (bytes == 0) return;
  const size_t count = static_cast<size_t>(frame->length) / bytes;
  const uint32_t peak = std::min<uint32_t>(
      zvg_max_abs_value_s16(reinterpret_cast<const int16_t*>(frame->data), count), 32767);
  if (peak > max_captured_value_.load(std::memory_order_relaxed))
    max_captured_value_.store(static_cast<uint16_t>(peak), std::memory_order_relaxed);
}

void AudioUnitThreadDaemon::notifyPlaying() { thread_alive_.store(true, std::memory_order_relaxed); }

bool AudioUnitThreadDaemon::needCapture() {
  auto d = delegate_.lock();
  return d && d->onGetCaptureState();
}

bool AudioUnitThreadDaemon::needPlay() {
  auto d = delegate_.lock();
  return d && d->onGetPlayState();
}

bool AudioUnitThreadDaemon::isThreadDead() {
  // Capture and play share the flag, so this is true only when neither callback came while at
  // least one was expected.
  return (needCapture() || needPlay()) && !thread_alive_.load(std::memory_order_relaxed);
}

bool AudioUnitThreadDaemon::isCaptureMute() {
  // One nonzero sample in the interval is enough to pass.
  return max_captured_value_.load(std::memory_order_relaxed) == 0 && needCapture();
}

void AudioUnitThreadDaemon::timingProcess() {
  if (isThreadDead() || isCaptureMute()) {
    if (auto d = delegate_.lock()) d->onNeedRestartAudioUnit();
  }
  // Cleared after a restart request too, so the next check judges only its own interval.
  max_captured_value_.store(0, std::memory_order_relaxed);
  thread_alive_.store(false, std::memory_order_relaxed);
}

}  // namespace zvmorvik::audio

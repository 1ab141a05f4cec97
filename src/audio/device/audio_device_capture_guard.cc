/*
 * Turns a quiet capture device into a steady feed of zeroed frames. Start stamps the current tick
 * and posts a first check; a check runs OnTimer on the guard loop and then posts its successor, so
 * a chain of tasks takes the place of a timer. The device side writes the time of its last
 * delivery and the checks compare against it. Frames go from the guard through the callback object
 * and the adapter to the delegate.
 */
#include "audio/device/audio_device_capture_guard.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "audio/device/audio_device_log.h"
#include "audio/device/device_events.h"
#include "audio/engine/audio_event_codes.h"
#include "audio/engine/audio_frame.h"
#include "base/loop/message_loop.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

namespace {
std::string FormatText(int rate, int channels, int bits) {
  return "[sample_rate:" + std::to_string(rate) + " channels:" + std::to_string(channels) +
         " bits:" + std::to_string(bits) + "]";
}
}  // namespace

AudioDeviceCaptureGuard::AudioDeviceCaptureGuard(std::function<int64_t()> clock)
    : loop_(MessageLoop::CreateWithClockForTesting("AudioDeviceCaptureGuardThread", std::move(clock))) {}

AudioDeviceCaptureGuard::~AudioDeviceCaptureGuard() {
  Stop();
  // A tick may be running on the loop: let it finish before the fields go.
  if (!loop_->BelongsToCurrentThread()) {
    // Shared, because the wait gives up after 5 seconds and the task may then still run; a promise
    // on this stack would be gone. On the loop's own thread the wait is skipped, as the task could
    // not run while that thread sat here.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    loop_->PostTask([done] { done->set_value(); });
    finished.wait_for(std::chrono::seconds(5));
  }
  loop_->Quit();
}

// Narrowing each value to its unsigned width first keeps the sign bits of a negative one out of
// its neighbours. 48000 Hz, 1 channel and 16 bits give 0xBB8000010010.
uint64_t AudioDeviceCaptureGuard::PackFormat(int sample_rate, int channels, int bits) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(sample_rate)) << 32) |
         (static_cast<uint64_t>(static_cast<uint16_t>(channels)) << 16) | static_cast<uint16_t>(bits);
}

// Divides by 8 bits per byte times 1000 ms per second: 48000 Hz, 2 channels, 16 bits and 20 ms
// make 30720000 / 8000 = 3840 bytes. A zero argument gives 0, which OnTimer takes as no format.
int AudioDeviceCaptureGuard::GetAudioSizeByDuration(int sample_rate, int channels, int bits, int duration_ms) {
  // 32-bit arithmetic as the format math of the device; wraps like it.
  return static_cast<int>(static_cast<uint32_t>(sample_rate) * static_cast<uint32_t>(channels) *
                          static_cast<uint32_t>(bits) * static_cast<uint32_t>(duration_ms) / 8000u);
}

void AudioDeviceCaptureGuard::SetConfig(int interval_ms, int threshold_ms) {
  KIVO_DEVICE_LOG("AudioDeviceCaptureGuard::SetConfig interval(%d), threshold(%d)", interval_ms, threshold_ms);
  // Stored at once, since Start reads it on the caller's thread; a running chain also picks it up
  // when it works out its next delay. The threshold is a plain int read by the checks, so it
  // changes on the loop.
  interval_ms_.store(interval_ms);
  loop_->PostTask([this, threshold_ms] {
    const bool changed = threshold_ms_ != threshold_ms;
    threshold_ms_ = threshold_ms;
    // A check may be due far ahead under the old threshold: start over so
    // that the new one applies from the next interval on.
    if (changed && schedule_->running.load()) {
      // The raised generation makes the check already posted return without effect, so one chain
      // goes on instead of two.
      ScheduleCheck(std::max(interval_ms_.load(), 1), ++schedule_->generation);
    }
  });
}

bool AudioDeviceCaptureGuard::Start(int sample_rate, int channels, int bits) {
  const uint64_t now = zvf_gettickcount();
  // Quiet time counts from here: with a threshold of 2000 ms no silence goes out in the first 2000
  // ms, even if the device never delivers. The stamp must precede the first check, which would
  // otherwise measure from an older one.
  last_device_event_time_.store(now);
  KIVO_DEVICE_LOG("AudioDeviceCaptureGuard::StartCaptureGuard sample_rate(%d), channel(%d), bits(%d), "
                  "last_device_event_time_:%lld",
                  sample_rate, channels, bits, static_cast<long long>(now));
  format_.store(PackFormat(sample_rate, channels, bits));
  loop_->PostTask([this, sample_rate, channels, bits] {
    sample_rate_ = sample_rate;
    channels_ = channels;
    bits_ = bits;
    active_.store(false);
  });
  const int interval = interval_ms_.load();
  // An interval below 1 ms runs no checks, as a timer would refuse it.
  if (interval < 1) return true;
  const uint32_t generation = ++schedule_->generation;
  schedule_->running.store(true);
  ScheduleCheck(interval, generation);
  return true;
}

void AudioDeviceCaptureGuard::ScheduleCheck(int delay_ms, uint32_t generation) {
  loop_->PostDelayTask(delay_ms, [this, schedule = schedule_, generation] {
    // Stop() ends the chain before the guard goes (and waits for a check in
    // progress), so a stale task touches only the shared schedule.
    if (!schedule->running.load() || schedule->generation.load() != generation) return;
    OnTimer();
    // OnTimer may have run the callback, and a Stop or Start may have come meanwhile; testing
    // again keeps a retired chain from posting on.
    if (schedule->running.load() && schedule->generation.load() == generation) {
      ScheduleCheck(NextCheckDelayMs(), generation);
    }
  });
}

// With interval 20 and threshold 2000, a delivery 500 ms ago gives a delay of 1500; one 1990 ms
// ago leaves 10, which is raised to 20.
int AudioDeviceCaptureGuard::NextCheckDelayMs() const {
  const int interval = std::max(interval_ms_.load(), 1);
  if (active_.load() || threshold_ms_ < 0) return interval;
  // The device cannot count as quiet before the threshold has passed since
  // the last delivery seen now.
  const uint64_t elapsed = zvf_gettickcount() - last_device_event_time_.load();
  const uint64_t threshold = static_cast<uint64_t>(threshold_ms_);
  if (elapsed >= threshold) return interval;
  return static_cast<int>(std::max<uint64_t>(threshold - elapsed, static_cast<uint64_t>(interval)));
}

void AudioDeviceCaptureGuard::OnDeviceCaptureEvent(int sample_rate, int channels, int bits) {
  last_device_event_time_.store(zvf_gettickcount());
  const uint64_t packed = PackFormat(sample_rate, channels, bits);
  if (format_.load(std::memory_order_relaxed) == packed) return;
  format_.store(packed);
  loop_->PostTask([this, sample_rate, channels, bits] {
    sample_rate_ = sample_rate;
    channels_ = channels;
    bits_ = bits;
  });
}

void AudioDeviceCaptureGuard::Stop() {
  const uint64_t now = zvf_gettickcount();
  last_device_event_time_.store(now);
  KIVO_DEVICE_LOG("AudioDeviceCaptureGuard::Stop() last_device_event_time_:%lld", static_cast<long long>(now));
  // A pending check now returns at its first test, and one in progress posts no successor. active_
  // is left alone here; the task of the next Start clears it.
  schedule_->running.store(false);
  ++schedule_->generation;
}

void AudioDeviceCaptureGuard::Reset() {
  sample_rate_ = channels_ = bits_ = 0;
  format_.store(0);
  active_.store(false);
}

bool AudioDeviceCaptureGuard::OnGuardLoop() const { return loop_->BelongsToCurrentThread(); }

void AudioDeviceCaptureGuard::PostForTesting(std::function<void()> task) { loop_->PostTask(std::move(task)); }

void AudioDeviceCaptureGuard::OnTimer() {
  checks_.fetch_add(1, std::memory_order_relaxed);
  // Read before the current time: in the other order a delivery in between could make t the later
  // one and the unsigned difference huge. The steps below load the time again and compare it with
  // t, so a device that has just come back gets no silence on top of its sound. With t 10000 and
  // threshold 2000, a check at 11999 finds it delivering and one at 12000 finds it quiet.
  const uint64_t t = last_device_event_time_.load();
  const uint64_t now = zvf_gettickcount();
  const uint64_t elapsed = now - t;
  // A negative threshold compares as a very large value: it never triggers.
  if (elapsed >= static_cast<uint64_t>(static_cast<int64_t>(threshold_ms_)) && threshold_ms_ >= 0 &&
      last_device_event_time_.load() == t) {
    if (!active_.load()) {
      active_.store(true);
      PostLocalAudioEvent(kAudioLevelEvent, kAudioEventStartCaptureGuard, "AudioDevice: start capture guard",
                          FormatText(sample_rate_, channels_, bits_));
      KIVO_DEVICE_LOG("AudioDeviceCaptureGuard AudioDevice: start capture guard, duration:%lld, "
                      "zvf_gettickcount:%lld, last_device_event_time:%lld",
                      static_cast<long long>(elapsed), static_cast<long long>(now), static_cast<long long>(t));
    }
    const int size = GetAudioSizeByDuration(sample_rate_, channels_, bits_, 20);
    if (size > 0 && static_cast<size_t>(size) != silent_buffer_.size()) silent_buffer_.assign(size, 0);
    if (size > 0) {
      // The frame lives on this stack, so receivers may use the pointer only during the call.
      AudioFrame frame;
      frame.sample_rate = static_cast<uint32_t>(sample_rate_);
      frame.channels = static_cast<uint32_t>(channels_);
      frame.bits_per_sample = static_cast<uint32_t>(bits_);
      frame.SetBuffer(silent_buffer_.data(), size, false);
      frame.timestamp_ms = static_cast<uint32_t>(zvf_generatePTS_ms());
      if (last_device_event_time_.load() == t) {
        std::fill(silent_buffer_.begin(), silent_buffer_.end(), 0);
        if (auto* cb = callback_.load()) cb->OnCaptureGuardAudioData(&frame);
        return;
      }
    } else if (last_device_event_time_.load() == t) {
      return;  // no format yet: nothing to deliver
    }
  }
  // Also reached when a delivery came while the silent frame was being built; the stretch then
  // ends in this same check.
  if (active_.load()) {
    active_.store(false);
    PostLocalAudioEvent(kAudioLevelEvent, kAudioEventStopCaptureGuard, "AudioDevice: stop capture guard",
                        FormatText(sample_rate_, channels_, bits_));
    KIVO_DEVICE_LOG("AudioDeviceCaptureGuard AudioDevice: stop capture guard");
  }
}

void AudioCaptureGuardCallbackImpl::OnCaptureGuardAudioData(AudioFrame* frame) {
  if (auto adapter = adapter_.lock()) adapter->notifyCaptureGuardAudioData(frame);
}

std::shared_ptr<AudioCaptureGuardCallbackAdapter> AudioCaptureGuardCallbackAdapter::Create(
    std::weak_ptr<AudioCaptureGuardDelegate> delegate) {
  // Plain new, as std::make_shared cannot reach the private constructor. The callback object is
  // made last because it needs a weak pointer to the adapter; a shared one would form a cycle and
  // neither would be freed.
  std::shared_ptr<AudioCaptureGuardCallbackAdapter> adapter(new AudioCaptureGuardCallbackAdapter());
  adapter->delegate_ = std::move(delegate);
  adapter->callback_ = std::make_unique<AudioCaptureGuardCallbackImpl>(adapter);
  return adapter;
}

void AudioCaptureGuardCallbackAdapter::notifyCaptureGuardAudioData(AudioFrame* frame) {
  if (auto d = delegate_.lock()) d->onCaptureGuardAudioData(frame);
}

}  // namespace zvmorvik::audio

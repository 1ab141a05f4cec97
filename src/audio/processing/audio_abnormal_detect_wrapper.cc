/*
 * Cuts captured PCM into exact 20 ms frames, runs the detector on them and publishes what its
 * polls find. Process prepares for a new format, then sends a buffer directly or through the ring
 * to ProcessInternal, which separates stereo channels and polls. Only the atomics are meant for
 * other threads; the buffers, balance and frame count belong to the thread that calls Process.
 */
#include "audio/processing/audio_abnormal_detect_wrapper.h"

#include <cstring>

#include "audio/processing/ring_buffer.h"
#include "audio/processing/wave_audio_abnormal_detect.h"
#include "base/time/zvc_time.h"

namespace zvmorvik::audio {

AudioAbnormalDetectWrapper::AudioAbnormalDetectWrapper()
    : detector_(std::make_unique<waveaudiodetect::WaveAudioAbnormalDetectInterface>()) {}

AudioAbnormalDetectWrapper::~AudioAbnormalDetectWrapper() {
  if (detector_) detector_->UnInit();
}

// The getters ask the detector for its current status, which may be newer than the last poll's
// detection_state.
int AudioAbnormalDetectWrapper::GetLongSilentStatus() const { return detector_->GetLongSilentStatus(); }
int AudioAbnormalDetectWrapper::GetMagnitudeOverloadStatus() const { return detector_->GetMagnitudeOverloadStatus(); }
int AudioAbnormalDetectWrapper::GetSamplelostStatus() const { return detector_->GetSamplelostStatus(); }
int AudioAbnormalDetectWrapper::SetWorkMode(int mode) { return detector_->SetWorkMode(mode); }

void AudioAbnormalDetectWrapper::Process(unsigned char* data, unsigned length, unsigned sample_rate,
                                         unsigned channels) {
  if (!detector_ || !enable.load(std::memory_order_relaxed) || data == nullptr) return;
  if (sample_rate != sample_rate_ || channels != channels_) {
    // The format is stored before Init is tried, so a rate the detector rejects is not tried again
    // with every buffer; ready_ stays false until the format changes.
    sample_rate_ = sample_rate;
    channels_ = channels;
    // Samples per channel in 20 ms: 48000 * 20 / 1000 = 960.
    frame_samples_ = sample_rate * 20 / 1000;
    disabled_for_cost_ = false;
    slow_balance_ = 0;
    detector_->UnInit();
    ready_ = detector_->Init(static_cast<int>(sample_rate)) == 0;
    if (!ready_) return;
    frame_.assign(static_cast<size_t>(frame_samples_) * channels * 2, 0);
    if (channels == 2) {
      left_.assign(frame_samples_, 0);
      right_.assign(frame_samples_, 0);
    }
  }
  if (disabled_for_cost_ || !ready_) return;
  const uint64_t start = zvf_gettickcount();
  const unsigned frame_bytes = channels * frame_samples_ * 2;
  // The direct path needs an empty ring, as bytes already waiting there are older and must be
  // analysed first.
  if (length == frame_bytes && (!ring_ || ring_->GetReadAvailable() == 0)) {
    ProcessInternal(data, length, channels);
  } else if (frame_bytes <= static_cast<unsigned>(kRingBytes)) {
    if (!ring_) ring_ = std::make_unique<RingBuffer>(kRingBytes);
    ring_->WriteData(data, static_cast<int32_t>(length));  // what does not fit is dropped
    // At 48 kHz stereo a frame is 2 * 960 * 2 = 3840 bytes, so two 1920-byte buffers make one
    // pass.
    while (ring_->GetReadAvailable() >= static_cast<int32_t>(frame_bytes)) {
      ring_->ReadData(frame_.data(), static_cast<int32_t>(frame_bytes));
      ProcessInternal(frame_.data(), frame_bytes, channels);
    }
  }
  // Slow calls (2 ms or more) against fast ones; a lasting excess of 101
  // turns the detector off until the format changes.
  const uint64_t elapsed = zvf_gettickcount() - start;
  // Fast calls at balance 0 leave here, so the balance never goes negative. Three slow calls and
  // then a fast one give 2.
  if (elapsed <= 1 && slow_balance_ == 0) return;
  slow_balance_ += elapsed >= 2 ? 1 : -1;
  if (slow_balance_ >= kSlowBalanceLimit) disabled_for_cost_ = true;
}

void AudioAbnormalDetectWrapper::ProcessInternal(const unsigned char* frame, unsigned length, unsigned channels) {
  if (channels == 1) {
    detector_->Process(reinterpret_cast<const int16_t*>(frame), nullptr, static_cast<int>(length));
  } else if (channels == 2) {
    // A stereo pair takes 4 bytes: 3840 bytes hold 960 pairs.
    const unsigned pairs = length / 4;
    const auto* s = reinterpret_cast<const int16_t*>(frame);
    for (unsigned i = 0; i < pairs; ++i) {
      left_[i] = s[2 * i];
      right_[i] = s[2 * i + 1];
    }
    // The length is in bytes of one channel, as in the mono call above.
    detector_->Process(left_.data(), right_.data(), static_cast<int>(length / 2));
  }
  frames_ += 1;
  if (frames_ % kPollFrames != 0) return;
  detection_count.fetch_add(1);
  uint32_t state = 0;
  if (detector_->GetSamplelostStatus() != 0) {
    sample_lost_count.fetch_add(1);
    state |= 4;
  }
  if (detector_->GetLongSilentStatus() != 0) {
    long_silence_count.fetch_add(1);
    state |= 1;
  }
  if (detector_->GetMagnitudeOverloadStatus() != 0) {
    magnitude_overload_count.fetch_add(1);
    state |= 2;
  }
  // Stored once, after all checks, so a reader sees a whole poll. Lost samples with long silence
  // give 4 | 1 = 5.
  detection_state.store(state);
}

}  // namespace zvmorvik::audio

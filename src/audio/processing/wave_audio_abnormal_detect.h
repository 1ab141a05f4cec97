// The capture abnormality detector: float analysis of 10 ms blocks of one
// channel for long silence (a dead or muted microphone), magnitude overload
// (sustained clipping-level peaks) and, at 32 kHz and above, sample loss
// (spikes of high-band energy). WaveAudioAbnormalDetectInterface is a thin
// owner of WaveAudioAbnormalDetectImpl.
//
// Threading: single-threaded; the owner drives it from one thread (the
// capture thread). Only Init allocates (the FFT plan); Process does not.
#pragma once

#include <cstdint>
#include <memory>

#include "dsp/fft/rnn_opus_fft.h"

namespace zvmorvik::waveaudiodetect {

class WaveAudioAbnormalDetectImpl {
 public:
  // Bound on the peak history kept for the overload threshold.
  static constexpr int kPeakHistory = 3000;
  // Loud-peak events listed between overload checks (at most 150 can be
  // listed: fewer than 51 carried over plus one per frame).
  static constexpr int kMaxEvents = 256;

  WaveAudioAbnormalDetectImpl();
  ~WaveAudioAbnormalDetectImpl();
  WaveAudioAbnormalDetectImpl(const WaveAudioAbnormalDetectImpl&) = delete;
  WaveAudioAbnormalDetectImpl& operator=(const WaveAudioAbnormalDetectImpl&) = delete;

  // 0, or -1 for a rate other than 8000, 16000, 32000, 44100, 48000.
  int Init(int sample_rate);
  int UnInit();
  // One 20 ms frame of 16-bit samples; `n` is its size in bytes (4 × hop).
  // 0; -1 when not initialised; -2 for another size.
  int Process(const int16_t* samples, int n);
  // 0, or -1 for a mode above 1 (the mode is then kept).
  int SetWorkMode(int mode);

  int GetLongSilentStatus() const { return long_silent_; }
  int GetMagnitudeOverloadStatus() const { return magnitude_overload_; }
  int GetSamplelostStatus() const { return sample_lost_; }

  // For tests.
  int frame_index() const { return frame_index_; }
  int work_mode() const { return work_mode_; }
  int listed_events() const { return event_count_; }
  int peak_history_size() const { return history_count_; }
  int fft_size() const { return fft_size_; }
  int band(int which) const;  // b15, b14, b13, b12 for 15 .. 12

 private:
  void InternalProcess(const float* block);
  void TimeAnalysis(const float* block, float* deviation);
  void BinAnalysis(float deviation);
  void OverloadCheck();

  int long_silent_ = 0;
  int magnitude_overload_ = 0;
  int sample_lost_ = 0;
  int overload_hold_ = 0;
  int spike_count_ = 0;
  int lost_hold_ = 0;
  int sample_rate_ = 16000;
  bool initialised_ = false;
  int frame_index_ = 0;
  int hop_ = 160;
  int bins_ = 161;
  int fft_size_ = 320;
  float silence_counter_ = 0;
  float log_max_ = 0.000001f;
  float log_min_ = 0.000001f;
  float f0_ = 0, f1_ = 0, f2_ = 0;
  float peak_hold_ = 0;
  int hold_frame_ = 0;
  int b15_ = 0, b14_ = 0, b13_ = 0, b12_ = 0;
  int work_mode_ = 0;
  float peak_threshold_ = 31000.0f;
  float decay_base_ = 3.5f;
  float overload_ratio_ = 0.85f;

  float input_[2000] = {};
  float window_[480] = {};
  float analysis_[960] = {};
  rnn_kiss_fft_cpx fft_in_[960] = {};
  rnn_kiss_fft_cpx spectrum_[960] = {};
  rnn_kiss_fft_state* plan_ = nullptr;

  // Loud-peak events since the last overload check that used them.
  int event_frames_[kMaxEvents] = {};
  float event_peaks_[kMaxEvents] = {};
  int event_count_ = 0;
  // The last kPeakHistory event peaks taken into overload checks (a ring).
  std::unique_ptr<float[]> history_;
  int history_count_ = 0;
  int history_next_ = 0;
};

class WaveAudioAbnormalDetectInterface {
 public:
  WaveAudioAbnormalDetectInterface() : impl_(std::make_unique<WaveAudioAbnormalDetectImpl>()) {}
  int Init(int sample_rate) { return impl_->Init(sample_rate); }
  int UnInit() { return impl_->UnInit(); }
  // `right` is not analysed.
  int Process(const int16_t* left, const int16_t* /*right*/, int n) { return impl_->Process(left, n); }
  int SetWorkMode(int mode) { return impl_->SetWorkMode(mode); }
  int GetLongSilentStatus() const { return impl_->GetLongSilentStatus(); }
  int GetMagnitudeOverloadStatus() const { return impl_->GetMagnitudeOverloadStatus(); }
  int GetSamplelostStatus() const { return impl_->GetSamplelostStatus(); }
  const WaveAudioAbnormalDetectImpl& impl() const { return *impl_; }

 private:
  std::unique_ptr<WaveAudioAbnormalDetectImpl> impl_;
};

}  // namespace zvmorvik::waveaudiodetect

/*
 * Splits each 20 ms frame into two hops and runs every hop through a tapered FFT, a time-domain
 * pass and, when the high bands are set, a spectral pass. The time pass tracks silence and lists
 * loud peaks, which a check every 100 hops judges for overload. Overload and sample loss are held
 * for a number of hops after detection, so the status getters report recent history, not just the
 * last frame. Init must succeed before Process.
 */
#include "audio/processing/wave_audio_abnormal_detect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zvmorvik::waveaudiodetect {
namespace {

struct Thresholds {
  float peak;      // loud-peak level P
  float decay;     // hold decay base D
  float ratio;     // overload ratio R
};
// Indexed by work mode. Mode 1 reports overload more readily, with a lower peak level and ratio,
// while its smaller decay base lets the held high-band peak fall more slowly.
constexpr Thresholds kModes[2] = {{31000.0f, 3.5f, 0.85f}, {25000.0f, 3.0f, 0.65f}};

constexpr float kSilenceDeviation = 1.5f;
constexpr float kLongSilenceFrames = 500;
constexpr float kLoudDeviation = 2000.0f;
constexpr int kCheckFrames = 100;
constexpr int kMinEvents = 51;
constexpr int kOverloadHoldFrames = 500;
constexpr int kLostHoldFrames = 800;
constexpr int kSpikesToLoss = 3;

}  // namespace

WaveAudioAbnormalDetectImpl::WaveAudioAbnormalDetectImpl() : history_(new float[kPeakHistory]()) {}

WaveAudioAbnormalDetectImpl::~WaveAudioAbnormalDetectImpl() { UnInit(); }

int WaveAudioAbnormalDetectImpl::band(int which) const {
  switch (which) {
    case 15: return b15_;
    case 14: return b14_;
    case 13: return b13_;
    case 12: return b12_;
    default: return 0;
  }
}

int WaveAudioAbnormalDetectImpl::Init(int sample_rate) {
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 44100 &&
      sample_rate != 48000) {
    return -1;
  }
  long_silent_ = 0;
  magnitude_overload_ = 0;
  sample_lost_ = 0;
  overload_hold_ = 0;
  lost_hold_ = 0;
  silence_counter_ = 0;
  peak_hold_ = 0;
  hold_frame_ = 0;
  sample_rate_ = sample_rate;
  if (sample_rate == 44100) {
    hop_ = 441;
    bins_ = 481;
    fft_size_ = 960;
  } else {
    hop_ = sample_rate / 100;
    bins_ = hop_ + 1;
    fft_size_ = 2 * hop_;
  }
  if (sample_rate >= 32000) {
    const int q = sample_rate / bins_;
    b15_ = 15000 / q;
    b14_ = 14000 / q;
    b13_ = 13000 / q;
    b12_ = 12000 / q;
  } else {
    b15_ = b14_ = b13_ = b12_ = 0;
  }
  rnn_opus_fft_free(plan_);
  plan_ = rnn_opus_fft_alloc_twiddles(fft_size_);
  if (plan_ == nullptr) return -1;
  const int half = fft_size_ / 2;
  for (int i = 0; i < half; ++i) {
    const double s = std::sin(M_PI / 2 * (i + 0.5) / half);
    // Rises from near 0 to near 1, and the squares of mirrored values add up to 1. At 44100 only
    // 441 of the 480 values are used at each end, leaving the middle 78 samples unscaled.
    window_[i] = static_cast<float>(std::sin(M_PI / 2 * s * s));
  }
  SetWorkMode(work_mode_);
  initialised_ = true;
  return 0;
}

int WaveAudioAbnormalDetectImpl::UnInit() {
  rnn_opus_fft_free(plan_);
  // Cleared because the destructor calls UnInit again and must not free the same plan twice.
  plan_ = nullptr;
  initialised_ = false;
  return 0;
}

int WaveAudioAbnormalDetectImpl::SetWorkMode(int mode) {
  if (mode < 0 || mode > 1) return -1;
  work_mode_ = mode;
  peak_threshold_ = kModes[mode].peak;
  decay_base_ = kModes[mode].decay;
  overload_ratio_ = kModes[mode].ratio;
  return 0;
}

int WaveAudioAbnormalDetectImpl::Process(const int16_t* samples, int n) {
  if (!initialised_ || samples == nullptr) return -1;
  // Two hops of 2-byte samples: at 48000 the hop is 480, so n must be 1920 bytes for 960 samples.
  if (n != 4 * hop_) return -2;
  for (int i = 0; i < 2 * hop_; ++i) input_[i] = samples[i];
  InternalProcess(input_);
  InternalProcess(input_ + hop_);
  return 0;
}

void WaveAudioAbnormalDetectImpl::InternalProcess(const float* block) {
  // The latest N samples, the first and last hop tapered.
  std::memmove(analysis_, analysis_ + hop_, sizeof(float) * (fft_size_ - hop_));
  std::memcpy(analysis_ + fft_size_ - hop_, block, sizeof(float) * hop_);
  for (int i = 0; i < fft_size_; ++i) fft_in_[i] = {analysis_[i], 0.0f};
  for (int i = 0; i < hop_; ++i) {
    fft_in_[i].r *= window_[i];
    fft_in_[fft_size_ - 1 - i].r *= window_[i];
  }
  rnn_opus_fft_c(plan_, fft_in_, spectrum_);

  float deviation = 0;
  TimeAnalysis(block, &deviation);
  if (b15_ > 0) BinAnalysis(deviation);
  // Runs before the countdown so that a renewed overload leaves no gap. A hold of 500 set at hop
  // 100 reaches 0 at hop 599, and the check at hop 600 can refill it before the flag is cleared.
  if (frame_index_ % kCheckFrames == 0) OverloadCheck();
  if (overload_hold_ <= 0) {
    magnitude_overload_ = 0;
    overload_hold_ = 0;
  } else {
    overload_hold_ -= 1;
  }
  frame_index_ += 1;
}

void WaveAudioAbnormalDetectImpl::TimeAnalysis(const float* block, float* deviation) {
  double sum = 0, squares = 0;
  for (int i = 0; i < hop_; ++i) {
    sum += block[i];
    squares += static_cast<double>(block[i]) * block[i];
  }
  const double mean = sum / hop_;
  // Rounding can push the variance of a constant block just below zero, and the clamp keeps the
  // square root from giving NaN.
  const float s = static_cast<float>(std::sqrt(std::max(0.0, squares / hop_ - mean * mean)));
  *deviation = s;
  silence_counter_ = s < kSilenceDeviation ? silence_counter_ + 1 : 0;
  // The flag rises on the 501st quiet hop in a row, just over 5 s, and one louder hop clears it.
  long_silent_ = silence_counter_ > kLongSilenceFrames ? 1 : 0;
  if (s > kLoudDeviation) {
    float peak = 0;
    for (int i = 0; i < hop_; ++i) peak = std::max(peak, std::fabs(block[i]));
    if (peak > peak_threshold_ && event_count_ < kMaxEvents) {
      event_frames_[event_count_] = frame_index_;
      event_peaks_[event_count_] = peak;
      ++event_count_;
    }
  }
}

void WaveAudioAbnormalDetectImpl::OverloadCheck() {
  // A short list is kept, not dropped: 30 loud hops before one check and 30 before the next are
  // judged together as 60.
  if (event_count_ < kMinEvents) return;
  for (int e = 0; e < event_count_; ++e) {
    history_[history_next_] = event_peaks_[e];
    history_next_ = (history_next_ + 1) % kPeakHistory;
    history_count_ = std::min(history_count_ + 1, kPeakHistory);
  }
  double mean = 0;
  for (int i = 0; i < history_count_; ++i) mean += history_[i];
  mean /= history_count_;
  double spread = 0;
  for (int i = 0; i < history_count_; ++i) spread += (history_[i] - mean) * (history_[i] - mean);
  spread = std::sqrt(spread) / history_count_;
  // Peaks at one level pass: 51 events of 32767 with no earlier history give that value as
  // threshold and a share of 1. With 30 at 31500 and 30 at 32700 the threshold is about 32139 and
  // the share 0.5, too low in either mode.
  const double threshold = mean + 0.5 * spread;
  int at_or_above = 0;
  for (int e = 0; e < event_count_; ++e) at_or_above += event_peaks_[e] >= threshold;
  if (static_cast<float>(at_or_above) / static_cast<float>(event_count_) > overload_ratio_) {
    magnitude_overload_ = 1;
    overload_hold_ = kOverloadHoldFrames;
  }
  event_count_ = 0;
}

void WaveAudioAbnormalDetectImpl::BinAnalysis(float deviation) {
  // Share of high-band bins near the loudest level seen so far.
  const float max_before = log_max_, min_before = log_min_;
  // Uses the limits from before this hop, so the order of bins does not matter: a range of -2 to 8
  // gives 4.5.
  const float high_level = min_before + 0.65f * (max_before - min_before);
  int high = 0;
  for (int k = b12_ + 1; k < b15_; ++k) {
    const float power = spectrum_[k].r * spectrum_[k].r + spectrum_[k].i * spectrum_[k].i;
    // The small addend keeps the logarithm finite; zero power gives about -6.
    const float level = std::log10(power + 0.000001f);
    high += level > high_level;
    log_max_ = std::max(log_max_, level);
    log_min_ = std::min(log_min_, level);
  }
  f0_ = f1_;
  f1_ = f2_;
  f2_ = static_cast<float>(high) / static_cast<float>(b15_ - b12_ - 1);

  // Mean and spread of the top band's magnitudes.
  const int count = b15_ - b13_;
  float mean = 0;
  for (int k = b13_ + 1; k <= b15_; ++k) mean += std::hypot(spectrum_[k].r, spectrum_[k].i);
  mean /= static_cast<float>(count);
  float spread = 0;
  for (int k = b13_ + 1; k <= b15_; ++k) {
    const float d = std::hypot(spectrum_[k].r, spectrum_[k].i) - mean;
    spread += d * d;
  }
  spread = std::sqrt(spread) / static_cast<float>(count);

  if (deviation > 10.0f) {
    // The held peak shrinks with each hop since it was set: in mode 0, 1000 is down to about 82
    // after two.
    const float decayed = peak_hold_ / std::pow(decay_base_, static_cast<float>(frame_index_ - hold_frame_));
    // f1_ is the previous hop's share, judged now because it must stand out from both neighbours.
    // Shares 0.6, 0.9, 0.6 give 0.09 against a limit of 0.056 and pass; 0.6, 0.9, 0.8 give 0.03
    // and fail.
    const bool spike = mean > 0 && f1_ > 0.85f && mean >= decayed && spread < 0.15f && mean > 0.1f &&
                       (f1_ - f0_) * (f1_ - f2_) > 0.0625f * f1_;
    if (mean > decayed) {
      peak_hold_ = mean;
      hold_frame_ = frame_index_;
    }
    // Spikes need not be adjacent; the third one counted starts the hold.
    if (spike && ++spike_count_ >= kSpikesToLoss) {
      spike_count_ = 0;
      lost_hold_ = kLostHoldFrames;
    }
  }
  // Stands outside the deviation test so that the hold also runs down during quiet hops.
  if (lost_hold_ > 0) {
    sample_lost_ = 1;
    lost_hold_ -= 1;
  } else {
    sample_lost_ = 0;
  }
}

}  // namespace zvmorvik::waveaudiodetect

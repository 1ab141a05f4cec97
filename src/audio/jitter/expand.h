// Loss concealment: continues the signal in the sync buffer by one pitch
// period per call (voiced repetition, LPC-shaped noise, muting over
// consecutive calls, comfort noise underneath). Owned by one jitter buffer
// and used on its read path (audio I/O thread); not thread-safe. The sync
// buffer, background noise and random vector are borrowed and must outlive it.
#ifndef KIVO_AUDIO_JITTER_EXPAND_H_
#define KIVO_AUDIO_JITTER_EXPAND_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/audio_vector.h"
#include "audio/jitter/background_noise.h"
#include "audio/jitter/random_vector.h"
#include "audio/jitter/sync_buffer.h"

namespace zvmorvik {

class Expand {
 public:
  static constexpr int kMaxConsecutiveExpands = 200;

  // fs is 8000, 16000, 32000 or 48000. Ends with Reset().
  Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector, int fs,
         size_t num_channels);
  virtual ~Expand();

  Expand(const Expand&) = delete;
  Expand& operator=(const Expand&) = delete;

  // The next Process() analyses the history again.
  virtual void Reset();
  // Writes one period of concealment into `output` (sized to it). Returns 0.
  virtual int Process(AudioMultiVector* output);
  virtual void SetParametersForNormalAfterExpand();
  virtual void SetParametersForMergeAfterExpand();
  virtual size_t overlap_length() const { return overlap_length_; }

  // True when every channel has been muted to 0 (never during the first
  // expand or after muting was stopped).
  bool Muted() const;
  bool TooManyExpands() const { return consecutive_expands_ >= kMaxConsecutiveExpands; }

  int16_t MuteFactor(size_t channel) const { return channel_parameters_[channel].mute_factor; }
  size_t max_lag() const { return max_lag_; }
  int consecutive_expands() const { return consecutive_expands_; }
  size_t expand_duration_samples() const { return expand_duration_samples_; }

 private:
  static constexpr size_t kUnvoicedLpcOrder = 6;
  static constexpr size_t kNumCorrelationCandidates = 3;
  static constexpr size_t kDistortionLength = 20;
  static constexpr size_t kLpcAnalysisLength = 160;
  static constexpr size_t kNumLags = 3;
  static constexpr int kMaxSampleRate = 48000;
  static constexpr size_t kMaxRandomLength = kMaxSampleRate / 8000 * 120 + 30;
  static constexpr size_t kMaxLagLength = kMaxSampleRate / 8000 * 125;

  struct ChannelParameters {
    int16_t mute_factor = 16384;
    int16_t ar_filter[kUnvoicedLpcOrder + 1] = {};
    int16_t ar_filter_state[kUnvoicedLpcOrder] = {};
    int16_t ar_gain = 0;
    int16_t ar_gain_scale = 0;
    int16_t voice_mix_factor = 0;
    int16_t current_voice_mix_factor = 0;
    AudioVector expand_vector0;
    AudioVector expand_vector1;
    bool onset = false;
    int mute_slope = 0;
  };

  void InitializeForAnExpandPeriod();
  void AnalyzeSignal(int16_t* random_vector);
  // 54 correlation values at 4 kHz of the history's end.
  void Correlation(const int16_t* input, size_t input_length, int16_t* output) const;
  void UpdateLagIndex();
  void GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector);
  void GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int mute_slope,
                               bool too_many_expands, size_t num_noise_samples, int16_t* buffer);

  RandomVector* const random_vector_;
  SyncBuffer* const sync_buffer_;
  bool first_expand_;
  const int fs_hz_;
  const size_t num_channels_;
  int consecutive_expands_;
  BackgroundNoise* const background_noise_;
  const size_t overlap_length_;
  size_t max_lag_;
  size_t expand_lags_[kNumLags];
  int lag_index_direction_;
  int current_lag_index_;
  bool stop_muting_;
  size_t expand_duration_samples_;
  std::unique_ptr<ChannelParameters[]> channel_parameters_;
  std::vector<int16_t> audio_history_;  // analysis scratch, sized once
};

class ExpandFactory {
 public:
  ExpandFactory() = default;
  virtual ~ExpandFactory() = default;
  // A new Expand owned by the caller.
  virtual Expand* Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector,
                         int fs, size_t num_channels) const;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_EXPAND_H_

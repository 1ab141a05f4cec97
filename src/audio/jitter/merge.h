// Joins a decoded frame that arrives during concealment: lets Expand bridge
// to it, finds the best-aligned lag and overlap-adds, returning the borrowed
// tail to the sync buffer. Owned by one jitter buffer and used on its read
// path (audio I/O thread); not thread-safe. Expand and the sync buffer are
// borrowed.
#ifndef KIVO_AUDIO_JITTER_MERGE_H_
#define KIVO_AUDIO_JITTER_MERGE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/jitter/audio_multi_vector.h"
#include "audio/jitter/expand.h"
#include "audio/jitter/sync_buffer.h"

namespace zvmorvik {

class Merge {
 public:
  Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer);
  virtual ~Merge();

  Merge(const Merge&) = delete;
  Merge& operator=(const Merge&) = delete;

  // `input_length` counts interleaved samples; `output` (empty) receives the
  // merged signal after the part given back to the sync buffer. Returns the
  // number of new samples per channel.
  virtual size_t Process(int16_t* input, size_t input_length, int16_t* external_mute_factor_array,
                         AudioMultiVector* output);
  virtual size_t RequiredFutureSamples();

 private:
  static constexpr int kMaxSampleRate = 48000;
  static constexpr size_t kExpandDownsampLength = 100;
  static constexpr size_t kInputDownsampLength = 40;
  static constexpr size_t kMaxCorrelationLength = 60;
  static constexpr size_t kMaxOldLength = 210 * kMaxSampleRate / 8000;  // 1260

  // Returns the expanded length; writes the old length and expand period.
  size_t GetExpandedSignal(size_t* old_length, size_t* expand_period);
  // Q14 level that brings the input toward the expanded signal's energy.
  int16_t SignalScaling(const int16_t* input, size_t input_length, const int16_t* expanded_signal) const;
  void Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                  size_t expanded_length);
  size_t CorrelateAndPeakSearch(size_t start_position, size_t input_length, size_t expand_period) const;

  const int fs_hz_;
  const size_t num_channels_;
  const int fs_mult_;
  const size_t timestamps_per_call_;
  Expand* expand_;
  SyncBuffer* sync_buffer_;
  int16_t expanded_downsampled_[kExpandDownsampLength];
  int16_t input_downsampled_[kInputDownsampLength];
  AudioMultiVector expanded_;
  std::vector<int16_t> temp_data_;
  // Scratch reused across calls.
  AudioMultiVector input_vector_;
  AudioMultiVector expanded_temp_;
  std::vector<int16_t> input_channel_;
  std::vector<int16_t> expanded_channel_;
};

}  // namespace zvmorvik

#endif  // KIVO_AUDIO_JITTER_MERGE_H_

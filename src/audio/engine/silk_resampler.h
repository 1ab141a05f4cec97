// SilkResampler: converts blocks of 16-bit interleaved PCM between sample
// rates and between one and two channels, over the fixed-point mono
// resampler (dsp/resample/silk_api.h), one instance per channel. It keeps
// the output length exact over a stream of blocks whose sizes do not convert
// to whole samples, and after 2000 ms of stereo input picks (L - R) / 2 as
// the down-mix when the channels measure inverted. The core only ever sees
// whole batches (dsp/resample/icm_stream.h): blocks that are not whole 10 ms
// (512 or 1024 samples at 44.1 kHz) keep the signal continuous at the cost
// of one batch (10 ms for common rates) of delay, given once.
// Not synchronised: each owner calls it from one thread at a time. Working
// frames and the per-channel resamplers are made on first need and only
// grow, so a stream of stable format does not allocate.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/engine/audio_frame.h"
#include "dsp/resample/icm_stream.h"
#include "dsp/resample/silk_api.h"
#include "dsp/resample/ulma_resample.h"

namespace zvmorvik::audio {

class SilkResampler {
 public:
  SilkResampler();
  SilkResampler(const SilkResampler&) = delete;
  SilkResampler& operator=(const SilkResampler&) = delete;
  virtual ~SilkResampler();

  // Nothing happens when all four equal the present ones. Otherwise the
  // rate-conversion state, the sample carry and the down-mix measurement
  // restart for the new configuration.
  void Config(int in_rate, int in_channels, int out_rate, int out_channels);
  // Converts one block (no-op for a null or empty input). Rate conversion
  // writes the output from its start; a block that only needs copying is
  // appended to what the output holds. The output then takes the input's
  // description with the configured output rate and channels. `out` must
  // not be null.
  void Resample(AudioFrame* in, AudioFrame* out);

  // out rate × in bytes / in rate, plus 2 when not exact; 0 without a rate.
  int GetOutputLengthInBytes(int in_bytes) const;
  // Bytes of output for `in_bytes` of input, carrying the fraction of a
  // sample to the next call so that a stream keeps the exact count (kept
  // as an integer remainder, so it never drifts).
  int GetExactOutputLengthInBytes(int in_bytes);

  // For tests.
  float sample_carry() const {
    return in_rate_ > 0 ? static_cast<float>(carry_remainder_) / static_cast<float>(in_rate_) : 0.0f;
  }
  bool difference_downmix() const { return difference_downmix_; }
  bool initialised() const { return initialised_; }
  const zv_SKP_Silk_resampler_state_struct& silk_state() const { return silk_state_; }

 private:
  void ProcessSameDataFormat(AudioFrame* in, AudioFrame* out);
  void ProcessSameSampleRate(AudioFrame* in, AudioFrame* out);
  void ProcessDiffSampleRate(AudioFrame* in, AudioFrame* out);
  void StereoToMono(AudioFrame* in, AudioFrame* out);
  void MonoToStereo(AudioFrame* in, AudioFrame* out);
  void ConvertInterleavedToNonInterleaved(AudioFrame* in);
  void ConvertNonInterleavedToInterleaved(AudioFrame* out);
  void ResampleInternal(AudioFrame* in, AudioFrame* out);
  void JudgeChannelRelation(AudioFrame* in);
  void EnsureChannelFrames();

  zv_SKP_Silk_resampler_state_struct silk_state_{};
  bool initialised_ = false;
  bool init_ok_ = false;
  int32_t in_rate_ = 0;
  int32_t in_channels_ = 0;
  int32_t out_rate_ = 0;
  int32_t out_channels_ = 0;
  std::unique_ptr<SilkResampler> left_resampler_;
  std::unique_ptr<SilkResampler> right_resampler_;
  std::unique_ptr<AudioFrame> left_in_;
  std::unique_ptr<AudioFrame> right_in_;
  std::unique_ptr<AudioFrame> left_out_;
  std::unique_ptr<AudioFrame> right_out_;
  AudioFrame work_;
  int64_t carry_remainder_ = 0;  // (samples so far × out rate) mod in rate
  // Whole-batch feeding; made with the core, kept across configurations.
  std::unique_ptr<MORVIK_icm_stream> stream_;
  bool stream_ok_ = false;
  // Rates the core cannot turn into one continuous stream (a clock a little
  // off its nominal rate: 44,101 Hz) run on the voice-pipeline converter,
  // which carries their phase across blocks; made with the core.
  struct UlmaCloser {
    void operator()(MORVIK_ulma_resample* r) const { MORVIK_ulma_resample_close(r); }
  };
  std::unique_ptr<MORVIK_ulma_resample, UlmaCloser> unstreamed_;
  uint32_t correlation_window_ms_ = 2000;
  double correlation_threshold_ = -0.8;
  uint32_t inverted_count_ = 0;
  uint32_t regular_count_ = 0;
  bool difference_downmix_ = false;
  uint32_t measured_ms_ = 0;
};

}  // namespace zvmorvik::audio

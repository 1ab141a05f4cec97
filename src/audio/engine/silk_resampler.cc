/*
 * Converts blocks of 16-bit PCM between sample rates and between mono and stereo. Config fixes the
 * two formats and drops what the last pair left behind; Resample then picks a path for each block,
 * comparing rates first and channels second. A rate change runs on mono samples in
 * ResampleInternal: stereo to mono is mixed down before it, mono to stereo is doubled after it,
 * and stereo to stereo goes through two child resamplers. Filter history, the fractional sample
 * count and the downmix choice carry over between blocks, so one object serves one stream, fed in
 * order.
 */
#include "audio/engine/silk_resampler.h"

#include <cmath>
#include <cstring>

#include "audio/engine/pcm_utils.h"
#include "base/log/zvc_log.h"

namespace zvmorvik::audio {
namespace {

constexpr char kTag[] = "AudioEngine : SilkResampler";
constexpr char kLogFile[] = "AudioEffect/audio_silk_resampler";

bool ValidChannels(int32_t channels) { return channels == 1 || channels == 2; }

}  // namespace

SilkResampler::SilkResampler() = default;

SilkResampler::~SilkResampler() {
  if (initialised_) zv_SKP_Silk_resampler_clear(&silk_state_);
}

void SilkResampler::Config(int in_rate, int in_channels, int out_rate, int out_channels) {
  // An unchanged format must keep the filter history and the carry, so repeating the same Config
  // between blocks does not disturb the stream.
  if (in_rate == in_rate_ && in_channels == in_channels_ && out_rate == out_rate_ &&
      out_channels == out_channels_) {
    return;
  }
  left_resampler_.reset();
  right_resampler_.reset();
  left_in_.reset();
  right_in_.reset();
  left_out_.reset();
  right_out_.reset();
  if (initialised_) zv_SKP_Silk_resampler_clear(&silk_state_);
  initialised_ = false;
  init_ok_ = false;
  stream_ok_ = false;
  unstreamed_.reset();
  carry_remainder_ = 0;
  measured_ms_ = 0;
  inverted_count_ = 0;
  regular_count_ = 0;
  difference_downmix_ = false;
  in_rate_ = in_rate;
  in_channels_ = in_channels;
  out_rate_ = out_rate;
  out_channels_ = out_channels;
}

// An estimate from the rates alone that leaves the carry untouched. A remainder adds one whole
// sample: 98 bytes from 48000 to 16000 Hz give 32 and a remainder, so 34.
int SilkResampler::GetOutputLengthInBytes(int in_bytes) const {
  if (in_rate_ <= 0 || in_bytes <= 0) return 0;
  const int64_t product = static_cast<int64_t>(out_rate_) * in_bytes;
  return static_cast<int>(product / in_rate_ + (product % in_rate_ != 0 ? 2 : 0));
}

// Each call moves the carry on, so it must run once per block. From 48000 to 16000 Hz, blocks of
// 10 samples give 3, 3 and 4 samples (6, 6 and 8 bytes): the remainders 16000 and 32000 are
// carried until they make a whole sample.
int SilkResampler::GetExactOutputLengthInBytes(int in_bytes) {
  if (in_rate_ <= 0 || out_rate_ <= 0 || in_bytes <= 0) return 0;
  // Checked on samples, so a result is never half a sample.
  const int64_t total = carry_remainder_ + static_cast<int64_t>(in_bytes / 2) * out_rate_;
  carry_remainder_ = total % in_rate_;
  return static_cast<int>(2 * (total / in_rate_));
}

void SilkResampler::Resample(AudioFrame* in, AudioFrame* out) {
  if (in == nullptr || out == nullptr || in->data == nullptr || in->length <= 0) return;
  if (in_rate_ != out_rate_) {
    ProcessDiffSampleRate(in, out);
  } else if (in_channels_ != out_channels_) {
    ProcessSameSampleRate(in, out);
  } else {
    ProcessSameDataFormat(in, out);
  }
  out->CopyInfo(in);
  // Written after CopyInfo so that rate and channels describe the output, not the input.
  out->sample_rate = static_cast<uint32_t>(out_rate_);
  out->channels = static_cast<uint32_t>(out_channels_);
  out->samples_per_channel =
      out_channels_ > 0 ? static_cast<uint32_t>(out->length / 2 / out_channels_) : 0;
}

// Appends after what `out` already holds, whereas the converting paths set its length to 0 first.
void SilkResampler::ProcessSameDataFormat(AudioFrame* in, AudioFrame* out) { out->AppendData(in->data, in->length); }

void SilkResampler::ProcessSameSampleRate(AudioFrame* in, AudioFrame* out) {
  if (in_channels_ == 1 && out_channels_ == 2) {
    MonoToStereo(in, out);
  } else if (in_channels_ == 2 && out_channels_ == 1) {
    StereoToMono(in, out);
  }
}

void SilkResampler::ProcessDiffSampleRate(AudioFrame* in, AudioFrame* out) {
  // Only mono and stereo are interleaved layouts this class understands.
  if (!ValidChannels(in_channels_) || !ValidChannels(out_channels_)) return;
  if (in_channels_ == 2 && out_channels_ == 1) {
    StereoToMono(in, &work_);
    ResampleInternal(&work_, out);
  } else if (in_channels_ == 2 && out_channels_ == 2) {
    // The children are made as a pair, so testing the left one is enough. Both are mono to mono,
    // which sends them straight to ResampleInternal with a filter history of their own.
    if (!left_resampler_) {
      left_resampler_ = std::make_unique<SilkResampler>();
      right_resampler_ = std::make_unique<SilkResampler>();
      left_resampler_->Config(in_rate_, 1, out_rate_, 1);
      right_resampler_->Config(in_rate_, 1, out_rate_, 1);
    }
    EnsureChannelFrames();
    ConvertInterleavedToNonInterleaved(in);
    // An empty input makes the child's Resample return without touching its output; without this
    // reset the previous block would be interleaved again.
    left_out_->length = 0;
    right_out_->length = 0;
    left_resampler_->Resample(left_in_.get(), left_out_.get());
    right_resampler_->Resample(right_in_.get(), right_out_.get());
    ConvertNonInterleavedToInterleaved(out);
  } else {
    // ResampleInternal clears and resizes its output before it reads its input, so the two must be
    // different frames.
    if (!work_.Deepcopy(*in)) return;
    ResampleInternal(&work_, out);
    if (out_channels_ == 2) {
      // Mono result duplicated into both channels.
      MonoToStereo(out, &work_);
      out->length = 0;
      out->AppendData(work_.data, work_.length);
    }
  }
}

void SilkResampler::EnsureChannelFrames() {
  if (!left_in_) left_in_ = std::make_unique<AudioFrame>();
  if (!right_in_) right_in_ = std::make_unique<AudioFrame>();
  if (!left_out_) left_out_ = std::make_unique<AudioFrame>();
  if (!right_out_) right_out_ = std::make_unique<AudioFrame>();
}

void SilkResampler::StereoToMono(AudioFrame* in, AudioFrame* out) {
  const int pairs_bytes = in->length & ~3;  // whole stereo pairs
  out->length = 0;
  if (pairs_bytes < 4 || !out->ReSize(pairs_bytes / 2)) return;
  // Judged before the conversion, so a changed downmix choice already applies to this block.
  JudgeChannelRelation(in);
  zvg_channel_convert_down_with_mix_ex(16, in->data, pairs_bytes, out->data, difference_downmix_);
  out->length = pairs_bytes / 2;
}

void SilkResampler::MonoToStereo(AudioFrame* in, AudioFrame* out) {
  const int bytes = in->length & ~1;
  out->length = 0;
  if (bytes < 2 || !out->ReSize(2 * bytes)) return;
  zvg_channel_convert_up(16, in->data, bytes, out->data);
  out->length = 2 * bytes;
}

void SilkResampler::ConvertInterleavedToNonInterleaved(AudioFrame* in) {
  const int pairs_bytes = in->length & ~3;
  const int half = pairs_bytes / 2;
  left_in_->length = 0;
  right_in_->length = 0;
  if (half < 2 || !left_in_->ReSize(half) || !right_in_->ReSize(half)) return;
  zvg_channel_convert_down_to_l(16, in->data, pairs_bytes, left_in_->data);
  zvg_channel_convert_down_to_r(16, in->data, pairs_bytes, right_in_->data);
  left_in_->length = half;
  right_in_->length = half;
}

void SilkResampler::ConvertNonInterleavedToInterleaved(AudioFrame* out) {
  // The shorter channel sets the length, so a channel that came out empty yields an empty block.
  int n = left_out_->length;
  if (right_out_->length < n) n = right_out_->length;
  out->length = 0;
  if (n < 2 || !out->ReSize(2 * n)) return;
  zvg_channel_convert_up_with_lr(16, left_out_->data, right_out_->data, n, out->data);
  out->length = 2 * n;
}

void SilkResampler::ResampleInternal(AudioFrame* in, AudioFrame* out) {
  out->length = 0;
  if (in_rate_ <= 0 || out_rate_ <= 0) return;
  if (!initialised_) {
    init_ok_ = zv_SKP_Silk_resampler_init(&silk_state_, in_rate_, out_rate_) == 0;
    // Set even when the set-up fails, so that a bad rate pair is not tried again on every block.
    initialised_ = true;
    if (init_ok_) {
      if (!stream_) stream_ = std::make_unique<MORVIK_icm_stream>();
      // Built from silk_state_, so it has to follow a successful core set-up.
      stream_ok_ = MORVIK_icm_stream_init(stream_.get(), &silk_state_) == 0;
      // Equal rates and the exact 2x up-sampler take blocks of any size;
      // the others that have no stream go to the converter, whose count is
      // the same running floor as GetExactOutputLengthInBytes, both starting
      // here.
      const bool any_block = silk_state_.pre_downsamplers + silk_state_.post_upsamplers == 0 &&
                             (silk_state_.resample_function == MORVIK_icm_resampler_private_copy ||
                              silk_state_.resample_function == MORVIK_icm_resampler_private_up2_HQ_wrapper);
      if (!stream_ok_ && !any_block) unstreamed_.reset(MORVIK_ulma_resample_open(in_rate_, out_rate_));
    } else {
      // Logged once per configuration: Config resets initialised_.
      zvf_log(kLevelError, kLogFile, __LINE__, __func__,
              "%s resampler set-up failed for %d -> %d Hz; output is silence", kTag, in_rate_, out_rate_);
    }
  }
  const int in_samples = in->length / 2;
  if (in_samples < 1) return;
  // The whole-batch path writes exactly the count asked for; the core fed
  // directly (rates without a whole batch) may write the ceiling.
  const int64_t ceiling = (static_cast<int64_t>(in_samples) * out_rate_ + in_rate_ - 1) / in_rate_;
  // Two bytes per sample, with two samples to spare. The carry stays below in_rate_, so the exact
  // count cannot exceed the ceiling: 10 samples from 48000 to 16000 Hz have a ceiling of 4, room
  // for 12 bytes, and use 6 or 8.
  const int64_t capacity = 2 * (ceiling + 2);
  if (capacity > INT32_MAX || !out->ReSize(static_cast<int>(capacity))) return;
  // Taken after the early returns, so a block that is not converted leaves the carry alone.
  const int exact = GetExactOutputLengthInBytes(in->length);
  auto* dst = reinterpret_cast<int16_t*>(out->data);
  const auto* src = reinterpret_cast<const int16_t*>(in->data);
  if (init_ok_ && stream_ok_) {
    MORVIK_icm_stream_run(stream_.get(), &silk_state_, src, in_samples, dst, exact / 2);
  } else if (init_ok_ && unstreamed_ != nullptr) {
    MORVIK_ulma_resample_run(unstreamed_.get(), src, in_samples, dst);
  } else if (init_ok_) {
    zv_SKP_Silk_resampler(&silk_state_, dst, src, in_samples);
  } else {
    // Silence of the full length keeps the output's timing when the core could not be set up.
    std::memset(out->data, 0, static_cast<size_t>(exact));
  }
  out->length = exact;
}

// Each block inside the window casts one vote, whatever its length. The first block past the
// window settles the matter and clears the votes, so later blocks change nothing until Config
// starts a new window.
void SilkResampler::JudgeChannelRelation(AudioFrame* in) {
  if (in->length < 2) return;
  const uint32_t frame_bits = in->channels * in->bits_per_sample;
  uint32_t ms = 0;
  // Guards both divisions. A 1920-byte block of 16-bit stereo at 48000 Hz has 32 bits per frame,
  // so 480 samples per channel and 10 ms.
  if (frame_bits >= 8 && in_rate_ > 0) {
    const uint64_t samples_per_channel = static_cast<uint64_t>(in->length) / (frame_bits / 8);
    ms = static_cast<uint32_t>(samples_per_channel * 1000 / static_cast<uint64_t>(in_rate_));
  }
  measured_ms_ += ms;
  if (measured_ms_ <= correlation_window_ms_) {
    EnsureChannelFrames();
    ConvertInterleavedToNonInterleaved(in);
    const int n = in->length / 4;
    // A failed split leaves the channel frames empty; the block then casts no vote, though its
    // time has been counted.
    if (n < 1 || left_in_->length < 2 * n) return;
    const double r = zvg_rxy(reinterpret_cast<const int16_t*>(left_in_->data),
                             reinterpret_cast<const int16_t*>(right_in_->data), n);
    if (r < correlation_threshold_) {
      ++inverted_count_;
    } else {
      ++regular_count_;
    }
  } else if (inverted_count_ != 0 || regular_count_ != 0) {
    // A tie keeps the ordinary downmix. Channels of opposite sign cancel when summed, which is why
    // a majority of inverted blocks switches the mode.
    if (inverted_count_ > regular_count_) {
      difference_downmix_ = true;
      zvf_log(kLevelInfo, kLogFile, __LINE__, __func__, "%s detect negative correlation channels! ", kTag);
    }
    inverted_count_ = 0;
    regular_count_ = 0;
  }
}

}  // namespace zvmorvik::audio

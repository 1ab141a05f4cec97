/*
 * Raises 16-bit samples by a fixed factor, then pulls loud passages back down with a
 * level-dependent gain. ApplyDigitalVolume writes the boosted samples to a 32-bit buffer,
 * LevelRunAPIIntin turns them into a peak envelope in dB, and DynamicRunAPIIntinsout maps that
 * envelope through a piecewise curve, smooths the gain and writes the result back into the frame.
 * The envelope and the smoothed gain carry over from frame to frame. InitAPI has to run for the
 * current format first, because the fall rate and the smoothing coefficients depend on the sample
 * rate.
 */
#include "audio/effects/volume_digital_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "audio/engine/audio_frame.h"

namespace zvmorvik::audio {
namespace {

// One entry more than 32768, so the magnitude of sample -32768 is still a valid index.
constexpr int kDbShortSize = 32769;
constexpr int kMinBoost = 1;
constexpr int kMaxBoost = 50;

float g_db_short[kDbShortSize];
std::once_flag g_db_short_once;

// Factor of boost b (volume 100 + b): 10^((b + 1) / 40), +1 dB at 101 up
// to +25.5 dB at 150 in 0.5 dB steps.
const float* BoostTable() {
  static const struct Table {
    float values[kMaxBoost + 1];
    Table() {
      values[0] = 1.0f;
      for (int b = kMinBoost; b <= kMaxBoost; ++b) {
        values[b] = std::pow(10.0f, static_cast<float>(b + 1) / 40.0f);
      }
    }
  } table;
  return table.values;
}

// a = 0.05^(1 / (T / 1000 × fs)): after T ms 5 % of the distance remains.
void SmoothingCoefficients(float time_ms, int32_t sample_rate, float* a, float* one_minus_a) {
  if (sample_rate <= 0 || time_ms <= 0.0f) {
    *a = 0.5f;
    *one_minus_a = 0.5f;
    return;
  }
  const float samples = time_ms / 1000.0f * static_cast<float>(sample_rate);
  *a = std::pow(0.05f, 1.0f / samples);
  *one_minus_a = 1.0f - *a;
}

// The smoothed gain lags behind a sudden peak, so a product can still leave the 16-bit range;
// converting such a float directly would be undefined.
inline int16_t ClampTrunc(float v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);  // truncation toward zero
}

}  // namespace

const float* VolumeDigitalProcessor::DbShortTable() {
  std::call_once(g_db_short_once, [] {
    // Silence gives minus infinity, so the std::max in LevelRunAPIIntin picks the falling envelope
    // instead.
    g_db_short[0] = -std::numeric_limits<float>::infinity();
    for (int i = 1; i < kDbShortSize; ++i) {
      g_db_short[i] = static_cast<float>(20.0 * std::log10(static_cast<double>(i) / 32768.0));
    }
  });
  return g_db_short;
}

VolumeDigitalProcessor::VolumeDigitalProcessor() = default;

void VolumeDigitalProcessor::InitAPI() {
  dynamic_ = DynamicMonoChannelMemory{};
  dynamic_.smoothed_gain = 1.0f;
  dynamic_.last_target = 1.0f;
  dynamic_.num_points = 2;
  dynamic_.x_db[0] = -4.5f;
  dynamic_.y_db[0] = -4.5f;
  dynamic_.x_db[1] = -4.4975038f;
  dynamic_.y_db[1] = -4.4975042f;
  dynamic_.slope_below = 1.0f;
  dynamic_.intercept_db = -3.0f;
  dynamic_.limiter_on = true;
  dynamic_.attack_ms = 1.0f;
  dynamic_.release_ms = 130.0f;
  dynamic_.sample_rate = static_cast<int32_t>(sample_rate_);
  // Derives segments and coefficients from the fields above, so it must follow them.
  DynamicCalcuAPI(&dynamic_);

  level_release_ms_ = 250.0f;
  level_.envelope_db = -150.0f;
  // The envelope falls 80 dB per release time: at 48000 Hz, 80000 / (250 × 48000) is about 0.0067
  // dB per step.
  level_.fall_db_per_sample =
      sample_rate_ > 0 ? 80000.0f / (level_release_ms_ * static_cast<float>(sample_rate_)) : 0.0f;
  DbShortTable();
  set_up_ = true;
  ++init_count_;
}

// Turns the curve points into lines giving gain (output minus input, hence the -1) as slope ×
// level + offset. With the InitAPI points, segment 0 has slope 0 and offset 0, so levels up to
// -4.5 dB keep unity gain.
void VolumeDigitalProcessor::DynamicCalcuAPI(DynamicMonoChannelMemory* s) {
  const int n = s->num_points;
  if (n < 1 || n > DynamicMonoChannelMemory::kMaxPoints) return;
  s->gain_slope[0] = s->slope_below - 1.0f;
  s->gain_offset[0] = s->y_db[0] - s->slope_below * s->x_db[0];
  for (int i = 1; i < n; ++i) {
    const float dx = s->x_db[i] - s->x_db[i - 1];
    // Two points at the same input level would divide by zero; the previous segment's line is
    // reused.
    if (dx == 0.0f) {
      s->gain_slope[i] = s->gain_slope[i - 1];
      s->gain_offset[i] = s->gain_offset[i - 1];
      continue;
    }
    s->gain_slope[i] = (s->y_db[i] - s->y_db[i - 1]) / dx - 1.0f;
    s->gain_offset[i] = (s->x_db[i] * s->y_db[i - 1] - s->x_db[i - 1] * s->y_db[i]) / dx;
  }
  const float x_last = s->x_db[n - 1];
  // With the InitAPI values this slope is about -0.667, so output rises roughly 1 dB for 3 dB of
  // input.
  s->gain_slope[n] = x_last != 0.0f ? (s->y_db[n - 1] - s->intercept_db) / x_last - 1.0f : 0.0f;
  s->gain_offset[n] = s->intercept_db;
  const float denominator = s->gain_slope[n] + 1.0f;
  // Input level at which the last line reaches 0 dB output, about 9.0 dB with the InitAPI values.
  s->limit_level_db = denominator > 0.0f ? -s->intercept_db / denominator : -1.0f;
  SmoothingCoefficients(s->attack_ms, s->sample_rate, &s->attack1, &s->attack2);
  SmoothingCoefficients(s->release_ms, s->sample_rate, &s->release1, &s->release2);
}

void VolumeDigitalProcessor::CheckBuffer(int samples) {
  if (samples < 1) return;
  const size_t bytes = static_cast<size_t>(samples) * 4;
  boosted_.EnsureCapacity(bytes);
  level_db_.EnsureCapacity(bytes);
  gain_db_.EnsureCapacity(bytes);
  target_gain_.EnsureCapacity(bytes);
  smooth_gain_.EnsureCapacity(bytes);
}

void VolumeDigitalProcessor::LevelRunAPIIntin(LevelChannelMemory* state, const int32_t* samples, int count,
                                              float* levels) {
  const float* db_short = DbShortTable();
  auto level_of = [db_short](int64_t magnitude) {
    // Boosted samples can exceed the table's range, so larger magnitudes are computed directly.
    if (magnitude <= 32768) return db_short[magnitude];
    return 20.0f * std::log10(static_cast<float>(magnitude) / 32768.0f);
  };
  float envelope = state->envelope_db;
  if (channels_ == 1) {
    for (int i = 0; i < count; ++i) {
      const float level = level_of(std::llabs(static_cast<int64_t>(samples[i])));
      // Rises at once to a louder level, otherwise falls by a fixed step.
      envelope = std::max(level, envelope - state->fall_db_per_sample);
      levels[i] = envelope;
    }
  } else if (channels_ == 2) {
    for (int j = 0; j < count / 2; ++j) {
      const int64_t l = std::llabs(static_cast<int64_t>(samples[2 * j]));
      const int64_t r = std::llabs(static_cast<int64_t>(samples[2 * j + 1]));
      // The louder channel sets one level for the pair, so both get the same gain and the stereo
      // balance holds.
      const float level = level_of(std::max(l, r));
      envelope = std::max(level, envelope - state->fall_db_per_sample);
      levels[j] = envelope;
    }
  } else {
    return;
  }
  state->envelope_db = envelope;
}

void VolumeDigitalProcessor::GaindToGain(const float* target, float* smoothed, float* state, float* last_target,
                                         float attack1, float attack2, float release1, float release2,
                                         int count) {
  float g = *state;
  for (int i = 0; i < count; ++i) {
    const float t = target[i];
    // A falling gain uses the fast attack and a rising one the slow release. The first coefficient
    // of each pair weights the old gain, so swapping a pair would nearly remove the smoothing.
    if (t <= g) {
      g = t * attack2 + g * attack1;
    } else {
      g = t * release2 + g * release1;
    }
    smoothed[i] = g;
  }
  *state = g;
  if (count > 0) *last_target = target[count - 1];
}

void VolumeDigitalProcessor::DynamicRunAPIIntinsout(DynamicMonoChannelMemory* s, const int32_t* samples,
                                                    const float* levels, int count, int16_t* out) {
  int positions = 0;
  if (channels_ == 1) {
    positions = count;
  } else if (channels_ == 2) {
    positions = count / 2;
  } else {
    return;
  }
  auto* gain_db = reinterpret_cast<float*>(gain_db_.data());
  auto* target = reinterpret_cast<float*>(target_gain_.data());
  auto* smoothed = reinterpret_cast<float*>(smooth_gain_.data());
  const int n = s->num_points;
  const bool limit = s->limiter_on && s->limit_level_db != -1.0f;
  for (int j = 0; j < positions; ++j) {
    const float level = levels[j];
    // Levels beyond the last point stay on the extra segment n.
    int segment = n;
    if (level <= s->x_db[0]) {
      segment = 0;
    } else {
      for (int i = 1; i < n; ++i) {
        if (level <= s->x_db[i]) {
          segment = i;
          break;
        }
      }
    }
    float g = level * s->gain_slope[segment] + s->gain_offset[segment];
    // Cancels the excess so the output sits at 0 dB. With the InitAPI curve, +6 dB gets about -7
    // dB from the last segment, while +12 dB is past the limit level and gets -12 dB.
    if (limit && level > s->limit_level_db) g = -level;
    gain_db[j] = g;
    target[j] = std::pow(10.0f, g / 20.0f);
  }
  GaindToGain(target, smoothed, &s->smoothed_gain, &s->last_target, s->attack1, s->attack2, s->release1,
              s->release2, positions);
  if (channels_ == 1) {
    for (int j = 0; j < positions; ++j) out[j] = ClampTrunc(static_cast<float>(samples[j]) * smoothed[j]);
  } else {
    for (int j = 0; j < positions; ++j) {
      out[2 * j] = ClampTrunc(static_cast<float>(samples[2 * j]) * smoothed[j]);
      out[2 * j + 1] = ClampTrunc(static_cast<float>(samples[2 * j + 1]) * smoothed[j]);
    }
  }
}

void VolumeDigitalProcessor::ApplyDigitalVolume(AudioFrame* frame, int boost) {
  if (frame == nullptr) return;
  // Carried state belongs to one format, so a change restarts it before any sample is processed.
  if (frame->sample_rate != sample_rate_ || frame->channels != channels_) {
    sample_rate_ = frame->sample_rate;
    channels_ = frame->channels;
    InitAPI();
  }
  if (sample_rate_ == 0 || channels_ == 0) return;
  if (!set_up_) InitAPI();
  if (frame->data == nullptr) return;
  const int samples = frame->length / 2;
  if (samples < 1) return;
  // More than two channels keep the samples of the linear stage.
  if (channels_ != 1 && channels_ != 2) return;
  // Keeps the index inside the boost table.
  if (boost < kMinBoost) boost = kMinBoost;
  if (boost > kMaxBoost) boost = kMaxBoost;
  CheckBuffer(samples);

  const float factor = BoostTable()[boost];
  auto* pcm = reinterpret_cast<int16_t*>(frame->data);
  auto* boosted = reinterpret_cast<int32_t*>(boosted_.data());
  // At boost 50 the factor is about 18.8, so full scale reaches roughly 617000, which needs 32
  // bits. The separate buffer also lets the output overwrite pcm.
  for (int i = 0; i < samples; ++i) boosted[i] = static_cast<int32_t>(static_cast<float>(pcm[i]) * factor);

  auto* levels = reinterpret_cast<float*>(level_db_.data());
  LevelRunAPIIntin(&level_, boosted, samples, levels);
  DynamicRunAPIIntinsout(&dynamic_, boosted, levels, samples, pcm);
}

}  // namespace zvmorvik::audio

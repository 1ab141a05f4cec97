/*
 * Generates noise, filtered noise, sines and a rising sweep, either alone or combined with input
 * samples. Calcu turns the level, frequency and kind into an amplitude, a phase increment and
 * filter pointers; Run then picks a routine by kind. Seed, phase, sweep counter and filter
 * histories live in the caller's record, so consecutive blocks continue one signal. Reset restarts
 * that running state and leaves the settings alone; it has to come before the first Run. The `_f`
 * functions use the same sine oscillator for integer or float output.
 */
#include "dsp/voice_changer_blocks/generator.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/base/sample_convert.h"
#include "dsp/filter/filter.h"
#include "dsp/voice_changer_blocks/generator_tables.h"
#include "dsp/voice_changer_blocks/random.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kHalfPi = 1.5707963267948966;
// Sine values per channel that one pass produces before the phase is reduced.
constexpr int32_t kSineChunk = 2112;
// Noise values per channel filtered in one pass (within MORVIK_iirtmp's bound
// for the 21-coefficient speech models).
constexpr int32_t kNoiseChunk = 1024;

// 10^((level + offset)/20)·32768: sum and division in single precision, the
// power and product in double.
float LevelAmplitude(float level_db, float offset_db) {
  const float exponent = (level_db + offset_db) / 20.0f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)) * 32768.0);
}

// startPhase is read once after a Reset. Changing it later does not make a running oscillator
// jump.
void InitPhase(GeneratorState* g) {
  if (g->phaseInitialised == 0) {
    g->phase = g->startPhase;
    g->phaseInitialised = 1;
  }
}

// Keeps the phase in (−2π, 2π) between blocks.
void ReducePhase(GeneratorState* g) {
  const double p = static_cast<double>(g->phase) / kTwoPi;
  g->phase = static_cast<float>((p - std::trunc(p)) * kTwoPi);
}

// Advances the phase before each sample and returns sin(φ) in double.
inline double NextSin(GeneratorState* g) {
  g->phase += g->phaseIncrement;
  return std::sin(static_cast<double>(g->phase));
}

// The speech kind also draws Gaussian values; kinds not listed here fall to the uniform source.
bool IsGaussianSource(int32_t kind) {
  return kind == MORVIK_GEN_GAUSS || kind == MORVIK_GEN_PINK_GAUSS || kind == MORVIK_GEN_BROWN_GAUSS ||
         kind == MORVIK_GEN_LOWPASS_GAUSS || kind == MORVIK_GEN_SPEECH;
}

inline float NoiseValue(GeneratorState* g) {
  const float r = IsGaussianSource(g->kind) ? MORVIK_gauss(&g->seed, 0.0f, 1.0f)
                                            : MORVIK_uniform(&g->seed, -1.0f, 1.0f);
  return g->amplitude * r;
}

// Writes one generated value per frame (both samples of a stereo pair), alone
// or added to the input.
// Truncation toward zero into int32, saturating (NaN gives 0).
inline int32_t TruncInt32(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The sum is formed in double and saturated once. Both samples of a stereo pair receive the same
// value, so the noise is identical in left and right.
inline void Emit(const int16_t* in, int16_t* out, int32_t frame, int32_t channels, float value) {
  for (int32_t c = 0; c < channels; ++c) {
    const int32_t i = frame * channels + c;
    out[i] = in != nullptr ? MORVIK_saturate_s16(static_cast<double>(in[i]) + value) : MORVIK_saturate_s16(value);
  }
}

void RunWhite(GeneratorState* g, const int16_t* in, int32_t frames, int32_t channels, int16_t* out) {
  for (int32_t k = 0; k < frames; ++k) Emit(in, out, k, channels, NoiseValue(g));
}

// A filter with L coefficients needs L − 1 past values, so a length of history + 1 is the largest
// that fits. Calcu sets the pointers, so before it has run on a zero-filled record this test fails
// and nothing is written.
bool FilterUsable(const GeneratorState* g) {
  return g->numerator != nullptr && g->denominator != nullptr && g->numeratorLength >= 1 &&
         g->numeratorLength <= MORVIK_GEN_FILTER_HISTORY + 1 && g->denominatorLength >= 1 &&
         g->denominatorLength <= MORVIK_GEN_FILTER_HISTORY + 1;
}

void RunFiltered(GeneratorState* g, const int16_t* in, int32_t frames, int32_t channels, int16_t* out) {
  if (!FilterUsable(g)) return;
  int16_t noise[kNoiseChunk];
  for (int32_t done = 0; done < frames; done += kNoiseChunk) {
    const int32_t m = frames - done < kNoiseChunk ? frames - done : kNoiseChunk;
    // Noise is rounded into 16 bits before filtering, so its amplitude must stand clear of the
    // rounding steps; filterGain is applied only afterwards.
    for (int32_t k = 0; k < m; ++k) noise[k] = MORVIK_saturate_s16(NoiseValue(g));
    // Filters in place. The histories in the record carry the filter across chunks and calls, so a
    // chunk border leaves no break.
    MORVIK_iirtmp(noise, noise, m, g->filterOutputHistory, g->filterInputHistory, g->numerator, g->numeratorLength,
                  g->denominator, g->denominatorLength);
    for (int32_t k = 0; k < m; ++k) {
      // Offsetting a null pointer is undefined, so a missing input stays null and Emit writes the
      // noise alone.
      Emit(in + (in != nullptr ? done * channels : 0), out + done * channels, k, channels,
           g->filterGain * static_cast<float>(noise[k]));
    }
  }
}

void RunSine(GeneratorState* g, const int16_t* in, int32_t frames, int32_t channels, int16_t* out) {
  // Refused before the phase is touched, so an unknown sineMode neither writes output nor advances
  // the oscillator.
  if (in != nullptr && g->sineMode != 0 && g->sineMode != 1) return;
  InitPhase(g);
  float s[kSineChunk];
  for (int32_t done = 0; done < frames; done += kSineChunk) {
    const int32_t m = frames - done < kSineChunk ? frames - done : kSineChunk;
    const double a = g->amplitude;
    // One sine value per frame is computed ahead and then used for each channel, so stereo does
    // not double the frequency.
    for (int32_t k = 0; k < m; ++k) s[k] = static_cast<float>(a * NextSin(g));
    ReducePhase(g);
    for (int32_t k = 0; k < m; ++k) {
      for (int32_t c = 0; c < channels; ++c) {
        const int32_t i = (done + k) * channels + c;
        if (in == nullptr) {
          out[i] = MORVIK_saturate_s16(s[k]);
        } else if (g->sineMode == 0) {
          out[i] = MORVIK_saturate_s16(static_cast<double>(in[i]) + s[k]);
        } else {
          // The factor includes the amplitude: multiplying with a peak of 1 needs a level near
          // −90.3 dB, since 0 dB means 32768.
          out[i] = MORVIK_saturate_s16(static_cast<double>(in[i]) * s[k]);
        }
      }
    }
  }
}

// For this kind startPhase holds the duration in seconds. The phase grows with the square of the
// counter, so the frequency rises linearly. Once the duration has passed the counter stops and
// zeros are written; a Reset starts the sweep again.
void RunSweep(GeneratorState* g, int32_t n, int16_t* out) {
  const double rate = static_cast<double>(g->sampleRate);
  const double duration = g->startPhase;
  for (int32_t i = 0; i < n; ++i) {
    const double counter = static_cast<double>(g->sweepCounter);
    if (counter / rate <= duration) {
      const double v = g->amplitude * std::sin(static_cast<double>(g->phaseIncrement) * counter * counter);
      out[i] = MORVIK_saturate_s16(v);
      ++g->sweepCounter;
    } else {
      out[i] = 0;
    }
  }
}

}  // namespace

extern "C" {

// Clearing phaseInitialised makes the next sine run load startPhase again. The fixed seed makes
// noise repeat from the same starting point after each Reset.
void MORVIK_GeneratorReset_API(GeneratorState* g) {
  g->seed = MORVIK_GEN_SEED;
  g->sweepCounter = 0;
  std::memset(g->filterInputHistory, 0, sizeof(g->filterInputHistory));
  std::memset(g->filterOutputHistory, 0, sizeof(g->filterOutputHistory));
  g->phase = 0.0f;
  g->phaseInitialised = 0;
}

void MORVIK_GeneratorCalcu_API(GeneratorState* g) {
  const float level = g->levelDb;
  switch (g->kind) {
    case MORVIK_GEN_GAUSS:
      g->amplitude = LevelAmplitude(level, -10.0f);
      break;
    case MORVIK_GEN_UNIFORM:
      g->amplitude = LevelAmplitude(level, 0.0f);
      break;
    case MORVIK_GEN_PINK_GAUSS:
    case MORVIK_GEN_PINK_UNIFORM:
      g->amplitude = LevelAmplitude(level, g->kind == MORVIK_GEN_PINK_GAUSS ? -7.6f : -2.3f);
      g->numerator = MORVIK_bpink;
      g->denominator = MORVIK_apink;
      g->numeratorLength = g->denominatorLength = 6;
      g->filterGain = 1.0f;
      break;
    case MORVIK_GEN_BROWN_GAUSS:
    case MORVIK_GEN_BROWN_UNIFORM:
      g->amplitude = LevelAmplitude(level, g->kind == MORVIK_GEN_BROWN_GAUSS ? -14.3f : -13.0f);
      g->numerator = MORVIK_bbrown;
      g->denominator = MORVIK_abrown;
      g->numeratorLength = g->denominatorLength = 11;
      g->filterGain = 1.0f;
      break;
    case MORVIK_GEN_LOWPASS_GAUSS:
    case MORVIK_GEN_LOWPASS_UNIFORM:
      g->amplitude = LevelAmplitude(level, g->kind == MORVIK_GEN_LOWPASS_GAUSS ? -4.0f : 3.0f);
      g->numerator = MORVIK_bbut;
      g->denominator = MORVIK_abut;
      g->numeratorLength = g->denominatorLength = 2;
      g->filterGain = 1.0f;
      break;
    case MORVIK_GEN_SINE:
      g->amplitude = LevelAmplitude(level, 0.0f);
      // Radians per sample: 1000 Hz at 16 kHz gives 2π / 16 ≈ 0.3927.
      g->phaseIncrement = static_cast<float>(kTwoPi * static_cast<double>(g->frequencyHz) *
                                             static_cast<double>(1.0f / static_cast<float>(g->sampleRate)));
      break;
    case MORVIK_GEN_SWEEP:
      g->amplitude = LevelAmplitude(level, 0.0f);
      // Chosen so the sweep ends at half the sample rate. For 2 s at 16 kHz the increment is about
      // 4.909e-5; at counter 32,000 the phase slope, 2 × increment × counter, reaches π per
      // sample.
      g->phaseIncrement = static_cast<float>(kHalfPi / static_cast<double>(g->startPhase) /
                                             static_cast<double>(g->sampleRate));
      break;
    // The noise amplitude comes from the table entry whose rate matches exactly: 16000 gives
    // 508.0643 × 0.1 ≈ 50.8. The level acts through filterGain after the filter, where −30 dB
    // means a gain of 1.
    case MORVIK_GEN_SPEECH: {
      struct Model {
        int32_t rate;
        const float* a;
        float c;
      };
      static const Model kModels[] = {{8000, MORVIK_a8, 2665.0679f},   {16000, MORVIK_a16, 508.0643f},
                                      {24000, MORVIK_a24, 67.03935f},  {32000, MORVIK_a32, 31.672977f},
                                      {44100, MORVIK_a441, 22.587057f}, {48000, MORVIK_a48, 22.808062f}};
      for (const Model& m : kModels) {
        if (m.rate == g->sampleRate) {
          g->denominator = m.a;
          g->amplitude = m.c;
        }
      }
      g->amplitude *= 0.1f;
      g->numerator = MORVIK_ball;
      g->numeratorLength = 1;
      g->denominatorLength = MORVIK_SPEECH_MODEL_LENGTH;
      g->filterGain = static_cast<float>(std::pow(10.0, static_cast<double>((level + 30.0f) / 20.0f)));
      break;
    }
    default:
      break;
  }
}

void MORVIK_GeneratorRun_API(GeneratorState* g, const int16_t* in, int32_t n, int16_t* out) {
  if (g == nullptr || out == nullptr || n <= 0) return;
  // Any channel count other than 1 is treated as stereo. With an odd n the leftover sample is not
  // written.
  const int32_t channels = g->channels == 1 ? 1 : 2;
  const int32_t frames = n / channels;
  switch (g->kind) {
    case MORVIK_GEN_GAUSS:
    case MORVIK_GEN_UNIFORM:
      RunWhite(g, in, frames, channels, out);
      break;
    case MORVIK_GEN_SINE:
      RunSine(g, in, frames, channels, out);
      break;
    case MORVIK_GEN_SWEEP:
      // The sweep ignores the input and exists for mono only; in stereo out stays untouched.
      if (channels == 1) RunSweep(g, n, out);
      break;
    default:
      // Relies on the filtered kinds being numbered without foreign kinds between pink Gaussian
      // and speech.
      if (g->kind >= MORVIK_GEN_PINK_GAUSS && g->kind <= MORVIK_GEN_SPEECH) RunFiltered(g, in, frames, channels, out);
      break;
  }
}

// The echo block takes its delay curve from here. The offset is added before truncation: amplitude
// 48 and offset 120 give values from 72 to 168. The kind is not checked, so the caller must have
// set up the phase increment.
void MORVIK_GeneratorSINmonoRun_API_f(GeneratorState* g, int32_t* out, int32_t n, float offset) {
  if (g == nullptr || out == nullptr || n <= 0) return;
  InitPhase(g);
  const double a = g->amplitude;
  for (int32_t i = 0; i < n; ++i) out[i] = TruncInt32(NextSin(g) * a + static_cast<double>(offset));
  ReducePhase(g);
}

// Ignores the amplitude and returns the bare sine within ±1.
void MORVIK_GeneratorNormalizeSINmonoRun_API_f(GeneratorState* g, float* out, int32_t n) {
  if (g == nullptr || out == nullptr || n <= 0) return;
  InitPhase(g);
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(NextSin(g));
  ReducePhase(g);
}

// Float version of the sine routine: same sineMode meaning, but no saturation and no channel
// handling, so each of the n values advances the phase.
void MORVIK_GeneratorSINRun_API_f(GeneratorState* g, const float* in, int32_t n, float* out) {
  if (g == nullptr || out == nullptr || n <= 0 || g->kind != MORVIK_GEN_SINE) return;
  if (in != nullptr && g->sineMode != 0 && g->sineMode != 1) return;
  InitPhase(g);
  const double a = g->amplitude;
  for (int32_t i = 0; i < n; ++i) {
    const float s = static_cast<float>(a * NextSin(g));
    out[i] = in == nullptr ? s : (g->sineMode == 0 ? in[i] + s : in[i] * s);
  }
  ReducePhase(g);
}

}  // extern "C"

/*
 * Passes a frame of 16-bit speech through optional DC removal and a weighted mix with a limiting
 * curve, then lets the AGC core decide the gain for the following frame. The shared state is
 * mix.weights[0]: Front applies it, CoreRun moves it, and the noise level is shifted by it. A new
 * record has to be configured and then reset before its first run, because creation leaves that
 * weight at zero and the reset sets it to one. The mix and the compressor-limiter can also be used
 * alone on a MORVIK_NatureMix.
 */
#include "dsp/agc/voln.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

constexpr int32_t kMaxFrame = MORVIK_AGC_MAX_FRAME;
constexpr float kSlewUp = 1.4125376f;     // 10^(3/20)
constexpr float kSlewDown = 0.70794576f;  // 10^(-3/20)

int16_t Saturate32(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// Second curve point from the ceiling C and knee K (W by routine and inputs).
void CurvePoints(MORVIK_NatureMix* nm, float first, float ceiling, float knee, float w) {
  MORVIK_StaticCurve& c = nm->dyn.curve;
  // In dB, the upper segment follows the line through (0, C) and (w, 0). The second point is where
  // that line meets output = input, so y[1] equals x[1]. With C = -1.4, K = -4.5 and w = 7: r1 =
  // 2.03, r2 = -0.2, s = -1.4 / 0.8 = -1.75 and y[1] = -1.4 - 0.35 = -1.75.
  const float r1 = ceiling * knee / (ceiling - knee);
  // At w = r1 the crossing would fall exactly on the knee. The max and the 0.01 keep the second
  // point just above it: C = -2.7, K = -4.5 and w = 3 give r1 = 6.75 and s = -4.496.
  const float r2 = ceiling / std::max(r1 + 0.01f, w);
  const float s = ceiling / (r2 + 1.0f);
  c.first_slope = 1.0f;
  c.points = 2;
  c.top = ceiling;
  c.x[0] = c.y[0] = first;
  c.x[1] = s;
  c.y[1] = ceiling - r2 * s;
}

int32_t Frames(const MORVIK_NatureMix* nm, int32_t count) { return nm->channels == 2 ? count / 2 : count; }

// Mixing with the given weights; levels receive the envelope (no delay) or the
// dynamics' gains (with the delay line).
void MixRun(MORVIK_NatureMix* nm, const float* weights, const int16_t* const* inputs, int32_t count, int16_t* out,
            float* levels, bool use_delay) {
  if (nm == nullptr || inputs == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return;
  const int32_t k_inputs = std::clamp(nm->inputs, 1, MORVIK_NM_MAX_INPUTS);
  const bool delayed = use_delay && nm->delay != -1;
  // One input at a weight from 0 to 1 cannot leave the 16-bit range, so the limiter is skipped.
  // The meter and dynamics do not advance on this path and levels is not written. A non-zero
  // option set keeps the frame out of this shortcut.
  if (k_inputs == 1 && std::fabs(weights[0]) <= 1.0f && nm->option_set == 0) {
    const int16_t* in = inputs[0];
    if (weights[0] == 1.0f) {
      if (in != out) std::memmove(out, in, sizeof(int16_t) * count);
    } else {
      for (int32_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(static_cast<float>(in[i]) * weights[0]);
    }
    // The signal is still delayed here; otherwise its timing would jump whenever the weight
    // crossed 1 and the path changed.
    if (nm->no_dynamics != 1 && delayed) {
      int32_t wide[kMaxFrame];
      for (int32_t i = 0; i < count; ++i) wide[i] = out[i];
      MORVIK_DelayIntRun_API(&nm->delay_line, wide, count, wide);
      for (int32_t i = 0; i < count; ++i) out[i] = Saturate32(wide[i]);
    }
    return;
  }
  int32_t mix[kMaxFrame];
  for (int32_t i = 0; i < count; ++i) {
    float acc = 0.0f;
    for (int32_t k = 0; k < k_inputs; ++k) acc += weights[k] * static_cast<float>(inputs[k][i]);
    // Converting a float outside the int32 range is undefined, so the sum is first clamped to the
    // largest float below 2^31.
    mix[i] = static_cast<int32_t>(std::clamp(acc, -2147483520.0f, 2147483520.0f));
  }
  if (nm->no_dynamics == 1) {
    for (int32_t i = 0; i < count; ++i) out[i] = Saturate32(mix[i]);
    return;
  }
  const int32_t n = Frames(nm, count);
  if (n <= 0 || n > MORVIK_DYN_MAX_FRAME) return;
  if (!delayed) {
    float local[MORVIK_DYN_MAX_FRAME];
    float* lv = levels != nullptr ? levels : local;
    MORVIK_LevelRun_API_intin(&nm->meter, mix, count, lv);
    MORVIK_DynamicRun_API_intinsout(&nm->dyn, mix, lv, count, out, nullptr);
  } else {
    float local[MORVIK_DYN_MAX_FRAME];
    // The envelope is measured before the delay and the gain is applied after it, so the dynamics
    // see a peak before it reaches the output. Swapping these calls would lose that look-ahead.
    MORVIK_LevelRun_API_intin(&nm->meter, mix, count, local);
    MORVIK_DelayIntRun_API(&nm->delay_line, mix, count, mix);
    MORVIK_DynamicRun_API_intinsout(&nm->dyn, mix, local, count, out, levels);
  }
}

// The first failing check decides the code: three channels with a 41 dB maximum return -2, not -4.
// The negated range tests also refuse NaN. Callers run this before they write to the record.
int32_t Validate(int32_t channels, int32_t gain_type, float max_gain, float init_gain, int32_t dc_switch) {
  if (channels != 1 && channels != 2) return -2;
  if (gain_type < 0) return -3;
  if (!(max_gain >= 0.0f && max_gain <= 40.0f)) return -4;
  if (!(init_gain >= 0.0f && init_gain <= 40.0f)) return -5;
  if (dc_switch > 1) return -6;
  return 0;
}

void ConfigureCore(MORVIK_VOLN* v, int32_t rate, int32_t channels, int32_t gain_type, float max_gain,
                   float min_gain, float init_gain, float target, int32_t passthrough) {
  MORVIK_AGCOptions& o = v->core.options;
  o.channels = channels;
  o.sample_rate = rate;
  o.gain_type = gain_type;
  o.mic_type = -5;
  o.fb_mode = 0;
  o.passthrough = passthrough;
  for (float& b : o.boost_set) b = -1.0f;
  o.target_db = target;
  o.max_gain_db = max_gain;
  o.min_gain_db = min_gain;
  o.init_gain_db = init_gain;
  // Configuration clears the core's copy; the full runs copy the stage's own moba back in before
  // each frame.
  o.moba = 0;
  MORVIK_AGCCalcu_API(&v->core);
}

// The weights are left alone, so configuring a running stage again keeps its current gain instead
// of making it jump.
void ConfigureMix(MORVIK_VOLN* v, int32_t rate, int32_t channels, int32_t no_dynamics, int32_t option_set) {
  MORVIK_NatureMix& nm = v->mix;
  nm.channels = channels;
  nm.sample_rate = rate;
  nm.no_dynamics = no_dynamics;
  nm.inputs = 1;
  nm.delay = -1;
  nm.option_set = option_set;
  MORVIK_NatureMixCalcu_API_ForVMic(&nm);
  v->dc.channels = channels;
  v->dc.sample_rate = rate;
  MORVIK_DCCCalcu_API(&v->dc);
}

// Front of the full runs: DC removal (or copy) and nature mix; sets the
// average level.
void Front(MORVIK_VOLN* v, const int16_t* in, int32_t count, int16_t* out) {
  if (v->dc_switch == 1)
    MORVIK_DCCRun_API(&v->dc, in, count, out);
  else if (in != out)
    std::memmove(out, in, sizeof(int16_t) * count);
  float levels[MORVIK_DYN_MAX_FRAME];
  const int16_t* inputs[1] = {out};
  MORVIK_NatureMixRun_API(&v->mix, inputs, count, out, levels);
  const int32_t n = Frames(&v->mix, count);
  // levels holds dB values only after the undelayed dynamics path: the shortcut leaves it
  // unwritten and the delay path fills it with gains. A weight above 1 rules the shortcut out, so
  // the average is formed only then.
  if (v->mix.no_dynamics == 0 && v->mix.weights[0] > 1.0f && v->mix.delay == -1 && n > 0 &&
      n <= MORVIK_DYN_MAX_FRAME) {
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += levels[i];
    v->average_level = static_cast<float>(sum / n);
  } else {
    v->average_level = -90.0f;
  }
}

int32_t CoreRun(MORVIK_VOLN* v, const int16_t* in, int32_t count, int16_t* out, int32_t flag, float noise) {
  // Slots 5 and 6 of params carry the average level and the noise. In results, slot 0 brings back
  // the gain with 65535 standing for 1.0, slot 1 the speech decision, and slot 4 takes the
  // caller's flag in.
  float params[7] = {0, 0, 0, 0, 0, v->average_level, noise};
  int32_t results[5] = {0, 0, 0, 0, flag};
  MORVIK_AGCRun_API(&v->core, in, count, out, params, results);
  // The decided gain is reached in steps of at most 3 dB per frame: a larger
  // jump between two frames of running speech is heard as a click or a pump.
  const float decided = static_cast<float>(results[0]) / 65535.0f;
  const float previous = v->mix.weights[0];
  // Going from 1.0 to a decided 4.0 gives 1.41, 2.00, 2.82, 3.98 and, on the fifth frame, 4.0. A
  // previous gain of zero takes the decided one at once, because bounds multiplied from zero would
  // hold it there for good.
  v->mix.weights[0] = previous > 0.0f ? std::clamp(decided, previous * kSlewDown, previous * kSlewUp) : decided;
  return results[1];
}

void HandResampler(MORVIK_VOLN* v) {
  if (v->resampler != nullptr && v->core.options.sample_rate != 8000) {
    v->core.options.resampler = v->resampler;
    v->core.options.use_resampler = 1;
  }
}

// Shifts the caller's noise level by the line gain, so that it refers to the signal after the mix:
// a gain of 2 turns -60 dB into about -54 dB. The 1e-9 floor keeps the logarithm finite at zero
// gain.
float BgnNoise(const MORVIK_VOLN* v, float noise_db) {
  const float g = v->mix.weights[0];
  return std::min(20.0f * std::log10(g > 0.0f ? g : 1e-9f) + noise_db, 0.0f);
}

}  // namespace

extern "C" {

int32_t MORVIK_getversionvoln(void) { return MORVIK_VOLN_VERSION; }

int32_t MORVIK_VOLNCreate_API(MORVIK_VOLN** handle) {
  if (handle == nullptr) return -1;
  *handle = static_cast<MORVIK_VOLN*>(std::calloc(1, sizeof(MORVIK_VOLN)));
  if (*handle == nullptr) {
    MORVIK_ADSP_LOG("[VOLN] create failed\n");
    return -1;
  }
  return 0;
}

int32_t MORVIK_VOLNFree_API(MORVIK_VOLN* voln) {
  if (voln == nullptr) return -1;
  MORVIK_ulma_resample_close(voln->resampler);
  std::free(voln);
  return 0;
}

void MORVIK_VOLNReset_API(MORVIK_VOLN* voln) {
  if (voln == nullptr) return;
  MORVIK_DCCReset_API(&voln->dc);
  MORVIK_AGCReset_API(&voln->core);
  MORVIK_NatureMixReset_API(&voln->mix);
  voln->average_level = -90.0f;
  voln->mix.weights[0] = 1.0f;
}

int32_t MORVIK_VOLNCalcu_API(MORVIK_VOLN* voln, int32_t rate, int32_t channels, int32_t gain_type, int32_t dc_switch,
                             float max_gain_db, float init_gain_db) {
  if (voln == nullptr) return -1;
  const int32_t err = Validate(channels, gain_type, max_gain_db, init_gain_db, dc_switch);
  if (err != 0) return err;
  ConfigureCore(voln, rate, channels, gain_type, max_gain_db, 0.0f, init_gain_db, 0.0f, 0);
  ConfigureMix(voln, rate, channels, 0, 0);
  return 0;
}

int32_t MORVIK_VOLNCalcu_API2(MORVIK_VOLN* voln, int32_t rate, int32_t channels, int32_t gain_type, int32_t dc_switch,
                              int32_t processing, int32_t no_dynamics, float max_gain_db, float init_gain_db,
                              float min_gain_db, float target_db) {
  if (voln == nullptr) return -1;
  const int32_t err = Validate(channels, gain_type, max_gain_db, init_gain_db, dc_switch);
  if (err != 0) return err;
  voln->dc_switch = dc_switch;
  MORVIK_VOLNPrepareConverter(voln, rate);
  ConfigureCore(voln, rate, channels, gain_type, max_gain_db, min_gain_db, init_gain_db, target_db,
                processing == 0 ? 1 : 0);
  // Option set 1 rules out the shortcut in MixRun, so with dynamics on the curve also applies at
  // weights up to 1.
  ConfigureMix(voln, rate, channels, no_dynamics, 1);
  return 0;
}

int32_t MORVIK_VOLNPrepareConverter(MORVIK_VOLN* voln, int32_t rate) {
  if (voln == nullptr) return -1;
  // Repeated calls at one rate open the converter once; only a different rate replaces it.
  if (rate == 8000 || (voln->resampler != nullptr && voln->resampler_rate == rate)) return 0;
  MORVIK_ulma_resample_close(voln->resampler);
  voln->resampler = MORVIK_ulma_resample_open(rate, 8000);
  voln->resampler_rate = voln->resampler != nullptr ? rate : 0;
  return voln->resampler != nullptr ? 0 : -1;
}

int32_t MORVIK_VOLNCalcu_API_int(MORVIK_VOLN* voln, int32_t rate, int32_t channels, int32_t gain_type,
                                 int32_t max_gain_db, int32_t init_gain_db, int32_t dc_switch) {
  return MORVIK_VOLNCalcu_API(voln, rate, channels, gain_type, dc_switch, static_cast<float>(max_gain_db),
                              static_cast<float>(init_gain_db));
}

int32_t MORVIK_VOLNRun_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out) {
  if (voln == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return 0;
  voln->core.options.moba = voln->moba;
  Front(voln, in, count, out);
  return CoreRun(voln, out, count, out, 0, MORVIK_AGC_NOISE_NOT_SUPPLIED);
}

int32_t MORVIK_VOLN_AGCRun_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out) {
  if (voln == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return 0;
  return CoreRun(voln, in, count, out, 0, MORVIK_AGC_NOISE_NOT_SUPPLIED);
}

int32_t MORVIK_VOLN_VMICRun_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out) {
  if (voln == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return 0;
  Front(voln, in, count, out);
  return 0;
}

int32_t MORVIK_VOLN_AGCRun_BGN_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out, int32_t flag,
                                   float noise_db) {
  if (voln == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return 0;
  HandResampler(voln);
  // No mix runs here, yet the noise is shifted by the line gain, so the input is taken to have
  // that gain applied already.
  return CoreRun(voln, in, count, out, flag, BgnNoise(voln, noise_db));
}

int32_t MORVIK_VOLNRun_BGN_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out, int32_t flag,
                               float noise_db) {
  if (voln == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return 0;
  voln->core.options.moba = voln->moba;
  HandResampler(voln);
  const float noise = BgnNoise(voln, noise_db);
  Front(voln, in, count, out);
  return CoreRun(voln, out, count, out, flag, noise);
}

void MORVIK_volnrunsetmoba_API(MORVIK_VOLN* voln, int32_t mode) {
  if (voln != nullptr) voln->moba = mode;
}
void MORVIK_volnrun_setpitch_API(MORVIK_VOLN* voln, int32_t period) {
  if (voln != nullptr) voln->core.pitch_period = period;
}
void MORVIK_volnrun_enable_setpitch_API(MORVIK_VOLN* voln, int32_t on) {
  if (voln != nullptr) voln->core.external_pitch = on;
}
int32_t MORVIK_volnrun_getpitch_API(MORVIK_VOLN* voln) { return voln == nullptr ? -1 : voln->core.pitch_period; }
// After a run that includes the core, this is the gain for the next frame, not the one just
// applied.
float MORVIK_getlineagain(MORVIK_VOLN* voln) { return voln == nullptr ? 0.0f : voln->mix.weights[0]; }
int32_t MORVIK_getmemspeech(MORVIK_VOLN* voln) { return voln == nullptr ? 0 : voln->core.vad_state; }
MORVIK_AGCCore* MORVIK_VOLN_getmemmAGC_API(MORVIK_VOLN* voln) { return voln == nullptr ? nullptr : &voln->core; }

void MORVIK_NatureMixReset_API(MORVIK_NatureMix* nm) {
  if (nm == nullptr) return;
  MORVIK_LevelReset_API(&nm->meter);
  MORVIK_DynamicReset_API(&nm->dyn);
  MORVIK_DelayIntReset_API(&nm->delay_line);
}

void MORVIK_Options_for_ULMA_NatureMix(MORVIK_NatureMix* nm) {
  if (nm == nullptr) return;
  nm->dyn.attack_ms = 1.0f;
  nm->dyn.release_ms = 130.0f;
  nm->dyn.hold = 0;
  nm->meter.smoothing = 0.5f;
  nm->meter.release_ms = 2250.0f;
  nm->dyn.never_clip = nm->option_set == 3 ? 1 : 0;
  const int32_t n = nm->inputs;
  // For several inputs w grows with their number: three give 2 × 6 × 0.4 = 4.8. One input would
  // give 0, hence the fixed 3.
  const float w = n == 1 ? 3.0f : static_cast<float>(n - 1) * 6.0f * 0.4f;
  switch (nm->option_set) {
    case 1: CurvePoints(nm, -4.5f, -2.7f, -4.5f, w); break;
    case 2: CurvePoints(nm, -4.5f, -3.0f, -4.5f, w); break;
    // Ceiling and knee are equal, so r1 is infinite under IEEE division, r2 becomes zero and the
    // second point also falls on -3.5, which makes the line flat.
    case 3: CurvePoints(nm, -3.5f, -3.5f, -3.5f, w); break;
    default: CurvePoints(nm, -4.5f, -1.2f, -4.5f, w); break;
  }
}

// The meter releases faster than in the plain set, 250 against 2250 ms, and never_clip is on for
// every selector. The curves differ too, so a selector number does not carry over.
void MORVIK_Options_for_ULMA_NatureMix_ForVMic(MORVIK_NatureMix* nm) {
  if (nm == nullptr) return;
  nm->dyn.attack_ms = 1.0f;
  nm->dyn.release_ms = 130.0f;
  nm->dyn.hold = 0;
  nm->meter.smoothing = 0.5f;
  nm->meter.release_ms = 250.0f;
  nm->dyn.never_clip = 1;
  const int32_t n = nm->inputs;
  const float w = n == 1 ? 7.0f : static_cast<float>(n - 1) * 6.0f * 0.5f;
  switch (nm->option_set) {
    case 7: CurvePoints(nm, -22.0f, -20.0f, -22.0f, w); break;
    case 5: CurvePoints(nm, -6.8f, -3.9f, -6.8f, w); break;
    case 1: CurvePoints(nm, -4.8f, -3.3f, -4.8f, w); break;
    case 0: CurvePoints(nm, -4.5f, -1.4f, -4.5f, w); break;
    default: CurvePoints(nm, -4.8f, -2.0f, -4.8f, w); break;
  }
}

namespace {
void ConfigureMixParts(MORVIK_NatureMix* nm) {
  nm->dyn.channels = nm->meter.channels = nm->channels;
  nm->dyn.sample_rate = nm->meter.sample_rate = nm->sample_rate;
}
}  // namespace

void MORVIK_NatureMixCalcu_API(MORVIK_NatureMix* nm) {
  if (nm == nullptr) return;
  ConfigureMixParts(nm);
  MORVIK_Options_for_ULMA_NatureMix(nm);
  MORVIK_DynamicCalcu_API(&nm->dyn);
  MORVIK_LevelCalcu_API(&nm->meter);
  // The line treats interleaved samples as one channel. Ten times delay_length is an even number,
  // so left and right keep their places in stereo: a length of 48 gives 480 samples.
  nm->delay_line.channels = 1;
  nm->delay_line.delay_per_channel = 10 * std::max(nm->delay_length, 0);
  MORVIK_DelayIntCalcu_API(&nm->delay_line);
}

void MORVIK_NatureMixCalcu_API_ForVMic(MORVIK_NatureMix* nm) {
  if (nm == nullptr) return;
  ConfigureMixParts(nm);
  MORVIK_Options_for_ULMA_NatureMix_ForVMic(nm);
  // The delay line is not configured here, so a mix set up this way has to run with delay at -1 or
  // through MORVIK_NatureMixRun_APItmp.
  MORVIK_DynamicCalcu_API(&nm->dyn);
  MORVIK_LevelCalcu_API(&nm->meter);
}

void MORVIK_NatureMixRun_API(MORVIK_NatureMix* nm, const int16_t* const* inputs, int32_t count, int16_t* out,
                             float* levels) {
  if (nm != nullptr) MixRun(nm, nm->weights, inputs, count, out, levels, true);
}

void MORVIK_NatureMixRun_APItmp(MORVIK_NatureMix* nm, const int16_t* const* inputs, int32_t count, int16_t* out,
                                float* levels) {
  if (nm != nullptr) MixRun(nm, nm->weights, inputs, count, out, levels, false);
}

void MORVIK_NatureMixRun_API_FIXWeight(MORVIK_NatureMix* nm, const float* weights, const int16_t* const* inputs,
                                       int32_t count, int16_t* out, float* levels) {
  if (nm != nullptr && weights != nullptr) MixRun(nm, weights, inputs, count, out, levels, true);
}

void MORVIK_ComlimRun_API_intIshortO(MORVIK_NatureMix* nm, const int32_t* in, int32_t count, int16_t* out) {
  if (nm == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return;
  float levels[MORVIK_DYN_MAX_FRAME];
  if (Frames(nm, count) > MORVIK_DYN_MAX_FRAME) return;
  // This advances the same meter and dynamics state as the mix runs, so using one record for both
  // would blend the histories of two signals.
  MORVIK_LevelRun_API_intin(&nm->meter, in, count, levels);
  MORVIK_DynamicRun_API_intinsout(&nm->dyn, in, levels, count, out, nullptr);
}

void MORVIK_ComlimRun_API(MORVIK_NatureMix* nm, const float* in, int32_t count, int16_t* out) {
  if (nm == nullptr || in == nullptr || out == nullptr || count <= 0 || count > kMaxFrame) return;
  int32_t wide[kMaxFrame];
  // Input is on the 16-bit sample scale, not ±1.0: a value of 0.5 truncates to 0.
  for (int32_t i = 0; i < count; ++i) wide[i] = static_cast<int32_t>(std::clamp(in[i], -2147483520.0f, 2147483520.0f));
  MORVIK_ComlimRun_API_intIshortO(nm, wide, count, out);
}

}  // extern "C"

/*
 * Turns levels in dB into gains through a piecewise-linear curve, smooths the gains over time and
 * multiplies them into the samples. The curve is built in two stages: the reset and update
 * functions write points into a MORVIK_StaticCurve, and MORVIK_DynamicCalcu_API converts them to
 * the thresholds, slopes and intercepts that the run functions read. A changed curve therefore has
 * no effect until that conversion is called; MORVIK_UpdateDy does both. The smoothed gain stays in
 * the state between frames, so a new curve is approached gradually.
 */
#include "dsp/agc/dynamics.h"

#include <algorithm>
#include <cmath>

#include "dsp/agc/agc_echo_state.h"
#include "dsp/base/sample_convert.h"
#include "dsp/base/adsp_log.h"

namespace {

// Gain in dB of one level: x equal to a threshold belongs to the lower segment.
float SegmentGain(const MORVIK_DynamicState* dyn, float x) {
  int32_t k = 0;
  const int32_t m = dyn->segments;
  while (k < m && x > dyn->thresholds[k]) ++k;
  // There is one more line than there are thresholds, so a level above the last threshold ends at
  // k = m, the top segment. The stored slope is the output slope minus 1, which makes this sum the
  // gain itself rather than the output level.
  return dyn->slopes[k] * x + dyn->intercepts[k];
}

int32_t FramesOf(const MORVIK_DynamicState* dyn, int32_t count) {
  if (dyn->channels == 1) return count;
  // An odd stereo count loses its last sample. The −1 for other layouts makes
  // MORVIK_DynamicRun_API return through its n <= 0 test.
  if (dyn->channels == 2) return count / 2;
  return -1;
}

void CopyArray(const MORVIK_DynamicState* dyn, float* array, const float* db, const float* lin,
               const float* smooth, int32_t n) {
  if (array == nullptr) return;
  const float* src = dyn->array_mode == 1 ? db : dyn->array_mode == 2 ? lin : dyn->array_mode == 3 ? smooth : nullptr;
  if (src != nullptr) std::copy(src, src + n, array);
}

// Curve's third point: where the line through (x1, y1) with slope 1.73 meets
// the line through (x3, y3) with slope 0.37.
void Intersect(float x1, float y1, float x3, float y3, float* x2, float* y2) {
  *x2 = (y3 - y1 + 1.73f * x1 - 0.37f * x3) / 1.36f;
  *y2 = y1 + 1.73f * (*x2 - x1);
}

float ExpansionLimit(float noise_db, float deep) {
  if (noise_db > -42.5f) return 0.0f;
  // The result caps the gain at the curve's third point. In this middle range it grows as the
  // noise falls: −45 dB gives 2.5, and −49.5 would give 7, so a deep value of 7 joins without a
  // jump.
  if (noise_db > -49.5f) return -42.5f - noise_db;
  return deep;
}

}  // namespace

extern "C" {

void MORVIK_DynamicReset_API(MORVIK_DynamicState* dyn) {
  if (dyn == nullptr) return;
  dyn->smoothed_gain = 1.0f;
  dyn->last_gain = 1.0f;
}

void MORVIK_DynamicCalcu_API(MORVIK_DynamicState* dyn) {
  if (dyn == nullptr) return;
  const MORVIK_StaticCurve& c = dyn->curve;
  const int32_t m = std::clamp(c.points, 1, MORVIK_DYN_MAX_POINTS);
  dyn->segments = m;
  for (int32_t k = 0; k < m; ++k) dyn->thresholds[k] = c.x[k];
  dyn->slopes[0] = c.first_slope - 1.0f;
  dyn->intercepts[0] = c.y[0] - c.first_slope * c.x[0];
  for (int32_t k = 1; k < m; ++k) {
    const float dx = c.x[k] - c.x[k - 1];
    // Line through two neighbouring points, with the intercept below being its value at 0 dB
    // input. Two points with the same x would divide by zero here.
    dyn->slopes[k] = (c.y[k] - c.y[k - 1]) / dx - 1.0f;
    dyn->intercepts[k] = (c.x[k] * c.y[k - 1] - c.x[k - 1] * c.y[k]) / dx;
  }
  // The top segment runs from the last point to top at 0 dB, so the last x must not be 0. For the
  // point (−15, −3.1) and top −1.2, sigma is about 0.127, and the line reaches 0 dB output at an
  // input of about 9.47 dB, which becomes clip_level.
  const float sigma = (c.y[m - 1] - c.top) / c.x[m - 1];
  dyn->slopes[m] = sigma - 1.0f;
  dyn->intercepts[m] = c.top;
  dyn->clip_level = sigma > 0.0f ? -c.top / sigma : -1.0f;
  if (dyn->never_clip >= 2) dyn->never_clip = 0;
  if (dyn->sample_rate != 0) {
    const double rate = dyn->sample_rate;
    // After the attack time the old gain keeps a weight of 0.05, so 95 % of a step is done. With
    // 10 ms at 16000 Hz that is 160 samples and a ≈ 0.9815. The release below works the same way.
    const float a = static_cast<float>(std::pow(0.05, 1.0 / (dyn->attack_ms / 1000.0 * rate)));
    const float r = static_cast<float>(std::pow(0.05, 1.0 / (dyn->release_ms / 1000.0 * rate)));
    dyn->coefs[0] = 1.0f - a;
    dyn->coefs[1] = a;
    dyn->coefs[2] = 1.0f - r;
    dyn->coefs[3] = r;
  } else {
    std::fill(dyn->coefs, dyn->coefs + 4, 0.5f);
  }
}

void MORVIK_Gain_d_To_Gain(const float* gains, float* smoothed, float* state, float* last, int32_t n, float a1,
                           float b1, float a2, float b2) {
  float p = *state;
  for (int32_t i = 0; i < n; ++i) {
    const float v = gains[i];
    // A NaN in v or p fails the comparison and takes the second branch, where it turns p into NaN
    // for the rest of the frame and all later ones. MORVIK_DynamicRun_API_intinsout relies on this
    // when it tests just the final state.
    p = v <= p ? v * a1 + p * b1 : v * a2 + p * b2;
    smoothed[i] = p;
  }
  // An empty run leaves both stored gains as they were.
  if (n > 0) {
    *state = p;
    *last = gains[n - 1];
  }
}

void MORVIK_DynamicRun_API(MORVIK_DynamicState* dyn, const int16_t* in, const float* levels, int32_t count,
                           int16_t* out, float* array) {
  if (dyn == nullptr || in == nullptr || levels == nullptr || out == nullptr) return;
  const int32_t n = FramesOf(dyn, count);
  // The bound protects the stack arrays below. A rejected frame leaves out untouched.
  if (n <= 0 || n > MORVIK_DYN_MAX_FRAME) return;
  float db[MORVIK_DYN_MAX_FRAME];
  float lin[MORVIK_DYN_MAX_FRAME];
  float smooth[MORVIK_DYN_MAX_FRAME];
  for (int32_t i = 0; i < n; ++i) {
    db[i] = SegmentGain(dyn, levels[i]);
    lin[i] = std::pow(10.0f, db[i] / 20.0f);
  }
  MORVIK_Gain_d_To_Gain(lin, smooth, &dyn->smoothed_gain, &dyn->last_gain, n, dyn->coefs[0], dyn->coefs[1],
                        dyn->coefs[2], dyn->coefs[3]);
  const int32_t ch = dyn->channels;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t c = 0; c < ch; ++c) out[i * ch + c] = MORVIK_saturate_s16(static_cast<float>(in[i * ch + c]) * smooth[i]);
  CopyArray(dyn, array, db, lin, smooth, n);
}

void MORVIK_DynamicRun_API_intinsout(MORVIK_DynamicState* dyn, const int32_t* in, const float* levels,
                                     int32_t count, int16_t* out, float* array) {
  if (dyn == nullptr || in == nullptr || levels == nullptr || out == nullptr) return;
  if (dyn->channels != 1 && dyn->channels != 2) {
    MORVIK_ADSP_LOG("[zubody]DynamicRun_API_intinsout channel = %d\n", dyn->channels);
    // With an unsupported channel count the samples are still delivered, saturated but without
    // gain, and the gain state does not move.
    for (int32_t i = 0; i < count; ++i) out[i] = MORVIK_saturate_s16(static_cast<float>(in[i]));
    return;
  }
  const int32_t n = FramesOf(dyn, count);
  if (n <= 0 || n > MORVIK_DYN_MAX_FRAME) return;
  float db[MORVIK_DYN_MAX_FRAME];
  float lin[MORVIK_DYN_MAX_FRAME];
  float smooth[MORVIK_DYN_MAX_FRAME];
  // A clip level of −1 means the top segment does not rise, so there is no crossing to guard and
  // the option is ignored.
  const bool never_clip = dyn->never_clip == 1 && dyn->clip_level > 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // A gain of −level brings the output to exactly 0 dB: a level of 12 gets −12. This is the
    // target before smoothing, so a sudden peak can still exceed it until the attack settles, and
    // saturation catches the rest.
    db[i] = never_clip && levels[i] > dyn->clip_level ? -levels[i] : SegmentGain(dyn, levels[i]);
    lin[i] = std::pow(10.0f, db[i] / 20.0f);
  }
  MORVIK_Gain_d_To_Gain(lin, smooth, &dyn->smoothed_gain, &dyn->last_gain, n, dyn->coefs[0], dyn->coefs[1],
                        dyn->coefs[2], dyn->coefs[3]);
  const bool bad_smoothed = std::isnan(dyn->smoothed_gain);
  const bool bad_last = std::isnan(dyn->last_gain);
  if (bad_smoothed || bad_last) {
    // A broken gain state would silence or blow up every later frame: pass the
    // input through, describe the curve once and start over from unity.
    for (int32_t i = 0; i < count; ++i) out[i] = MORVIK_saturate_s16(static_cast<float>(in[i]));
    for (int32_t i = 0; i < n; ++i)
      MORVIK_ADSP_LOG("[zubody] [%d] x_db=%f,gain_d_dB=%f,gain_d=%f\n", i, levels[i], db[i], lin[i]);
    MORVIK_ADSP_LOG("[zubody] mDynamic->Plen = %d,mDynamic->neverclipping = %d,mDynamic->x_clipdb = %f\n",
                    dyn->segments, dyn->never_clip, dyn->clip_level);
    for (int32_t k = 0; k <= dyn->segments; ++k)
      MORVIK_ADSP_LOG("[zubody] [%d] k=%f,b=%f,x=%f\n", k, dyn->slopes[k], dyn->intercepts[k],
                      k < dyn->segments ? dyn->thresholds[k] : 0.0f);
    if (bad_smoothed) {
      dyn->smoothed_gain = 1.0f;
      MORVIK_ADSP_LOG("[zubody] DynamicRun_API_intinsout error memgain isnan\n");
    }
    if (bad_last) {
      dyn->last_gain = 1.0f;
      MORVIK_ADSP_LOG("[zubody] DynamicRun_API_intinsout error memgain_d isnan\n");
    }
    return;
  }
  const int32_t ch = dyn->channels;
  // The product is formed in double because a 32-bit sample can have more significant bits than a
  // float holds.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t c = 0; c < ch; ++c)
      out[i * ch + c] = MORVIK_saturate_s16(static_cast<float>(static_cast<double>(in[i * ch + c]) * smooth[i]));
  CopyArray(dyn, array, db, lin, smooth, n);
}

void MORVIK_StaticCurvReset(MORVIK_StaticCurve* curve, int32_t gain_type) {
  if (curve == nullptr) return;
  const bool b = (gain_type & 0x100) != 0;
  // The 0x100 curve gives a constant 11.9 dB of gain up to −15 dB, shrinking above that. The other
  // one has slope 1 on both sides of its point, so its gain is 0 dB everywhere.
  curve->points = 1;
  curve->first_slope = 1.0f;
  curve->top = b ? -1.2f : 0.0f;
  curve->x[0] = b ? -15.0f : -1.8f;
  curve->y[0] = b ? -3.1f : -1.8f;
}

void MORVIK_UpdateCurv3(MORVIK_StaticCurve* curve, int32_t vad, int32_t wide, float noise_db) {
  if (curve == nullptr) return;
  const float o = wide ? 20.0f : 0.0f;
  // The wide case shifts the clamp range down by 20 dB, and the 20 added back further down returns
  // the lower points to the range −69 to −17 plus their offsets.
  const float n = std::clamp(noise_db, -69.0f - o, -17.0f - o);
  float x0, x1, y1, x3, y3, s0;
  if (vad == 1) {
    x0 = n - 2.0f;
    x1 = n + 1.43f;
    y1 = n + 2.72f;
    x3 = -6.0f;
    y3 = -3.0f;
    s0 = 1.0f;
  } else {
    x0 = n + 3.0f;
    x1 = n + 9.43f;
    y1 = n + 11.02f;
    x3 = -10.0f;
    y3 = -10.0f;
    s0 = 1.5f;
  }
  float x2, y2;
  Intersect(x1, y1, x3, y3, &x2, &y2);
  if (wide) {
    // The lower points move up by 20 dB while x2 stays where the unshifted line put it, so they
    // are capped to keep x0 below x1 and x1 below x2. Without the 0.001 gap, x0 and x1 could
    // coincide and the slope between them would divide by zero.
    x1 = std::min(20.0f + n + 1.43f, x2 - 3.0f);
    y1 = std::min(20.0f + n + 2.72f, x2 - 2.0f);
    x0 = std::min(20.0f + n - 2.0f, x1 - 0.001f);
  }
  // Limits how far the output may lie above the input at the third point. For noise −60 with vad 1
  // and wide 0, x2 is about −32.96 and y2 about −12.98; the limit of 7 lowers y2 to about −25.96.
  // The limit uses the unclamped noise level.
  y2 = std::min(y2, x2 + ExpansionLimit(noise_db, vad == 1 ? 7.0f : 1.75f));
  curve->points = 4;
  curve->first_slope = s0;
  curve->x[0] = curve->y[0] = x0;
  curve->x[1] = x1;
  curve->y[1] = y1;
  curve->x[2] = x2;
  curve->y[2] = y2;
  curve->x[3] = x3;
  curve->y[3] = y3;
  curve->top = -1.2f;
}

// Leaves first_slope alone, so the caller's earlier value decides what happens below the first
// point.
void MORVIK_UpdateCurv2(MORVIK_StaticCurve* curve, float noise_db) {
  if (curve == nullptr) return;
  const float n = std::clamp(noise_db, -69.0f, -17.0f);
  const float x1 = n + 0.43f, y1 = n + 1.02f;
  float x2, y2;
  Intersect(x1, y1, -6.0f, -3.0f, &x2, &y2);
  y2 = std::min(y2, x2 + ExpansionLimit(noise_db, 7.0f));
  curve->points = 4;
  curve->x[0] = curve->y[0] = n - 3.0f;
  curve->x[1] = x1;
  curve->y[1] = y1;
  curve->x[2] = x2;
  curve->y[2] = y2;
  curve->x[3] = -6.0f;
  curve->y[3] = -3.0f;
  curve->top = -1.2f;
}

void MORVIK_UpdateCurv(MORVIK_StaticCurve* curve, float noise_db) {
  if (curve == nullptr) return;
  const float n = std::clamp(noise_db, -69.0f, -17.0f);
  const float x1 = n + 0.28f, y1 = n + 2.69f;
  float x2, y2;
  // The fourth point is an input here and must be set beforehand; points, first_slope and top also
  // keep their earlier values.
  Intersect(x1, y1, curve->x[3], curve->y[3], &x2, &y2);
  curve->x[0] = curve->y[0] = n - 5.0f;
  curve->x[1] = x1;
  curve->y[1] = y1;
  curve->x[2] = x2;
  curve->y[2] = y2;
}

void MORVIK_GainCurv(float* record, float level) {
  if (record == nullptr) return;
  record[1] = -10.0f;
  // record[0] has to be filled in before the call. With record[0] = −12 and level 0, the
  // candidates are −10 and −12.5, and −12.5 is stored.
  record[2] = std::min(level - 10.0f, record[0] - 0.5f);
}

void MORVIK_GainSpeechCurv(float* record, float noise, float level) {
  if (record == nullptr) return;
  // A difference of exactly 9 takes the fallback. Level −40 over noise −55 stores −40 and −29.5;
  // from level −30.5 upwards the second value stays at −20.
  if (level - noise > 9.0f) {
    record[0] = level;
    record[1] = std::min(-20.0f, level + 10.5f);
  } else {
    record[0] = -12.0f;
    record[1] = -12.0f;
  }
}

// Bit 4 of gain_type selects the noise-dependent curve, and bit 8 adds the echo adjustment,
// starting from the fixed 0x100 curve when bit 4 is absent. With neither bit it returns 0 and
// leaves the dynamics as they are.
int32_t MORVIK_UpdateDy(MORVIK_DynamicState* dyn, int32_t gain_type, int32_t echo_mode, int32_t vad,
                        int32_t wide, float noise_db) {
  if (dyn == nullptr) return 0;
  int32_t result = 0;
  const bool bit8 = (gain_type & 8) != 0;
  if (gain_type & 4) {
    MORVIK_UpdateCurv3(&dyn->curve, vad, wide, noise_db);
    if (!bit8) result = 1;
  } else if (!bit8) {
    return 0;
  } else {
    MORVIK_StaticCurvReset(&dyn->curve, 0x100);
  }
  if (bit8) {
    // A nonzero echo_mode replaces the curve just built with a single point but keeps its
    // first_slope. Outside mode 2, k = 1 puts top at 0, so levels above the point get 0 dB of
    // gain.
    MORVIK_ESdy(&dyn->curve, echo_mode, noise_db, 1.0f);
    result = echo_mode == 0 ? 1 : 2;
  }
  MORVIK_DynamicCalcu_API(dyn);
  return result;
}

}  // extern "C"

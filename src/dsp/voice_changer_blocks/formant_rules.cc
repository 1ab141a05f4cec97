/*
 * Alters the poles or line spectral frequencies of a speech model by fixed rules, chosen by a mode
 * number or called directly. The pole rules are small lambdas run by ApplyRule, which handles
 * copying, skipping real poles and the trip through polar form. Their angle tests and steps are
 * symmetric in the sign of w, so a conjugate pair stays conjugate and the polynomial built from
 * the poles stays real. No state is kept between calls.
 */
#include "dsp/voice_changer_blocks/formant_rules.h"

#include "dsp/base/adsp_log.h"

namespace {

constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kSixthPi = 0.5235987755982988;
constexpr double kPi = 3.141592653589793;

// Moves w by step away from 0 (step > 0) or toward 0 (step < 0).
float Shift(float w, float step) { return w > 0.0f ? w + step : w - step; }

// Every rule: copy; complex poles go to polar form, `change` may alter (r, w),
// and the pole goes back to rectangular form.
template <typename Change>
void ApplyRule(ComplexAbrw* out, const ComplexAbrw* in, int32_t n, Change change) {
  if (out == nullptr || in == nullptr) return;
  for (int32_t i = 0; i < n; ++i) {
    // The local copy allows out and in to be the same array. The whole record is copied first, so
    // r and w of the output remain those of the input; only a and b are replaced.
    const ComplexAbrw pole = in[i];
    out[i] = pole;
    if (pole.b == 0.0f || pole.b != pole.b) continue;
    ComplexAbrw polar = MORVIK_ab2rw(pole);
    change(&polar.r, &polar.w);
    const ComplexAbrw rect = MORVIK_rw2ab(polar);
    out[i].a = rect.a;
    out[i].b = rect.b;
  }
}

// |w| inside (0, limit) by the signed tests of the rules.
bool LowAngle(float w, double limit) {
  const double wd = w;
  return (w > 0.0f && wd < limit) || (w < 0.0f && wd > -limit);
}

}  // namespace

extern "C" {

// A pole at r = 0.9, w = 0.6 moves to 0.85, its conjugate from −0.6 to −0.85.
void MORVIK_changeroottest1(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float* r, float* w) {
    if (static_cast<double>(*r) > 0.3 && LowAngle(*w, kQuarterPi)) *w = Shift(*w, 0.25f);
  });
}

void MORVIK_changeroottest2(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float* r, float* w) {
    const double wd = *w;
    // The margin of 0.12 exceeds the step of 0.1, so a pole cannot cross angle 0 and swap sides
    // with its conjugate: 0.15 becomes 0.05, while 0.11 stays.
    if (static_cast<double>(*r) < 0.9 && ((*w > 0.0f && wd - 0.12 > 0.0) || (*w < 0.0f && wd + 0.12 < 0.0))) {
      *w = Shift(*w, -0.1f);
    }
  });
}

void MORVIK_changeroottest3(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float*, float* w) {
    const double wd = *w;
    // The same margin keeps the angle below π: 3.0 becomes 3.1, but 3.05 stays because 3.17 is
    // past the limit.
    if ((*w > 0.0f && wd + 0.12 < kPi) || (*w < 0.0f && wd - 0.12 > -kPi)) *w = Shift(*w, 0.1f);
  });
}

void MORVIK_changeroottest4(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float* r, float* w) {
    if (!LowAngle(*w, kSixthPi)) return;
    *r = *r * 1.05f;
    // Keeps the raised pole inside the unit circle: 0.97 × 1.05 = 1.0185 becomes 0.999.
    if (static_cast<double>(*r) > 0.999) *r = 0.999f;
  });
}

void MORVIK_changeroottest5(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float* r, float* w) {
    const double wd = *w;
    // For r = 0.9 and w = 1.0 the result is r = 0.54 and w = 0.8.
    if (static_cast<double>(*r) < 0.94 && ((*w > 0.0f && wd - 0.82 > 0.0) || (*w < 0.0f && wd + 0.82 < 0.0))) {
      *w = Shift(*w, -0.2f);
      *r = *r * 0.6f;
    }
  });
}

void MORVIK_changeroottest6(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float* r, float* w) {
    if (static_cast<double>(*r) > 0.3 && LowAngle(*w, kQuarterPi)) *w = Shift(*w, 0.14f);
  });
}

void MORVIK_changeroottest(ComplexAbrw* out, const ComplexAbrw* in, int32_t n) {
  ApplyRule(out, in, n, [](float* r, float*) { *r = *r * 0.7f; });
}

void MORVIK_changeroot(ComplexAbrw* out, const ComplexAbrw* in, int32_t n, int32_t mode) {
  switch (mode) {
    case 1: MORVIK_changeroottest1(out, in, n); break;
    case 2: MORVIK_changeroottest2(out, in, n); break;
    case 3: MORVIK_changeroottest3(out, in, n); break;
    case 4: MORVIK_changeroottest4(out, in, n); break;
    case 5: MORVIK_changeroottest5(out, in, n); break;
    case 6: MORVIK_changeroottest6(out, in, n); break;
    default: break;
  }
}

double* MORVIK_changelsftest(double* out, const double* in, int32_t n) {
  if (out == nullptr || in == nullptr) return out;
  // Each value is tested alone, and the limit lies just below π: 3.0 becomes 3.1, 3.05 is kept.
  for (int32_t i = 0; i < n; ++i) out[i] = in[i] + 0.1 < 3.14 ? in[i] + 0.1 : in[i];
  return out;
}

double* MORVIK_changelsftest3(double* out, const double* in, int32_t n) {
  if (out == nullptr || in == nullptr) return out;
  for (int32_t i = 0; i < n; ++i) out[i] = in[i];
  return out;
}

double* MORVIK_changelsftest1(double* out, const double* in, int32_t n) {
  if (out == nullptr || in == nullptr) return out;
  if (n < 13) {
    MORVIK_ADSP_LOG("[zubolsf]changelsftest1 refused n=%d\n", n);
    return out;
  }
  // With in[12] = 2.8, d is 0.2: out[0] = 0.1, out[1] = 0.2, up to out[11] = 2.2, then 2.8. The
  // inputs 0 to 11 do not influence the result.
  const double d = in[12] / 14.0;
  const double top = in[12];  // in may be out
  out[0] = 0.5 * d;
  for (int32_t k = 1; k <= 11; ++k) out[k] = k * d;
  out[12] = top;
  for (int32_t k = 13; k < n; ++k) out[k] = in[k];
  return out;
}

// MORVIK_changelsftest1 has no mode here and is reached only by a direct call.
double* MORVIK_changelsf(double* out, const double* in, int32_t n, int32_t mode) {
  if (mode == 101) return MORVIK_changelsftest(out, in, n);
  if (mode == 102) return MORVIK_changelsftest3(out, in, n);
  return out;
}

}  // extern "C"

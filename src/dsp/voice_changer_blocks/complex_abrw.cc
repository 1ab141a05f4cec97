/*
 * Converts complex values between rectangular and polar form and does arithmetic on either pair.
 * Records are passed and returned by value, so no state is shared and calls need no order.
 * Conversions, conjugates, rectangular products and both quotients zero the pair they do not
 * compute. Sums, MORVIK_ab_mutf and MORVIK_rw_mut carry x's other pair over, so that pair does not
 * describe the result.
 */
#include "dsp/voice_changer_blocks/complex_abrw.h"

#include <cmath>

namespace {

constexpr float kPi = static_cast<float>(M_PI);
constexpr float kHalfPi = static_cast<float>(M_PI / 2);

ComplexAbrw Rect(float a, float b) { return ComplexAbrw{a, b, 0.0f, 0.0f}; }
ComplexAbrw Polar(float r, float w) { return ComplexAbrw{0.0f, 0.0f, r, w}; }

}  // namespace

extern "C" {

float MORVIK_ab_angle(float a, float b) {
  if (a == 0.0f) return b > 0.0f ? kHalfPi : -kHalfPi;
  if (b == 0.0f) return a > 0.0f ? 0.0f : kPi;
  const float q = b / a;
  const double t = std::atan(static_cast<double>(q));
  if (a > 0.0f) return static_cast<float>(t);
  // atan covers only the right half plane, so a < 0 needs a half turn, signed by b to stay within
  // ±π: (−1, −1) gives q = 1, atan π/4, result −3π/4.
  return static_cast<float>(b > 0.0f ? t + static_cast<double>(kPi) : t - static_cast<double>(kPi));
}

float MORVIK_ab_abs(ComplexAbrw x) { return std::sqrt(x.a * x.a + x.b * x.b); }

ComplexAbrw MORVIK_ab_(ComplexAbrw x) { return Rect(x.a, -x.b); }

ComplexAbrw MORVIK_rw_(ComplexAbrw x) { return Polar(x.r, -x.w); }

ComplexAbrw MORVIK_ab2rw(ComplexAbrw x) { return Polar(MORVIK_ab_abs(x), MORVIK_ab_angle(x.a, x.b)); }

ComplexAbrw MORVIK_rw2ab(ComplexAbrw x) {
  const double w = static_cast<double>(x.w);
  const double r = static_cast<double>(x.r);
  return Rect(static_cast<float>(r * std::cos(w)), static_cast<float>(r * std::sin(w)));
}

ComplexAbrw MORVIK_ab_add(ComplexAbrw x, ComplexAbrw y) { return ComplexAbrw{x.a + y.a, x.b + y.b, x.r, x.w}; }

ComplexAbrw MORVIK_ab_sub(ComplexAbrw x, ComplexAbrw y) { return ComplexAbrw{x.a - y.a, x.b - y.b, x.r, x.w}; }

ComplexAbrw MORVIK_ab_mut(ComplexAbrw x, ComplexAbrw y) {
  return Rect(x.a * y.a - x.b * y.b, x.b * y.a + x.a * y.b);
}

ComplexAbrw MORVIK_ab_mutf(ComplexAbrw x, float f) { return ComplexAbrw{x.a * f, x.b * f, x.r, x.w}; }

ComplexAbrw MORVIK_ab_div(ComplexAbrw x, ComplexAbrw y) {
  const float d = y.a * y.a + y.b * y.b;
  // The negated test also sends a NaN divisor to zero.
  if (!(std::sqrt(d) > 1e-14f)) return Rect(0.0f, 0.0f);
  return Rect((x.a * y.a + x.b * y.b) / d, (x.b * y.a - x.a * y.b) / d);
}

ComplexAbrw MORVIK_rw_mut(ComplexAbrw x, ComplexAbrw y) { return ComplexAbrw{x.a, x.b, x.r * y.r, x.w + y.w}; }

ComplexAbrw MORVIK_rw_div(ComplexAbrw x, ComplexAbrw y) {
  if (y.r == 0.0f) return Polar(x.r, x.w);
  return Polar(x.r / y.r, x.w - y.w);
}

ComplexAbrw MORVIK_rw_pow(ComplexAbrw x, float f) {
  // The angle is scaled without wrapping: (0.25, 1) to the power 0.5 gives (0.5, 0.5).
  return Polar(static_cast<float>(std::pow(static_cast<double>(x.r), static_cast<double>(f))), x.w * f);
}

}  // extern "C"

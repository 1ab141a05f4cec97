/*
 * Finds polynomial roots in two independent ways. The single-precision half treats c as a series
 * in negative powers, differentiates it by rewriting the coefficient array, and builds first- and
 * second-order Newton steps for real x and polar complex z; a grid search repeats the first-order
 * complex step from many starts. The double-precision half, driven by MORVIK_srrt, takes ascending
 * powers, shrinks |P|² along damped Newton steps, falls back to a search on circles when these
 * stall, and divides each root out before seeking the next. Its three helpers work on the driver's
 * locals through pointers, so they depend on its call order.
 */
#include "dsp/voice_changer_blocks/newton_roots.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Each differentiation lengthens the array by one: n + 1 coefficients, plus two for the second
// derivative.
constexpr int32_t kDerivativeSize = MORVIK_NEWTON_MAX_ORDER + 3;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Coefficients of the `order`-th derivative (degree n + order) into d.
bool Derivative(float* d, const float* c, int32_t n, int32_t order) {
  if (n > MORVIK_NEWTON_MAX_ORDER) return false;
  MORVIK_dfx(d, n, c);
  // Running in place works because MORVIK_dfx copies its input before writing.
  if (order == 2) MORVIK_dfx(d, n + 1, d);
  return true;
}

ComplexAbrw Polar(float r, float w) { return ComplexAbrw{0.0f, 0.0f, r, w}; }

}  // namespace

extern "C" {

// Sums c[k]·x⁻ᵏ for k = 0..n, so x must not be 0 once n ≥ 1: the negative powers become infinite.
float MORVIK_fx(const float* c, int32_t n, float x) {
  float sum = 0.0f;
  for (int32_t k = 0; k <= n; ++k) {
    sum += static_cast<float>(static_cast<double>(c[k]) * std::pow(static_cast<double>(x), -k));
  }
  return sum;
}

// The term c·x⁻ᵏ becomes −k·c·x⁻⁽ᵏ⁺¹⁾, hence the shift by one place; d needs n + 2 values and may
// be the same array as c. Example: {1, −0.5} gives {0, 0, 0.5}, that is 0.5·x⁻².
float* MORVIK_dfx(float* d, int32_t n, const float* c) {
  if (d == nullptr || c == nullptr || n > MORVIK_NEWTON_MAX_ORDER) return nullptr;
  float copy[kDerivativeSize];
  if (n >= 0) std::memcpy(copy, c, sizeof(float) * static_cast<size_t>(n + 1));
  d[0] = 0.0f;
  for (int32_t k = 0; k <= n; ++k) d[k + 1] = -static_cast<float>(k) * copy[k];
  return d;
}

float MORVIK_fx_1(const float* c, int32_t n, float x) {
  float d[kDerivativeSize];
  if (!Derivative(d, c, n, 1)) return kNan;
  return MORVIK_fx(d, n + 1, x);
}

float MORVIK_fx_2(const float* c, int32_t n, float x) {
  float d[kDerivativeSize];
  if (!Derivative(d, c, n, 2)) return kNan;
  return MORVIK_fx(d, n + 2, x);
}

// One step, not a loop. With c = {1, −0.5} and x = 0.4, f = −0.25 and f′ = 3.125, so the result is
// 0.48 on the way to the root 0.5.
float MORVIK_newton(const float* c, int32_t n, float x) {
  if (n > MORVIK_NEWTON_MAX_ORDER) return MORVIK_NEWTON_FAIL;
  const float f = MORVIK_fx(c, n, x);
  const float f1 = MORVIK_fx_1(c, n, x);
  if (f1 == 0.0f) return MORVIK_NEWTON_FAIL;
  return x - f / f1;
}

// Solves the quadratic Taylor model f + f′h + f″h²/2 = 0 for h, using the root with the plus sign;
// a negative discriminant yields NaN.
float MORVIK_newton2(const float* c, int32_t n, float x) {
  if (n > MORVIK_NEWTON_MAX_ORDER) return MORVIK_NEWTON_FAIL;
  const float f = MORVIK_fx(c, n, x);
  const float f1 = MORVIK_fx_1(c, n, x);
  const float f2 = MORVIK_fx_2(c, n, x);
  if (f2 == 0.0f) return MORVIK_NEWTON_FAIL;
  return x - (f1 - std::sqrt(f1 * f1 - 2.0f * f * f2)) / f2;
}

// Uses z⁻ᵏ = r⁻ᵏ·(cos(−kw) + i·sin(−kw)), so only the polar fields of z are read, and the
// Cartesian sum is converted to polar at the end.
ComplexAbrw MORVIK_fz_rw(const float* c, int32_t n, ComplexAbrw z) {
  float re = 0.0f;
  float im = 0.0f;
  for (int32_t k = 0; k <= n; ++k) {
    const double rho = static_cast<float>(std::pow(static_cast<double>(z.r), -k));
    const double theta = static_cast<float>(-k) * z.w;
    re += static_cast<float>(static_cast<double>(c[k]) * (rho * std::cos(theta)));
    im += static_cast<float>(static_cast<double>(c[k]) * (rho * std::sin(theta)));
  }
  return MORVIK_ab2rw(ComplexAbrw{re, im, 0.0f, 0.0f});
}

ComplexAbrw MORVIK_fz_rw_1(const float* c, int32_t n, ComplexAbrw z) {
  float d[kDerivativeSize];
  if (!Derivative(d, c, n, 1)) return Polar(kNan, 0.0f);
  return MORVIK_fz_rw(d, n + 1, z);
}

ComplexAbrw MORVIK_fz_rw_2(const float* c, int32_t n, ComplexAbrw z) {
  float d[kDerivativeSize];
  if (!Derivative(d, c, n, 2)) return Polar(kNan, 0.0f);
  return MORVIK_fz_rw(d, n + 2, z);
}

ComplexAbrw MORVIK_newton_rw(const float* c, int32_t n, ComplexAbrw z) {
  if (n > MORVIK_NEWTON_MAX_ORDER) return z;
  const ComplexAbrw f = MORVIK_fz_rw(c, n, z);
  const ComplexAbrw d = MORVIK_fz_rw_1(c, n, z);
  // A zero derivative has no step; returning z leaves the caller's iteration where it stands.
  if (d.r == 0.0f) return z;
  const ComplexAbrw zr = MORVIK_rw2ab(z);
  const ComplexAbrw q = MORVIK_rw2ab(MORVIK_rw_div(f, d));
  return MORVIK_ab2rw(MORVIK_ab_sub(zr, q));
}

// Second-order step in the form z − 2f / (f′ ± √D), which does not divide by f″ itself.
ComplexAbrw MORVIK_newton2_rw(const float* c, int32_t n, ComplexAbrw z) {
  if (n > MORVIK_NEWTON_MAX_ORDER) return z;
  const ComplexAbrw f = MORVIK_rw2ab(MORVIK_fz_rw(c, n, z));
  const ComplexAbrw f1 = MORVIK_rw2ab(MORVIK_fz_rw_1(c, n, z));
  const ComplexAbrw f2 = MORVIK_rw2ab(MORVIK_fz_rw_2(c, n, z));
  const ComplexAbrw zr = MORVIK_rw2ab(z);
  // The negated comparison also catches NaN, which would pass a plain "less than" test.
  if (!(MORVIK_ab_abs(MORVIK_ab_mut(zr, f2)) > 1e-14f)) return Polar(kNan, z.w);
  // D = f′² − 2·f·f″ and its principal square root.
  const ComplexAbrw disc = MORVIK_ab_sub(MORVIK_ab_mut(f1, f1), MORVIK_ab_mutf(MORVIK_ab_mut(f, f2), 2.0f));
  const ComplexAbrw disc_polar = MORVIK_ab2rw(disc);
  const ComplexAbrw root = MORVIK_rw2ab(Polar(std::sqrt(disc_polar.r), 0.5f * disc_polar.w));
  const ComplexAbrw plus = MORVIK_ab_add(f1, root);
  const ComplexAbrw minus = MORVIK_ab_sub(f1, root);
  // The larger divisor avoids cancellation between f′ and the root and gives the shorter step.
  const ComplexAbrw divisor = MORVIK_ab_abs(plus) >= MORVIK_ab_abs(minus) ? plus : minus;
  if (MORVIK_ab_abs(divisor) == 0.0f) return z;
  const ComplexAbrw step = MORVIK_ab_div(MORVIK_ab_mutf(f, 2.0f), divisor);
  return MORVIK_ab2rw(MORVIK_ab_sub(zr, step));
}

// Collects one root of each conjugate pair inside the unit circle, writing only a and b of each
// entry. Returns 0 as soon as n / 2 are found (5 for n = 10), otherwise −1, with the roots found
// so far left in out.
int32_t MORVIK_f2abroots_1nei(ComplexAbrw* out, const float* c, int32_t n) {
  if (out == nullptr || c == nullptr || n > MORVIK_NEWTON_MAX_ORDER) return -1;
  int32_t found = 0;
  for (float r0 = 0.1f; r0 < 1.0f; r0 += 0.1f) {
    for (float w0 = 0.31415927f; w0 < static_cast<float>(M_PI); w0 += 0.06283186f) {
      ComplexAbrw z = Polar(r0, w0);
      bool diverged = false;
      for (int32_t step = 0; step < 30 && !diverged; ++step) {
        z = MORVIK_newton_rw(c, n, z);
        diverged = z.r > 10.0f;
      }
      // A NaN radius escapes the divergence test but fails this comparison, so it is dropped here.
      if (!diverged && z.r < 1.0f) {
        const ComplexAbrw p = MORVIK_rw2ab(z);
        bool distinct = p.b > 0.0f;
        for (int32_t i = 0; i < found && distinct; ++i) {
          const float dx = p.a - out[i].a;
          const float dy = p.b - out[i].b;
          // Different starts often reach the same root; points closer than 0.002 count as one.
          distinct = std::sqrt(dx * dx + dy * dy) >= 0.002f;
        }
        if (distinct) {
          out[found].a = p.a;
          out[found].b = p.b;
          ++found;
        }
      }
      if (found >= n / 2) return 0;
    }
  }
  return -1;
}

// Shortens the step factor t and sets the next trial point from the best point x, y. From degree
// 50 up it keeps shortening until the trial radius is below exp(85/k), about 5.5 at k = 50, which
// keeps the k-th power within range.
void MORVIK_g60(double* t, double* x, double* y, double* x1, double* y1, double* dx, double* dy, double* p,
                double* q, int32_t* k, int32_t* it) {
  bool again = true;
  while (again) {
    *t = *t / 1.67;
    *x1 = *x - *t * *dx;
    *y1 = *y - *t * *dy;
    *it = 0;
    again = false;
    if (*k >= 50) {
      *p = std::sqrt(*x1 * *x1 + *y1 * *y1);
      *q = std::exp(85.0 / *k);
      again = *p >= *q;
    }
  }
}

// Yields trial points on circles around x, y. On entry it = 0 starts a new search and 1 resumes
// it; on return 0 means try x1, y1 and 1 means the radius fell to 1e-7 without success. A circle
// has about 4.5·k points, 18 for k = 4.
void MORVIK_g65(double* x, double* y, double* x1, double* y1, double* dx, double* dy, double* dd, double* dc,
                double* c, int32_t* k, int32_t* is, int32_t* it) {
  if (*it == 0) {
    *is = 1;
    *dd = std::sqrt(*dx * *dx + *dy * *dy);
    if (*dd > 1.0) *dd = 1.0;
    *dc = 6.28 / (4.5 * *k);
    *c = 0.0;
  }
  for (;;) {
    *c = *c + *dc;
    *dx = *dd * std::cos(*c);
    *dy = *dd * std::sin(*c);
    *x1 = *x + *dx;
    *y1 = *y + *dy;
    if (*c <= 6.29) {
      *it = 0;
      return;
    }
    *dd = *dd / 1.67;
    if (*dd <= 1e-7) {
      *it = 1;
      return;
    }
    *c = 0.0;
  }
}

// Stores the root, multiplied by w to undo the scaling, and divides its factor z² + p·z + q, or z
// + p for a real root, out of a. Results fill xr and xi from index k − 1 downward, and k drops by
// two or one.
void MORVIK_g90(double* xr, double* xi, double* a, double* x, double* y, double* p, double* q, double* w,
                int32_t* k) {
  if (std::fabs(*y) <= 1e-6) {
    *p = -*x;
    *y = 0.0;
    *q = 0.0;
  } else {
    *p = -2.0 * *x;
    *q = *x * *x + *y * *y;
    xr[*k - 1] = *x * *w;
    xi[*k - 1] = -*y * *w;
    *k = *k - 1;
  }
  // Synthetic division in place: {1, −3, 2} with root 1 has p = −1 and becomes {1, −2, 0}, leaving
  // z − 2.
  for (int32_t i = 1; i <= *k; ++i) {
    a[i] = a[i] - a[i - 1] * *p;
    // A real factor has q = 0: its term changes nothing and would reach
    // one past the polynomial.
    if (*q != 0.0) a[i + 1] = a[i + 1] - a[i - 1] * *q;
  }
  xr[*k - 1] = *x * *w;
  xi[*k - 1] = *y * *w;
  *k = *k - 1;
  if (*k == 1) {
    xr[0] = -a[1] * *w / a[0];
    xi[0] = 0.0;
  }
}

// Expects a[0..n] with a[n] the highest power and overwrites it. Returns 1 with the roots in xr,
// xi, or −1 when no power above the constant remains after negligible leading terms are dropped.
int32_t MORVIK_srrt(double* a, int32_t n, double* xr, double* xi) {
  if (a == nullptr || xr == nullptr || xi == nullptr) return -1;
  int32_t m = n;
  while (m >= 1 && std::fabs(a[m]) + 1.0 == 1.0) --m;
  if (m < 1) {
    std::fputs("fail\n", stdout);
    return -1;
  }
  // The divisor a[m] is itself divided last, so every earlier quotient uses its original value.
  // The swap that follows puts the highest power, now 1, at a[0].
  for (int32_t i = 0; i <= m; ++i) a[i] = a[i] / a[m];
  for (int32_t i = 0; i <= m / 2; ++i) {
    const double swap = a[i];
    a[i] = a[m - i];
    a[m - i] = swap;
  }
  int32_t k = m;
  double w = 1.0;
  int32_t is = 0;
  int32_t it = 0;
  double p = 0.0;
  double q = 0.0;
  double dd = 0.0;
  double dc = 0.0;
  double c = 0.0;
  for (;;) {
    // Roots at zero, then a root-scaled polynomial and a fresh start.
    while (std::fabs(a[k]) < 1e-12) {
      xr[k - 1] = 0.0;
      xi[k - 1] = 0.0;
      k = k - 1;
      if (k == 1) {
        xr[0] = -a[1] * w / a[0];
        xi[0] = 0.0;
        return 1;
      }
    }
    // Dividing a[i] by scaleⁱ brings the constant term to magnitude 1, and w accumulates the
    // factor. Example: z² − 4 has scale 2 and becomes z² − 1, whose roots ±1 map back to ±2.
    const double scale = std::exp(std::log(std::fabs(a[k])) / k);
    double power = scale;
    for (int32_t i = 1; i <= k; ++i) {
      a[i] = a[i] / power;
      power = power * scale;
    }
    w = w * scale;
    double x = 0.0001;
    double x1 = x;
    double y = 0.2;
    double y1 = y;
    double dx = 1.0;
    double dy = 0.0;
    // Large enough that an ordinary first trial counts as an improvement.
    double g = 1e37;
    double t = 1.0 + 4.0 / k;
    bool accept = false;
    while (!accept) {
      // Horner's scheme at x1 + i·y1, with three real multiplications per complex product.
      double u = a[0];
      double v = 0.0;
      for (int32_t i = 1; i <= k; ++i) {
        const double pp = u * x1;
        const double qq = v * y1;
        const double s = (u + v) * (x1 + y1);
        u = pp - qq + a[i];
        v = s - pp - qq;
      }
      const double g1 = u * u + v * v;
      bool shorten_then_search = false;
      if (g1 >= g) {
        // A nonzero flag means the rejected point came from the circle search, so that search
        // resumes instead of shortening a Newton step.
        if (is != 0) {
          it = 1;
          MORVIK_g65(&x, &y, &x1, &y1, &dx, &dy, &dd, &dc, &c, &k, &is, &it);
          accept = it == 1;
          continue;
        }
        shorten_then_search = true;
      } else {
        g = g1;
        x = x1;
        y = y1;
        is = 0;
        if (g <= 1e-22) {
          accept = true;
          continue;
        }
        double ud = k * a[0];
        double vd = 0.0;
        for (int32_t i = 2; i <= k; ++i) {
          const double pp = ud * x;
          const double qq = vd * y;
          const double s = (ud + vd) * (x + y);
          ud = pp - qq + (k - i + 1) * a[i - 1];
          vd = s - pp - qq;
        }
        const double norm = ud * ud + vd * vd;
        // With a vanishing derivative no Newton direction exists, so the circles start from the
        // length of the previous step.
        if (norm <= 1e-20) {
          it = 0;
          MORVIK_g65(&x, &y, &x1, &y1, &dx, &dy, &dd, &dc, &c, &k, &is, &it);
          accept = it == 1;
          continue;
        }
        // The complex quotient P/P′; MORVIK_g60 subtracts t times it.
        dx = (u * ud + v * vd) / norm;
        dy = (ud * v - vd * u) / norm;
        t = 1.0 + 4.0 / k;
        shorten_then_search = true;
      }
      if (shorten_then_search) {
        MORVIK_g60(&t, &x, &y, &x1, &y1, &dx, &dy, &p, &q, &k, &it);
        if (t >= 1e-3) continue;
        // The step is now too short to help: a small enough residual is accepted, a larger one
        // goes to the circle search.
        if (g > 1e-18) {
          it = 0;
          MORVIK_g65(&x, &y, &x1, &y1, &dx, &dy, &dd, &dc, &c, &k, &is, &it);
          if (it == 0) continue;
        }
        accept = true;
      }
    }
    MORVIK_g90(xr, xi, a, &x, &y, &p, &q, &w, &k);
    // A finished conjugate pair can leave no root at all.
    if (k <= 1) return 1;
  }
}

}  // extern "C"

// Complex numbers of the voice-changer numeric toolkit: one record holds a
// value in rectangular (a, b) and/or polar (r, w) form; each operation says
// which pair of its result it defines (the other pair is zero).
//
// Pure functions, callable from any thread; no allocation.
#pragma once

#include <cstdint>

extern "C" {

typedef struct ComplexAbrw {
  float a;  // real part
  float b;  // imaginary part
  float r;  // modulus
  float w;  // argument in radians, (−π, π]
} ComplexAbrw;

float MORVIK_ab_abs(ComplexAbrw x);
ComplexAbrw MORVIK_ab_(ComplexAbrw x);    // conjugate, rectangular
ComplexAbrw MORVIK_rw_(ComplexAbrw x);    // conjugate, polar
// Polar form. Angle: a = 0 → ±π/2 (−π/2 also for b = 0); b = 0 → 0 or π;
// otherwise atan of the 32-bit quotient b/a in 64 bits, ±π for a < 0.
ComplexAbrw MORVIK_ab2rw(ComplexAbrw x);
ComplexAbrw MORVIK_rw2ab(ComplexAbrw x);  // rectangular form of (r, w)
ComplexAbrw MORVIK_ab_add(ComplexAbrw x, ComplexAbrw y);
ComplexAbrw MORVIK_ab_sub(ComplexAbrw x, ComplexAbrw y);
ComplexAbrw MORVIK_ab_mut(ComplexAbrw x, ComplexAbrw y);
ComplexAbrw MORVIK_ab_mutf(ComplexAbrw x, float f);
// x / y; zero when |y| ≤ 1e-14.
ComplexAbrw MORVIK_ab_div(ComplexAbrw x, ComplexAbrw y);
ComplexAbrw MORVIK_rw_mut(ComplexAbrw x, ComplexAbrw y);
// x / y in polar form; y.r = 0 keeps x's polar pair. Angles are not wrapped.
ComplexAbrw MORVIK_rw_div(ComplexAbrw x, ComplexAbrw y);
ComplexAbrw MORVIK_rw_pow(ComplexAbrw x, float f);

// The angle rule of MORVIK_ab2rw on a rectangular pair.
float MORVIK_ab_angle(float a, float b);

}  // extern "C"

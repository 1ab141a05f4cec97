// Formant change rules of the LPC block: pole rules move each complex pole of
// the all-pole model in angle (formant frequency) or radius (bandwidth); LSF
// rules move the line spectral frequencies. Angles in radians: a step δ moves
// a formant by δ/(2π) × sample rate (0.1 rad is 255 Hz at 16 kHz).
//
// Pure functions on caller arrays, callable from any thread; no allocation.
// Pole arithmetic is 32-bit; limits are compared as 64-bit values. Real poles
// (b = 0 or not a number) are copied unchanged; complex poles go through polar
// form and back. Output and input may be the same array.
#pragma once

#include <cstdint>

#include "dsp/voice_changer_blocks/complex_abrw.h"

extern "C" {

// Mode 1..6 applies MORVIK_changeroottest<mode>; other modes write nothing.
void MORVIK_changeroot(ComplexAbrw* out, const ComplexAbrw* in, int32_t n, int32_t mode);
// r > 0.3 and 0 < |w| < π/4: w moved 0.25 away from 0.
void MORVIK_changeroottest1(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);
// r < 0.9 and |w| > 0.12: w moved 0.1 toward 0.
void MORVIK_changeroottest2(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);
// |w| + 0.12 < π: w moved 0.1 away from 0.
void MORVIK_changeroottest3(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);
// 0 < |w| < π/6: r × 1.05, capped at 0.999.
void MORVIK_changeroottest4(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);
// r < 0.94 and |w| > 0.82: w moved 0.2 toward 0, r × 0.6.
void MORVIK_changeroottest5(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);
// r > 0.3 and 0 < |w| < π/4: w moved 0.14 away from 0.
void MORVIK_changeroottest6(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);
// Every complex pole: r × 0.7 (wider formants). No mode selects it.
void MORVIK_changeroottest(ComplexAbrw* out, const ComplexAbrw* in, int32_t n);

// Mode 101 → MORVIK_changelsftest, 102 → MORVIK_changelsftest3; other modes
// write nothing. Each returns out.
double* MORVIK_changelsf(double* out, const double* in, int32_t n, int32_t mode);
// ω + 0.1 where ω + 0.1 < 3.14, else ω.
double* MORVIK_changelsftest(double* out, const double* in, int32_t n);
// Copies unchanged.
double* MORVIK_changelsftest3(double* out, const double* in, int32_t n);
// Even ladder below in[12]: d = in[12]/14, out[0] = d/2, out[k] = k·d for
// k = 1..11, out[k] = in[k] from 12 on. Needs n ≥ 13: shorter arrays are
// refused (nothing written, one log line).
double* MORVIK_changelsftest1(double* out, const double* in, int32_t n);

}  // extern "C"

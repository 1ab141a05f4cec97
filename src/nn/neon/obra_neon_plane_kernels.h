// The inner loops of the vectorised element-wise, pooling, bilinear and
// spectrogram layers, written once (obra_neon_plane_kernels_impl.h) and built
// twice on x86 like the activation kernels: an SSE4.1+FMA unit and a scalar
// twin giving the same bits. The set in use follows the activation kernels'
// choice (OBRAActiveNeonKernels), so one test seam switches both.
//
// Kernels are pure functions over caller buffers (no allocation, no lock,
// no log), callable from any thread.
#pragma once

#include <cstdint>

namespace obra {

// One windowed pooling plane. The input plane has rows of `in_stride`
// floats and at least (out_h - 1)·s + k rows of (out_w - 1)·s + k valid
// columns; the output plane has rows of `out_stride` floats.
struct OBRAPoolPlane {
  int32_t type;  // 0 maximum, 1 average
  int32_t k;
  int32_t s;
  int32_t out_w;
  int32_t out_h;
  int64_t in_stride;
  int64_t out_stride;
};

struct OBRANeonPlaneKernels {
  const char* name;
  // Element-wise combination over `count` floats (a multiple of 4) of the
  // output plane. op 0 product, 1 weighted sum (weight w), 2 maximum
  // (NaN-propagating). *_first starts the output from input 0; the others
  // fold a later input in: a plane x, or one value repeated.
  void (*eltwise_first)(int32_t op, const float* x, float w, float* out, int64_t count);
  void (*eltwise_first_value)(int32_t op, float x, float w, float* out, int64_t count);
  void (*eltwise_fold)(int32_t op, const float* x, float w, float* out, int64_t count);
  void (*eltwise_fold_value)(int32_t op, float x, float w, float* out, int64_t count);
  // Windowed pooling of one plane; maximum is NaN-propagating, average sums
  // the k·k values and multiplies by 1/(k·k). Vector loads may read up to 3
  // floats past the last valid column of a row.
  void (*pool_plane)(const OBRAPoolPlane& plane, const float* in, float* out);
  // Maximum (type 0) or average (type 1) of the w valid columns of h rows.
  float (*pool_global)(int32_t type, const float* in, int32_t w, int32_t h, int64_t stride);
  // Horizontal bilinear pass of one input row into `out` (w values):
  // out[x] = in[x0] + fx·(in[x1] - in[x0]), the difference rounded, the
  // multiply-add fused.
  void (*bilinear_row)(const float* in, const uint16_t* x0, const uint16_t* x1, const float* fx,
                       int32_t w, float* out);
  // Vertical pass: out[x] = upper[x] + fy·(lower[x] - upper[x]).
  void (*bilinear_blend)(const float* upper, const float* lower, float fy, int32_t w, float* out);
  // out[i] = x[i]·w[i] for i < count.
  void (*multiply)(const float* x, const float* w, float* out, int32_t count);
  // x[i] = x[i]·g for i < count.
  void (*scale)(float* x, float g, int32_t count);
  // v = ln((v + 1)²) in place: the four-lane logarithm for the first
  // 4·⌊count/4⌋ values, logf for the rest.
  void (*log_square_plus_one)(float* v, int32_t count);
};

// The set this machine runs: the vector set unless the activation kernels
// run their scalar twin.
const OBRANeonPlaneKernels& OBRAActiveNeonPlaneKernels();
const OBRANeonPlaneKernels& OBRAScalarNeonPlaneKernels();
// Null when this build or processor has no vector set.
const OBRANeonPlaneKernels* OBRAVectorNeonPlaneKernels();

}  // namespace obra

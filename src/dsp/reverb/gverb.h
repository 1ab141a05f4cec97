// Room reverberator: a feedback delay network of four lines with damped
// feedback, early-reflection taps off a tap delay, an input damper and
// diffuser, and three all-pass output diffusers per side.
//
// C-style API on a record the caller owns through gverb_new/gverb_free.
// Construction allocates every line; gverb_do never allocates, locks or
// logs. One record is used by one thread at a time.
#pragma once

#include <cstdint>

#include "dsp/reverb/gverb_dsp.h"

extern "C" {

typedef struct ty_gverb {
  int32_t rate;
  float inputbandwidth;
  float taillevel;   // output weight of the delay network
  float earlylevel;  // output weight of the taps and of the dry input
  damper* inputdamper;
  float maxroomsize;  // metres
  float roomsize;     // metres
  float revtime;      // seconds
  float maxdelay;      // rate·maxroomsize/340, samples
  float largestdelay;  // rate·roomsize/340, samples
  fixeddelay* fdndels[4];
  float fdngains[4];
  int32_t fdnlens[4];
  damper* fdndamps[4];
  float damping;
  diffuser* ldifs[4];  // ldifs[0] diffuses the input; 1..3 the left output
  diffuser* rdifs[4];  // rdifs[1..3] diffuse the right output
  fixeddelay* tapdelay;
  int32_t taps[4];
  float tapgains[4];
  float d[4];  // network outputs
  float u[4];  // tap outputs
  float f[4];  // mixed feedback
  double alpha;
} ty_gverb;

// A reverberator, or null when a size is out of range or memory cannot be
// had (nothing is left allocated then). The tap delay holds 4400 samples:
// callers keep rate·roomsize/340·0.41 + 5 below it (48 kHz with 66 m).
ty_gverb* gverb_new(int32_t rate, float maxroomsize, float roomsize, float revtime, float damping, float spread,
                    float inputbandwidth, float earlylevel, float taillevel);
// Releases every part and the record; null is ignored.
void gverb_free(ty_gverb* p);
// Zeroes every line, damper and diffuser and the d, u, f values.
void gverb_flush(ty_gverb* p);
// One input sample to one stereo output sample. A sample that is not a
// number or exceeds 100000 in magnitude is taken as 0.
void gverb_do(ty_gverb* p, float* yl, float* yr, float x);

// Recomputes the network gains for a new reverberation time (seconds); the
// tap gains keep their values.
void gverb_set_revtime(ty_gverb* p, float revtime);

}  // extern "C"

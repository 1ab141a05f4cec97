/*
 * Filters samples with small recursive sections that shape tone by mixing the input with an
 * all-pass copy of itself, plus a direct-form crossover. The peaking and shelving code fills a
 * temporary all-pass record, runs the lattice step on it and copies the memory back, so the
 * lattice arithmetic exists once. The Set functions zero that memory along with computing
 * coefficients, so they belong between blocks. Block and in-place forms share one loop over the
 * per-sample functions.
 */
#include "dsp/reverb/ap_equalizer.h"

#include <cmath>

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
// Q of the Butterworth low- and high-pass.
constexpr float kButterworthQ = 0.70710677f;

// The block forms share one loop: the per-sample function applied in order,
// which keeps them bit-identical to it.
template <typename State, float (*Proc)(State*, float)>
int32_t RunBlock(const float* in, float* out, int32_t n, State* st) {
  // Reads in[i] before writing out[i] and keeps past samples only in the record, which lets the
  // in-place forms pass one array twice.
  for (int32_t i = 0; i < n; ++i) out[i] = Proc(st, in[i]);
  return 0;
}

}  // namespace

extern "C" {

float MORVIK_AplfForProc(AplfForState* st, float x) {
  const float w = x - st->a * st->s;
  const float y = st->s + st->a * w;
  st->s = w;
  return y;
}

int32_t MORVIK_AplfForFbProc(const float* in, float* out, int32_t n, AplfForState* st) {
  return RunBlock<AplfForState, MORVIK_AplfForProc>(in, out, n, st);
}

float MORVIK_AplfSorProc(AplfSorState* st, float x) {
  const float u = x - st->b * st->s2;
  const float w = u - st->a * st->s1;
  const float y = st->s2 + st->b * u;
  // s2 must use the old s1 before the next line replaces it. s1 + a·w is the inner all-pass
  // output, stored so that the outer stage sees it one sample late.
  st->s2 = st->s1 + st->a * w;
  st->s1 = w;
  return y;
}

int32_t MORVIK_AplfSorFbProc(const float* in, float* out, int32_t n, AplfSorState* st) {
  return RunBlock<AplfSorState, MORVIK_AplfSorProc>(in, out, n, st);
}

// ---- Peaking section -----------------------------------------------------------

void MORVIK_ApeqPeakInit(ApeqPeakState* st) {
  st->a = -0.70710677f;
  st->s1 = 0.0f;
  st->b = 0.6681786f;
  st->s2 = 0.0f;
  st->k = 0.0f;
}

void MORVIK_ApeqPeakSet(ApeqPeakState* st, const ApeqPeakParams* p) {
  st->a = -std::cos(kTwoPi * p->centreHz / p->sampleRate);
  const float t = std::tan(kPi * p->bandwidthHz / p->sampleRate);
  st->b = (1.0f - t) / (1.0f + t);
  // The all-pass returns −x at the centre, so a gain of 2 gives k = 0.5 and x + 0.5·(x + x) = 2x
  // there; at 0 Hz and fs/2 it returns x and the difference vanishes.
  st->k = (p->gain - 1.0f) / 2.0f;
  st->s1 = 0.0f;
  st->s2 = 0.0f;
}

float MORVIK_ApeqPeakProc(ApeqPeakState* st, float x) {
  // The peak's first four fields are a second-order all-pass record.
  AplfSorState ap{st->a, st->s1, st->b, st->s2};
  const float y = MORVIK_AplfSorProc(&ap, x);
  st->s1 = ap.s1;
  st->s2 = ap.s2;
  return x + st->k * (x - y);
}

int32_t MORVIK_ApeqPeakFbProc(const float* in, float* out, int32_t n, ApeqPeakState* st) {
  return RunBlock<ApeqPeakState, MORVIK_ApeqPeakProc>(in, out, n, st);
}

int32_t MORVIK_ApeqPeakFbSioProc(float* io, int32_t n, ApeqPeakState* st) {
  return RunBlock<ApeqPeakState, MORVIK_ApeqPeakProc>(io, io, n, st);
}

// ---- Shelving section ------------------------------------------------------------

void MORVIK_ApeqShelfInit(ApeqShelfState* st) {
  st->a = 0.33333334f;
  st->s = 0.0f;
  st->G = 0.5f;
  st->type = 1;
}

void MORVIK_ApeqShelfSet(ApeqShelfState* st, const ApeqShelfParams* p) {
  const float t = std::tan(kPi * p->cornerHz / p->sampleRate);
  const float g = p->gain;
  // Boost and cut place the all-pass differently so that a cut by g undoes a boost by 1/g at the
  // same corner. For a low shelf with t = 1, g = 2 gives a = 0 and g = 0.5 gives 0.5 / 1.5 = 1/3;
  // at g = 1 the three formulas agree.
  if (g >= 1.0f) {
    st->a = (t - 1.0f) / (t + 1.0f);
  } else if (p->type == 1) {
    st->a = (t - g) / (t + g);
  } else {
    st->a = (t * g - 1.0f) / (t * g + 1.0f);
  }
  st->G = g;
  st->type = p->type;
  st->s = 0.0f;
}

float MORVIK_ApeqShelfProc(ApeqShelfState* st, float x) {
  AplfForState ap{st->a, st->s};
  const float y = MORVIK_AplfForProc(&ap, x);
  st->s = ap.s;
  // At 0 Hz y settles to x and at fs/2 to −x, so for type 1 the two terms add up to G at the low
  // end and to 1 at the high end; type −1 swaps them.
  return (st->G + 1.0f) / 2.0f * x + (st->G - 1.0f) / 2.0f * static_cast<float>(st->type) * y;
}

int32_t MORVIK_ApeqShelfFbProc(const float* in, float* out, int32_t n, ApeqShelfState* st) {
  return RunBlock<ApeqShelfState, MORVIK_ApeqShelfProc>(in, out, n, st);
}

int32_t MORVIK_ApeqShelfFbSioProc(float* io, int32_t n, ApeqShelfState* st) {
  return RunBlock<ApeqShelfState, MORVIK_ApeqShelfProc>(io, io, n, st);
}

// ---- Crossover section ---------------------------------------------------------

void MORVIK_ApeqFredivInit(ApeqFredivState* st) {
  st->b0 = 0.29289320f;
  st->b1 = 0.58578640f;
  st->b2 = 0.29289320f;
  st->a1 = 0.0f;
  st->a2 = 0.17157286f;
  st->x1 = st->x2 = st->ny1 = st->ny2 = 0.0f;
}

void MORVIK_ApeqFredivSet(ApeqFredivState* st, const ApeqFredivParams* p) {
  float q = kButterworthQ;
  float f = p->cornerHz;
  if (p->type == MORVIK_APEQ_FREDIV_BANDPASS || p->type == MORVIK_APEQ_FREDIV_BANDSTOP) {
    f = (p->upperHz + p->lowerHz) / 2.0f;
    q = f / (p->upperHz - p->lowerHz);
  }
  const float t = std::tan(kPi * f / p->sampleRate);
  const float t2 = t * t;
  const float d = q * t2 + t + q;
  // The cases choose only the zeros: two at fs/2 for low-pass, two at 0 Hz for high-pass, one at
  // each for band-pass, a pair at f for band-stop. The poles, a1 and a2, are common to them.
  switch (p->type) {
    case MORVIK_APEQ_FREDIV_HIGHPASS:
      st->b0 = q / d;
      st->b1 = -2.0f * st->b0;
      st->b2 = st->b0;
      break;
    case MORVIK_APEQ_FREDIV_BANDPASS:
      st->b0 = t / d;
      st->b1 = 0.0f;
      st->b2 = -st->b0;
      break;
    case MORVIK_APEQ_FREDIV_BANDSTOP:
      st->b0 = q * (t2 + 1.0f) / d;
      st->b1 = 2.0f * q * (t2 - 1.0f) / d;
      st->b2 = st->b0;
      break;
    default:
      st->b0 = q * t2 / d;
      st->b1 = 2.0f * st->b0;
      st->b2 = st->b0;
      break;
  }
  st->a1 = 2.0f * q * (t2 - 1.0f) / d;
  st->a2 = (q * t2 - t + q) / d;
  st->x1 = st->x2 = st->ny1 = st->ny2 = 0.0f;
}

float MORVIK_ApeqFredivProc(ApeqFredivState* st, float x) {
  const float y = st->b0 * x + st->b1 * st->x1 + st->b2 * st->x2 + st->a1 * st->ny1 + st->a2 * st->ny2;
  st->x2 = st->x1;
  st->x1 = x;
  // Older entries move first. The sign is flipped on storing so that the sum above can add each
  // term.
  st->ny2 = st->ny1;
  st->ny1 = -y;
  return y;
}

int32_t MORVIK_ApeqFredivFbProc(const float* in, float* out, int32_t n, ApeqFredivState* st) {
  return RunBlock<ApeqFredivState, MORVIK_ApeqFredivProc>(in, out, n, st);
}

int32_t MORVIK_ApeqFredivFbSioProc(float* io, int32_t n, ApeqFredivState* st) {
  return RunBlock<ApeqFredivState, MORVIK_ApeqFredivProc>(io, io, n, st);
}

float MORVIK_ApeqDb2Lin(float db) { return std::pow(10.0f, db / 20.0f); }

}  // extern "C"

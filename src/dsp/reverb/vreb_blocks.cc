/*
 * Runs the signal blocks of the voice reverb sample by sample over ring buffers held in the
 * caller's states. MORVIK_VrebIfParser turns the interface record into VrebParams, the Set
 * functions load those values into the states, and the Proc functions work from the states alone.
 * Each ring is read before the same slot is overwritten, so a delay may be as long as its whole
 * buffer. Init or Set must come before Proc, because Proc uses the stored indices without checking
 * them.
 */
#include "dsp/reverb/vreb_blocks.h"

#include <cmath>
#include <cstring>

namespace {

// A length is at least 1, so length - 1 is a valid start index even when the parameters give zero
// or a negative value.
int32_t ClampLength(int32_t n, int32_t max) { return n < 1 ? 1 : (n > max ? max : n); }

inline int32_t StepDown(int32_t i, int32_t length) { return i == 0 ? length - 1 : i - 1; }
inline int32_t StepUp(int32_t i, int32_t length) { return i >= length - 1 ? 0 : i + 1; }

}  // namespace

extern "C" {

// ---- Echo ---------------------------------------------------------------------------

int32_t MORVIK_VrebEchoInit(VrebEchoState* st) {
  std::memset(st->buffer, 0, sizeof(st->buffer));
  st->length = MORVIK_VREB_ECHO_MAX;
  st->writeIndex = MORVIK_VREB_ECHO_MAX - 1;
  for (int k = 0; k < 8; ++k) {
    st->tapIndex[k] = MORVIK_VREB_ECHO_MAX - 1;
    st->tapGain[k] = 1.0f;
  }
  return 0;
}

int32_t MORVIK_VrebEchoSet(VrebEchoState* st, const VrebParams* p) {
  // The last tap sets the ring length. The ring runs downwards: with length 5 and a tap of 2,
  // writing starts at slot 4 and reading at slot 1. The reader visits 1, 0, 4, so it meets the
  // first sample on the third call, two samples late.
  st->length = ClampLength(p->echoTap[7], MORVIK_VREB_ECHO_MAX);
  st->writeIndex = st->length - 1;
  float gain = 1.0f;
  for (int k = 0; k < 8; ++k) {
    // Clamped to the ring length, not the buffer size, because the indices wrap at length. A tap
    // longer than the last one is shortened to it.
    st->tapIndex[k] = ClampLength(p->echoTap[k], st->length) - 1;
    st->tapGain[k] = gain;
    // The sign alternates from tap to tap: a decay of 0.5 gives gains 1, -0.5, 0.25, -0.125 and so
    // on.
    gain *= -p->echoDecay;
  }
  // Clearing the first length slots is enough, since no index leaves that range until the next
  // Set, which clears its own range.
  std::memset(st->buffer, 0, sizeof(float) * static_cast<size_t>(st->length));
  return 0;
}

float MORVIK_VrebEchoProc(VrebEchoState* st, float x) {
  float y = 0.0f;
  for (int k = 0; k < 8; ++k) {
    // All taps are read before x is stored; a tap equal to the ring length shares the write slot
    // and must still find the oldest sample there.
    y += st->tapGain[k] * st->buffer[st->tapIndex[k]];
    st->tapIndex[k] = StepDown(st->tapIndex[k], st->length);
  }
  st->buffer[st->writeIndex] = x;
  st->writeIndex = StepDown(st->writeIndex, st->length);
  return y;
}

int32_t MORVIK_VrebEchoFbProc(VrebEchoState* st, const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_VrebEchoProc(st, in[i]);
  return 0;
}

// ---- Diffuser -----------------------------------------------------------------------

int32_t MORVIK_VrebDiffuserInit(VrebDiffuserState* st) { return MORVIK_VrebDiffuserSet(st, MORVIK_VREB_DIFFUSER_MAX, 0.5f); }

int32_t MORVIK_VrebDiffuserSet(VrebDiffuserState* st, int32_t length, float coefficient) {
  st->length = ClampLength(length, MORVIK_VREB_DIFFUSER_MAX);
  st->index = st->length - 1;
  st->coefficient = coefficient;
  std::memset(st->buffer, 0, sizeof(st->buffer));
  return 0;
}

float MORVIK_VrebDiffuserProc(VrebDiffuserState* st, float x) {
  const float v = st->buffer[st->index];
  const float w = x - st->coefficient * v;
  st->buffer[st->index] = w;
  st->index = StepUp(st->index, st->length);
  return v + st->coefficient * w;
}

int32_t MORVIK_VrebDiffuserFbProc(VrebDiffuserState* st, const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_VrebDiffuserProc(st, in[i]);
  return 0;
}

// ---- Delay ----------------------------------------------------------------------------

int32_t MORVIK_VrebTimeDelayInit(VrebTimeDelayState* st) { return MORVIK_VrebTimeDelaySet(st, MORVIK_VREB_DELAY_MAX); }

int32_t MORVIK_VrebTimeDelaySet(VrebTimeDelayState* st, int32_t length) {
  st->length = ClampLength(length, MORVIK_VREB_DELAY_MAX);
  st->index = st->length - 1;
  std::memset(st->buffer, 0, sizeof(st->buffer));
  return 0;
}

float MORVIK_VrebTimeDelayProc(VrebTimeDelayState* st, float x) {
  const float y = st->buffer[st->index];
  st->buffer[st->index] = x;
  // One index serves reading and writing, so a sample returns exactly length calls after it was
  // stored.
  st->index = StepUp(st->index, st->length);
  return y;
}

int32_t MORVIK_VrebTimeDelayFbProc(VrebTimeDelayState* st, const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_VrebTimeDelayProc(st, in[i]);
  return 0;
}

// ---- Network ------------------------------------------------------------------------

int32_t MORVIK_VrebFdnInit(VrebFdnState* st) {
  for (int i = 0; i < 8; ++i) MORVIK_ApeqFredivInit(&st->filter[i]);
  for (int b = 0; b < 4; ++b) {
    MORVIK_VrebTimeDelayInit(&st->delay[b]);
    MORVIK_VrebDiffuserInit(&st->diffuser[b]);
    st->outGain[b] = 1.0f;
    st->feedback[b] = 0.0f;
  }
  st->mixGain = 0.5f;
  return 0;
}

int32_t MORVIK_VrebFdnSet(VrebFdnState* st, const VrebParams* p) {
  for (int b = 0; b < 4; ++b) {
    MORVIK_VrebTimeDelaySet(&st->delay[b], p->fdnDelay[b]);
    MORVIK_VrebDiffuserSet(&st->diffuser[b], p->fdnDiffuser[b].length, p->fdnDiffuser[b].coefficient);
    st->outGain[b] = 1.0f;
    // Clearing the stored feedback along with the delay lines keeps the previous setting's tail
    // from re-entering the loop.
    st->feedback[b] = 0.0f;
  }
  for (int i = 0; i < 8; ++i) MORVIK_ApeqFredivSet(&st->filter[i], &p->fdnFilter[i]);
  st->mixGain = p->fdnMixGain;
  return 0;
}

// With h = g / √2 the rows are orthogonal and of equal length, so the mix scales the energy of the
// four signals by about g². The tail's decay therefore depends on g and the branch filters, not on
// how the signals are spread over the branches.
int32_t MORVIK_VrebFdnMixmat2Proc(const float* in, float* out, float g) {
  const float h = g / 1.41422f;
  // Copied first so that in and out may be the same array.
  const float o0 = in[0], o1 = in[1], o2 = in[2], o3 = in[3];
  out[0] = h * (o1 + o2);
  out[1] = h * (-o0 - o3);
  out[2] = h * (o0 - o3);
  out[3] = h * (o1 - o2);
  return 0;
}

int32_t MORVIK_VrebFdnMixmatProc(const float* in, float* out, float g) {
  const float h = g / 2.0f;
  const float x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3];
  out[0] = h * (x0 + x1 + x2 + x3);
  out[1] = h * (x0 - x1 + x2 - x3);
  out[2] = h * (x0 + x1 - x2 - x3);
  out[3] = h * (x0 - x1 - x2 + x3);
  return 0;
}

float MORVIK_VrebFdnProc(VrebFdnState* st, float x) {
  float o[4];
  for (int b = 0; b < 4; ++b) {
    // Every branch gets the same input plus its own feedback; the different delay and diffuser
    // lengths are what set the branches apart.
    float v = st->feedback[b] + x;
    v = MORVIK_VrebTimeDelayProc(&st->delay[b], v);
    v = MORVIK_VrebDiffuserProc(&st->diffuser[b], v);
    v = MORVIK_ApeqFredivProc(&st->filter[b], v);
    o[b] = MORVIK_ApeqFredivProc(&st->filter[4 + b], v);
  }
  // The mix is stored for the next call, so a trip round the loop takes one sample more than the
  // branch itself.
  MORVIK_VrebFdnMixmat2Proc(o, st->feedback, st->mixGain);
  float y = 0.0f;
  for (int b = 0; b < 4; ++b) y += st->outGain[b] * o[b];
  return y;
}

// ---- Excitation ---------------------------------------------------------------------

int32_t MORVIK_VrebExcInit(VrebExcState* st) {
  MORVIK_ApeqFredivInit(&st->filter[0]);
  MORVIK_ApeqFredivInit(&st->filter[1]);
  st->mix = 0.0f;
  return 0;
}

int32_t MORVIK_VrebExcSet(VrebExcState* st, const VrebParams* p) {
  MORVIK_ApeqFredivSet(&st->filter[0], &p->excFilter[0]);
  MORVIK_ApeqFredivSet(&st->filter[1], &p->excFilter[1]);
  st->mix = p->excMix;
  return 0;
}

// The atan part is odd and the square-root part even, so the two signs saturate differently: h(1)
// is about 0.42 and h(-1) about -3.24, while h(0) is 0. Beyond |x| of about 1.11 the root's
// argument would turn negative, hence the clamp to 0.
float MORVIK_VrebExcHarmProc(float x) {
  const float r = 1.0f - 0.81f * x * x;
  return 2.5f * std::atan(0.9f * x) + 2.5f * std::sqrt(r > 0.0f ? r : 0.0f) - 2.5f;
}

int32_t MORVIK_VrebExcHarmFbProc(const float* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = MORVIK_VrebExcHarmProc(in[i]);
  return 0;
}

int32_t MORVIK_VrebExcFbProc(VrebExcState* st, const float* in, float* out, int32_t n) {
  if (n < 1) return 0;
  std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
  // The filters and the saturator work in place on out. On a failure out keeps the partly
  // processed signal, without the dry input added.
  if (MORVIK_ApeqFredivFbSioProc(out, n, &st->filter[0]) != 0) return -1;
  MORVIK_VrebExcHarmFbProc(out, out, n);
  if (MORVIK_ApeqFredivFbSioProc(out, n, &st->filter[1]) != 0) return -1;
  // The dry signal is read again here, after out has been overwritten, which is why the two arrays
  // must differ.
  for (int32_t i = 0; i < n; ++i) out[i] = in[i] + st->mix * out[i];
  return 0;
}

// ---- Parser ---------------------------------------------------------------------------

int32_t MORVIK_VrebIfParser(VrebParams* out, const VrebIfParams* in) {
  const float rate = static_cast<float>(in->rate);
  const float excFreq[2] = {in->excFreq1, in->excFreq2};
  for (int i = 0; i < 2; ++i) {
    out->excFilter[i] = ApeqFredivParams{MORVIK_APEQ_FREDIV_HIGHPASS, excFreq[i], rate, 200.0f, 200.0f};
  }
  out->excMix = in->excMix;
  for (int i = 0; i < 8; ++i) {
    out->fdnFilter[i] = ApeqFredivParams{MORVIK_APEQ_FREDIV_LOWPASS, in->fdnFilterValue[2], rate,
                                         in->fdnFilterValue[0], in->fdnFilterValue[1]};
  }
  static const int32_t kDiffuserLength[4] = {53, 65, 77, 91};
  // Scaled by fdnSizeFactor: factor 3 gives 447, 633, 789 and 879 samples, all within the
  // 900-sample buffer. At factor 4 the last two products, 1052 and 1172, are both cut to 900 by
  // Set.
  static const int32_t kDelayLength[4] = {149, 211, 263, 293};
  for (int b = 0; b < 4; ++b) {
    out->fdnDiffuser[b] = VrebDiffuserParams{kDiffuserLength[b], 0.5f};
    // Set clamps to the buffer; the product only has to stay an int32.
    const int64_t len = static_cast<int64_t>(in->fdnSizeFactor) * kDelayLength[b];
    out->fdnDelay[b] = static_cast<int32_t>(len > INT32_MAX ? INT32_MAX : (len < INT32_MIN ? INT32_MIN : len));
  }
  out->fdnMixGain = in->fdnMixGain;
  static const float kTapPermille[8] = {13, 41, 101, 121, 351, 473, 553, 871};
  const float t0 = in->echoFirstMs * rate / 1000.0f;
  const float t1 = in->echoLastMs * rate / 1000.0f;
  // Taps lie at fixed fractions of the span between the two times. At 48000 Hz with 10 and 110 ms,
  // t0 is 480 and t1 is 5280, so the first tap is 542 and the last 4660, short of the 110 ms end.
  for (int k = 0; k < 8; ++k) out->echoTap[k] = static_cast<int32_t>(t0 + kTapPermille[k] / 1000.0f * (t1 - t0));
  out->echoDecay = in->echoDecay;
  out->dryGain = MORVIK_ApeqDb2Lin(in->dryDb);
  out->wetGain = MORVIK_ApeqDb2Lin(in->wetDb);
  for (int i = 0; i < 4; ++i) out->passF[i] = in->passF[i];
  out->passI = in->passI;
  return 0;
}

}  // extern "C"

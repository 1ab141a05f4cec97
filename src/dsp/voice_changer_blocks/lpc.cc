#include "dsp/voice_changer_blocks/lpc.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "dsp/base/adsp_log.h"
#include "dsp/voice_changer_blocks/ar_estimation.h"
#include "dsp/voice_changer_blocks/formant_rules.h"
#include "dsp/voice_changer_blocks/lsp.h"
#include "dsp/voice_changer_blocks/polynomial.h"
#include "dsp/voice_changer_blocks/qr_roots.h"

namespace {

constexpr int32_t kCoefficients = MORVIK_LPC_MAX_ORDER + 1;
constexpr int32_t kHopMax = MORVIK_LPC_MAX_FRAME / 2;
constexpr int32_t kRootIterations = 28;
constexpr double kRootTolerance = 1e-5;
constexpr float kEmphasis = 0.68f;
constexpr float kMode6Gain = 1.45f;

bool IsLsfMode(int32_t mode) { return mode == 101 || mode == 102 || mode == 200; }
bool IsPoleMode(int32_t mode) { return (mode >= 1 && mode <= 6) || mode == 100; }

// The sizes Calcu applied: the configuration fields may have been changed
// since, and only a new Calcu may bring them into force.
int32_t Hop(const LpcState* s) { return s->owas.hop; }
int32_t Frame(const LpcState* s) { return s->owas.frameLength; }
int32_t Order(const LpcState* s) { return s->analysisFilter.b_count - 1; }

// The float filter takes at most 1,056 samples per call next to its history;
// the history carries over, so chunks give the same result as one call.
void RunFilter(MORVIK_FilterfState* f, float* x, int32_t n) {
  for (int32_t done = 0; done < n; done += MORVIK_FILTER_MAX_BLOCK) {
    const int32_t chunk = n - done < MORVIK_FILTER_MAX_BLOCK ? n - done : MORVIK_FILTER_MAX_BLOCK;
    MORVIK_FilterfRun_API(f, x + done, chunk, x + done);
  }
}

// Windowed frame of the hop, widened, and its model a[0..p]. A frame whose
// recursion has no defined result (no energy reaching the window, a
// vanishing error power) gets the identity model, so analysis and synthesis
// pass it through and no filter history turns into NaN.
void Analyse(LpcState* s, const int16_t* in, float* frame, double* a, bool emphasis) {
  OwasState* w = &s->owas;
  MORVIK_OWASAnalysisRun_API(w, in, frame);
  const int32_t n = Frame(s);
  const int32_t p = Order(s);
  if (emphasis) RunFilter(&s->preemphasisFilter, frame, n);
  double wide[MORVIK_LPC_MAX_FRAME];
  for (int32_t i = 0; i < n; ++i) wide[i] = frame[i];
  double err = 0.0;
  if (MORVIK_seek_ar_LevinsonDurbin_checked(wide, n, p, a, &err) != 1) {
    a[0] = 1.0;
    for (int32_t i = 1; i <= p; ++i) a[i] = 0.0;
  }
}

// a'[0..p] from the poles of a moved by the pole rule of `mode` (100: none),
// rebuilt in 32 bits. False (a' untouched) when the poles are not all found
// inside the unit circle or do not pair up.
bool PoleChange(LpcState* s, const double* a, int32_t mode, double* changed) {
  const int32_t p = Order(s);
  ComplexAbrw poles[MORVIK_LPC_MAX_ORDER];
  if (MORVIK_qrrt_1_ab_work(a, p, poles, kRootIterations, kRootTolerance, s->rootWork) != 2) return false;
  if (mode != 100) MORVIK_changeroot(poles, poles, p, mode);
  float rebuilt[kCoefficients];
  if (MORVIK_zabroots2f(rebuilt, p, poles) != 1) return false;
  for (int32_t i = 0; i <= p; ++i) changed[i] = rebuilt[i];
  return true;
}

// a' through line spectral frequencies (101 raises them by 0.1 rad). False
// (a' untouched) when the search finds fewer than p frequencies.
bool LsfChange(const LpcState* s, const double* a, int32_t mode, double* changed) {
  const int32_t p = Order(s);
  if (p % 2 != 0) return false;
  double lsp[MORVIK_LPC_MAX_ORDER];
  for (int32_t i = 0; i < p; ++i) lsp[i] = std::numeric_limits<double>::quiet_NaN();
  MORVIK_ZUBO_LPC2LSP(lsp, a, p);
  for (int32_t i = 0; i < p; ++i) {
    if (std::isnan(lsp[i])) return false;
  }
  double lsf[MORVIK_LPC_MAX_ORDER];
  MORVIK_ZUBO_Lsp2lsf(lsp, lsf, p);
  MORVIK_changelsf(lsf, lsf, p, mode);
  MORVIK_ZUBO_Lsf2lsp(lsf, lsp, p);
  MORVIK_ZUBO_LSP2LPC(changed, lsp, p);
  return true;
}

// Writes the synthesis denominator for this hop's model a; modes without a
// rule keep the previous one.
void ChangeModel(LpcState* s, const double* a) {
  const int32_t p = Order(s);
  const int32_t mode = s->mode;
  double* target = s->synthesisFilter.a;
  if (mode == -2) {
    for (int32_t i = 0; i <= p; ++i) target[i] = a[i] * std::pow(1.001, i);
  } else if (mode == 0) {
    std::memcpy(target, a, sizeof(double) * static_cast<size_t>(p + 1));
  } else if (mode == 222) {
    for (int32_t i = 0; i <= p; ++i) target[i] = 0.0;
  } else if (IsPoleMode(mode) || IsLsfMode(mode)) {
    double changed[kCoefficients];
    const bool ok = IsPoleMode(mode) ? PoleChange(s, a, mode, changed) : LsfChange(s, a, mode, changed);
    std::memcpy(target, ok ? changed : a, sizeof(double) * static_cast<size_t>(p + 1));
  }
}

void PassThrough(const int16_t* in, int32_t n, int16_t* out) {
  if (in != out) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(n));
}

void SetFilter(MORVIK_FilterfState* f, int32_t kind, int32_t b_count, int32_t a_count) {
  f->kind = kind;
  f->b_count = b_count;
  f->a_count = a_count;
}

}  // namespace

extern "C" {

void MORVIK_LPCReset_API(LpcState* s) {
  if (s == nullptr) return;
  MORVIK_OWASReset_API(&s->owas);
  MORVIK_BufresetAPI(&s->inFifo);
  MORVIK_BufresetAPI(&s->outFifo);
  MORVIK_FilterfReset_API(&s->analysisFilter);
  MORVIK_FilterfReset_API(&s->synthesisFilter);
  MORVIK_FilterfReset_API(&s->preemphasisFilter);
  MORVIK_FilterfReset_API(&s->deemphasisFilter);
}

void MORVIK_LPCCalcu_API(LpcState* s) {
  if (s == nullptr) return;
  const int32_t n = s->frameLength;
  const int32_t p = s->order;
  if (n < 2 || n > MORVIK_LPC_MAX_FRAME || p < 1 || p > MORVIK_LPC_MAX_ORDER || (IsLsfMode(s->mode) && p % 2 != 0)) {
    MORVIK_ADSP_LOG("[zubolpc]LPCCalcu refused N=%d p=%d mode=%d\n", n, p, s->mode);
    s->configured = 0;
    return;
  }
  s->owas.frameLength = n;
  s->owas.hop = n / 2;
  s->owas.windowType = 0;
  MORVIK_OWASCalcu_API(&s->owas);
  s->inFifo.count = 0;
  s->outFifo.count = 0;
  SetFilter(&s->analysisFilter, MORVIK_FILTER_FIR, p + 1, s->analysisFilter.a_count);
  SetFilter(&s->synthesisFilter, MORVIK_FILTER_IIR, 1, p + 1);
  s->synthesisFilter.b[0] = 1.0;
  SetFilter(&s->preemphasisFilter, MORVIK_FILTER_FIR, 2, s->preemphasisFilter.a_count);
  s->preemphasisFilter.b[0] = 1.0;
  s->preemphasisFilter.b[1] = -kEmphasis;
  SetFilter(&s->deemphasisFilter, MORVIK_FILTER_IIR, 1, 2);
  s->deemphasisFilter.b[0] = 1.0;
  s->deemphasisFilter.a[0] = 1.0;
  s->deemphasisFilter.a[1] = -kEmphasis;
  s->configured = 1;
}

void MORVIK_LPCRun_APIintl(LpcState* s, const int16_t* in, int16_t* out) {
  if (s == nullptr || in == nullptr || out == nullptr) return;
  const int32_t h = Hop(s);
  if (s->configured != 1) {
    PassThrough(in, h > 0 ? h : 0, out);
    return;
  }
  float energy = 0.0f;
  for (int32_t i = 0; i < h; ++i) energy += static_cast<float>(int32_t{in[i]} * int32_t{in[i]});
  float frame[MORVIK_LPC_MAX_FRAME];
  if (energy < 2.0f) {
    // Digital silence skips the model but not the framing: copied straight
    // through, the hop would cut off the last frame's tail (a click) and
    // come one hop early, and the next voiced frame would start from the
    // hop before the silence. Framed like the others, the voice fades out
    // into the silence and back in with the usual delay; the filters keep
    // their histories.
    MORVIK_OWASAnalysisRun_API(&s->owas, in, frame);
    MORVIK_OWASSynthesisRun_API(&s->owas, frame, out);
    return;
  }
  const bool emphasis = s->emphasis == 1;
  const int32_t n = Frame(s);
  const int32_t p = Order(s);
  double a[kCoefficients];
  Analyse(s, in, frame, a, emphasis);
  std::memcpy(s->analysisFilter.b, a, sizeof(double) * static_cast<size_t>(p + 1));
  ChangeModel(s, a);
  RunFilter(&s->analysisFilter, frame, n);   // residual
  RunFilter(&s->synthesisFilter, frame, n);  // through the changed model
  if (emphasis) RunFilter(&s->deemphasisFilter, frame, n);
  MORVIK_OWASSynthesisRun_API(&s->owas, frame, out);
}

int32_t MORVIK_LPCRun_API(LpcState* s, const int16_t* in, int32_t n, int16_t* out) {
  if (s == nullptr || in == nullptr || out == nullptr || n < 0) return 0;
  if (s->configured != 1) {
    PassThrough(in, n, out);
    return 1;
  }
  const int32_t h = Hop(s);
  MORVIK_putinAPI(&s->inFifo, in, n);
  int16_t hop_in[kHopMax];
  int16_t hop_out[kHopMax];
  while (s->inFifo.count >= h) {
    MORVIK_putoutAPI_ForReframe(&s->inFifo, hop_in, h);
    MORVIK_LPCRun_APIintl(s, hop_in, hop_out);
    MORVIK_putinAPI(&s->outFifo, hop_out, h);
  }
  const int32_t result = MORVIK_putoutAPI_ForReframe_0(&s->outFifo, out, n);
  if (s->mode == 6) {
    for (int32_t i = 0; i < n; ++i) {
      const float v = static_cast<float>(out[i]) * kMode6Gain;
      out[i] = v < -32768.0f ? int16_t{-32768} : v > 32767.0f ? int16_t{32767} : static_cast<int16_t>(v);
    }
  }
  return result;
}

void MORVIK_LPCanaRun_APIintl(LpcState* s, const int16_t* in, double* a) {
  if (s == nullptr || in == nullptr || a == nullptr || s->configured != 1) return;
  float frame[MORVIK_LPC_MAX_FRAME];
  Analyse(s, in, frame, a, false);
}

int32_t MORVIK_LPCanaRun_API(LpcState* s, const int16_t* in, int32_t n, double** coefficients, int32_t* frames) {
  if (frames != nullptr) *frames = 0;
  if (s == nullptr || in == nullptr || coefficients == nullptr || frames == nullptr || n < 0 ||
      s->configured != 1) {
    return 0;
  }
  const int32_t h = Hop(s);
  MORVIK_putinAPI(&s->inFifo, in, n);
  int16_t hop_in[kHopMax];
  while (s->inFifo.count >= h) {
    MORVIK_putoutAPI_ForReframe(&s->inFifo, hop_in, h);
    MORVIK_LPCanaRun_APIintl(s, hop_in, coefficients[*frames]);
    *frames += 1;
  }
  return 0;
}

}  // extern "C"

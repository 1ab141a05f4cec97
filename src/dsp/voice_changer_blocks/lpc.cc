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
int32_t Order(const LpcState* s) { return s->appliedOrder; }

// Levinson-Durbin model a[0..p] of one windowed frame. A frame whose
// recursion has no defined result (no energy reaching the window, a
// vanishing error power) gets the identity model, so analysis and synthesis
// pass it through.
void Estimate(const LpcState* s, const double* windowed, double* a) {
  const int32_t p = Order(s);
  double err = 0.0;
  if (MORVIK_seek_ar_LevinsonDurbin_checked(windowed, Frame(s), p, a, &err) != 1) {
    a[0] = 1.0;
    for (int32_t i = 1; i <= p; ++i) a[i] = 0.0;
  }
}

// Windowed frame of the hop (OWAS history plus `in`) and its model a[0..p].
void Analyse(LpcState* s, const int16_t* in, double* a) {
  float frame[MORVIK_LPC_MAX_FRAME];
  MORVIK_OWASAnalysisRun_API(&s->owas, in, frame);
  double wide[MORVIK_LPC_MAX_FRAME];
  for (int32_t i = 0; i < Frame(s); ++i) wide[i] = frame[i];
  Estimate(s, wide, a);
}

// Values this small are flushed from the kept histories: a decaying filter
// never reaches subnormal numbers.
double Flush(double v) { return std::fabs(v) < 1e-6 ? 0.0 : v; }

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
  double* target = s->synthesisModel;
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

// Runs the frame's samples x[0..N-1] (the previous hop, then this one)
// through pre-emphasis, A(z), 1/A'(z) and de-emphasis, starting from the
// histories kept at the frame's start; the histories at its midpoint (the
// next frame's start) are kept. `whiten`/`rebuild` are the frame's models
// (nullptr: identity). The filtered frame replaces x.
void FilterFrame(LpcState* s, double* x, const double* whiten, const double* rebuild, bool emphasis) {
  const int32_t n = Frame(s);
  const int32_t h = Hop(s);
  const int32_t p = Order(s);
  // e and r hold p samples of history before the frame's n.
  double e[MORVIK_LPC_MAX_ORDER + MORVIK_LPC_MAX_FRAME];
  double r[MORVIK_LPC_MAX_ORDER + MORVIK_LPC_MAX_FRAME];
  std::memcpy(e, s->emphasisedHistory, sizeof(double) * static_cast<size_t>(p));
  std::memcpy(r, s->rebuiltHistory, sizeof(double) * static_cast<size_t>(p));
  double raw_prev = s->rawHistory;
  double out_prev = s->outputHistory;
  for (int32_t i = 0; i < n; ++i) {
    const double raw = x[i];
    double* ei = e + p + i;
    *ei = emphasis ? raw - kEmphasis * raw_prev : raw;
    raw_prev = raw;
    double residual = *ei;
    if (whiten != nullptr) {
      residual = 0.0;
      for (int32_t k = 0; k <= p; ++k) residual += whiten[k] * ei[-k];
    }
    double* ri = r + p + i;
    double rebuilt = residual;
    if (rebuild != nullptr) {
      for (int32_t k = 1; k <= p; ++k) rebuilt -= rebuild[k] * ri[-k];
    }
    *ri = rebuilt;
    const double out = emphasis ? rebuilt + kEmphasis * out_prev : rebuilt;
    out_prev = out;
    x[i] = out;
    if (i == h - 1) {
      s->rawHistory = raw;
      for (int32_t k = 0; k < p; ++k) {
        s->emphasisedHistory[k] = Flush(e[h + k]);
        s->rebuiltHistory[k] = Flush(r[h + k]);
      }
      s->outputHistory = Flush(out);
    }
  }
  // An unstable changed model must not carry its growth into the next frame.
  bool finite = std::isfinite(s->outputHistory);
  for (int32_t k = 0; k < p; ++k) finite = finite && std::isfinite(s->rebuiltHistory[k]);
  if (!finite || std::fabs(s->outputHistory) > 1e9) {
    s->outputHistory = 0.0;
    for (int32_t k = 0; k < p; ++k) s->rebuiltHistory[k] = 0.0;
  }
}

void PassThrough(const int16_t* in, int32_t n, int16_t* out) {
  if (in != out) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(n));
}

}  // namespace

extern "C" {

void MORVIK_LPCReset_API(LpcState* s) {
  if (s == nullptr) return;
  MORVIK_OWASReset_API(&s->owas);
  MORVIK_BufresetAPI(&s->inFifo);
  MORVIK_BufresetAPI(&s->outFifo);
  s->rawHistory = 0.0;
  s->outputHistory = 0.0;
  std::memset(s->emphasisedHistory, 0, sizeof(s->emphasisedHistory));
  std::memset(s->rebuiltHistory, 0, sizeof(s->rebuiltHistory));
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
  s->appliedOrder = p;
  s->configured = 1;
}

void MORVIK_LPCRun_APIintl(LpcState* s, const int16_t* in, int16_t* out) {
  if (s == nullptr || in == nullptr || out == nullptr) return;
  const int32_t h = Hop(s);
  if (s->configured != 1) {
    PassThrough(in, h > 0 ? h : 0, out);
    return;
  }
  const bool emphasis = s->emphasis == 1;
  const int32_t n = Frame(s);
  const int32_t p = Order(s);
  const float* window = s->owas.window;
  // The frame's samples: the kept history (the previous hop), then this hop.
  double x[MORVIK_LPC_MAX_FRAME];
  const int32_t keep = n - h;
  for (int32_t i = 0; i < keep; ++i) x[i] = s->owas.analysisHistory[i];
  for (int32_t i = 0; i < h; ++i) x[keep + i] = in[i];
  float frame[MORVIK_LPC_MAX_FRAME];
  MORVIK_OWASAnalysisRun_API(&s->owas, in, frame);  // keeps this hop as the next history
  float energy = 0.0f;
  for (int32_t i = 0; i < h; ++i) energy += static_cast<float>(int32_t{in[i]} * int32_t{in[i]});
  if (energy < 2.0f) {
    // Silence: through the identity model, windowed like any frame.
    FilterFrame(s, x, nullptr, nullptr, emphasis);
  } else {
    double windowed[MORVIK_LPC_MAX_FRAME];
    double prev = s->rawHistory;
    for (int32_t i = 0; i < n; ++i) {
      windowed[i] = window[i] * (emphasis ? x[i] - kEmphasis * prev : x[i]);
      prev = x[i];
    }
    double a[kCoefficients];
    Estimate(s, windowed, a);
    std::memcpy(s->analysisModel, a, sizeof(double) * static_cast<size_t>(p + 1));
    ChangeModel(s, a);
    FilterFrame(s, x, s->analysisModel, s->synthesisModel, emphasis);
  }
  for (int32_t i = 0; i < n; ++i) frame[i] = static_cast<float>(window[i] * x[i]);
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
  Analyse(s, in, a);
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

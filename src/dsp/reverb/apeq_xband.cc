/*
 * Turns an equaliser request into filter settings and runs the resulting chain on audio frames.
 * Parser checks the request, lays down ten flat sections scaled to the sample rate, and lets
 * ApplyMode overwrite parts of them, so whatever a mode leaves alone stays at unity gain. Set
 * loads the result into the state, clears filter and limiter memory, and configures the compressor
 * last. FbProc applies main gain, shelves, peaks, compressor and limiter in that order, working in
 * place on the output after the first step.
 */
#include "dsp/reverb/apeq_xband.h"

#include <cmath>
#include <cstdio>

#include "dsp/reverb/drc.h"

namespace {

constexpr float kNominalHz[APEQ_XBAND_BANDS] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// Floats just below 1 are about 6e-8 apart, so for gains loaded by Set the tests in FbProc single
// out exactly G = 1 and k = 0.
constexpr float kUnityTolerance = 1e-8f;

// Written so that a NaN fails every range.
bool InOpenRange(float v, float lo, float hi) { return v > lo && v < hi; }
bool InClosedRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

float Exp10(float e) { return std::pow(10.0f, e); }

// Leaves sampleRate and type as Parser wrote them, so the defaults must be in place before a mode
// is applied.
void SetShelf(ApeqShelfParams* s, float cornerHz, float gain) {
  s->cornerHz = cornerHz;
  s->gain = gain;
}

void SetPeak(ApeqPeakParams* p, float centreHz, float bandwidthHz, float gain) {
  p->centreHz = centreHz;
  p->bandwidthHz = bandwidthHz;
  p->gain = gain;
}

// One row of the built-in peak tables of modes 7 and 8.
struct PeakRow {
  float gainDb;
  float centreHz;
  float quality;
};

// Check's ±12 dB limit covers only the caller's record, not these gains. The all-zero rows leave
// their peaks flat: ApplyPeakTable's gain test drops them before their zero quality could become a
// divisor.
constexpr PeakRow kMode7Peaks[APEQ_XBAND_PEAKS] = {
    {15, 188, 2.0f}, {-19, 700, 0.4f}, {1, 1500, 1.5f}, {16, 4000, 1.4f},
    {-4, 12200, 2.0f}, {3, 7000, 3.0f}, {0, 0, 0}, {0, 0, 0}};
constexpr PeakRow kMode8Peaks[APEQ_XBAND_PEAKS] = {
    {0, 188, 0.1f}, {0, 700, 0.1f}, {0, 1500, 0.1f}, {12, 4000, 1.4f},
    {-4, 4100, 3.0f}, {-4, 12000, 2.4f}, {0, 1, 0.1f}, {0, 1, 0.1f}};

// A row is applied only when its gain is not 0 dB, its centre lies below
// fs/2 and, where asked, its quality is positive; other peaks keep their
// defaults.
void ApplyPeakTable(ApeqXbandParams* out, const PeakRow* rows, float nyquist, bool needQuality) {
  for (int k = 0; k < APEQ_XBAND_PEAKS; ++k) {
    const PeakRow& r = rows[k];
    // With mode 8 at 8 kHz, fs/2 is 4,000, so the 4,000 Hz row fails the strict comparison, 4,100
    // and 12,000 fail too, and the peaks all stay flat.
    if (std::fabs(r.gainDb) <= kUnityTolerance || !(r.centreHz < nyquist)) continue;
    if (needQuality && !(r.quality > 0.0f)) continue;
    SetPeak(&out->peaks[k], r.centreHz, r.centreHz / r.quality, MORVIK_ApeqDb2Lin(r.gainDb));
  }
}

void ApplyMode(ApeqXbandParams* out, const ApeqXbandIfParams* in) {
  const float fs = static_cast<float>(in->sampleRate);
  const float nyquist = fs / 2.0f;
  // Scaled with the rate: 10,000 Hz at 48 kHz but about 3,333 Hz at 16 kHz, which keeps the corner
  // below fs/2.
  const float highShelf10k = fs * 10000.0f / 48000.0f;
  switch (in->mode) {
    case 0:
      SetShelf(&out->lowShelf, in->freq[0], MORVIK_ApeqDb2Lin(in->gainDb[0]));
      SetShelf(&out->highShelf, in->freq[9], MORVIK_ApeqDb2Lin(in->gainDb[9]));
      for (int k = 0; k < APEQ_XBAND_PEAKS; ++k) {
        // Peak k is band k + 1, since band 0 drives the low shelf. Check has already held q to 0.1
        // or more, so the divisor is positive; 1,000 Hz with q 2 gives a bandwidth of 500 Hz.
        SetPeak(&out->peaks[k], in->freq[k + 1], in->freq[k + 1] / in->q[k + 1], MORVIK_ApeqDb2Lin(in->gainDb[k + 1]));
      }
      out->mainGain = MORVIK_ApeqDb2Lin(in->mainGainDb);
      break;
    case 1:
    case 4:
      SetShelf(&out->lowShelf, 150.0f, Exp10(0.2f));
      SetShelf(&out->highShelf, highShelf10k, Exp10(0.35f));
      SetPeak(&out->peaks[0], 500.0f, 333.33334f, Exp10(-0.15f));
      out->mainGain = Exp10(in->mode == 1 ? 0.0f : -0.3f);
      break;
    case 2:
      SetShelf(&out->lowShelf, 200.0f, Exp10(-0.15f));
      SetShelf(&out->highShelf, highShelf10k, Exp10(-0.3f));
      SetPeak(&out->peaks[0], 2000.0f, 5000.0f, Exp10(0.25f));
      out->mainGain = Exp10(-0.25f);
      break;
    case 3:
      SetShelf(&out->highShelf, fs * 8000.0f / 48000.0f, Exp10(-0.3f));
      SetPeak(&out->peaks[0], 300.0f, 499.99997f, Exp10(-0.4f));
      SetPeak(&out->peaks[1], 600.0f, 499.99997f, Exp10(-0.3f));
      SetPeak(&out->peaks[2], 1600.0f, 300.0f, Exp10(0.3f));
      out->mainGain = Exp10(0.1f);
      break;
    case 5:
      SetShelf(&out->lowShelf, 1500.0f, Exp10(0.1f));
      SetShelf(&out->highShelf, highShelf10k, Exp10(0.3f));
      SetPeak(&out->peaks[0], 300.0f, 499.99997f, Exp10(0.4f));
      SetPeak(&out->peaks[1], 600.0f, 499.99997f, Exp10(0.3f));
      SetPeak(&out->peaks[2], 3000.0f, 300.0f, Exp10(-0.45f));
      SetPeak(&out->peaks[3], 1600.0f, 300.0f, Exp10(-0.3f));
      out->mainGain = Exp10(-0.1f);
      break;
    case 6: {
      static constexpr float kGainsDb[APEQ_XBAND_PEAKS] = {2, -24, -4, -3, 1, 2, 9, -24};
      // Only gains change in this mode, so corners, centres and bandwidths remain the defaults
      // that Parser scaled to the rate. The high shelf's 10^0 = 1 keeps that section skipped.
      out->lowShelf.gain = Exp10(0.1f);
      out->highShelf.gain = Exp10(0.0f);
      for (int k = 0; k < APEQ_XBAND_PEAKS; ++k) out->peaks[k].gain = MORVIK_ApeqDb2Lin(kGainsDb[k]);
      out->mainGain = Exp10(-0.25f);
      break;
    }
    case 7:
      SetShelf(&out->lowShelf, 100.0f, Exp10(-0.25f));
      // At 18 kHz or less a 9,000 Hz corner would lie on or above fs/2, where the tangent in the
      // shelf design has its pole; the shelf then stays flat.
      if (nyquist > 9000.0f) SetShelf(&out->highShelf, 9000.0f, Exp10(-0.25f));
      ApplyPeakTable(out, kMode7Peaks, nyquist, true);
      out->mainGain = Exp10(-0.15f);
      break;
    case 8:
      SetShelf(&out->lowShelf, 600.0f, Exp10(-0.35f));
      if (nyquist > 8000.0f) SetShelf(&out->highShelf, 8000.0f, Exp10(-0.25f));
      ApplyPeakTable(out, kMode8Peaks, nyquist, false);
      out->mainGain = Exp10(0.25f);
      break;
    default:
      break;  // excluded by the check
  }
}

}  // namespace

extern "C" {

int32_t MORVIK_ApeqXbandIfCheck(const ApeqXbandIfParams* p) {
  if (p->sampleRate <= 0) {
    std::printf("The sample rate should be in the range of (0,inf)");
    return APEQ_XBAND_ERR_RATE;
  }
  // A negative mode becomes a huge unsigned number, so one comparison rejects both ends: −1 turns
  // into 4,294,967,295.
  if (static_cast<uint32_t>(p->mode) > APEQ_XBAND_MODE_MAX) {
    std::printf("The mode should be in the range of [%d,%d]\n", 0, APEQ_XBAND_MODE_MAX);
    return APEQ_XBAND_ERR_MODE;
  }
  const float nyquist = static_cast<float>(p->sampleRate) / 2.0f;
  // Both ends are excluded: at 32 kHz a 16,000 Hz band equals fs/2 and is refused, even under a
  // built-in mode that does not read it.
  for (int b = 0; b < APEQ_XBAND_BANDS; ++b) {
    if (!InOpenRange(p->freq[b], 0.0f, nyquist)) {
      std::printf("The eq center frequency should be in the range of (0,sr/2)");
      return APEQ_XBAND_ERR_FREQ;
    }
    if (!InClosedRange(p->gainDb[b], APEQ_XBAND_GAIN_MIN, APEQ_XBAND_GAIN_MAX)) {
      std::printf("The eq gain should be in the range of [%f,%f]\n", static_cast<double>(APEQ_XBAND_GAIN_MIN),
                  static_cast<double>(APEQ_XBAND_GAIN_MAX));
      return APEQ_XBAND_ERR_GAIN;
    }
  }
  for (int b = 1; b <= APEQ_XBAND_PEAKS; ++b) {
    if (!InClosedRange(p->q[b], APEQ_XBAND_Q_MIN, APEQ_XBAND_Q_MAX)) {
      std::printf("The eq Q value should be in the range of [APEQ_XBAND_Q_MIN,APEQ_XBAND_Q_MAX]");
      return APEQ_XBAND_ERR_Q;
    }
  }
  if (!InClosedRange(p->mainGainDb, APEQ_XBAND_GAIN_MIN, APEQ_XBAND_GAIN_MAX)) {
    std::printf("The main gain should be in the range of [%f,%f]\n", static_cast<double>(APEQ_XBAND_GAIN_MIN),
                static_cast<double>(APEQ_XBAND_GAIN_MAX));
    return APEQ_XBAND_ERR_MODE;
  }
  if (static_cast<uint32_t>(p->iFlagDrc) >= 2) {
    std::printf("iFlagDrc should be in the range of [%d,%d]\n", 0, 1);
    return APEQ_XBAND_ERR_DRC_FLAG;
  }
  if (static_cast<uint32_t>(p->iFlagLimiter) >= 2) {
    std::printf("iFlagLimiter should be in the range of [%d,%d]\n", 0, 1);
    return APEQ_XBAND_ERR_LIMITER_FLAG;
  }
  return 0;
}

int32_t MORVIK_ApeqXbandIfParser(ApeqXbandParams* out, const ApeqXbandIfParams* in) {
  out->limiterGate = 0.99f;
  const int32_t code = MORVIK_ApeqXbandIfCheck(in);
  if (code != 0) {
    std::printf("Apeq Interface parameter check error, error code: %d\n", code);
    return -1;
  }
  const float fs = static_cast<float>(in->sampleRate);
  float freq[APEQ_XBAND_BANDS];
  // The highest band sits at a third of the sample rate (16,000 of 48,000), so the defaults stay
  // under fs/2; at 24 kHz the 1,000 Hz band becomes 500 Hz.
  for (int b = 0; b < APEQ_XBAND_BANDS; ++b) freq[b] = kNominalHz[b] * fs / 48000.0f;
  out->lowShelf = ApeqShelfParams{freq[0], 1.0f, fs, 1};
  out->highShelf = ApeqShelfParams{freq[9], 1.0f, fs, -1};
  for (int k = 0; k < APEQ_XBAND_PEAKS; ++k) {
    out->peaks[k] = ApeqPeakParams{freq[k + 1] / 1.414f, freq[k + 1], 1.0f, fs};
  }
  out->mainGain = 1.0f;
  ApplyMode(out, in);
  out->limiterFlag = in->iFlagLimiter;
  out->drcFlag = in->iFlagDrc;
  // The pair is written for either flag, because Set hands both values to the compressor
  // regardless; the switching itself goes through drcFlag.
  if (in->iFlagDrc == 1) {
    out->drcLT = -3.0f;
    out->drcCT = -9.0f;
  } else {
    out->drcLT = 10.0f;
    out->drcCT = 0.0f;
  }
  return 0;
}

int32_t MORVIK_ApeqXbandInit(ApeqXbandState* st) {
  for (auto& peak : st->peaks) MORVIK_ApeqPeakInit(&peak);
  for (auto& shelf : st->shelves) {
    MORVIK_ApeqShelfInit(&shelf);
    // A shelf's initial record halves the level on its side of the corner;
    // unity gain keeps the initialised equaliser flat (and skipped) until
    // Set loads a curve.
    shelf.G = 1.0f;
  }
  st->mainGain = 1.0f;
  st->limiter.Reset();
  const int32_t code = MORVIK_lib_drc_reset(st->drc);
  if (code != 0) {
    std::fprintf(stderr, "%s [%s : %d]ApeqXbandInit lib_drc_reset fail, error code: %d \r\n", __FILE__, __func__,
                 __LINE__, code);
  }
  return 0;
}

int32_t MORVIK_ApeqXbandSet(ApeqXbandState* st, const ApeqXbandParams* p) {
  MORVIK_ApeqShelfSet(&st->shelves[0], &p->lowShelf);
  MORVIK_ApeqShelfSet(&st->shelves[1], &p->highShelf);
  for (int k = 0; k < APEQ_XBAND_PEAKS; ++k) MORVIK_ApeqPeakSet(&st->peaks[k], &p->peaks[k]);
  st->mainGain = p->mainGain;
  st->limiterFlag = p->limiterFlag;
  st->limiter.Reset();
  st->limiter.SetGate(p->limiterGate);

// A failed step returns 0 from the whole of Set, so later steps are left undone while sections,
// main gain and limiter are already loaded. Being a macro, it reports the __LINE__ of the failing
// call.
#define APEQ_DRC_STEP(call, what)                                                                                \
  do {                                                                                                           \
    const int32_t code = (call);                                                                                 \
    if (code != 0) {                                                                                             \
      std::fprintf(stderr, "%s [%s : %d]ApeqXbandSet " what ", error code: %d \r\n", __FILE__, __func__, __LINE__, \
                   code);                                                                                        \
      return 0;                                                                                                  \
    }                                                                                                            \
  } while (0)
  APEQ_DRC_STEP(MORVIK_lib_drc_reset(st->drc), "lib_drc_reset fail");
  APEQ_DRC_STEP(MORVIK_lib_drc_set_drc_LT(st->drc, p->drcLT), "lib_drc_set_drc_LT fail");
  APEQ_DRC_STEP(MORVIK_lib_drc_set_drc_CT(st->drc, p->drcCT), "lib_drc_set_drc_CT fail");
  APEQ_DRC_STEP(MORVIK_lib_drc_set_drc_CR(st->drc, 2.0f), "lib_drc_set_drc_CR fail");
  APEQ_DRC_STEP(MORVIK_lib_Set_DRC_Attack_time(st->drc, 0.5f), "lib_Set_DRC_Attack_time fail");
  // The parameters hold no overall rate; Parser gives each section the same one, so the first
  // peak's serves.
  APEQ_DRC_STEP(MORVIK_lib_drc_set_sample_rate(st->drc, static_cast<int32_t>(p->peaks[0].sampleRate)),
                "lib_drc_set_sample_rate fail");
  APEQ_DRC_STEP(MORVIK_lib_Set_DRC_M_gain(st->drc, 0, 0.0f), "lib_Set_DRC_M_gain fail");
  st->drcFlag = p->drcFlag;
  // Comes last so that the compressor is switched as requested only once its settings are in.
  // FbProc asks the compressor for this flag and does not read st->drcFlag.
  APEQ_DRC_STEP(MORVIK_lib_drc_set_drc_flag(st->drc, p->drcFlag), "lib_drc_set_drc_flag");
#undef APEQ_DRC_STEP
  return 0;
}

int32_t MORVIK_ApeqXbandFbProc(const float* in, float* out, int32_t n, ApeqXbandState* st) {
  for (int32_t i = 0; i < n; ++i) out[i] = st->mainGain * in[i];
  for (auto& shelf : st->shelves) {
    // Skipping gives the same result as running the section at G = 1, where the all-pass term has
    // the factor (G − 1)/2 = 0 and x the factor 1.
    if (std::fabs(shelf.G - 1.0f) > kUnityTolerance) MORVIK_ApeqShelfFbSioProc(out, n, &shelf);
  }
  for (auto& peak : st->peaks) {
    if (std::fabs(peak.k) > kUnityTolerance) MORVIK_ApeqPeakFbSioProc(out, n, &peak);
  }
  if (MORVIK_lib_drc_get_drc_flag(st->drc) != 0) {
    const int32_t code = MORVIK_lib_drc_proc_floatIO(st->drc, out, out, n, 1);
    if (code != 0) {
      // The frame goes on uncompressed, but keeps the limiter's ceiling.
      std::fprintf(stderr, "%s [%s : %d]ApeqXbandFbProc lib_drc_proc fail, error code: %d \r\n", __FILE__, __func__,
                   __LINE__, code);
    }
  }
  // The limiter runs last so that it acts on what the gains and the compressor produced. Its
  // failure is the one reported to the caller, and by then out has already been overwritten.
  if (st->limiterFlag == 1 && st->limiter.FbProcess(out, out, n) != 0) return -1;
  return 0;
}

}  // extern "C"

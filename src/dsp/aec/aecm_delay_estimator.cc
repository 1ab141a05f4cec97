/*
 * Turns 128-sample buffers into magnitude spectra, reduces a far and a near spectrum to 32-bit
 * words, and finds the far word, by age in blocks, that best matches the near one. A bit is set
 * where a bin exceeds its running mean, so the match rests on spectral shape rather than level.
 * Distances smoothed over time give a candidate, which has to pass a histogram test before it
 * replaces a reported delay; a separate smoother turns candidates into the applied delay. After
 * MORVIK_AecmaecCreateDelayEstimator, MORVIK_AecmaecInitDelayEstimator must run before processing,
 * since it sets the band limits.
 */
#include "dsp/aec/aecm_delay_estimator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/base/adsp_log.h"
#include "dsp/kernels/spl_fixed.h"
#include "dsp/kernels/vector_kernels.h"

namespace {

// Square-root Hanning window, Q14.
constexpr int16_t kSqrtHanning[65] = {
    0,     399,   798,   1196,  1594,  1990,  2386,  2780,  3172,  3562,  3951,  4337,  4720,
    5101,  5478,  5853,  6224,  6591,  6954,  7313,  7668,  8019,  8364,  8705,  9040,  9370,
    9695,  10013, 10326, 10633, 10933, 11227, 11514, 11795, 12068, 12335, 12594, 12845, 13089,
    13325, 13553, 13773, 13985, 14189, 14384, 14571, 14749, 14918, 15079, 15231, 15373, 15506,
    15631, 15746, 15851, 15947, 16034, 16111, 16179, 16237, 16286, 16325, 16354, 16373, 16384};

constexpr int32_t kMeanInit = 10240;         // 20 in Q9
// Two 32-bit words differ in at most 32 bits, so this is the worst possible distance and serves as
// the starting value for minimum searches.
constexpr int32_t kProbabilityInit = 16384;  // 32 in Q9

// Capping 32768 to 32767 keeps the normalisation shift from going negative and the sum of two
// squares within int32.
int32_t Abs16(int32_t v) { return std::min(std::abs(v), 32767); }

void BandBits(const uint16_t* spectrum, int32_t q, int32_t start, int32_t end, int32_t* mean,
              int32_t* initialised, uint32_t* bits) {
  // Seeding at half the bin's value spares the slow climb from zero; a band of zeros leaves the
  // flag clear, so the next call tries again.
  if (!*initialised) {
    for (int32_t k = start; k <= end; ++k) {
      if (spectrum[k] > 0) {
        mean[k] = static_cast<int32_t>((static_cast<uint32_t>(spectrum[k]) << (15 - q)) >> 1);
        *initialised = 1;
      }
    }
  }
  *bits = 0;
  for (int32_t k = start; k <= end; ++k) {
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(spectrum[k]) << (15 - q));
    MORVIK_ULMA_iMeanEstimatorFix(v, 4, &mean[k]);
    if (v > mean[k]) *bits |= 1u << (k - start);
  }
}

}  // namespace

extern "C" {

// Shifting the magnitude rounds both directions toward zero, so the mean has no downward drift:
// with factor 4 a difference of -15 gives step 0, where an arithmetic shift would give -1.
void MORVIK_ULMA_iMeanEstimatorFix(int32_t value, int32_t factor, int32_t* mean) {
  const int64_t diff = static_cast<int64_t>(value) - *mean;
  const int64_t step = diff < 0 ? -((-diff) >> factor) : diff >> factor;
  *mean = static_cast<int32_t>(*mean + step);
}

MORVIK_BinaryDelayEstimator* MORVIK_ULMA_iCreateBinaryDelayEstimator(int32_t maxDelay, int32_t lookahead) {
  if (maxDelay < 0 || lookahead < 0 || maxDelay + lookahead < 2 ||
      maxDelay + lookahead > MORVIK_AECM_MAX_HISTORY)
    return nullptr;
  auto* e = new (std::nothrow) MORVIK_BinaryDelayEstimator{};
  if (e == nullptr) return nullptr;
  e->historySize = maxDelay + lookahead;
  e->nearHistorySize = 1;
  MORVIK_ULMA_iInitBinaryDelayEstimator(e);
  return e;
}

void MORVIK_ULMA_iInitBinaryDelayEstimator(MORVIK_BinaryDelayEstimator* e) {
  const int32_t H = e->historySize;
  for (int32_t i = 0; i <= H; ++i) e->meanBitCounts[i] = kMeanInit;
  std::memset(e->bitCounts, 0, sizeof(e->bitCounts));
  std::memset(e->farBinaryHistory, 0, sizeof(e->farBinaryHistory));
  e->nearBinaryHistory[0] = 0;
  std::memset(e->farBitCounts, 0, sizeof(e->farBitCounts));
  std::memset(e->histogram, 0, sizeof(e->histogram));
  e->minimumProbability = kProbabilityInit;
  e->lastDelayProbability = kProbabilityInit;
  e->lastDelay = -2;
  e->robustValidationEnabled = 1;
  e->allowedOffset = 0;
  e->lastCandidateDelay = -2;
  // Entry H is a spare slot outside the history: its histogram value stays 0 and its mean 10240,
  // so the first candidate has no rival until a delay is accepted.
  e->compareDelay = H;
  e->candidateHits = 0;
  e->lastDelayHistogram = 0.0f;
  e->lastWorst = 0;
  e->lastBest = kProbabilityInit;
}

void MORVIK_iRestBinaryDelayEstimator(MORVIK_BinaryDelayEstimator* e) {
  for (int32_t i = 0; i <= e->historySize; ++i) e->meanBitCounts[i] = kMeanInit;
  e->minimumProbability = kProbabilityInit;
}

void MORVIK_ULMA_iFreeBinaryDelayEstimator(MORVIK_BinaryDelayEstimator* e) { delete e; }

int32_t MORVIK_ULMA_iProcessBinarySpectrum(MORVIK_BinaryDelayEstimator* e, uint32_t farBits,
                                           uint32_t nearBits) {
  const int32_t H = e->historySize;
  // 1. Newest far spectrum first.
  std::memmove(e->farBinaryHistory + 1, e->farBinaryHistory, sizeof(uint32_t) * (H - 1));
  std::memmove(e->farBitCounts + 1, e->farBitCounts, sizeof(int32_t) * (H - 1));
  e->farBinaryHistory[0] = farBits;
  e->farBitCounts[0] = __builtin_popcount(farBits);
  e->nearBinaryHistory[0] = nearBits;
  // 2, 3. Distances and their smoothed means.
  bool nonStationary = false;
  MORVIK_ulma_xor_popcnt_each(nearBits, e->farBinaryHistory, H, e->bitCounts);
  for (int32_t i = 0; i < H; ++i) {
    if (e->farBitCounts[i] > 0) {
      // More set far bits carry more evidence and adapt the mean faster: 1 bit gives shift 13, 16
      // bits give 10, 32 give 7. Empty far words leave their mean alone.
      const int32_t shifts = 13 - ((3 * e->farBitCounts[i]) >> 4);
      MORVIK_ULMA_iMeanEstimatorFix(e->bitCounts[i] << 9, shifts, &e->meanBitCounts[i]);
      nonStationary = true;
    }
  }
  // 4.
  int32_t best = kProbabilityInit, worst = 0, candidate = 0;
  for (int32_t i = 0; i < H; ++i) {
    if (e->meanBitCounts[i] < best) {
      best = e->meanBitCounts[i];
      candidate = i;
    }
    if (e->meanBitCounts[i] > worst) worst = e->meanBitCounts[i];
  }
  const int32_t valley = worst - best;
  // 5.
  if (valley > 2816 && e->minimumProbability > 8704) {
    // The limit can only tighten here and stops at 8704 (17 bits): a best of 9000 gives 10024, one
    // of 7000 gives 8704.
    const int32_t threshold = std::max(best, 7680) + 1024;
    e->minimumProbability = std::min(e->minimumProbability, threshold);
  }
  // 6.
  e->lastDelayProbability += 1;
  // The curve must dip by more than 2 bits (1024 in Q9). Since lastDelayProbability has just grown
  // by 1, an old match ages and a slightly worse candidate can pass later.
  const bool instantValid =
      valley > 1024 && (best < e->minimumProbability || best < e->lastDelayProbability);
  // 7. Robust-validation histogram.
  const float valleyF = static_cast<float>(valley) / 16384.0f;
  if (nonStationary) {
    if (candidate != e->lastCandidateDelay) {
      e->candidateHits = 0;
      e->lastCandidateDelay = candidate;
    }
    e->candidateHits += 1;
    e->histogram[candidate] = std::min(e->histogram[candidate] + valleyF, 3000.0f);
    float decrease = valleyF;
    // A shorter candidate needs 10 hits in a row, others 1000, before the old delay's bins lose
    // the full valley. Until then they lose the amount by which the old delay's distance exceeds
    // the best, so a delay that still matches well is hard to displace.
    const int32_t slowHits = candidate < e->lastDelay ? 10 : 1000;
    if (e->candidateHits < slowHits)
      decrease = static_cast<float>(e->meanBitCounts[e->compareDelay] - best) / 16384.0f;
    // With last delay 20 and candidate 30, bins 18 to 21 lose decrease, 28 to 31 lose nothing and
    // the others lose valleyF.
    for (int32_t i = 0; i < H; ++i) {
      const bool nearLast = i >= e->lastDelay - 2 && i <= e->lastDelay + 1;
      const bool nearCandidate = i >= candidate - 2 && i <= candidate + 1;
      if (nearLast && i != candidate)
        e->histogram[i] -= decrease;
      else if (!nearLast && !nearCandidate)
        e->histogram[i] -= valleyF;
      if (e->histogram[i] < 0.0f) e->histogram[i] = 0.0f;
    }
  }
  // 8.
  bool accepted = instantValid;
  if (e->robustValidationEnabled) {
    // The share of the old delay's histogram value that the candidate must reach. With
    // allowedOffset 0, a candidate 4 blocks longer needs 0.8 and one 10 or more longer 0.5; 4
    // blocks shorter needs 0.45, rising to 1 at 15 shorter.
    float fraction = 1.0f;
    const int32_t diff = candidate - e->lastDelay;
    if (diff > e->allowedOffset)
      fraction = std::max(1.0f - 0.05f * static_cast<float>(diff - e->allowedOffset), 0.5f);
    else if (diff < 0)
      fraction = std::min(0.25f - 0.05f * static_cast<float>(diff), 1.0f);
    // At a steady valley of 2048 the bin gains 0.125 a block and reaches 1.5 after 12 blocks, by
    // which time the hit count has passed 10 too.
    const bool histogramValid =
        e->histogram[candidate] >= std::max(e->histogram[e->compareDelay] * fraction, 1.5f) &&
        e->candidateHits > 10;
    accepted = instantValid && (e->lastDelay < 0 || histogramValid);
  }
  // 9.
  if (nonStationary && accepted) {
    if (candidate != e->lastDelay) {
      e->lastDelayHistogram = std::min(e->histogram[candidate], 250.0f);
      // A fraction below 1 lets a candidate win with the lower histogram value; cutting the old
      // bin to match removes its head start. This has to precede the compareDelay update.
      if (e->histogram[candidate] < e->histogram[e->compareDelay])
        e->histogram[e->compareDelay] = e->histogram[candidate];
    }
    e->lastDelay = candidate;
    e->lastDelayProbability = std::min(e->lastDelayProbability, best);
    e->compareDelay = e->lastDelay;
  }
  // 10.
  e->lastBest = best;
  e->lastWorst = worst;
  return e->lastDelay;
}

MORVIK_AecmaecDelayEstimator* MORVIK_AecmaecCreateDelayEstimator(int32_t spectrumSize, int32_t maxDelay,
                                                                int32_t lookahead) {
  if (spectrumSize < 43 || spectrumSize > MORVIK_AECM_SPECTRUM) return nullptr;
  auto* e = new (std::nothrow) MORVIK_AecmaecDelayEstimator{};
  if (e == nullptr) return nullptr;
  e->binary = MORVIK_ULMA_iCreateBinaryDelayEstimator(maxDelay, lookahead);
  if (e->binary == nullptr) {
    delete e;
    return nullptr;
  }
  e->spectrumSize = spectrumSize;
  return e;
}

int32_t MORVIK_AecmaecInitDelayEstimator(MORVIK_AecmaecDelayEstimator* e, int32_t rate) {
  if (e == nullptr || (rate != 8000 && rate != 16000)) return -1;
  std::memset(e->farMean, 0, sizeof(e->farMean));
  std::memset(e->nearMean, 0, sizeof(e->nearMean));
  e->farInitialised = 0;
  e->nearInitialised = 0;
  // The 32 bins fill one word. With a 128-point spectrum they cover 1000 to 4875 Hz at 16 kHz (125
  // Hz a bin) and 750 to 2687.5 Hz at 8 kHz.
  e->bandStart = rate == 16000 ? 8 : 12;
  e->bandEnd = e->bandStart + 31;
  MORVIK_ULMA_iInitBinaryDelayEstimator(e->binary);
  return 0;
}

int32_t MORVIK_AecmaecDelayEstimatorProcessFix(MORVIK_AecmaecDelayEstimator* e,
                                               const uint16_t* farSpectrum,
                                               const uint16_t* nearSpectrum, int32_t spectrumSize,
                                               int32_t farQ, int32_t nearQ) {
  if (e == nullptr || farSpectrum == nullptr || nearSpectrum == nullptr) return -1;
  if (farQ > 15 || nearQ > 15 || farQ < 0 || nearQ < 0 || spectrumSize != e->spectrumSize) return -1;
  uint32_t farBits = 0, nearBits = 0;
  BandBits(farSpectrum, farQ, e->bandStart, e->bandEnd, e->farMean, &e->farInitialised, &farBits);
  BandBits(nearSpectrum, nearQ, e->bandStart, e->bandEnd, e->nearMean, &e->nearInitialised, &nearBits);
  return MORVIK_ULMA_iProcessBinarySpectrum(e->binary, farBits, nearBits);
}

int32_t MORVIK_AecmaecResetDelayEstimator(MORVIK_AecmaecDelayEstimator* e) {
  if (e == nullptr) return -1;
  MORVIK_ULMA_iInitBinaryDelayEstimator(e->binary);
  return 0;
}

void MORVIK_AecmaecFreeDelayEstimator(MORVIK_AecmaecDelayEstimator* e) {
  if (e == nullptr) return;
  MORVIK_ULMA_iFreeBinaryDelayEstimator(e->binary);
  delete e;
}

int32_t AecmaecTimeToFrequencyDomain(int16_t* work, const int16_t* block128, int16_t* spectrum,
                                     uint16_t* magnitude, uint32_t* sum) {
  int32_t m = 0;
  for (int32_t i = 0; i < 128; ++i) m = std::max(m, Abs16(block128[i]));
  // Scales the peak into 16384 to 32767: a peak of 1000 gives shift 5 and becomes 32000. Zero is
  // handled apart because clz of 0 is undefined.
  const int32_t s = m == 0 ? 0 : __builtin_clz(static_cast<uint32_t>(m)) - 17;
  for (int32_t i = 0; i < 64; ++i) {
    const int16_t a = static_cast<int16_t>(block128[i] << s);
    const int16_t b = static_cast<int16_t>(block128[64 + i] << s);
    work[2 * i] = static_cast<int16_t>((a * kSqrtHanning[i]) >> 14);
    work[2 * (64 + i)] = static_cast<int16_t>((b * kSqrtHanning[64 - i]) >> 14);
    work[2 * i + 1] = 0;
    work[2 * (64 + i) + 1] = 0;
  }
  MORVIK_UlmaWebRtcSpl_ComplexBitReverse(work, 7);
  MORVIK_UlmaWebRtcSpl_ComplexFFT(work, 7, 1);
  uint32_t total = 0;
  for (int32_t k = 0; k <= 64; ++k) {
    const int32_t re = work[2 * k];
    const int32_t im = -work[2 * k + 1];
    spectrum[2 * k] = static_cast<int16_t>(re);
    // Negating -32768 gives 32768, which int16 cannot hold.
    spectrum[2 * k + 1] = static_cast<int16_t>(std::clamp(im, -32768, 32767));
    int32_t mag;
    if (k == 0 || k == 64) {
      mag = Abs16(re);
    } else if (re == 0) {
      mag = Abs16(im);
    } else if (im == 0) {
      mag = Abs16(re);
    } else {
      const int32_t ar = Abs16(re), ai = Abs16(im);
      // The sum is at most 2 × 32767² = 2147352578, just inside int32.
      mag = MORVIK_UlmaWebRtcSpl_SqrtFloor(ar * ar + ai * ai);
    }
    magnitude[k] = static_cast<uint16_t>(mag);
    total += static_cast<uint32_t>(mag);
  }
  *sum = total;
  return s;
}

int32_t MORVIK_AecmSmoothDelay(MORVIK_AecmDelaySmoother* s, int32_t candidate, int32_t firstEstimate,
                               int32_t thresholdA, int32_t thresholdB, int32_t historyLength,
                               int32_t blockCounter) {
  // The first sight of a candidate counts 0, so exceeding a threshold of 40 takes 42 equal blocks
  // in a row.
  if (candidate == s->lastCandidate && firstEstimate == 0)
    s->stableCount += 1;
  else
    s->stableCount = 0;
  // A negative candidate is "no delay found": it never replaces a delay
  // (read as delay 0 it took a filter placed at the echo away from it in
  // double talk, where the estimators lose their peak for a while), and a
  // run of them never counts as a converged delay.
  if (candidate >= 0) {
    if (s->converged) {
      // A threshold A of -1 lets any non-negative candidate through at once, as the count restarts
      // from 0.
      if (s->stableCount > thresholdA) s->current = std::max(0, candidate - 5);
    } else {
      s->current = std::max(0, candidate - 5);
      if (candidate != 0 && s->stableCount > thresholdB) s->converged = 1;
    }
  }
  s->lastCandidate = candidate;
  int32_t changed = 0;
  // With 20 applied, a new value of 17 to 20 keeps it, while 16 or 21 moves it.
  if (s->current >= s->applied - 3 && s->current <= s->applied) {
    s->current = s->applied;
  } else {
    MORVIK_ADSP_LOG("AEC_filter_reset1:last_delay=%d,delay=%d.timeInMs=%d\n", s->applied, s->current,
                    blockCounter * 4);
    s->applied = s->current;
    changed = 1;
  }
  if (s->applied < 0 || s->applied >= historyLength) {
    s->applied = 0;
    s->current = 0;
  }
  return changed;
}

}  // extern "C"

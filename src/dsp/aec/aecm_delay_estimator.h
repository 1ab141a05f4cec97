// Block delay estimation of the echo delay alignment core: the fixed-point
// spectral front end of 128-sample buffers, the far/near binary spectra and
// the binary-spectrum delay estimator with robust validation (a histogram of
// candidates that a new delay has to win before it is reported).
//
// Records are created once (Create allocates, Free releases) and then used by
// one thread; Process never allocates, locks or logs. Delays are in 64-sample
// blocks; -2 means "not known yet".
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_AECM_MAX_HISTORY 500
#define MORVIK_AECM_SPECTRUM 65

typedef struct MORVIK_BinaryDelayEstimator {
  int32_t meanBitCounts[MORVIK_AECM_MAX_HISTORY + 1];  // Q9
  int32_t bitCounts[MORVIK_AECM_MAX_HISTORY];
  uint32_t farBinaryHistory[MORVIK_AECM_MAX_HISTORY];  // newest first
  uint32_t nearBinaryHistory[1];
  int32_t farBitCounts[MORVIK_AECM_MAX_HISTORY];
  float histogram[MORVIK_AECM_MAX_HISTORY + 1];
  int32_t minimumProbability;    // Q9
  int32_t lastDelayProbability;  // Q9
  int32_t lastDelay;
  int32_t historySize;
  int32_t nearHistorySize;
  int32_t robustValidationEnabled;
  int32_t allowedOffset;
  int32_t lastCandidateDelay;
  int32_t compareDelay;
  int32_t candidateHits;
  float lastDelayHistogram;
  int32_t lastWorst;
  int32_t lastBest;
} MORVIK_BinaryDelayEstimator;

// Null when either argument is negative or their sum is below 2 (or the
// history exceeds 500).
MORVIK_BinaryDelayEstimator* MORVIK_ULMA_iCreateBinaryDelayEstimator(int32_t maxDelay, int32_t lookahead);
void MORVIK_ULMA_iInitBinaryDelayEstimator(MORVIK_BinaryDelayEstimator* e);
// Mean bit counts back to 20 (Q9) and the minimum probability to 32 (Q9) only.
void MORVIK_iRestBinaryDelayEstimator(MORVIK_BinaryDelayEstimator* e);
// The reported delay in blocks (-2 until the first accepted candidate).
int32_t MORVIK_ULMA_iProcessBinarySpectrum(MORVIK_BinaryDelayEstimator* e, uint32_t farBits,
                                           uint32_t nearBits);
void MORVIK_ULMA_iFreeBinaryDelayEstimator(MORVIK_BinaryDelayEstimator* e);
// mean += (value - mean) >> factor, the shift applied to the magnitude.
void MORVIK_ULMA_iMeanEstimatorFix(int32_t value, int32_t factor, int32_t* mean);

typedef struct MORVIK_AecmaecDelayEstimator {
  int32_t farMean[MORVIK_AECM_SPECTRUM];
  int32_t nearMean[MORVIK_AECM_SPECTRUM];
  int32_t farInitialised;
  int32_t nearInitialised;
  int32_t spectrumSize;
  int32_t bandStart;  // 8 at 16 kHz, 12 at 8 kHz
  int32_t bandEnd;    // bandStart + 31
  MORVIK_BinaryDelayEstimator* binary;
} MORVIK_AecmaecDelayEstimator;

// Null when spectrumSize < 43 or the binary estimator cannot be made.
MORVIK_AecmaecDelayEstimator* MORVIK_AecmaecCreateDelayEstimator(int32_t spectrumSize, int32_t maxDelay,
                                                                int32_t lookahead);
// 0, or -1 for a null estimator or a rate other than 8000 and 16000.
int32_t MORVIK_AecmaecInitDelayEstimator(MORVIK_AecmaecDelayEstimator* e, int32_t rate);
// Delay in blocks, -2 while unknown, -1 on bad input (null pointers, a q above
// 15 or a spectrum size other than the created one).
int32_t MORVIK_AecmaecDelayEstimatorProcessFix(MORVIK_AecmaecDelayEstimator* e,
                                               const uint16_t* farSpectrum,
                                               const uint16_t* nearSpectrum, int32_t spectrumSize,
                                               int32_t farQ, int32_t nearQ);
int32_t MORVIK_AecmaecResetDelayEstimator(MORVIK_AecmaecDelayEstimator* e);
void MORVIK_AecmaecFreeDelayEstimator(MORVIK_AecmaecDelayEstimator* e);

// Fixed-point spectrum of a 128-sample buffer: normalisation shift, square-root
// Hanning window, 128-point complex FFT, magnitudes of bins 0 .. 64. work holds
// 256 values; spectrum receives 2 × 65 values (re, -im); magnitude 65 values.
// Returns the normalisation shift (the magnitudes' Q).
int32_t AecmaecTimeToFrequencyDomain(int16_t* work, const int16_t* block128, int16_t* spectrum,
                                     uint16_t* magnitude, uint32_t* sum);

// Delay smoothing of the alignment core: the candidate delay (blocks) is
// followed with a lead of 5 blocks until it has been stable for more than
// threshold B, then only after more than threshold A stable blocks (binary
// candidates: A 120, B 40; fingerprint candidates: A -1, B 3). Hysteresis
// keeps the applied delay while the new one lies up to 3 blocks below it.
// A negative candidate (none found) leaves the delay where it is.
typedef struct MORVIK_AecmDelaySmoother {
  int32_t lastCandidate;
  int32_t applied;
  int32_t stableCount;
  int32_t converged;
  int32_t current;
} MORVIK_AecmDelaySmoother;

// Returns 1 when the applied delay changed (the caller moves the canceller's
// filter and tells the suppressor the delay drifted); logs that change with
// the time in ms (blockCounter × 4). firstEstimate is 1 until the binary
// estimator has produced a delay.
int32_t MORVIK_AecmSmoothDelay(MORVIK_AecmDelaySmoother* s, int32_t candidate, int32_t firstEstimate,
                               int32_t thresholdA, int32_t thresholdB, int32_t historyLength,
                               int32_t blockCounter);

}  // extern "C"

/*
 * Estimates a pitch period per 160-sample frame and, separately, smooths a stream of periods. The
 * tracker removes the mean, filters the frame, places it behind the previous filtered frame and
 * correlates the two over three lag ranges. The averager delays its verdict by D frames so that it
 * can compare a period with both neighbours, then averages once enough consecutive frames have
 * passed. The two halves share no state; the caller passes periods from one to the other.
 */
#include "dsp/voice_changer_blocks/pitch.h"

#include <cmath>
#include <cstring>

#include "dsp/base/sample_convert.h"
#include "dsp/voice_changer_blocks/zubo_stats.h"

namespace {

constexpr float kLowPassB[6] = {0.008233f, -0.004879f, 0.007632f, 0.007632f, -0.004879f, 0.008233f};
constexpr float kLowPassA[6] = {1.0f, -3.6868f, 5.8926f, -5.0085f, 2.2518f, -0.4271f};
constexpr int32_t kSmootherLength = 9;

struct Best {
  float c;
  int32_t lag;
};

constexpr int32_t kLagsPerPass = 8;

// MORVIK_ZUBO_NCCF of kLagsPerPass neighbouring lags from `lag` on, in one
// pass over the frame. Each lag keeps its own sums, added in the same order
// as the single-lag function adds them, so every result is identical to it;
// the frame's own energy is the same sum for every lag and is given. A
// product of two 16-bit samples taken in float is the exact product rounded
// once, as the single-lag function's conversion of the integer product is.
void NccfLags(const int16_t* x, int32_t lag, float xx, float* out) {
  float xy[kLagsPerPass] = {}, yy[kLagsPerPass] = {};
  for (int32_t i = 0; i < MORVIK_PITCH_FRAME; ++i) {
    const float a = x[i];
    // Lag lag + j reads x[i − lag − j], so samples before x must exist for the largest lag; Search
    // is given a frame with 160 earlier samples in front.
    const int16_t* y = x + i - lag;
    for (int32_t j = 0; j < kLagsPerPass; ++j) {
      const float b = y[-j];
      xy[j] += a * b;
      yy[j] += b * b;
    }
  }
  for (int32_t j = 0; j < kLagsPerPass; ++j) {
    // An all-zero lagged stretch gives 0/0, a NaN that fails the comparison in Search and so drops
    // out.
    const float energy = xx * yy[j];
    out[j] = static_cast<float>(static_cast<double>(xy[j]) / std::sqrt(static_cast<double>(energy)));
  }
}

// First maximum of the correlation over [from, to] of the 160 current samples
// (s points at the current frame; the previous frame lies before it).
Best Search(const int16_t* s, int32_t from, int32_t to) {
  // If no lag scores above −1, the result keeps lag 0.
  Best best{-1.0f, 0};
  float xx = 0.0f;
  for (int32_t i = 0; i < MORVIK_PITCH_FRAME; ++i) xx += static_cast<float>(s[i] * s[i]);
  int32_t k = from;
  // Lags 80..147 take eight passes up to 143; the single-lag loop below finishes 144..147.
  for (; k + kLagsPerPass - 1 <= to; k += kLagsPerPass) {
    float c[kLagsPerPass];
    NccfLags(s, k, xx, c);
    for (int32_t j = 0; j < kLagsPerPass; ++j) {
      // The strict comparison keeps the shortest lag on a tie.
      if (c[j] > best.c) best = {c[j], k + j};
    }
  }
  for (; k <= to; ++k) {
    const float c = MORVIK_ZUBO_NCCF(s, k, MORVIK_PITCH_FRAME);
    if (c > best.c) best = {c, k};
  }
  return best;
}

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int32_t TruncScaled(float value) {
  const float scaled = value * 10000.0f;
  if (!(scaled == scaled)) return 0;
  // 2147483520 is the largest float below 2³¹; from there up the cast could not be relied on, so
  // the value is pinned first.
  if (scaled >= 2147483520.0f) return INT32_MAX;
  if (scaled <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(scaled);
}

// The gating shared by both averagers; `stored` is what enters the window
// (null: the gated period itself).
void Step(PitchAvgState* a, int32_t period, const int32_t* stored) {
  // The clamps keep every index below inside its array: recent[4 − d] and recent[5 − d − b] stay
  // at 0 or above, as does accepted[49 − w]. The record's own settings are not changed.
  const int32_t d = Clamp(a->delay, 1, 4);
  const int32_t b = Clamp(a->lookBack, 0, 5 - d);
  const int32_t w = Clamp(a->window, 1, MORVIK_PITCH_AVG_ACCEPTED - 1);
  int32_t* recent = a->recentPeriods;
  std::memmove(recent, recent + 1, sizeof(int32_t) * (MORVIK_PITCH_AVG_RECENT - 1));
  recent[5] = period;

  // With D = 1 the judged period is recent[4], between recent[3] and the newest, recent[5]. A zero
  // among the B earlier or D later periods rejects it.
  const int32_t c = recent[5 - d];
  int32_t r = c;
  for (int32_t i = 5 - d - 1; i >= 5 - d - b; --i) {
    if (recent[i] == 0) r = 0;
  }
  for (int32_t i = 6 - d; i <= 5; ++i) {
    if (recent[i] == 0) r = 0;
  }
  const int32_t previous = recent[4 - d];
  const int32_t next = recent[6 - d];
  if (r != 0 && previous != 0 && next != 0) {
    const int64_t rise = static_cast<int64_t>(c) - previous;
    // After a rejection the previous period may be the outlier or the old level, so this test is
    // waived while jumpRejected is 1. For 100, 100, 150, 150 with the default limits, the second
    // 100 fails against its successor (−50 is below −22), and the first 150 then passes despite
    // its rise of 50. The flag stays set until a zero among these periods, or a reset, clears it.
    if ((rise > a->maxRiseFromPrevious || rise < -static_cast<int64_t>(a->maxFallFromPrevious)) &&
        a->jumpRejected != 1) {
      r = 0;
    }
    const int64_t ahead = static_cast<int64_t>(c) - next;
    if (ahead > a->maxAboveNext || ahead < -static_cast<int64_t>(a->maxBelowNext)) r = 0;
    if (r == 0) a->jumpRejected = 1;
  } else {
    a->jumpRejected = 0;
  }

  int32_t* acc = a->accepted;
  std::memmove(acc, acc + 1, sizeof(int32_t) * (MORVIK_PITCH_AVG_ACCEPTED - 1));
  const int32_t value = stored != nullptr ? *stored : r;
  acc[MORVIK_PITCH_AVG_ACCEPTED - 1] = value;
  // After the shift, accepted[49 − w] is the value that has just left the window: for W = 8 that
  // is index 41, with 42..49 still summed. The sum is never rebuilt, so changing W needs a reset.
  // Unsigned arithmetic makes an overflow wrap instead of being undefined.
  a->windowSum = static_cast<int32_t>(static_cast<uint32_t>(a->windowSum) + static_cast<uint32_t>(value) -
                                      static_cast<uint32_t>(acc[MORVIK_PITCH_AVG_ACCEPTED - 1 - w]));
  a->runLength = r != 0 ? a->runLength + 1 : 0;
  // With R = 9 the first average appears on the tenth accepted frame in a row, when a window of 8
  // holds only values from that run.
  if (a->runLength > a->minRun) {
    a->average = static_cast<float>(a->windowSum) / static_cast<float>(w);
    // Incremental mean over the frames that produced an average: a mean of 100 after 2 of them and
    // a new average of 130 give (130 + 200) / 3 = 110.
    a->longTermMean = (a->average + a->longTermMean * static_cast<float>(a->averageCount)) /
                      static_cast<float>(a->averageCount + 1);
    ++a->averageCount;
  } else {
    a->average = 0.0f;
  }
}

}  // namespace

extern "C" {

void MORVIK_pitch_NCCReset_API(PitchNccState* p) {
  std::memset(p->previousFrame, 0, sizeof(p->previousFrame));
  std::memset(p->currentFrame, 0, sizeof(p->currentFrame));
  MORVIK_FilterReset_API(&p->lowPass);
  MORVIK_FilterReset_API(&p->smoother);
  p->enabled = 1;
}

void MORVIK_pitch_NCCCalcu_API(PitchNccState* p) {
  MORVIK_FilterState* lp = &p->lowPass;
  std::memcpy(lp->b, kLowPassB, sizeof(kLowPassB));
  std::memcpy(lp->a, kLowPassA, sizeof(kLowPassA));
  lp->b_count = 6;
  lp->a_count = 6;
  lp->channels = 1;
  lp->kind = MORVIK_FILTER_IIR;
  MORVIK_FilterState* ma = &p->smoother;
  ma->b_count = kSmootherLength;
  ma->a_count = 0;
  ma->channels = 1;
  ma->kind = MORVIK_FILTER_MOVING_AVERAGE;
}

int32_t MORVIK_pitch_NCCRun_API(PitchNccState* p, const int16_t* frame) {
  if (p == nullptr || frame == nullptr) return 0;
  // Cleared first so that each early return below leaves 0.
  p->confidence = 0.0f;
  const float mean = MORVIK_ZUBO_EX(frame, MORVIK_PITCH_FRAME);
  int16_t s[2 * MORVIK_PITCH_FRAME];
  int16_t* cur = s + MORVIK_PITCH_FRAME;
  for (int32_t i = 0; i < MORVIK_PITCH_FRAME; ++i) cur[i] = MORVIK_saturate_s16(static_cast<float>(frame[i]) - mean);
  // Filtering and the frame shift come before the enabled and level checks, so the filter memories
  // and the previous frame stay continuous across frames that are not analysed.
  MORVIK_FilterRun_API(&p->lowPass, cur, MORVIK_PITCH_FRAME, cur);
  MORVIK_FilterRun_API(&p->smoother, cur, MORVIK_PITCH_FRAME, cur);
  std::memcpy(p->previousFrame, p->currentFrame, sizeof(p->currentFrame));
  std::memcpy(p->currentFrame, cur, sizeof(p->currentFrame));
  // Fills the half in front of cur, which Search reaches through negative offsets.
  std::memcpy(s, p->previousFrame, sizeof(p->previousFrame));

  float energy = 0.0f;
  for (int32_t i = 0; i < MORVIK_PITCH_FRAME; ++i) energy += static_cast<float>(cur[i] * cur[i]);
  if (p->enabled == 0) return 0;
  // Mean power in dB: a constant amplitude of 100 gives 40. Silence gives minus infinity, and the
  // negated test also turns away a NaN.
  const float level = 10.0f * std::log10(energy / static_cast<float>(MORVIK_PITCH_FRAME));
  if (!(level > p->energyThresholdDb)) return 0;

  const Best b1 = Search(cur, 80, 147);
  const Best b2 = Search(cur, 40, 79);
  const Best b3 = Search(cur, 20, 39);
  float best = b1.c;
  int32_t lag = b1.lag;
  // A periodic signal also correlates at multiples of its period, so a shorter lag wins when it
  // comes close. With 0.80 at lag 120 and 0.78 at lag 60, 0.768 ≤ 0.78 selects 60; the third range
  // then has to reach 0.7488.
  if (0.96 * static_cast<double>(best) <= static_cast<double>(b2.c)) {
    best = b2.c;
    lag = b2.lag;
  }
  if (0.96 * static_cast<double>(best) <= static_cast<double>(b3.c)) {
    best = b3.c;
    lag = b3.lag;
  }
  // Scores 0.80, 0.78 and 0.50 with 0.78 chosen give 0.693 + 0.78 = 1.473.
  p->confidence = (b1.c + b2.c + b3.c) / 3.0f + best;
  return p->confidence > p->confidenceThreshold ? lag : 0;
}

void MORVIK_PitchAVGReset_API(PitchAvgState* a) {
  std::memset(a->recentPeriods, 0, sizeof(a->recentPeriods));
  std::memset(a->accepted, 0, sizeof(a->accepted));
  a->jumpRejected = 0;
  a->windowSum = 0;
  a->runLength = 0;
  a->averageCount = 0;
  a->longTermMean = 0.0f;
}

void MORVIK_PitchAVGCalcu_API(PitchAvgState* a) {
  a->delay = 1;
  a->lookBack = 1;
  a->window = 8;
  a->minRun = 9;
  a->maxRiseFromPrevious = 20;
  a->maxFallFromPrevious = 20;
  a->maxAboveNext = 20;
  a->maxBelowNext = 22;
}

void MORVIK_PitchAVGRun_API(PitchAvgState* a, int32_t period) {
  if (a != nullptr) Step(a, period, nullptr);
}

float MORVIK_PeriodAVGRun_API(PitchAvgState* a, int32_t period, float value) {
  if (a == nullptr) return 0.0f;
  // The value enters the window even when the gate rejects the period; a rejection only ends the
  // run, which makes the result 0. longTermMean stays in the ×10000 scale.
  const int32_t scaled = TruncScaled(value);
  Step(a, period, &scaled);
  return a->average / 10000.0f;
}

}  // extern "C"

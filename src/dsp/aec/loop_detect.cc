/*
 * Looks for a repeat of the capture by fingerprint matching: the matcher's first input is the
 * capture sent through a delay line, its second the capture itself, so a lag it finds is extra to
 * the line's delay. One path does mixing, delaying and matching in a single call. The other splits
 * it: Run_API_2 leaves a delayed block in the record, and the next Run_API_1 matches and uses it
 * up. Both paths share the matcher, the line and the delayed buffer.
 */
#include "dsp/aec/loop_detect.h"

#include <algorithm>

namespace {

float Similarity(const MORVIK_FPAUTHENTICATEState* m) { return MORVIK_FPAUTHENTICATE_samerate_API(m); }

float DelayPlusLoop(MORVIK_LOOP_DETECTState* s) {
  const float d = MORVIK_FPAUTHENTICATE_delayRealtime_API(&s->matcher);
  // A negative value means no confirmed delay yet. Adding the loop delay would disguise it: -123 +
  // 200 would read as 77 ms.
  return d < 0.0f ? d : d + s->loopDelayMs;
}

}  // namespace

extern "C" {

void MORVIK_LOOP_DETECTReset_API(MORVIK_LOOP_DETECTState* s) {
  MORVIK_FPAUTHENTICATEReset_API(&s->matcher);
  MORVIK_DelayReset_API(&s->line);
  MORVIK_GeneratorReset_API(&s->noise);
  s->reportMs = MORVIK_FP_NO_DELAY;
  s->reportRepeats = 0;
  s->delayedCount = 0;
}

void MORVIK_LOOP_DETECTCalcu_API(MORVIK_LOOP_DETECTState* s) {
  MORVIK_FPAUTHENTICATEState* m = &s->matcher;
  // Ws, Wq, s2, s3 and s4 keep the record's values.
  m->lowestFrequency = 0.0f;
  m->extractorMode = 1;
  m->firstRate = s->sampleRate;
  m->secondRate = s->sampleRate;
  m->longWindow = 50;
  m->matchSimilarity = 0.58f;
  m->derivedSimilarity = 0.58f;
  m->activityLevel = -40.0f;
  m->minimumLevel = -40.0f;
  m->activityFraction = 0.4f;
  m->maximumDelayMs = s->maxDelayMs;
  // Truncated to whole milliseconds: a loop delay of 100 ms gives a limit of 92.
  m->jumpLimitMs = static_cast<float>(static_cast<int32_t>(0.92f * s->loopDelayMs));
  // Derives the matcher's limits from the settings, so they must all be set before this call.
  MORVIK_FPAUTHENTICATECalcu_API(m);
  s->line.channels = 1;
  s->line.delay_per_channel = static_cast<int32_t>(s->loopDelayMs / 1000.0f * static_cast<float>(s->sampleRate));
  MORVIK_DelayCalcu_API(&s->line);
  s->noise.kind = MORVIK_GEN_UNIFORM;
  s->noise.levelDb = -60.0f;
  s->noise.sampleRate = s->sampleRate;
  s->noise.channels = 1;
  s->noise.sineMode = 0;
  MORVIK_GeneratorCalcu_API(&s->noise);
}

int32_t MORVIK_LOOP_DETECTRun_API(MORVIK_LOOP_DETECTState* s, const int16_t* samples, int32_t count,
                                  float* similarity, float* delayMs) {
  if (s == nullptr || samples == nullptr || similarity == nullptr || delayMs == nullptr) return -1;
  if (count < 1 || count > MORVIK_LOOP_MAX_BLOCK) return -1;
  MORVIK_GeneratorRun_API(&s->noise, samples, count, s->noisy);
  MORVIK_DelayRun_API(&s->line, s->noisy, count, s->delayed);
  MORVIK_FPAUTHENTICATERun_API(&s->matcher, s->delayed, count, s->noisy, count);
  *similarity = Similarity(&s->matcher);
  *delayMs = DelayPlusLoop(s);
  return 0;
}

int32_t MORVIK_LOOP_DETECTRun_API_2(MORVIK_LOOP_DETECTState* s, const int16_t* samples, int32_t count) {
  if (s == nullptr || samples == nullptr || count < 1 || count > MORVIK_LOOP_MAX_BLOCK) return -1;
  MORVIK_DelayRun_API(&s->line, samples, count, s->delayed);
  s->delayedCount = count;
  return 0;
}

int32_t MORVIK_LOOP_DETECTRun_API_1(MORVIK_LOOP_DETECTState* s, int16_t* samples, int32_t count,
                                    float* similarity, float* delayMs) {
  if (s == nullptr || samples == nullptr || similarity == nullptr || delayMs == nullptr) return -1;
  if (count < 1 || count > MORVIK_LOOP_MAX_BLOCK) return -1;
  MORVIK_GeneratorRun_API(&s->noise, samples, count, samples);
  // Zero when nothing was fed since the last match; the matcher then receives second input only.
  const int32_t first = std::min(count, s->delayedCount);
  MORVIK_FPAUTHENTICATERun_API(&s->matcher, s->delayed, first, samples, count);
  s->delayedCount = 0;
  *similarity = Similarity(&s->matcher);
  const float sum = DelayPlusLoop(s);
  if (sum > 0.0f) {
    // With a loop delay of 100 and a report of 150, a sum of 260 is held back for four calls and
    // reported on the fifth. Smaller rises and drops pass at once and restart the count.
    if (s->reportMs >= 0.0f && sum - s->reportMs >= s->loopDelayMs) {
      if (++s->reportRepeats >= 5) {
        s->reportMs = sum;
        s->reportRepeats = 0;
      }
    } else {
      s->reportMs = sum;
      s->reportRepeats = 0;
    }
  }
  *delayMs = s->reportMs;
  return 0;
}

void MORVIK_LOOP_DETECTClose(MORVIK_LOOP_DETECTState* s) { MORVIK_FPAUTHENTICATEClose(&s->matcher); }

}  // extern "C"

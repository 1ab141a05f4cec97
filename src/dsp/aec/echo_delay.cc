/*
 * Feeds two signals to the fingerprint matcher and reads back a delay (the estimator) or a
 * similarity (the echo detector). Each run cuts the first input into pieces, mixes faint noise
 * into them and hands each piece on with a share of the second input. In modes 2 and 3 the
 * estimator also adjusts the matcher's limits to the similarities it has seen. Calcu writes a
 * preset before it calls the matcher's own Calcu, which derives its sizes from that preset.
 */
#include "dsp/aec/echo_delay.h"

#include <cmath>
#include <cstring>

namespace {

// Without this noise, digital silence on both inputs would give all-zero words on both sides,
// which match perfectly.
void SetupNoise(GeneratorState* g, int32_t rate, float levelDb) {
  g->kind = MORVIK_GEN_UNIFORM;
  g->levelDb = levelDb;
  g->sampleRate = rate;
  g->channels = 1;
  g->sineMode = 0;
  MORVIK_GeneratorCalcu_API(g);
}

// Mixes noise into a copy of the first input, step by step, and hands each
// step with its share of the second input to `run`.
template <typename Run>
void MixedSteps(GeneratorState* noise, int16_t* mixed, const int16_t* first, int32_t nf,
                const int16_t* second, int32_t ns, Run run) {
  // 4000 and 1000 samples make three steps: 1920, 1920 and 160 of the first input with 333, 333
  // and 334 of the second. An empty first input still gets one step, so the second is not lost.
  const int32_t steps = nf > 0 ? (nf + MORVIK_ECDELAY_MAX_BLOCK - 1) / MORVIK_ECDELAY_MAX_BLOCK : 1;
  int32_t os = 0;
  for (int32_t k = 0; k < steps; ++k) {
    const int32_t of = k * MORVIK_ECDELAY_MAX_BLOCK;
    const int32_t cf = nf - of > MORVIK_ECDELAY_MAX_BLOCK ? MORVIK_ECDELAY_MAX_BLOCK : nf - of;
    const int32_t end = k + 1 == steps ? ns : static_cast<int32_t>(static_cast<int64_t>(ns) * (k + 1) / steps);
    if (cf > 0) MORVIK_GeneratorRun_API(noise, first + of, cf, mixed);
    run(mixed, cf > 0 ? cf : 0, second + os, end - os);
    os = end;
  }
}

float Rms(const int16_t* x, int32_t n) {
  if (n < 1) return 0.0f;
  double e = 0.0;
  for (int32_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(std::sqrt(e / n));
}

void Adapt(MORVIK_ECDelayState* s, const int16_t* first, int32_t nf) {
  MORVIK_FPAUTHENTICATEState* m = &s->matcher;
  if (s->mode != 2 && s->mode != 3) return;
  // Before the first search bestDistance is INT32_MAX and the similarity would read 0, so that
  // time is not gathered.
  if (Rms(first, nf) <= s->loudnessLimit || m->bestDistance == INT32_MAX) return;
  const float ms = static_cast<float>(nf) * 1000.0f / static_cast<float>(s->firstRate);
  const float sim = MORVIK_FPAUTHENTICATE_samerate_API(m);
  // The window tells the state: long while locked, short before. Gathering goes on past the needed
  // time until the best is good enough to use. In mode 3 both windows are equal, so both sums grow
  // together.
  if (m->window == m->longWindow && (s->longGatheredMs < s->neededActiveMs || s->longBest < 0.57f)) {
    s->longGatheredMs += ms;
    if (sim > s->longBest) s->longBest = sim;
  }
  if (m->window == m->shortWindow &&
      (s->shortGatheredMs < s->neededShortMs || s->shortBest < 0.578f)) {
    s->shortGatheredMs += ms;
    if (sim > s->shortBest) s->shortBest = sim;
  }
  const float best = s->longBest;
  if (!s->longAdapted && s->longGatheredMs >= s->neededActiveMs && best >= 0.57f) {
    if (s->mode == 3) {
      float s2 = m->lockSimilarity;
      // Mode 3 puts the lock limit a little under the best seen: 0.62 gives 0.595, while 0.70
      // gives 0.67 and is held at 0.64. From 0.64 to 0.65 the present limit is kept.
      if (best < 0.64f) s2 = best - 0.025f;
      else if (best > 0.65f) s2 = best - 0.03f;
      m->lockSimilarity = s2 < 0.57f ? 0.57f : (s2 > 0.64f ? 0.64f : s2);
    } else {
      // Mode 2 only lowers the limit: 0.61 gives 0.575, and 0.58 gives 0.545, which is raised to
      // 0.565.
      if (best < 0.625f) m->lockSimilarity = best - 0.035f;
      if (m->lockSimilarity < 0.565f) m->lockSimilarity = 0.565f;
      if (best < 0.59f) m->longWindow = 14;
    }
    s->longAdapted = 1;
    return;
  }
  // Sets the limit used before a lock, and only while the long rule has not fired. A best of 0.60
  // gives 0.58; 0.578 ends at the floor, 0.56 in mode 2 and 0.57 in mode 3.
  if (!s->longAdapted && !s->shortAdapted && s->shortGatheredMs >= s->neededShortMs &&
      s->shortBest >= 0.578f) {
    const float sb = s->shortBest;
    if (s->mode == 2 && sb < 0.62f) m->secondSimilarity = sb - 0.02f < 0.56f ? 0.56f : sb - 0.02f;
    if (s->mode == 3 && sb < 0.63f) m->secondSimilarity = sb - 0.02f < 0.57f ? 0.57f : sb - 0.02f;
    s->shortAdapted = 1;
  }
}

void CalcuEstimator(MORVIK_ECDelayState* s, bool small, float maxDelayMs) {
  MORVIK_FPAUTHENTICATEState* m = &s->matcher;
  const bool howling = s->mode == 1 || s->mode == 3;
  const bool known = s->mode >= 0 && s->mode <= 3;
  if (howling) {
    // The howling preset brings its own delay range, so maxDelayMs has no effect in modes 1 and 3.
    MORVIK_FPAUTHENTICATEecdelayhowlingSettings_API(m);
  } else if (small && known) {
    MORVIK_FPAUTHENTICATEecdelaySettings_Small_API(m, maxDelayMs);
  } else {
    MORVIK_FPAUTHENTICATEecdelaySettings_API(m);
  }
  m->firstRate = s->firstRate;
  m->secondRate = s->secondRate;
  MORVIK_FPAUTHENTICATECalcu_API(m);
  s->neededActiveMs = !known ? 7000.0f : (howling ? 4000.0f : 3000.0f);
  s->neededShortMs = 2000.0f;
  s->loudnessLimit = !known ? 5000.0f : (howling ? 4000.0f : 2000.0f);
  // Rewriting the preset undid any earlier adaptation, so gathering starts over. Reset does not do
  // this and leaves adapted limits in force.
  s->longGatheredMs = s->shortGatheredMs = 0.0f;
  s->longBest = s->shortBest = 0.0f;
  s->longAdapted = s->shortAdapted = 0;
  SetupNoise(&s->noise, s->firstRate, -85.0f);
}

}  // namespace

extern "C" {

void MORVIK_ECDelayReset_API(MORVIK_ECDelayState* s) {
  MORVIK_FPAUTHENTICATEReset_API(&s->matcher);
  MORVIK_GeneratorReset_API(&s->noise);
  s->estimateMs = MORVIK_FP_NO_DELAY;
}

void MORVIK_ECDelayCalcu_API(MORVIK_ECDelayState* s) { CalcuEstimator(s, false, 0.0f); }

void MORVIK_ECDelayCalcu_Small_API(MORVIK_ECDelayState* s, float maxDelayMs) {
  CalcuEstimator(s, true, maxDelayMs);
}

float MORVIK_ECDelayRun_API(MORVIK_ECDelayState* s, const int16_t* first, int32_t firstCount,
                            const int16_t* second, int32_t secondCount) {
  if (s == nullptr || first == nullptr || second == nullptr) return MORVIK_FP_NO_DELAY;
  MORVIK_FPAUTHENTICATEState* m = &s->matcher;
  const bool adaptive = s->mode == 2 || s->mode == 3;
  MixedSteps(&s->noise, s->mixed, first, firstCount, second, secondCount,
             [&](const int16_t* f, int32_t nf, const int16_t* sec, int32_t ns) {
               if (adaptive)
                 MORVIK_FPAUTHENTICATERun_API_ecdelay_v1(m, f, nf, sec, ns, s->mode);
               else
                 MORVIK_FPAUTHENTICATERun_API_ecdelay(m, f, nf, sec, ns, s->mode);
               // Read once per step, since this call also counts the confirmations of a large
               // jump.
               s->estimateMs = MORVIK_FPAUTHENTICATE_delayRealtime_API(m);
               Adapt(s, f, nf);
             });
  return s->estimateMs;
}

void MORVIK_ECDelayClose(MORVIK_ECDelayState* s) { MORVIK_FPAUTHENTICATEClose(&s->matcher); }

void MORVIK_EchoDetectReset_API(MORVIK_EchoDetectState* s) {
  MORVIK_FPAUTHENTICATEReset_API(&s->matcher);
  MORVIK_GeneratorReset_API(&s->noise);
}

void MORVIK_EchoDetectCalcu_API(MORVIK_EchoDetectState* s) {
  MORVIK_FPAUTHENTICATEechodetectSettings_API(&s->matcher);
  s->matcher.firstRate = s->sampleRate;
  s->matcher.secondRate = s->sampleRate;
  MORVIK_FPAUTHENTICATECalcu_API(&s->matcher);
  SetupNoise(&s->noise, s->sampleRate, -85.0f);
}

float MORVIK_EchoDetectRun_API(MORVIK_EchoDetectState* s, const int16_t* first, int32_t firstCount,
                               const int16_t* second, int32_t secondCount) {
  if (s == nullptr || first == nullptr || second == nullptr) return 0.0f;
  bool loud = false;
  for (int32_t i = 0; i < secondCount && !loud; ++i) loud = second[i] >= 601 || second[i] <= -601;
  MixedSteps(&s->noise, s->mixed, first, firstCount, second, secondCount,
             [&](const int16_t* f, int32_t nf, const int16_t* sec, int32_t ns) {
               MORVIK_FPAUTHENTICATERun_API_ecdelay(&s->matcher, f, nf, sec, ns, 0);
             });
  // A quiet block has still been matched above, so the histories keep up with the signal; only its
  // result is withheld.
  if (!loud) return 0.0f;
  return MORVIK_FPAUTHENTICATE_samerate_API(&s->matcher);
}

void MORVIK_EchoDetectClose(MORVIK_EchoDetectState* s) { MORVIK_FPAUTHENTICATEClose(&s->matcher); }

}  // extern "C"

/*
 * Turns what two fingerprint matchers hear in the output into flags, counters and log lines, all
 * kept in inst->det. MORVIK_EC_DetectAll brings the output to the canceller's rate and runs four
 * checks in a fixed order, because the later ones read the similarity, score, level and flag that
 * the earlier ones left there. The leak check gathers these over many far-active blocks before it
 * decides anything. The mode setters create the detectors on demand, and MORVIK_EC_Free closes
 * them.
 */
#include "dsp/aec/ec_detect.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "dsp/base/adsp_log.h"

namespace {

int32_t Percent(float s) { return static_cast<int32_t>(s * 100.0f + 0.5f); }

// Starts a new evaluation period. The rings, ringIndex and simplexCounter span several periods and
// must not be cleared here.
void ClearLeakCounters(MORVIK_EcDetectors* d) {
  d->farActive = d->nearActive = d->outActive = 0;
  d->scoreAbove3 = d->scoreAbove1 = 0;
  d->levelAbove3 = d->levelAbove1 = d->levelAbove0 = 0;
}

void LogRing(const MORVIK_AecmAecInst* inst, const char* name, const int32_t* r) {
  MORVIK_ADSP_LOG("ID=%d:LE-%s:%2d,%2d,%2d,%2d,%2d,%2d,%2d,%2d,%2d,%2d\n", inst->id, name, r[0], r[1], r[2],
                  r[3], r[4], r[5], r[6], r[7], r[8], r[9]);
}

// Both rates are the canceller's because the far end and the output both arrive at it. Mode 0
// keeps the estimator's limits fixed.
void SetupEcInvalid(MORVIK_AecmAecInst* inst) {
  MORVIK_ECDelayState* s = inst->det.ecInvalid;
  s->firstRate = inst->aecRate;
  s->secondRate = inst->aecRate;
  s->mode = 0;
  MORVIK_ECDelayCalcu_Small_API(s, 300.0f);
  MORVIK_ECDelayReset_API(s);
  inst->det.highCount = 0;
  inst->det.midCount = 0;
}

void SetupEcho(MORVIK_AecmAecInst* inst) {
  MORVIK_EchoDetectState* s = inst->det.echo;
  s->sampleRate = inst->aecRate;
  MORVIK_EchoDetectCalcu_API(s);
  MORVIK_EchoDetectReset_API(s);
}

// The shared rule of commands 19 and 57: stores an accepted mode (logging old
// and new) and returns true when the new mode needs a detector.
bool AcceptMode(MORVIK_AecmAecInst* inst, int32_t v, int32_t* mode, int32_t allocFailed, bool ecInvalid) {
  // Once an allocation has failed, further modes are refused, 0 included, until
  // MORVIK_EC_InitState clears the mark.
  if (v < 0 || v > 2 || v == *mode || allocFailed) return false;
  if (ecInvalid)
    MORVIK_ADSP_LOG("ID=%d:EnableEcInvalidToReport = %d, mode = %d\n", inst->id, *mode, v);
  else
    MORVIK_ADSP_LOG("ID=%d:EnableEchoDetector=%d,mode=%d", inst->id, *mode, v);
  *mode = v;
  return v != 0;
}

}  // namespace

extern "C" {

void MORVIK_EC_InitState(MORVIK_EcDetectors* d) {
  // The value-initialisation below would wipe the detector pointers and lose the records, so both
  // are carried across it.
  MORVIK_ECDelayState* ecInvalid = d->ecInvalid;
  MORVIK_EchoDetectState* echo = d->echo;
  *d = MORVIK_EcDetectors{};
  d->ecInvalid = ecInvalid;
  d->echo = echo;
  d->highThreshold = 10;
  d->midThreshold = 30;
  d->ecInvalidPeak = -1;
  d->echoPeak = -1;
  d->lastEcInvalidPeak = -1;
  d->lastEchoPeak = -1;
  d->hw3aCount = 1;
  // 1000 / 100 makes ten periods per round. The averaging loop and LogRing use ten fixed slots, so
  // a change to either value has to keep that quotient.
  d->evaluationBlock = 100;
  d->roundLength = 1000;
}

int16_t MORVIK_EC_GetMaxAbs(const int16_t* x, int32_t count, int32_t step) {
  if (x == nullptr || count < 1) return 0;
  // -32768 is widened first, as its magnitude does not fit 16 bits, and then held at 32767.
  auto mag = [](int16_t v) { return std::min(std::abs(static_cast<int32_t>(v)), 32767); };
  int32_t m = mag(x[0]);
  if (count < 2) return static_cast<int16_t>(m);
  // A step of 0 would never end the loop, and a negative one would index before the array.
  if (step < 1) step = 1;
  for (int32_t i = 1; i < count; i += step) m = std::max(m, mag(x[i]));
  return static_cast<int16_t>(m);
}

// The two bands keep separate tallies, and a low similarity in between does not reset them, so
// hits need not be consecutive. With a threshold of 10, the eleventh hit above 0.69 raises the
// flag and restarts its tally.
void MORVIK_EC_JudgeEcInvalid(MORVIK_AecmAecInst* inst, float delayMs, float s) {
  MORVIK_EcDetectors* d = &inst->det;
  // The matcher keeps 300 ms plus 30 words of history. While its 20-word window is in use, it can
  // therefore report delays up to ten words past 300 ms, which are discounted here.
  if (delayMs > 300.0f) s = 0.0f;
  // The flag lasts one call; the leak check later in the same call reads it.
  d->ecInvalidFlag = 0;
  if (s > 0.69f) {
    d->highCount += 1;
    if (d->highCount > d->highThreshold) {
      d->ecInvalidFlag = 1;
      d->ecInvalidEvents += 1;
      d->highCount = 0;
      MORVIK_ADSP_LOG("ID=%d:Ec is invalid,TH=%.2f!", inst->id, 0.69);
    }
  } else if (s > 0.65f) {
    d->midCount += 1;
    if (d->midCount > d->midThreshold) {
      d->ecInvalidFlag = 1;
      d->ecInvalidEvents += 1;
      d->midEvents += 1;
      d->midCount = 0;
      MORVIK_ADSP_LOG("ID=%d:Ec is invalid,TH=%.2f!", inst->id, 0.65);
    }
  }
}

int32_t MORVIK_EC_DetectEcInvalid(MORVIK_AecmAecInst* inst, const int16_t* signal, int32_t count) {
  MORVIK_EcDetectors* d = &inst->det;
  if (d->ecInvalid == nullptr) {
    d->ecInvalidPeak = -98;
    d->ecInvalidFlag = 0;
    return 0;
  }
  // The output lags the far end it echoes, so the far end goes first (the
  // matcher reports how far its second input lags the first).
  const float ms = MORVIK_ECDelayRun_API(d->ecInvalid, inst->detectorRef, count, signal, count);
  const float blockMs = 64.0f / static_cast<float>(inst->aecRate) * 1000.0f;
  // At 16 kHz a block lasts 4 ms, so 50 ms is 12.5 blocks and becomes 11 after the subtraction and
  // the cut. No estimate (-123 ms) ends at 0.
  d->detectorDelay = std::max(0, static_cast<int32_t>(ms / blockMs - 1.0f));
  const float s = MORVIK_FPAUTHENTICATE_samerate_API(&d->ecInvalid->matcher);
  d->ecInvalidPeak = std::max(d->ecInvalidPeak, Percent(s));
  MORVIK_EC_JudgeEcInvalid(inst, ms, s);
  return Percent(s);
}

// With the far end active, 0.70 scores 4 + 2 = 6 and 0.67 scores 2; without it, 0.70 scores 4 and
// echoBlocks stays unchanged. The leak check counts scores above 3 and above 1.
void MORVIK_EC_ScoreEcho(MORVIK_AecmAecInst* inst, float s) {
  MORVIK_EcDetectors* d = &inst->det;
  d->echoSimilarity = s;
  d->echoScore = s > 0.69f ? 4 : 0;
  d->echoPeak = std::max(d->echoPeak, Percent(s));
  if (inst->farActivityCount < 200) {
    d->echoScore = 0;
  } else if (inst->farA && s > 0.65f) {
    d->above065 += 1;
    d->echoScore += 2;
    if (d->echoScore >= 4) d->echoBlocks += 1;
  }
}

void MORVIK_EC_DetectEcho(MORVIK_AecmAecInst* inst, const int16_t* signal, int32_t count) {
  MORVIK_EcDetectors* d = &inst->det;
  d->echoScore = 0;
  if (d->echo == nullptr) {
    d->echoPeak = -98;
    return;
  }
  MORVIK_EC_ScoreEcho(inst, MORVIK_EchoDetectRun_API(d->echo, inst->detectorRef, count, signal, count));
}

void MORVIK_EC_DetectHW3A(MORVIK_AecmAecInst* inst) {
  MORVIK_EcDetectors* d = &inst->det;
  // While the canceller ran, near_run kept the core's largest similarity.
  const float score = inst->ecOn ? d->hw3aScore : d->echoSimilarity;
  d->hw3aScore = score;
  // The limits nest, so the level is 7, 3, 1 or 0, and comparing it with 3, 1 and 0 tells which
  // limit was passed.
  d->hw3aLevel = (score > 0.69f ? 4 : 0) | (score > 0.65f ? 2 : 0) | (score > 0.62f ? 1 : 0);
  if (score > 0.6f && d->hw3aState == 0 && inst->farA && inst->ctx.delayReady) {
    d->hw3aSum += Percent(score);
    d->hw3aCount += 1;
  }
}

void MORVIK_EC_DetectLeakEcho(MORVIK_AecmAecInst* inst, const int16_t* signal, int32_t count) {
  MORVIK_EcDetectors* d = &inst->det;
  // Runs ahead of the return below so that the voice detector hears each call, also those without
  // far-end talk.
  MORVIK_TdVAD_ProcessShort(&inst->outVad, signal, count);
  if (!(inst->farVad.frame_decision && inst->farVad.frame_max > 500.0f)) return;
  d->farActive += 1;
  if (inst->nearFlag && inst->nearVad.frame_max > 500.0f) d->nearActive += 1;
  if (inst->nsEchoIndication == 0 && inst->outVad.frame_decision && inst->outVad.frame_max > 500.0f)
    d->outActive += 1;
  if (d->echoScore > 3) d->scoreAbove3 += 1;
  if (d->echoScore > 1) d->scoreAbove1 += 1;
  if (d->hw3aLevel > 3) d->levelAbove3 += 1;
  if (d->hw3aLevel > 1) d->levelAbove1 += 1;
  if (d->hw3aLevel > 0) d->levelAbove0 += 1;
  if (d->farActive < d->evaluationBlock) return;

  const int32_t n = d->farActive;
  const int32_t A = d->nearActive * 100 / n, B = d->outActive * 100 / n;
  const int32_t Eh = d->scoreAbove3 * 100 / n, El = d->scoreAbove1 * 100 / n;
  const int32_t Ch = d->levelAbove3 * 100 / n, Cm = d->levelAbove1 * 100 / n, Cl = d->levelAbove0 * 100 / n;
  const int32_t slot = std::min(d->ringIndex, 19);
  const int32_t values[7] = {A, B, Eh, El, Ch, Cm, Cl};
  for (int r = 0; r < 7; ++r) d->rings[r][slot] = values[r];

  // Off is decided in three ways: a busy microphone with a quiet output and high levels, very high
  // levels alone, or microphone and output both busy with the canceller off. A = 80, B = 10, Cm =
  // 65 passes by the first.
  if ((A >= 71 && B <= 14 && (Ch > 50 || Cm > 60 || Cl > 70)) || Ch > 70 || Cm > 80 || Cl > 90 ||
      (A >= 71 && B >= 71 && !inst->ecOn)) {
    if (d->hw3aState != 0 && inst->printFlag)
      MORVIK_ADSP_LOG("ID=%d:HW3A is off:%d,%d,%d,%d,%d,%d,%d\n", inst->id, A, B, Eh, El, Ch, Cm, Cl);
    d->hw3aState = 0;
  }
  // Far-end talk that reaches neither microphone nor output. Lasting correlation vetoes this in
  // the inner test. As the rule runs after the off rule, it has the last word.
  if (A <= 19 && B <= 19) {
    if (!(Ch >= 5 && Cm >= 10 && Cl > 19)) {
      if (d->hw3aState != 1 && inst->printFlag)
        MORVIK_ADSP_LOG("ID=%d:HW3A is on:%d,%d,%d,%d,%d,%d,%d\n", inst->id, A, B, Eh, El, Ch, Cm, Cl);
      d->hw3aState = 1;
    }
  } else if (A >= 61 && B >= 51 && inst->ctx.delayReady && inst->ctx.binaryResult >= 1 && (Eh > 40 || El >= 51)) {
    // Reported only: the canceller itself is not reset here.
    MORVIK_ADSP_LOG("ID=%d:Reset EC due to echo-leak:%d,%d,%d,%d\n", inst->id, A, B, Eh, El);
    if (d->ecInvalidFlag == 0) d->echoLeakCount += 1;
  }

  d->ringIndex += 1;
  if (d->ringIndex == d->roundLength / d->evaluationBlock) {
    int32_t mean[4] = {0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
      for (int i = 0; i < 10; ++i) mean[r] += d->rings[r][i];
      mean[r] /= 10;
    }
    // A round with microphone and output busy but few echo scores raises the counter, another kind
    // lowers it. Counting from zero, the sixth such round is the first that can set the flag.
    if (mean[0] >= 76 && mean[1] >= 71 && (mean[2] < 5 || mean[3] <= 9)) {
      const int32_t before = d->simplexCounter;
      d->simplexCounter += 1;
      if (before >= 5 && inst->id == 0 && d->hw3aState != 0) {
        d->simplexFlag = 1;
        MORVIK_ADSP_LOG("ID=%d:Reset EC to be simplex mode", inst->id);
      }
    } else if (d->simplexCounter > 0) {
      d->simplexCounter -= 1;
    }
    if (inst->printFlag) {
      static const char* const kNames[7] = {"Eng-Mic", "Eng-Out", "Echo-H", "Echo-L", "Corr-H", "Corr-M", "Corr-L"};
      for (int r = 0; r < 7; ++r) LogRing(inst, kNames[r], d->rings[r]);
    }
    d->ringIndex = 0;
  }
  ClearLeakCounters(d);
}

int32_t MORVIK_EC_DetectAll(MORVIK_AecmAecInst* inst, const int16_t* output, int32_t count) {
  if (inst == nullptr) return -3;
  if (inst->det.ecInvalid == nullptr && inst->det.echo == nullptr) return 0;
  const int16_t* signal = output;
  int32_t m = count;
  if (inst->nsRate != inst->aecRate) {
    m = static_cast<int32_t>(static_cast<int64_t>(count) * inst->aecRate / inst->nsRate);
    m = std::min(m, MORVIK_AEC_MAX_AEC_SAMPLES);
    MORVIK_ulma_resample_run(inst->nsToAec, output, count, inst->detectorIn);
    signal = inst->detectorIn;
  }
  // Both matchers read m samples of inst->detectorRef, so it must already hold the far end for
  // this output at the canceller's rate.
  MORVIK_EC_DetectEcInvalid(inst, signal, m);
  MORVIK_EC_DetectEcho(inst, signal, m);
  MORVIK_EC_DetectHW3A(inst);
  MORVIK_EC_DetectLeakEcho(inst, signal, m);
  return 0;
}

void MORVIK_EC_SetEcInvalidMode(MORVIK_AecmAecInst* inst, int32_t v) {
  MORVIK_EcDetectors* d = &inst->det;
  // Changing the mode of an existing detector, even to 0, stores the number and leaves the
  // detector as it is.
  if (!AcceptMode(inst, v, &d->ecInvalidMode, d->ecInvalidAllocFailed, true) ||
      d->ecInvalid != nullptr)
    return;
  d->ecInvalid = new (std::nothrow) MORVIK_ECDelayState{};
  if (d->ecInvalid == nullptr) {
    d->ecInvalidAllocFailed = 1;
    MORVIK_ADSP_LOG("ID=%d:EcInvalidDetector malloc failed!", inst->id);
    return;
  }
  SetupEcInvalid(inst);
}

void MORVIK_EC_SetEchoDetectMode(MORVIK_AecmAecInst* inst, int32_t v) {
  MORVIK_EcDetectors* d = &inst->det;
  if (!AcceptMode(inst, v, &d->echoMode, d->echoAllocFailed, false) ||
      d->echo != nullptr)
    return;
  d->echo = new (std::nothrow) MORVIK_EchoDetectState{};
  if (d->echo == nullptr) {
    d->echoAllocFailed = 1;
    MORVIK_ADSP_LOG("ID=%d:EchoDetector malloc failed!", inst->id);
    return;
  }
  SetupEcho(inst);
}

void MORVIK_EC_Reconfigure(MORVIK_AecmAecInst* inst) {
  if (inst->det.ecInvalid != nullptr) SetupEcInvalid(inst);
  if (inst->det.echo != nullptr) SetupEcho(inst);
}

void MORVIK_EC_Free(MORVIK_AecmAecInst* inst) {
  MORVIK_EcDetectors* d = &inst->det;
  if (d->ecInvalid != nullptr) {
    // Close comes first because it releases the FFT plans, which deleting the record would leave
    // open. Nulling the pointer lets a second call do nothing.
    MORVIK_ECDelayClose(d->ecInvalid);
    delete d->ecInvalid;
    d->ecInvalid = nullptr;
  }
  if (d->echo != nullptr) {
    MORVIK_EchoDetectClose(d->echo);
    delete d->echo;
    d->echo = nullptr;
  }
}

}  // extern "C"

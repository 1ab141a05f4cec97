#include "dsp/aec/aecm_core.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/base/adsp_log.h"
#include "dsp/ns/ns_interface.h"

namespace {

constexpr uint16_t kInitCheck = 42;

MORVIK_UlmaWebRtc_RingBuffer* NewRing(size_t count) {
  MORVIK_UlmaWebRtc_RingBuffer* ring = nullptr;
  if (MORVIK_UlmaWebRtc_CreateBuffer(&ring, count, sizeof(int16_t)) != 0) return nullptr;
  return ring;
}

// Reads n samples into dst.
void ReadRing(MORVIK_UlmaWebRtc_RingBuffer* ring, int16_t* dst, int32_t n) {
  void* data = nullptr;
  const size_t got = MORVIK_UlmaWebRtc_ReadBuffer(ring, &data, dst, static_cast<size_t>(n));
  if (data != dst) std::memcpy(dst, data, got * sizeof(int16_t));
  if (got < static_cast<size_t>(n)) std::memset(dst + got, 0, (n - got) * sizeof(int16_t));
}

int16_t Sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// A placed filter that stops removing echo has most likely lost the echo
// path (the delay stepped beyond its span), and the estimators behind it take
// a quarter second or more to see the new delay. The coarse detector of the
// call's start is then run again: kPassing blocks in a row (~40 ms) of a
// capture louder than kLoud (about -45 dBFS) coming out louder still
// re-arm it, provided the filter removed 10 dB or more within the last
// kRemembered blocks (5 s), so a call with no echo path never arms it. A new
// estimate more than kFollow blocks away from where the filter sits moves the
// filter at once, and the other estimators' older delay is overruled until
// they agree within kAgree blocks or kHold blocks pass.
// A search that finds nothing new ends after kSearch blocks. The move also
// needs the capture to have stopped following the far end at the filter's
// old lag (envelope correlation below kGone): after a real step it is gone
// (0.05 and below in the tests' steps), while a near talker over a filter
// that misadapted leaves it (0.29) and can raise a chance peak elsewhere.
// The search takes only the robust rule's peaks, not the quick first-syllable
// one. It is armed only while the stage's output is louder than its input:
// a filter subtracting an echo that no longer comes there adds it, whereas a
// near talker over a filter still in place comes out a little quieter.
constexpr float kLoud = 2e6f, kWatchKeep = 0.8f, kGone = 0.15f;
constexpr int32_t kPassing = 10, kRemembered = 1250, kFollow = 3, kAgree = 2, kHold = 500, kSearch = 250;
// A delay that moves by at most kRefined blocks (16 ms) outside a renewed
// search is the estimators refining where the echo sits: the filter moves
// with it and keeps the echo within its span (it sits 5 blocks ahead), so the
// suppressor keeps its echo estimate unless the filter was not yet removing
// echo. A larger move, or one a renewed search made, may leave the filter
// with little of the echo path, and the suppressor holds its widest estimate.
constexpr int32_t kRefined = 4;
// An output kLostExcess louder than the capture (2 dB), kLostAfter blocks in
// a row (~12 ms), marks the echo path lost for the suppressor until the
// output is no louder than the capture again or kLostHold blocks (~0.2 s)
// pass: the filter subtracts an echo that no longer comes where it looks and
// adds it to the one that now comes elsewhere (4 to 10 dB louder after the
// tests' step), and what comes through meanwhile is echo. A near talker over
// a filter that misadapted comes out at most about 1 dB louder and never
// marks it; one who talks through a real step is taken down with the echo
// until the filter stops adding (holding the mark until the filter removed
// 10 dB again cost such a talker 12 dB over the second after the step).
constexpr float kLostExcess = 1.6f;
constexpr int32_t kLostAfter = 3, kLostHold = 50;
// Copies of the taps are taken every kKeepEvery blocks (64 ms) while the
// filter follows the path; a move keeps them when they fit (KeptTapsFit).
// Measured on the tests' steps: after the move the copy from before the step
// leaves 0.4-9 % of an echo-only capture (the taps as they stand, misadapted
// over the 30-40 blocks until the move, 14-55 %), the filter where it sits
// 86-270 %; under a talker the best fit leaves 7-11 %. With the taps kept
// and the suppressor's widest-estimate hold ended, the echo-only 80 -> 200
// ms step keeps 29 dB over its first half second (21 with the filter
// restarted), and a talker through it keeps 3-6 dB more.
constexpr int32_t kKeepEvery = 16, kFitAround = 3;
constexpr float kFitLeaves = 0.7f, kFitGain = 0.5f;

// A search starts afresh but must see delays longer than itself at once: the
// far end's envelopes of the last MORVIK_EARLY_DELAY_LAGS blocks are rebuilt
// from the far history (block pairs as the per-block path transforms them),
// a one-off cost per search rather than a transform in every block.
void RearmEarlyDelay(MORVIK_AecmCore* c) {
  MORVIK_EarlyDelay_Reset(&c->early);
  c->early.quickAllowed = 0;
  const int32_t n = c->historyLength;
  const int32_t blocks = std::min(MORVIK_EARLY_DELAY_LAGS, std::min(c->blockCounter - 1, n - 2));
  int16_t pair[2 * MORVIK_AECM_BLOCK];
  for (int32_t k = blocks; k >= 1; --k) {
    const int32_t slot = ((c->writeIndex - k) % n + n) % n, previous = (slot - 1 + n) % n;
    std::memcpy(pair, c->farHistory[previous], sizeof(int16_t) * MORVIK_AECM_BLOCK);
    std::memcpy(pair + MORVIK_AECM_BLOCK, c->farHistory[slot], sizeof(int16_t) * MORVIK_AECM_BLOCK);
    uint32_t sum = 0;
    const int32_t q = AecmaecTimeToFrequencyDomain(c->work, pair, c->spectrum, c->farMagnitude, &sum);
    MORVIK_EarlyDelay_Far(&c->early, c->farMagnitude, q);
  }
}

void WatchLinearStage(MORVIK_AecmCore* c, const int16_t* near, const int16_t* out) {
  float in = 0.0f, left = 0.0f;
  for (int32_t i = 0; i < MORVIK_AECM_BLOCK; ++i) {
    in += static_cast<float>(near[i]) * near[i];
    left += static_cast<float>(out[i]) * out[i];
  }
  c->watchIn = kWatchKeep * c->watchIn + (1.0f - kWatchKeep) * in;
  c->watchOut = kWatchKeep * c->watchOut + (1.0f - kWatchKeep) * left;
  const bool loud = c->watchIn > kLoud;
  if (loud && c->watchOut * 10.0f <= c->watchIn)
    c->watchRemoving = kRemembered;
  else if (c->watchRemoving > 0)
    c->watchRemoving -= 1;
  c->watchPassing = loud && c->watchOut > c->watchIn ? c->watchPassing + 1 : 0;
  c->lostPassing = loud && c->watchOut > kLostExcess * c->watchIn ? c->lostPassing + 1 : 0;
  if (c->watchRemoving > 0 && c->lostPassing >= kLostAfter)
    c->lostBlocks = kLostHold;
  else if (loud && c->watchOut <= c->watchIn)
    c->lostBlocks = 0;
  else if (c->lostBlocks > 0)
    c->lostBlocks -= 1;
}

// The far end as the filter is handed it.
void AlignedFar(const MORVIK_AecmAlignContext* ctx, const int16_t* src, int16_t* dst) {
  std::memcpy(dst, src, sizeof(int16_t) * MORVIK_AECM_BLOCK);
  if (ctx->echoEstimateUse == 2)
    for (int32_t i = 0; i < MORVIK_AECM_BLOCK; ++i) dst[i] = static_cast<int16_t>((dst[i] * 10361) >> 15);
}

// The filter keeps its taps and pairs them with the far end at the new
// alignment: the blocks just before the one handed to it next.
void RepointFilter(MORVIK_AecmCore* c, MORVIK_AecmAlignContext* ctx) {
  constexpr int32_t kCount = ULMA_AEC_P + 2;
  if (ctx->aec->P != ULMA_AEC_P) {
    MORVIK_ULMA_Aec_Realign(ctx->aec, ULMA_AEC_P);
    return;
  }
  int16_t far[kCount][MORVIK_AECM_BLOCK];
  const int16_t* blocks[kCount];
  const int32_t n = c->historyLength;
  for (int32_t i = 0; i < kCount; ++i) {
    const int32_t slot = ((c->readIndex - kCount + i) % n + n) % n;
    AlignedFar(ctx, c->farHistory[slot], far[i]);
    blocks[i] = far[i];
  }
  MORVIK_ULMA_Aec_Repoint(ctx->aec, blocks, kCount, c->repointTaps);
}

// What the filter's taps, kept as they are, leave of the last captured
// blocks with the far end at `alignment` (blocks): -1 when not measurable.
float TrialAt(MORVIK_AecmCore* c, const MORVIK_AecmAlignContext* ctx, int32_t alignment, int32_t taps = 0,
              int32_t count = ULMA_AEC_TRIAL_BLOCKS) {
  constexpr int32_t kMost = ULMA_AEC_TRIAL_BLOCKS, kMostFar = ULMA_AEC_P + 1 + kMost;
  const int32_t kCount = std::clamp(count, 1, kMost), kFar = ULMA_AEC_P + 1 + kCount;
  const int32_t n = c->historyLength;
  if (ctx->aec->P != ULMA_AEC_P || alignment < 0 || alignment + kFar >= std::min(n, c->blockCounter))
    return -1.0f;
  int16_t farCopy[kMostFar][MORVIK_AECM_BLOCK];
  const int16_t* far[kMostFar];
  const int16_t* near[kMost + 1];
  for (int32_t i = 0; i < kFar; ++i) {
    const int32_t slot = ((c->writeIndex - alignment - (kFar - 1 - i)) % n + n) % n;
    AlignedFar(ctx, c->farHistory[slot], farCopy[i]);
    far[i] = farCopy[i];
  }
  for (int32_t m = 0; m <= kCount; ++m)
    near[m] = c->nearHistory[((c->nearHead - (kCount - m)) % (kCount + 1) + kCount + 1) % (kCount + 1)];
  return MORVIK_ULMA_Aec_Trial(ctx->aec, far, near, kCount, taps);
}

// The echo path's bulk delay moved while the room stayed (a device's
// buffering changed): the taps the filter had learnt still describe the
// path, only later or sooner. Tried a few blocks around `target` (the new
// alignment the estimators see), as they stand and as kept before the loss,
// they fit where they leave under kFitLeaves of the capture and under
// kFitGain of what the filter leaves where it sits (`from`, its alignment
// before the move). A near talker arriving over the filter is fitted by none
// of them: the taps leave the talker whole at every alignment. Returns the
// alignment where they fit (the taps chosen in repointTaps), or -1.
int32_t KeptTapsFit(MORVIK_AecmCore* c, const MORVIK_AecmAlignContext* ctx, int32_t target,
                    int32_t from = -1) {
  constexpr int32_t kAround = kFitAround;
  const float stay = TrialAt(c, ctx, from >= 0 ? from : c->smoother.applied);
  if (stay < 0.0f) return -1;
  float best = 2.0f;
  int32_t at = -1, taps = 0;
  for (int32_t k = 0; k <= ctx->aec->kept; ++k)
    for (int32_t a = std::max(0, target - kAround); a <= target + kAround; ++a) {
      const float r = TrialAt(c, ctx, a, k);
      if (r >= 0.0f && r < best) {
        best = r;
        at = a;
        taps = k;
      }
    }
  if (at < 0 || best >= kFitLeaves || best >= kFitGain * stay) return -1;
  c->repointTaps = taps;
  return at;
}

// Where the taps kept from before a loss fit once the filter starts adding
// to the capture (kScanAfter blocks in a row), at the alignments within the
// filter's span of where it sits (a step the renewed search is slow to move
// to: the old lag still looks alike), tried kScanPerBlock a block over the
// last kScanCount captured blocks: the move comes 0.05 s after the step
// instead of 0.1-0.2 s. The alignment where they fit as KeptTapsFit asks,
// once the scan is through, or -1. One scan per loss: another starts only
// once the output has been no louder than its capture again. Scanning
// beyond the span (up to 48 blocks) moved the filter too before the lost
// path's fade had done its work (the echo-only 80 -> 200 ms step's first
// 100 ms 15.0 -> 5.6 dB, the kept taps then leaving 9 % of the echo).
int32_t ScanForMovedPath(MORVIK_AecmCore* c, const MORVIK_AecmAlignContext* ctx) {
  constexpr int32_t kScanSpan = ULMA_AEC_P - 1, kScanPerBlock = 16, kScanCount = 6, kScanAfter = 6;
  if (c->scanNext < 0) {
    if (c->watchPassing == 0) c->scanDone = 0;
    if (c->scanDone != 0 || c->watchRemoving == 0 || c->watchPassing < kScanAfter || ctx->aec->kept == 0) return -1;
    c->scanFrom = c->smoother.applied;
    c->scanNext = std::max(0, c->scanFrom - kScanSpan);
    c->scanBest = 2.0f;
    c->scanAt = -1;
    c->scanTaps = ctx->aec->kept;  // the older copy, the likelier to predate the loss
  }
  for (int32_t k = 0; k < kScanPerBlock && c->scanNext <= c->scanFrom + kScanSpan; ++c->scanNext) {
    if (std::abs(c->scanNext - c->scanFrom) <= kFollow) continue;
    ++k;
    const float r = TrialAt(c, ctx, c->scanNext, c->scanTaps, kScanCount);
    if (r >= 0.0f && r < c->scanBest) {
      c->scanBest = r;
      c->scanAt = c->scanNext;
    }
  }
  if (c->scanNext <= c->scanFrom + kScanSpan) return -1;
  c->scanNext = -1;
  c->scanDone = 1;
  if (c->scanAt < 0 || c->smoother.applied != c->scanFrom) return -1;
  const float stay = TrialAt(c, ctx, c->scanFrom, 0, kScanCount);
  if (stay < 0.0f || c->scanBest >= kFitLeaves || c->scanBest >= kFitGain * stay) return -1;
  c->repointTaps = c->scanTaps;
  return c->scanAt;
}

}  // namespace

extern "C" {

int32_t MORVIK_iAecm_CreateCore(MORVIK_AecmCore** out, int32_t longHistory, int32_t useFingerprint) {
  if (out == nullptr) return -1;
  *out = nullptr;
  auto* c = new (std::nothrow) MORVIK_AecmCore{};
  if (c == nullptr) return -1;
  MORVIK_UlmaWebRtc_RingBuffer** rings[5] = {&c->farFrames, &c->nearFrames, &c->outFrames,
                                             &c->echoFrames, &c->alignedFrames};
  bool ok = true;
  for (auto* r : rings) ok = ok && (*r = NewRing(MORVIK_AECM_RING)) != nullptr;
  c->historyLength = longHistory ? 500 : 300;
  c->longHistory = longHistory;
  c->useFingerprint = useFingerprint;
  if (ok) ok = (c->estimator = MORVIK_AecmaecCreateDelayEstimator(MORVIK_AECM_SPECTRUM, c->historyLength, 0)) != nullptr;
  if (ok) ok = (c->fingerprint = new (std::nothrow) MORVIK_ECDelayState{}) != nullptr;
  if (!ok) {
    MORVIK_iAecm_FreeCore(c);
    return -1;
  }
  *out = c;
  return 0;
}

int32_t MORVIK_iAecm_InitCore(MORVIK_AecmCore* c, int32_t rate) {
  if (c == nullptr || (rate != 8000 && rate != 16000)) return -1;
  for (auto* r : {c->farFrames, c->nearFrames, c->outFrames, c->echoFrames, c->alignedFrames})
    MORVIK_UlmaWebRtc_InitBuffer(r);
  c->rateMultiplier = static_cast<uint16_t>(rate / 8000);
  std::memset(c->farBlock, 0, sizeof(c->farBlock));
  std::memset(c->nearBlock, 0, sizeof(c->nearBlock));
  std::memset(c->farHistory, 0, sizeof(c->farHistory));
  c->blockCounter = 0;
  if (MORVIK_AecmaecInitDelayEstimator(c->estimator, rate) != 0) return -1;
  c->writeIndex = c->historyLength;  // the first block goes to slot 0
  c->readIndex = 0;
  c->smoother = MORVIK_AecmDelaySmoother{};
  MORVIK_EarlyDelay_Reset(&c->early);
  c->watchIn = c->watchOut = 0.0f;
  c->watchRemoving = c->watchPassing = 0;
  c->lostBlocks = c->lostPassing = 0;
  c->rearm = c->rearmBlocks = 0;
  c->scanNext = -1;
  c->scanDone = 0;
  c->previousFingerprintDelay = -5;
  c->rate = rate;
  c->firstEstimate = 1;
  if (c->fingerprint != nullptr) {
    c->fingerprint->firstRate = rate;
    c->fingerprint->secondRate = rate;
    c->fingerprint->mode = c->longHistory;
    MORVIK_ECDelayCalcu_API(c->fingerprint);
    MORVIK_ECDelayReset_API(c->fingerprint);
  }
  c->similarity = 1.0f;
  return 0;
}

void MORVIK_iAecm_FreeCore(MORVIK_AecmCore* c) {
  if (c == nullptr) return;
  for (auto* r : {c->farFrames, c->nearFrames, c->outFrames, c->echoFrames, c->alignedFrames})
    if (r != nullptr) MORVIK_UlmaWebRtc_FreeBuffer(r);
  MORVIK_AecmaecFreeDelayEstimator(c->estimator);
  if (c->fingerprint != nullptr) {
    MORVIK_ECDelayClose(c->fingerprint);
    delete c->fingerprint;
  }
  delete c;
}

const int16_t* MORVIK_Aecmaec_ProcessBlock_Align(MORVIK_AecmCore* c, MORVIK_AecmAlignContext* ctx,
                                                 const int16_t* far64, const int16_t* near64) {
  // 1.
  c->similarity = 1.0f;
  int32_t repointAt = -1;
  c->blockCounter += 1;
  c->nearHead = (c->nearHead + 1) % (ULMA_AEC_TRIAL_BLOCKS + 1);
  std::memcpy(c->nearHistory[c->nearHead], near64, MORVIK_AECM_BLOCK * sizeof(int16_t));
  std::memcpy(c->farBlock + MORVIK_AECM_BLOCK, far64, MORVIK_AECM_BLOCK * sizeof(int16_t));
  std::memcpy(c->nearBlock + MORVIK_AECM_BLOCK, near64, MORVIK_AECM_BLOCK * sizeof(int16_t));
  c->writeIndex += 1;
  if (c->writeIndex >= c->historyLength) c->writeIndex = 0;
  std::memcpy(c->farHistory[c->writeIndex], far64, MORVIK_AECM_BLOCK * sizeof(int16_t));
  if (ctx->fixedDelay < 0) {
    // 3. Fingerprint delay first; the binary estimator otherwise.
    float d = -1.0f;
    if (c->useFingerprint == 1 && c->fingerprint != nullptr) {
      d = MORVIK_ECDelayRun_API(c->fingerprint, far64, MORVIK_AECM_BLOCK, near64, MORVIK_AECM_BLOCK);
      c->similarity = MORVIK_FPAUTHENTICATE_samerate_API(&c->fingerprint->matcher);
    }
    int32_t r = -3;
    const bool binary = !(d >= 0.0f || ctx->hardware3A);
    // Until a delay is known the coarse estimate places the filter, and
    // again when a placed filter stops removing echo.
    const bool locked = ctx->delayReady || c->smoother.converged;
    if (c->rearm == 0 && locked && c->watchRemoving > 0 && c->watchPassing >= kPassing) {
      RearmEarlyDelay(c);
      c->rearm = 1;
      c->rearmBlocks = 0;
    }
    const bool early = !locked || c->rearm != 0;
    if (binary || early) {
      uint32_t sum = 0;
      const int32_t fq = AecmaecTimeToFrequencyDomain(c->work, c->farBlock, c->spectrum, c->farMagnitude, &sum);
      const int32_t nq = AecmaecTimeToFrequencyDomain(c->work, c->nearBlock, c->spectrum, c->nearMagnitude, &sum);
      if (binary) {
        r = MORVIK_AecmaecDelayEstimatorProcessFix(c->estimator, c->farMagnitude, c->nearMagnitude,
                                                   MORVIK_AECM_SPECTRUM, fq, nq);
        if (r != -1 && r != -2) c->firstEstimate = 0;
      }
      if (early) ctx->earlyDelay = MORVIK_EarlyDelay_Process(&c->early, c->farMagnitude, fq, c->nearMagnitude, nq);
    }
    ctx->binaryResult = r;
    // 4. Candidate.
    int32_t candidate, thresholdA, thresholdB;
    if (d >= 0.0f && c->useFingerprint == 1) {
      const float blockMs = 64.0f / static_cast<float>(c->rate) * 1000.0f;
      const int32_t db = std::max(0, static_cast<int32_t>(d / blockMs - 1.0f));
      if (!ctx->delayReady) {
        MORVIK_ADSP_LOG("ZuboDelayReady:zubo delay=%d.\n", db);
        ctx->delayReady = 1;
      }
      c->previousFingerprintDelay = ctx->fingerprintDelay;
      ctx->fingerprintDelay = db;
      candidate = db;
      thresholdA = -1;
      thresholdB = 3;
    } else {
      candidate = r;
      if (candidate < 0 && !c->smoother.converged && ctx->earlyDelay >= 0) candidate = ctx->earlyDelay;
      thresholdA = 120;
      thresholdB = 40;
      const int32_t f = ctx->fingerprintDelay, p = c->previousFingerprintDelay;
      if (r >= 1 && f >= 1 && p >= 1 && std::abs(f - p) > 20 && r - p + 5 >= 0 && r - p + 5 <= 20) {
        ctx->fingerprintDelay = p;
        MORVIK_ADSP_LOG("ZuboDelay:%d %d", p, p);
        candidate = p;
      }
    }
    bool moving = false;
    const int32_t scanned = locked && c->rearm != 2 ? ScanForMovedPath(c, ctx) : -1;
    if (scanned >= 0) {
      // The path moved where the kept taps fit: the filter moves there at
      // once, the other estimators start over, and a search under way ends.
      MORVIK_AecmaecResetDelayEstimator(c->estimator);
      c->firstEstimate = 1;
      c->rearm = 0;
      candidate = scanned + 5;
      thresholdA = -1;
      thresholdB = 3;
      repointAt = scanned;
      moving = true;
    }
    if (c->rearm != 0) {
      c->rearmBlocks += 1;
      const int32_t e = ctx->earlyDelay;
      if (c->rearm == 1) {
        const int32_t placedAt = c->smoother.applied + 5;
        const bool away = e >= 0 && std::abs(std::max(0, e - 5) - c->smoother.applied) > kFollow;
        // Where the filter's taps fit at the new estimate the path has moved,
        // whether or not the old lag still looks alike (a step within the
        // filter's span leaves it alike: speech envelopes 40 ms apart).
        if (away) repointAt = KeptTapsFit(c, ctx, std::max(0, e - 5));
        if (away && (repointAt >= 0 || MORVIK_EarlyDelay_Likeness(&c->early, placedAt) < kGone)) {
          // The other estimators' statistics belong to the old delay.
          MORVIK_AecmaecResetDelayEstimator(c->estimator);
          c->firstEstimate = 1;
          c->rearm = 2;
          c->rearmBlocks = 0;
          moving = true;
        } else if (e >= 0 || c->rearmBlocks > kSearch) {
          c->rearm = 0;  // the filter sits at the found delay, or nothing was found
        }
      } else if (e < 0 || std::abs(candidate - e) <= kAgree || c->rearmBlocks > kHold) {
        c->rearm = 0;
      }
      if (c->rearm == 2) {
        candidate = moving && repointAt >= 0 ? repointAt + 5 : e;
        thresholdA = -1;
        thresholdB = 3;
      }
    }
    // 5, 6.
    const int32_t before = c->smoother.applied;
    const bool firstPlacement = !ctx->aec->placed;
    if (MORVIK_AecmSmoothDelay(&c->smoother, candidate, c->firstEstimate, thresholdA, thresholdB,
                               c->historyLength, c->blockCounter)) {
      // The filter moves with the delay and keeps the lags both spans cover,
      // unless its taps fit at the new delay (the path moved: see
      // KeptTapsFit): then it keeps them relative to the delay. A larger
      // move by the settled estimators is tried the same way (a step within
      // the span, which the renewed search did not move to).
      if (!moving && !firstPlacement && std::abs(c->smoother.applied - before) > kRefined) {
        repointAt = KeptTapsFit(c, ctx, c->smoother.applied, before);
        if (repointAt >= 0) c->smoother.applied = c->smoother.current = repointAt;
      }
      if (repointAt < 0) MORVIK_ULMA_Aec_Realign(ctx->aec, c->smoother.applied - before);
      if (ctx->ns != nullptr) {
        if (repointAt >= 0) {
          // The repointed filter removes the echo at once: the suppressor's
          // widest estimate, held over the filter's re-learning, would take
          // a talker through the step with the echo (10-26 dB of the
          // talker over the second after it; ended here, 1-3 dB more of the
          // talker kept, for 0-3 dB of the echo-only steps' first half
          // second, still 24.8 dB and more at 80 -> 200 ms).
          MORVIK_ULMA_Ns_End_DelayHold(ctx->ns);
        } else if (!moving && std::abs(c->smoother.applied - before) <= kRefined)
          MORVIK_ULMA_Ns_Set_DelayRefined(ctx->ns);
        else if (!firstPlacement)
          MORVIK_ULMA_Ns_Set_DelayDrifting(ctx->ns);
        else if (c->early.overTalker == 0)
          MORVIK_ULMA_Ns_Set_DelayPlaced(ctx->ns);
        // A first placement found over a talking near end (a far end that
        // starts while the near end talks) gives the suppressor no widest
        // estimate: held for half a second it took 2.2-3.2 dB more of the
        // talker over the second after the onset (kept -4.1 to -6.4 dB), for
        // 3-16 dB more echo removed in the talker's pauses; held for 0.2 s it
        // took 1.2-1.7 dB more and removed no more echo.
      }
      if (firstPlacement) ctx->aec->under_talker = c->early.overTalker;
      if (moving) {
        ctx->aec->replaced = 1;
        ctx->aec->placed_blocks = 0;
      }
    }
  } else {
    // 7. A fixed delay overrides both estimators.
    c->smoother.current = std::min(ctx->fixedDelay, c->historyLength - 1);
    ctx->fingerprintDelay = ctx->fixedDelay;
    ctx->delayReady = 1;
  }
  // The canceller starts up faster once the far end it gets is aligned.
  ctx->aec->placed = ctx->delayReady || c->smoother.converged || ctx->earlyDelay >= 0;
  // 8.
  ctx->appliedDelay = c->smoother.current;
  c->readIndex = c->writeIndex - c->smoother.current;
  if (c->readIndex < 0) c->readIndex += c->historyLength;
  if (repointAt >= 0) RepointFilter(c, ctx);
  // 9.
  std::memcpy(c->farBlock, c->farBlock + MORVIK_AECM_BLOCK, MORVIK_AECM_BLOCK * sizeof(int16_t));
  std::memcpy(c->nearBlock, c->nearBlock + MORVIK_AECM_BLOCK, MORVIK_AECM_BLOCK * sizeof(int16_t));
  if (c->similarity > ctx->maxSimilarity) ctx->maxSimilarity = c->similarity;
  return c->farHistory[c->readIndex];
}

void MORVIK_Aecmaec_ProcessFrame(MORVIK_AecmCore* c, MORVIK_AecmAlignContext* ctx,
                                 const int16_t* far80, const int16_t* near80, int16_t* out80,
                                 int16_t* echo80, int16_t* farOut80) {
  MORVIK_UlmaWebRtc_WriteBuffer(c->farFrames, far80, MORVIK_AECM_FRAME);
  MORVIK_UlmaWebRtc_WriteBuffer(c->nearFrames, near80, MORVIK_AECM_FRAME);
  int16_t far64[MORVIK_AECM_BLOCK], near64[MORVIK_AECM_BLOCK];
  while (MORVIK_UlmaWebRtc_available_read(c->farFrames) >= MORVIK_AECM_BLOCK) {
    ReadRing(c->farFrames, far64, MORVIK_AECM_BLOCK);
    ReadRing(c->nearFrames, near64, MORVIK_AECM_BLOCK);
    AlignedFar(ctx, MORVIK_Aecmaec_ProcessBlock_Align(c, ctx, far64, near64), c->aligned);
    if (ctx->runMode == 2)
      std::memcpy(c->cancelled, near64, sizeof(c->cancelled));
    else
      MORVIK_ULMA_Aec_ProcessBlock(ctx->aec, near64, c->aligned, c->cancelled);
    WatchLinearStage(c, near64, c->cancelled);
    // Copies of the taps from before any loss of the path: taken every
    // kKeepEvery blocks while the filter is placed and neither adds to the
    // capture nor is searched past.
    if (ctx->aec->placed && c->watchPassing == 0 && c->lostBlocks == 0 && c->rearm == 0 &&
        c->blockCounter % kKeepEvery == 0)
      MORVIK_ULMA_Aec_KeepTaps(ctx->aec);
    ctx->echoPathLost = c->lostBlocks > 0 ? 1 : 0;
    for (int i = 0; i < MORVIK_AECM_BLOCK; ++i) c->echo[i] = Sat16(near64[i] - c->cancelled[i]);
    MORVIK_UlmaWebRtc_WriteBuffer(c->alignedFrames, c->aligned, MORVIK_AECM_BLOCK);
    MORVIK_UlmaWebRtc_WriteBuffer(c->outFrames, c->cancelled, MORVIK_AECM_BLOCK);
    MORVIK_UlmaWebRtc_WriteBuffer(c->echoFrames, c->echo, MORVIK_AECM_BLOCK);
  }
  // Short of a frame: deliver older samples again.
  const int32_t outHave = static_cast<int32_t>(MORVIK_UlmaWebRtc_available_read(c->outFrames));
  if (outHave < MORVIK_AECM_FRAME) {
    MORVIK_UlmaWebRtc_MoveReadPtr(c->outFrames, outHave - MORVIK_AECM_FRAME);
    MORVIK_UlmaWebRtc_MoveReadPtr(c->echoFrames, outHave - MORVIK_AECM_FRAME);
  }
  const int32_t alignedHave = static_cast<int32_t>(MORVIK_UlmaWebRtc_available_read(c->alignedFrames));
  if (alignedHave < MORVIK_AECM_FRAME)
    MORVIK_UlmaWebRtc_MoveReadPtr(c->alignedFrames, alignedHave - MORVIK_AECM_FRAME);
  ReadRing(c->outFrames, out80, MORVIK_AECM_FRAME);
  ReadRing(c->echoFrames, echo80, MORVIK_AECM_FRAME);
  ReadRing(c->alignedFrames, farOut80 != nullptr ? farOut80 : c->scratch, MORVIK_AECM_FRAME);
}

int32_t MORVIK_iAecm_Create(MORVIK_AecmWrapper** out, int32_t longHistory, int32_t useFingerprint) {
  if (out == nullptr) return -1;
  *out = nullptr;
  auto* w = new (std::nothrow) MORVIK_AecmWrapper{};
  if (w == nullptr) return -1;
  if (MORVIK_iAecm_CreateCore(&w->core, longHistory, useFingerprint) != 0 ||
      (w->farBuffer = NewRing(MORVIK_AECM_FAR_BUFFER)) == nullptr) {
    MORVIK_iAecm_Free(w);
    return -1;
  }
  *out = w;
  return 0;
}

int32_t MORVIK_iAecm_Init(MORVIK_AecmWrapper* w, int32_t rate) {
  if (w == nullptr) return -1;
  if (rate != 8000 && rate != 16000) {
    w->errorCode = MORVIK_AECM_BAD_PARAMETER_ERROR;
    return -1;
  }
  w->rate = rate;
  if (MORVIK_iAecm_InitCore(w->core, rate) != 0 || MORVIK_UlmaWebRtc_InitBuffer(w->farBuffer) != 0) {
    w->errorCode = MORVIK_AECM_UNSPECIFIED_ERROR;
    return -1;
  }
  w->initFlag = kInitCheck;
  std::memset(w->lastFar[0], 0, sizeof(w->lastFar[0]));
  return 0;
}

static int32_t CheckFar(MORVIK_AecmWrapper* w, const void* samples, int32_t count) {
  if (samples == nullptr) {
    w->errorCode = MORVIK_AECM_NULL_POINTER_ERROR;
    return -1;
  }
  if (w->initFlag != kInitCheck) {
    w->errorCode = MORVIK_AECM_UNINITIALIZED_ERROR;
    return -1;
  }
  if (count != 80 && count != 160) {
    w->errorCode = MORVIK_AECM_BAD_PARAMETER_ERROR;
    return -1;
  }
  return 0;
}

int32_t MORVIK_iAecm_BufferFarend(MORVIK_AecmWrapper* w, const int16_t* samples, int32_t, int32_t count) {
  if (w == nullptr || CheckFar(w, samples, count) != 0) return -1;
  const size_t written = MORVIK_UlmaWebRtc_WriteBuffer(w->farBuffer, samples, static_cast<size_t>(count));
  return written == static_cast<size_t>(count) ? 0 : -1;
}

int32_t MORVIK_iAecm_SpeedBufferFarend(MORVIK_AecmWrapper* w, int32_t, int32_t count) {
  if (w == nullptr || CheckFar(w, w, count) != 0) return -1;
  return MORVIK_UlmaWebRtc_MoveReadPtr(w->farBuffer, count) == count ? 0 : -1;
}

int32_t MORVIK_iAecm_FindAligned(MORVIK_AecmWrapper* w, MORVIK_AecmAlignContext* ctx, const int16_t* nearIn,
                          int16_t* out, int32_t count, int32_t delayMs, int16_t* echoOut,
                          int16_t* farIo, int16_t* consumedFar) {
  if (w == nullptr) return -1;
  if (ctx == nullptr || ctx->aec == nullptr || nearIn == nullptr || out == nullptr || echoOut == nullptr) {
    w->errorCode = MORVIK_AECM_NULL_POINTER_ERROR;
    return -1;
  }
  if (w->initFlag != kInitCheck) {
    w->errorCode = MORVIK_AECM_UNINITIALIZED_ERROR;
    return -1;
  }
  if (count != 80 && count != 160) {
    w->errorCode = MORVIK_AECM_BAD_PARAMETER_ERROR;
    return -1;
  }
  int32_t result = 0;
  if (delayMs < 0 || delayMs > 500) {
    w->errorCode = MORVIK_AECM_BAD_PARAMETER_WARNING;
    result = -1;
  }
  ctx->maxSimilarity = 0.0f;
  for (int32_t f = 0; f < count / MORVIK_AECM_FRAME; ++f) {
    int16_t* far = w->lastFar[f];
    if (MORVIK_UlmaWebRtc_available_read(w->farBuffer) >= MORVIK_AECM_FRAME) {
      ReadRing(w->farBuffer, far, MORVIK_AECM_FRAME);
    } else if (MORVIK_iAecm_InitCore(w->core, w->rate) != 0) {
      // Underrun: the last far frame of this position again, and a fresh core.
      w->errorCode = MORVIK_AECM_UNSPECIFIED_ERROR;
    }
    if (consumedFar != nullptr) std::memcpy(consumedFar + f * MORVIK_AECM_FRAME, far, sizeof(w->lastFar[f]));
    const int32_t o = f * MORVIK_AECM_FRAME;
    MORVIK_Aecmaec_ProcessFrame(w->core, ctx, far, nearIn + o, out + o, echoOut + o,
                                farIo != nullptr ? farIo + o : nullptr);
  }
  return result;
}

int32_t MORVIK_iAecm_Reset(MORVIK_AecmWrapper* w) {
  if (w == nullptr) return -1;
  if (MORVIK_iAecm_InitCore(w->core, w->rate) != 0) {
    w->errorCode = MORVIK_AECM_UNSPECIFIED_ERROR;
    return -1;
  }
  return 0;
}

int32_t MORVIK_iAecm_clean_farend(MORVIK_AecmWrapper* w) {
  if (w == nullptr) return -1;
  return MORVIK_UlmaWebRtc_InitBuffer(w->farBuffer);
}

int32_t MORVIK_iAecm_get_error_code(const MORVIK_AecmWrapper* w) { return w == nullptr ? -1 : w->errorCode; }

int32_t MORVIK_iAecm_Free(MORVIK_AecmWrapper* w) {
  if (w == nullptr) return -1;
  MORVIK_iAecm_FreeCore(w->core);
  if (w->farBuffer != nullptr) MORVIK_UlmaWebRtc_FreeBuffer(w->farBuffer);
  delete w;
  return 0;
}

}  // extern "C"

#include "dsp/aec/early_delay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kLags = MORVIK_EARLY_DELAY_LAGS;
constexpr int32_t kBands = MORVIK_EARLY_DELAY_BANDS;
// Bins 4 .. 35 (500 Hz .. 4.4 kHz at 16 kHz) in bands of 4.
constexpr int32_t kFirstBin = 4, kBandBins = 4;
// The envelopes' mean follows over about 200 ms; the correlation sums over
// about 500 ms.
constexpr float kMeanStep = 0.1f, kKeep = 0.992f;
// A peak is taken when its correlation reaches kPeak and stands kMargin above
// every lag more than kSpread blocks away, for kStable blocks in a row.
constexpr float kPeak = 0.5f, kMargin = 0.12f;
constexpr int32_t kSpread = 4, kStable = 6;
// The capture's spectrum must have moved in kEvidence blocks (by kMoving,
// squared log2 units) first: one onset alone looks like any other.
constexpr float kMoving = 1.0f;
constexpr int32_t kEvidence = 12;
// A first syllable's echo stands out far more than any likeness of two
// talkers (0.9 and more, 0.45 above the rest, against 0.66 and 0.19 for a
// near talker after the far one): a peak that strong is taken after
// kQuickEvidence moving blocks and kQuickStable blocks in a row, ~70 ms
// sooner than the rule above.
constexpr float kQuickPeak = 0.75f, kQuickMargin = 0.3f;
constexpr int32_t kQuickEvidence = 2, kQuickStable = 3;
// The margin the blocks after a strong first peak keep (below).
constexpr float kHeldMargin = 0.35f;
// A new peak within kRefine lags of an estimate found over a talker refines
// it (the likeness at the estimate is read over the same span); one further
// away replaces it when it stands kMargin above the estimate's lag, or has
// held for kReplaceStable blocks in a row.
constexpr int32_t kRefine = 2, kReplaceStable = 2 * kStable;
// Log2 energy floor (about -80 dBFS in a band): silence carries no envelope.
constexpr float kFloor = 1e3f;

void Bands(const uint16_t* magnitude, int32_t q, float* out) {
  const float scale = std::ldexp(1.0f, -2 * q);
  for (int32_t b = 0; b < kBands; ++b) {
    float e = 0.0f;
    for (int32_t k = kFirstBin + b * kBandBins; k < kFirstBin + (b + 1) * kBandBins; ++k) {
      const float m = magnitude[k];
      e += m * m;
    }
    out[b] = std::log2(e * scale + kFloor);
  }
}

// The envelope's departure from its slow mean, less the departure common
// to all bands: what is left is how the spectrum's shape moves. Any two
// onsets share a rise in every band; only an echo shares the shape.
// At the call's start the means are set on the first two blocks (the first
// block's transform half covers the silence before the call, and a steady
// near tone would show an onset at the second): the capture's from those
// blocks' level, the far end's from the floor, so a far end loud from its
// first sample shows its onset as one that starts quietly does (its echo
// comes later and shows against the capture's mean; started from the floor,
// the capture's own first level would look like an onset too). A search in
// mid-call replays a far end already talking and meets a capture at its
// level: both means start from their first block.
void Detrend(const float* level, float* mean, bool first, bool fromFloor, float* out) {
  float common = 0.0f;
  for (int32_t b = 0; b < kBands; ++b) {
    if (first) mean[b] = fromFloor ? std::log2(kFloor) : level[b];
    out[b] = level[b] - mean[b];
    mean[b] += kMeanStep * out[b];
    common += out[b];
  }
  common /= static_cast<float>(kBands);
  for (int32_t b = 0; b < kBands; ++b) out[b] -= common;
}

// The lag of the highest likeness, that likeness, and the highest more than
// kSpread lags away from it.
struct Peak {
  int32_t lag;
  float best, other;
};

Peak PeakOf(const float* rho) {
  Peak p{-1, -1.0f, -1.0f};
  for (int32_t d = 0; d < kLags; ++d)
    if (rho[d] > p.best) {
      p.best = rho[d];
      p.lag = d;
    }
  for (int32_t d = 0; d < kLags; ++d)
    if ((d < p.lag - kSpread || d > p.lag + kSpread) && rho[d] > p.other) p.other = rho[d];
  return p;
}

// A far block carries talk when a band stands kActive (log2 units, ~9 dB)
// above the floor.
constexpr float kActive = 3.0f;
constexpr float kMinActive = 12.0f, kCovered = 0.5f;

bool FarActive(const float* level) {
  for (int32_t b = 0; b < kBands; ++b)
    if (level[b] > std::log2(kFloor) + kActive) return true;
  return false;
}

// A far end that starts over a talking near end (mid-call, or at the call's
// start with a near talker from the first moment): the likeness below is
// normalised by the capture's movement over the last half second, the near
// talker's where the far end was silent included, which has nothing to pair
// with and held the echo's likeness under the rules' levels for seconds.
// Here each lag's likeness is the envelopes' correlation over the blocks the
// far end talked at that lag only. A lag the far end has talked at for only
// a few blocks (just after the onset, the lags it has not long reached)
// correlates by chance as strongly as the echo's, so a lag competes once its
// far talk is about as well covered as the best-covered lag's (those blocks
// taken alone, at a quarter of the coverage and 8 blocks, gave estimates
// with no echo path). The rule takes a peak by the robust rule's levels and
// stands in only until the first estimate, never in a search started
// mid-call. Returns its estimate in blocks, or -1.
int32_t OverTalkerPeak(MORVIK_EarlyDelay* e) {
  float mostActive = 0.0f;
  for (int32_t d = 0; d < kLags; ++d) mostActive = std::max(mostActive, e->farActiveAt[d]);
  const float eligible = std::max(kMinActive, kCovered * mostActive);
  float rho[kLags];
  for (int32_t d = 0; d < kLags; ++d)
    rho[d] = e->farActiveAt[d] >= eligible ? e->crossAt[d] / std::sqrt(e->nearPowerAt[d] * e->farPowerAt[d] + 1e-6f)
                                           : 0.0f;
  const Peak p = PeakOf(rho);
  const bool peak = e->nearMoving >= kEvidence && p.best >= kPeak && p.best - p.other >= kMargin;
  const bool beside = p.lag >= e->talkerCandidate - 1 && p.lag <= e->talkerCandidate + 1;
  e->talkerStable = peak && beside ? e->talkerStable + 1 : 0;
  e->talkerCandidate = peak ? p.lag : -1;
  return e->talkerStable >= kStable ? p.lag : -1;
}

}  // namespace

extern "C" {

void MORVIK_EarlyDelay_Reset(MORVIK_EarlyDelay* e) {
  std::memset(e, 0, sizeof(*e));
  e->candidate = -1;
  e->estimate = -1;
  e->talkerCandidate = -1;
  e->quickAllowed = 1;
}

void MORVIK_EarlyDelay_Far(MORVIK_EarlyDelay* e, const uint16_t* farMagnitude, int32_t farQ) {
  float level[kBands], far[kBands];
  Bands(farMagnitude, farQ, level);
  const bool start = e->quickAllowed != 0;
  Detrend(level, e->farMean, e->blocks < (start ? 2 : 1), start, far);
  e->blocks += 1;
  e->head = e->head + 1 < kLags ? e->head + 1 : 0;
  float fp = 0.0f;
  for (int32_t b = 0; b < kBands; ++b) {
    e->farHistory[e->head][b] = far[b];
    fp += far[b] * far[b];
  }
  e->farPowerHistory[e->head] = fp;
  e->farActiveHistory[e->head] = FarActive(level) ? 1 : 0;
}

int32_t MORVIK_EarlyDelay_Process(MORVIK_EarlyDelay* e, const uint16_t* farMagnitude, int32_t farQ,
                                  const uint16_t* nearMagnitude, int32_t nearQ) {
  float level[kBands], near[kBands];
  MORVIK_EarlyDelay_Far(e, farMagnitude, farQ);
  Bands(nearMagnitude, nearQ, level);
  Detrend(level, e->nearMean, e->nearBlocks < (e->quickAllowed != 0 ? 2 : 1), false, near);
  e->nearBlocks += 1;
  float np = 0.0f;
  for (int32_t b = 0; b < kBands; ++b) np += near[b] * near[b];
  e->nearPower = kKeep * e->nearPower + np;
  if (np > kMoving) e->nearMoving += 1;
  // Lag d pairs this capture block with the far block d blocks older.
  float rho[kLags];
  for (int32_t d = 0; d < kLags; ++d) {
    int32_t slot = e->head - d;
    if (slot < 0) slot += kLags;
    const float* f = e->farHistory[slot];
    float c = 0.0f;
    for (int32_t b = 0; b < kBands; ++b) c += near[b] * f[b];
    e->cross[d] = kKeep * e->cross[d] + c;
    e->farPower[d] = kKeep * e->farPower[d] + e->farPowerHistory[slot];
    const bool active = e->farActiveHistory[slot] != 0;
    e->crossAt[d] = kKeep * e->crossAt[d] + (active ? c : 0.0f);
    e->farPowerAt[d] = kKeep * e->farPowerAt[d] + (active ? e->farPowerHistory[slot] : 0.0f);
    e->nearPowerAt[d] = kKeep * e->nearPowerAt[d] + (active ? np : 0.0f);
    e->farActiveAt[d] = kKeep * e->farActiveAt[d] + (active ? 1.0f : 0.0f);
    rho[d] = e->cross[d] / std::sqrt(e->nearPower * e->farPower[d] + 1e-6f);
  }
  const Peak found = PeakOf(rho);
  const int32_t bestLag = found.lag;
  const float best = found.best, other = found.other;
  const bool peak = e->nearMoving >= kEvidence && best >= kPeak && best - other >= kMargin;
  const bool beside = bestLag >= e->candidate - 1 && bestLag <= e->candidate + 1;
  // After a strong first peak the likeness settles from its onset value
  // (0.97 falling to 0.72-0.78 within a few blocks of a loud first
  // syllable's echo, still 0.43 above every other lag): the blocks after it
  // keep the quick rule at the same lag at the plain rule's likeness and
  // kHeldMargin above the rest. A near talker's onset after the far end's
  // can raise one strong peak too, but its margin falls at once (0.34, then
  // 0.29, 0.23, 0.20 in a call without an echo path): held at the plain
  // rule's margin of 0.12 it placed the filter there.
  const bool quickOnset = e->nearMoving >= kQuickEvidence && best >= kQuickPeak && best - other >= kQuickMargin;
  const bool quickHeld = e->quickRun != 0 && beside && best >= kPeak && best - other >= kHeldMargin;
  const bool quick = quickOnset || quickHeld;
  e->quickRun = quick ? 1 : 0;
  e->stable = (peak || quick) && beside ? e->stable + 1 : 0;
  e->quickStable = quick && beside ? e->quickStable + 1 : 0;
  e->candidate = peak || quick ? bestLag : -1;
  // Once taken, an estimate is replaced only by another peak that passes the
  // same rules, never by "none": in double talk the echo's likeness falls
  // under the rules' levels for seconds while the echo still comes there,
  // and dropping the estimate took the filter away from it. An estimate
  // found over a talking near end is not replaced by a lag that is merely a
  // little likelier either: this likeness is normalised by a capture that is
  // mostly the talker, and the likeness of lags near the echo's wanders by a
  // few hundredths (0.52 at 4 blocks off against 0.47 at the echo); the
  // filter moved off the echo and back within 25 ms, passing the echo of the
  // talker's next pause. A peak that holds longer is taken all the same:
  // refinements can carry a first estimate a few blocks late under the
  // talker, and asked for the margin alone the echo's own lag never won it
  // back. Without a talker the plain rule's later peak is kept as before: in
  // a diffuse room it sits a few blocks past the bulk delay, and the filter
  // placed there spans more of the tail (made to wait for the margin, a loud
  // start's call lost 11 dB).
  const bool better = e->overTalker == 0 || e->estimate < 0 || std::abs(bestLag - e->estimate) <= kRefine ||
                      best - MORVIK_EarlyDelay_Likeness(e, e->estimate) >= kMargin || e->stable >= kReplaceStable;
  if ((e->stable >= kStable || (e->quickStable >= kQuickStable && e->quickAllowed)) && better) {
    e->estimate = bestLag;
  }
  const int32_t overTalker = OverTalkerPeak(e);
  if (e->estimate < 0 && e->quickAllowed && overTalker >= 0) {
    e->estimate = overTalker;
    e->overTalker = 1;
  }
  return e->estimate;
}

float MORVIK_EarlyDelay_Likeness(const MORVIK_EarlyDelay* e, int32_t lag) {
  float best = -1.0f;
  for (int32_t d = lag - kRefine; d <= lag + kRefine; ++d) {
    if (d < 0 || d >= kLags) continue;
    const float rho = e->cross[d] / std::sqrt(e->nearPower * e->farPower[d] + 1e-6f);
    if (rho > best) best = rho;
  }
  return best;
}

}  // extern "C"

#include "dsp/aec/start_bound.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The echo-path gain the bound allows for, in power: a loudspeaker beside
// the microphone returns its far end up to several dB louder than it was
// played (the test rooms: +7.5 dB), and a band's echo may stand over the
// room's mean. The far end's loudest power over the span already stands over
// the power the echo follows at its delay. On the echo-only start tests
// (an earlier hold) +6 dB left 2 of 80 calls short of 20 dB over their first
// half second, +4 dB 11.
constexpr float kPathGain = 10.0f;  // +10 dB
// Once the filter is placed, the echo's gain at the placement is measured
// (the quietest echo-to-far ratio there, start_echo.h) and the bound stands
// this much over it (+6 dB, as the coarse reference does) where that is
// less: a placement at a near talker's onset with no echo path measures
// next to nothing, and the bound lets the talker through. A talker starting
// 0.1 s into the far end's talk, with the filter so placed, came out 1.6 dB
// lower over its first 2 s than with no bound while the bound kept its
// +10 dB, 0.1 dB lower with the measured gain; the start tests' echo
// removal stays within 2 dB of what the +10 dB gave.
constexpr float kMeasuredOver = 4.0f;
// Power gain floor where the capture may be echo alone (-40 dB).
constexpr float kFloor2 = 1e-4f;
// A far end quieter than about -50 dBFS (mean square per sample) raises no
// echo worth a bound.
constexpr float kFarActive = 1e4f;
// The bound runs only over the call's first moments: where the capture is
// not louder than it, a near talker without an echo path is taken with the
// echo. Without a delay it ends after kMaxUnplacedFarBlocks far-active
// blocks (0.2 s of far-end talk: the coarse detector places the filter at
// the echo within it on the echo-only start tests; at 0.3 s a near talker
// starting 0.25 s into the far end's talk came out 0.9 dB lower over its
// first 2 s). Once the filter is placed it holds kPlacedBlocks blocks in
// which the filter does not add to the capture (the filter and the coarse
// reference then take the echo; a hold of 8 blocks left 5 and 8 of the 20
// calls of a far voice starting loud short of their aim), at most
// kPlacedAddingBlocks after the placement.
constexpr int32_t kMaxUnplacedFarBlocks = 20;
constexpr int32_t kPlacedBlocks = 20;
constexpr int32_t kPlacedAddingBlocks = 40;
// A capture this much louder (over the bands) than the bound from the far
// end heard before it is a near talker: the bound ends for the call, as it
// would take the talker. So double talk from the first moment, and a near
// end talking before the far end starts, keep their talker as before.
constexpr float kTalker = 4.0f;
// A near end alone before the far end's first talk ends the bound at once;
// a far-end onset after kOnsetQuietBlocks (0.5 s) of it arms the bound again
// (once per call, while the filter is not placed), as the filter placed
// under the talker needs most of a second before it removes 10 dB. There
// the talker is present throughout, so no talker ends it: once the filter
// is placed, a block whose capture is within kOnsetTalk (-13 dB) of the
// bound holds the talker and passes whole, a block far under it is a pause,
// the echo alone, and is capped as at the call's start. Over the first
// second after such an onset (the far voice from 5 s over a talker) echo in
// the talker's pauses went from 11-24 dB to 25-57 dB, the talker 0.2-0.3 dB
// lower; gating at -10 dB took 0.4-1.8 dB more of the talker for nothing
// more, the plain cap without the gate 4-9 dB; capping before the placement
// took nothing more off the pauses and 0.8 dB of the talker. With the two
// voices swapped the pauses' figure stayed (the echo left there comes after
// the bound has ended) and the talker came out 0.8-1.4 dB lower; with
// another stretch of the swapped voices 17.1 / 17.1 / 12.9 / 13.3 dB went
// to 23.3 / 17.4 / 22.3 / 13.9 dB, the talker within 0.01 dB; two more
// stretches of the test's voices gained 0-2 dB, the talker within 0.04 dB.
// The armed bound ends kOnsetUnplacedBlocks after the onset without a
// placement, or kOnsetPlacedBlocks after the placement: held 20-35 blocks
// past it took nothing more off the pauses, 100-150 blocks took 0.2-1.5 dB
// more of the talker.
constexpr float kOnsetTalk = 0.05f;
constexpr int32_t kOnsetQuietBlocks = 50;
constexpr int32_t kOnsetUnplacedBlocks = 50;
constexpr int32_t kOnsetPlacedBlocks = 60;
// Double talk from the first moment (the far end starting within
// kOnsetQuietBlocks of a near talker who spoke first) ends the bound at
// once, and the coarse detector places the filter under the talker 0.3-0.4
// s later; adapting under the talker, the filter removes next to nothing of
// the echo of the talker's pauses for most of a second after that (-7 to 0
// dB of the echo itself in the test call's pauses 0.2-0.6 s after the
// placement, 7-8 dB there with no talker). A placement by the coarse
// detector (under the talker, or by its plain rule) within
// kDoubleTalkPendingBlocks far-active blocks of the far end's start arms the
// bound as at a far-end onset over a talker (each block judged whole: near
// the bound the talker, far under it a pause) for kDoubleTalkPlacedBlocks
// after the placement. A placement by the other estimators (no coarse lag
// measured, the bound at its unmeasured +10 dB) does not arm it: on other
// voices' calls placed that way it took 0.1-0.2 dB of the talker for no
// echo removed (0.3-0.7 dB judged at -13 dB, below).
// Here each block is judged one block late: the suppressor's output lags
// its capture by 12-15 ms, and judged on the block it had just heard, the
// call holding a talker's onset passed the echo of the pause before it
// (heard in that call's output) and the call after a talker's last syllable
// capped that syllable's end. Held 60 blocks the bound left the echo of
// pauses 0.6-1 s after the placement; 150 took up to 0.6 dB more of the
// talker for no more echo removed.
// A block is the talker from kDoubleTalkTalk (-20 dB) of the bound on,
// lower than at an onset: the talker here speaks from the call's first
// moment, and its quieter syllables under a loud far end stand 17-25 dB
// under the bound, as the echo of its pauses does. At -13 dB the bound took
// up to 1 dB of the talker over its first 2 s (0.4 dB at -17 dB, under 0.3
// dB at -20 dB) and up to 1.6 dB of other voices' talkers; at -20 dB the
// echo removed in the test call's pauses at the twenty far-end phases went
// from 15.3-22.6 dB (mean 18.8) to 15.8-28.6 dB (mean 22.0), 25.6 dB mean
// at -13 dB.
constexpr int32_t kDoubleTalkPendingBlocks = 100;
constexpr int32_t kDoubleTalkPlacedBlocks = 100;
constexpr float kDoubleTalkTalk = 0.01f;
// A loud pause's echo stands 8-18 dB under the bound, as the talker's quiet
// syllables do, so such a block passed whole as the talker, and the filter,
// 0.2 s after its placement under the talker, took nothing off it (the
// test call's pause at 0.62 s passed at 12-14 dB removed, read at the
// route's latency 4-6 dB at 16 kHz). The coarse echo reference, the far
// end at the lag the detector measured times the echo's measured gain,
// tells them apart: it carries that pause's whole capture (-0.3 to +2 dB)
// and 3-8 dB under the capture of a loud syllable. A block judged the talker
// has the reference taken off it band by band (what is left over the
// reference passes) where the reference carries kRefShare (half) of the
// capture or more and the filter has not taken kFilterLearnt off the block
// (once it has, the reference stands over the echo it leaves, and the
// talker would go with it). The reference is used at the measured gain,
// without its 6 dB margin (kRefScale): with the margin it took up to 1 dB
// more of a talker on another stretch of the voices. At the twenty far-end
// phases the echo removed in the pauses went from 15.8-28.6 dB (14 at 20
// dB or more) to 15.8-29.0 dB (18), read at the route's latency from a
// mean of 18.9 to 24.3 dB; the talker over its first 2 s within 0.08 dB.
// Without the filter's gate a talker on another stretch lost 1.1 dB.
constexpr float kRefScale = 0.25f;
constexpr float kRefShare = 0.5f;
// Before the placement at such an onset the capture is capped as at the
// call's start where the onset falls in a pause of the talker (the block
// before it or one of the kOnsetPauseBlocks after it, before an echo can
// come, holds no talker): from the far end's kOnsetEchoBlocks-th active
// block (80 ms) for kMaxUnplacedFarBlocks, as at the start (a filter not
// placed by then finds no echo path, and a talker there is spared the rest
// of the half second). Judged at every onset, not only in a pause, the
// talker under an onset came out up to 2.2 dB lower on another stretch of
// the voices; judged from the 2nd far block (20 ms) rather than the 8th,
// up to 1.5 dB lower on the test's, for 0-1 dB more echo removed.
constexpr int32_t kOnsetEchoBlocks = 8;
constexpr int32_t kOnsetPauseBlocks = 2;
// After an onset in a pause the talker comes back with its next syllable,
// often while the far end talks loudly: its quiet start stands 17-33 dB under
// the bound, as the echo of the pause does, and judged by level alone the
// bound capped it to the floor (the talker after a 0.4 s pause came out
// 6-28 dB down over the second after the onset). The placed filter tells
// them apart once it has learnt the echo path (removed kFilterLearnt, 6 dB,
// from a call): the echo alone it then takes 5-12 dB off, the talker, which
// it cannot predict, under kFilterTalk (2 dB). Such a block is the talker
// and passes whole. Before the filter has learnt nothing is judged so (it
// removes next to nothing of the pause's first echo either). Over every
// onset, not only in a pause, it let the echo of a talking near end's pauses
// through (first second 57.5 -> 24 dB with the far voice from 5 s): there
// the filter, adapting under the talker, removes little of a pause's echo.
constexpr float kFilterLearnt = 3.98f;  // 6 dB
constexpr float kFilterTalk = 1.58f;    // 2 dB
// While the pause an onset fell in lasts, the capture is the echo alone,
// however loud: a placed filter's first blocks remove next to nothing of it
// and the echo of a loud far syllable stands within 13 dB of the bound (or
// over it), so judged by level it passed (the first second after an onset
// at a 0.4 s pause's start kept 6-17 dB of echo removed). From the far
// end's kOnsetEchoBlocks-th block the pause is held: each block is taken to
// the floor whole until one shows the talker back, and the bound then
// judges as after any onset. The talker is back where the learnt filter
// cannot predict a block (kFilterTalk), where the capture stands kTalker
// over the bound, or where a band carrying kTalkerBandShare (3%) of the
// capture stands kTalkerBand (3.5 dB) over that band's bound: the talker
// fills bands the far end leaves empty, its echo cannot. Before the
// placement only the whole-capture rule holds (the bands' bound is then
// the unmeasured +10 dB) and the hold ends when the judging window does.
// On the test calls the first second went from 6-17 to 9-41 dB (onset at a
// pause's start) and the talker kept over it moved 0-1.4 dB; with the
// voices swapped, or other stretches, onsets in a pause gained 0-25 dB, the
// talker within 1.2 dB (the hold ended by the whole-capture and filter
// rules alone took the talker resuming under a loud echo to the floor, up
// to 25 dB of it; a 3 dB band margin took 4 dB less echo, a 4.5 dB margin
// up to 6 dB of a talker).
// A filter that has not learnt the path kHeldUnlearntBlocks (0.2 s) after
// its placement cannot tell the talker back (in the test calls it learnt
// 14 blocks after it): the hold then ends, as a talker resuming under the
// loud far end, all its bands under the bound, would be taken whole.
constexpr int32_t kHeldUnlearntBlocks = 20;
constexpr float kTalkerBand = 2.24f;  // 3.5 dB
constexpr float kTalkerBandShare = 0.03f;
const int16_t kSilence[MORVIK_START_BOUND_BLOCK] = {};

// Forgets the far end heard and starts the bound again.
void Arm(MORVIK_StartBound* s) {
  std::memset(s->farBands, 0, sizeof(s->farBands));
  s->head = 0;
  s->farBlocks = 0;
  s->placedBlocks = s->workingBlocks = 0;
  s->released = 0;
  s->talkerFirst = 0;
  s->onset = s->onsetBlocks = 0;
  s->pending = s->pendingBlocks = 0;
  s->doubleTalk = 0;
  s->pauseOnset = 0;
  s->pauseHeld = 0;
  s->filterLearnt = 0;
  std::memset(s->lastNear, 0, sizeof(s->lastNear));
  std::memset(s->lastBound, 0, sizeof(s->lastBound));
  std::memset(s->lastReference, 0, sizeof(s->lastReference));
  s->lastRemoval = 1.0f;
  s->lastRefShare = 0.0f;
  s->lastTalk = 1;
  for (float& c : s->cap) c = 1.0f;
}

}  // namespace

extern "C" {

int32_t MORVIK_StartBound_Init(MORVIK_StartBound* s, int32_t rate) {
  if (s == nullptr || (rate != 8000 && rate != 16000)) return -1;
  ne10_fft_r2c_plan_float32_t* old = s->fft;
  std::memset(s, 0, sizeof(*s));
  if (old != nullptr) MORVIK_dsp_fft_close(old);
  s->rate = rate;
  s->block = rate / 100;
  s->fftSize = rate == 16000 ? MORVIK_START_BOUND_FFT : MORVIK_START_BOUND_FFT / 2;
  s->bands = rate / 2 / MORVIK_START_BOUND_BAND_HZ;
  s->fft = MORVIK_dsp_fft_open(s->fftSize);
  if (s->fft == nullptr) return -1;
  // Periodic Hann over the last two blocks and a bit.
  const double pi = 3.14159265358979323846;
  for (int32_t i = 0; i < s->fftSize; ++i)
    s->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / s->fftSize));
  MORVIK_StartBound_Reset(s);
  return 0;
}

void MORVIK_StartBound_Free(MORVIK_StartBound* s) {
  if (s == nullptr || s->fft == nullptr) return;
  MORVIK_dsp_fft_close(s->fft);
  s->fft = nullptr;
}

void MORVIK_StartBound_Reset(MORVIK_StartBound* s) {
  if (s == nullptr) return;
  std::memset(s->farLine, 0, sizeof(s->farLine));
  std::memset(s->nearLine, 0, sizeof(s->nearLine));
  std::memset(s->refLine, 0, sizeof(s->refLine));
  s->reference = nullptr;
  s->coarsePlacement = 0;
  s->nearQuiet = s->pauseOnset = 0;
  s->filterRemoval = 1.0f;
  Arm(s);
}

void MORVIK_StartBound_SetCoarsePlacement(MORVIK_StartBound* s, int32_t coarse) {
  if (s != nullptr) s->coarsePlacement = coarse != 0 ? 1 : 0;
}

void MORVIK_StartBound_SetFilterRemoval(MORVIK_StartBound* s, float capturePower, float outputPower) {
  if (s == nullptr) return;
  // Quiet calls (under about -50 dBFS either way) say nothing.
  s->filterRemoval = (capturePower + kFarActive) / (outputPower + kFarActive);
}

void MORVIK_StartBound_SetReference(MORVIK_StartBound* s, const int16_t* reference) {
  if (s != nullptr) s->reference = reference;
}

void MORVIK_StartBound_Release(MORVIK_StartBound* s) {
  if (s == nullptr) return;
  if (!s->released) {
    s->talkerFirst = s->farBlocks == 0 ? 1 : 0;
    s->onsetBlocks = 0;
  }
  s->released = 1;
  s->onset = 0;
  for (float& c : s->cap) c = 1.0f;
}

}  // extern "C"

namespace {

// Band powers of the line's last fftSize samples.
void BandPowers(MORVIK_StartBound* s, const int16_t* line, float* bands) {
  float x[MORVIK_START_BOUND_FFT];
  float spectrum[MORVIK_START_BOUND_FFT + 2];
  for (int32_t i = 0; i < s->fftSize; ++i) x[i] = s->window[i] * static_cast<float>(line[i]);
  MORVIK_dsp_fft_forward(s->fft, x, spectrum);
  std::fill(bands, bands + s->bands, 0.0f);
  const int32_t half = s->fftSize / 2;
  const int32_t perBand = half / s->bands;
  for (int32_t k = 0; k <= half; ++k) {
    const float p = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    bands[std::min(k / perBand, s->bands - 1)] += p;
  }
}

// A 10 ms capture block without a talker (under about -50 dBFS).
bool Quiet(const MORVIK_StartBound* s, const int16_t* block) {
  float e = 0.0f;
  for (int32_t i = 0; i < s->block; ++i) e += static_cast<float>(block[i]) * block[i];
  return e <= kFarActive * static_cast<float>(s->block);
}

void Push(int16_t* line, int32_t size, const int16_t* in, int32_t n) {
  std::memmove(line, line + n, sizeof(int16_t) * static_cast<size_t>(size - n));
  std::memcpy(line + size - n, in, sizeof(int16_t) * static_cast<size_t>(n));
}

}  // namespace

extern "C" {

int32_t MORVIK_StartBound_Process(MORVIK_StartBound* s, const int16_t* far, const int16_t* capture, int32_t count,
                                  int32_t placed, int32_t filterAdds, float echoGain) {
  const float pathGain = placed && echoGain >= 0.0f ? std::min(kPathGain, kMeasuredOver * echoGain) : kPathGain;
  if (s == nullptr) return 0;
  // The reference is only lent for this call.
  const int16_t* reference = s->reference;
  s->reference = nullptr;
  if (s->fft == nullptr || far == nullptr || capture == nullptr) return 0;
  const int32_t blocks = std::clamp(count / s->block, 0, 2);
  float near[MORVIK_START_BOUND_BANDS] = {};
  float bound[MORVIK_START_BOUND_BANDS] = {};
  for (int32_t b = 0; b < blocks; ++b) {
    const int16_t* f = far + b * s->block;
    Push(s->farLine, s->fftSize, f, s->block);
    Push(s->nearLine, s->fftSize, capture + b * s->block, s->block);
    Push(s->refLine, s->fftSize, reference != nullptr ? reference + b * s->block : kSilence, s->block);
    float energy = 0.0f;
    for (int32_t i = 0; i < s->block; ++i) energy += static_cast<float>(f[i]) * f[i];
    const bool farActive = energy > kFarActive * static_cast<float>(s->block);
    if (s->released && s->pending) {
      if (placed && s->coarsePlacement) {
        // The coarse detector placed the filter under the talker who spoke first.
        Arm(s);
        s->onset = 1;
        s->doubleTalk = 1;
      } else {
        if (placed || (farActive && ++s->pendingBlocks >= kDoubleTalkPendingBlocks)) s->pending = 0;
        continue;
      }
    }
    if (s->released) {
      if (!s->talkerFirst) continue;
      if (!farActive) {
        s->onsetBlocks += 1;
        s->nearQuiet = Quiet(s, capture + b * s->block) ? 1 : 0;
        continue;
      }
      // The far end starts over a near talker who spoke first, after it
      // talked alone for a while (kOnsetTalk); with the far end talking
      // soon after the talker, the bound stays off as for double talk from
      // the first moment.
      if (placed || s->onsetBlocks < kOnsetQuietBlocks) {
        s->talkerFirst = 0;
        if (!placed) {
          // Double talk from the first moment: wait for the placement.
          s->pending = 1;
          s->pendingBlocks = 0;
        }
        continue;
      }
      Arm(s);
      s->pauseOnset = s->pauseHeld = s->nearQuiet;
      s->onset = 1;
    }
    // The bound of this block comes from the far end heard before it: an
    // echo comes some milliseconds after its far end, and a capture louder
    // than that is a talker.
    float nb[MORVIK_START_BOUND_BANDS];
    BandPowers(s, s->nearLine, nb);
    float sumNear = 0.0f, sumBound = 0.0f, nearEnergy = 0.0f;
    for (int32_t i = 0; i < s->block; ++i) nearEnergy += static_cast<float>(capture[b * s->block + i]) * capture[b * s->block + i];
    float bb[MORVIK_START_BOUND_BANDS];
    for (int32_t k = 0; k < s->bands; ++k) {
      float m = 0.0f;
      for (int32_t j = 0; j < MORVIK_START_BOUND_SPAN; ++j) m = std::max(m, s->farBands[j][k]);
      bb[k] = pathGain * m;
      near[k] += nb[k];
      sumBound += bb[k];
      sumNear += nb[k];
    }
    // After an onset over a talker the talker is there all along: a block
    // whose capture comes near the bound holds the talker and passes whole;
    // one far under it is a pause, where the capture is the echo alone.
    // Until the filter is placed nothing says there is an echo path at all
    // (a near tone with no echo under a loud far end was taken 41 dB down),
    // so before it only an onset in a pause of the talker is judged.
    // (Double talk from the first moment has no onset of its own to fall in a pause.)
    if (s->onset && !s->doubleTalk && s->onsetBlocks < kOnsetPauseBlocks && Quiet(s, capture + b * s->block))
      s->pauseOnset = s->pauseHeld = 1;
    if (s->onset && !placed && !s->doubleTalk) {
      // Before the placement, at an onset in the talker's pause, the
      // capture is judged as at the call's start (the far end's first
      // syllables come back into that pause with nothing else taking them
      // down), once the far end has talked long enough for an echo to have
      // come back. A block louder than the bound is the talker and passes
      // whole.
      // While the pause is held (kTalkerBand) a block up to kTalker over
      // the bound is still the echo and is taken whole.
      const bool window = s->pauseOnset && s->farBlocks >= kOnsetEchoBlocks &&
                          s->farBlocks < kOnsetEchoBlocks + kMaxUnplacedFarBlocks;
      const bool judged = window && sumNear <= (s->pauseHeld ? kTalker : 1.0f) * sumBound;
      if (s->farBlocks >= kOnsetEchoBlocks && !judged) s->pauseHeld = 0;
      for (int32_t k = 0; k < s->bands; ++k)
        bound[k] += judged ? (s->pauseHeld ? std::max(bb[k], nb[k]) : bb[k]) : 0.0f;
    } else {
      if (s->onset && s->pauseOnset && placed && s->filterRemoval >= kFilterLearnt) s->filterLearnt = 1;
      const bool unpredicted = s->onset && s->pauseOnset && !s->doubleTalk && s->filterLearnt &&
                               s->filterRemoval < kFilterTalk;
      bool talk = s->onset && (!placed || unpredicted ||
                               sumNear > (s->doubleTalk ? kDoubleTalkTalk : kOnsetTalk) * sumBound);
      if (s->onset && placed && s->pauseHeld && !s->doubleTalk) {
        bool back = unpredicted || sumNear > kTalker * sumBound ||
                    (!s->filterLearnt && s->placedBlocks >= kHeldUnlearntBlocks);
        for (int32_t k = 0; k < s->bands; ++k)
          back = back || (nb[k] > kTalkerBand * bb[k] && nb[k] > kTalkerBandShare * sumNear);
        if (back) s->pauseHeld = 0;
        talk = back;
        // Still the pause: the whole block goes to the floor.
        for (int32_t k = 0; k < s->bands && !back; ++k) bb[k] = std::max(bb[k], nb[k]);
      }
      if (s->doubleTalk) {
        // Judged one block late (kDoubleTalkPlacedBlocks says why); a
        // talker's block may still hold a loud pause's echo (kRefShare).
        const bool subtract = s->lastRefShare >= kRefShare && s->lastRemoval < kFilterLearnt;
        float rb[MORVIK_START_BOUND_BANDS];
        BandPowers(s, s->refLine, rb);
        float sumRef = 0.0f;
        for (int32_t k = 0; k < s->bands; ++k) {
          near[k] += s->lastNear[k] - nb[k];
          bound[k] += s->lastTalk ? (subtract ? s->lastReference[k] : 0.0f) : s->lastBound[k];
          s->lastNear[k] = nb[k];
          s->lastBound[k] = bb[k];
          s->lastReference[k] = kRefScale * rb[k];
          sumRef += s->lastReference[k];
        }
        s->lastTalk = talk ? 1 : 0;
        s->lastRemoval = s->filterRemoval;
        s->lastRefShare = sumRef / (sumNear + 1.0f);
      } else {
        for (int32_t k = 0; k < s->bands; ++k) bound[k] += talk ? 0.0f : bb[k];
      }
    }
    if (!s->onset && nearEnergy > kFarActive * static_cast<float>(s->block) && sumNear > kTalker * sumBound) {
      MORVIK_StartBound_Release(s);
      continue;
    }
    float* slot = s->farBands[s->head];
    s->head = (s->head + 1) % MORVIK_START_BOUND_SPAN;
    if (farActive) {
      BandPowers(s, s->farLine, slot);
      s->farBlocks += 1;
    } else {
      std::fill(slot, slot + s->bands, 0.0f);
    }
    if (s->onset) s->onsetBlocks += 1;
  }
  if (placed) {
    s->placedBlocks += blocks;
    if (!filterAdds) s->workingBlocks += blocks;
  }
  if (s->onset) {
    if ((!placed && s->onsetBlocks >= kOnsetUnplacedBlocks) ||
        s->placedBlocks >= (s->doubleTalk ? kDoubleTalkPlacedBlocks : kOnsetPlacedBlocks))
      MORVIK_StartBound_Release(s);
  } else if ((!placed && s->farBlocks >= kMaxUnplacedFarBlocks) || s->workingBlocks >= kPlacedBlocks ||
             s->placedBlocks >= kPlacedAddingBlocks) {
    MORVIK_StartBound_Release(s);
  }
  if (s->released) return 0;
  for (int32_t k = 0; k < s->bands; ++k) {
    const float g2 = near[k] > 0.0f ? 1.0f - bound[k] / near[k] : 1.0f;
    s->cap[k] = std::sqrt(std::max(g2, kFloor2));
  }
  return s->bands;
}

}  // extern "C"

/*
 * Judges speech from sample amplitudes alone, without a spectrum. Each sample updates two
 * envelopes, then a floor under them, then an on/off state that compares the first envelope with
 * that floor. The frame calls count the samples in the on state and take a majority vote, and
 * MORVIK_TdVAD_ProcessShort3 adds a loudness gate and a latch on top. All of this state carries
 * over between calls, so MORVIK_TdVAD_Initial must run first and samples must come in order.
 */
#include "dsp/vad/td_vad.h"

#include <cmath>
#include <cstdlib>

namespace {

// MORVIK_TdVAD_ProcessOneFloat over a block with the detector's running
// values in locals (the same steps per sample; through the state pointer
// every sample would reload and store them). Returns how many samples were
// judged active.
template <typename Sample>
int32_t CountOnes(MORVIK_TdVADState* v, const Sample* s, int32_t n) {
  float fast = v->fast_envelope, slow = v->slow_envelope, floor = v->floor, frameMax = v->frame_max;
  int32_t state = v->sample_state;
  const float fastRelease = v->fast_release, slowRelease = v->slow_release, floorRise = v->floor_rise;
  const float onRatio = v->on_ratio, offRatio = v->off_ratio, offset = v->offset;
  int32_t ones = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float x = std::fabs(static_cast<float>(s[i]));
    // Rises at once to a new peak, then keeps the fastRelease share of its gap to x on each
    // sample.
    fast = x >= fast ? x : x + (fast - x) * fastRelease;
    slow = x >= slow ? x : x + (slow - x) * slowRelease;
    // The floor drops at once with the slow envelope but creeps up by only 0.0092 % of the gap per
    // sample, so short speech hardly lifts it.
    if (slow < floor) {
      floor = slow;
    } else {
      floor = slow + (floor - slow) * floorRise;
    }
    // Between the two thresholds the state stays as it was. For 16-bit input and a floor of 1000
    // it switches on above about 2105 and off below about 1519.
    if (fast > onRatio * floor + offset) {
      state = 1;
    } else if (fast < offRatio * floor + offset) {
      state = 0;
    }
    if (fast > frameMax) frameMax = fast;
    ones += state;
  }
  v->fast_envelope = fast;
  v->slow_envelope = slow;
  v->floor = floor;
  v->frame_max = frameMax;
  v->sample_state = state;
  return ones;
}

}  // namespace

extern "C" {

void MORVIK_TdVAD_Initial(MORVIK_TdVADState* v, int32_t rate, float scale) {
  // The 8 kHz factors are about the squares of the others (0.999² ≈ 0.998), so the envelopes decay
  // equally fast in time at 8 and 16 kHz. Despite its name, fast_envelope has the larger factor
  // and falls more slowly than slow_envelope.
  const bool narrow = rate == 8000;
  v->fast_release = narrow ? 0.998002f : 0.999f;
  v->slow_release = narrow ? 0.992218f : 0.996101f;
  v->floor_rise = 0.999908f;
  v->on_ratio = 2.0f;
  v->off_ratio = 1.414f;
  v->offset = scale * 0.0032f;
  v->fast_envelope = 0.0f;
  v->slow_envelope = scale * 0.1f;
  v->floor = scale * 0.1f;
  v->frame_max = 0.0f;
  v->sample_state = 0;
  v->frame_decision = 0;
  v->active = 0;
  v->latched = 0;
  v->loud_frames = 0;
  v->quiet_frames = 0;
}

// Repeats the arithmetic of CountOnes on the same state; a change to one must go into the other,
// or sample and frame calls will disagree.
int32_t MORVIK_TdVAD_ProcessOneFloat(MORVIK_TdVADState* v, float s) {
  const float x = std::fabs(s);
  v->fast_envelope = x >= v->fast_envelope ? x : x + (v->fast_envelope - x) * v->fast_release;
  v->slow_envelope = x >= v->slow_envelope ? x : x + (v->slow_envelope - x) * v->slow_release;
  if (v->slow_envelope < v->floor) {
    v->floor = v->slow_envelope;
  } else {
    v->floor = v->slow_envelope + (v->floor - v->slow_envelope) * v->floor_rise;
  }
  if (v->fast_envelope > v->on_ratio * v->floor + v->offset) {
    v->sample_state = 1;
  } else if (v->fast_envelope < v->off_ratio * v->floor + v->offset) {
    v->sample_state = 0;
  }
  if (v->fast_envelope > v->frame_max) v->frame_max = v->fast_envelope;
  return v->sample_state;
}

int32_t MORVIK_TdVAD_ProcessOneShort(MORVIK_TdVADState* v, int16_t x) {
  return MORVIK_TdVAD_ProcessOneFloat(v, static_cast<float>(x));
}

int32_t MORVIK_TdVAD_ProcessFloat(MORVIK_TdVADState* v, const float* s, int32_t n) {
  // Only the peak restarts with each frame; envelopes, floor and sample state run on.
  v->frame_max = 0.0f;
  const int32_t ones = CountOnes(v, s, n);
  v->frame_decision = ones > (2 * n) / 3 ? 1 : 0;
  return v->frame_decision;
}

int32_t MORVIK_TdVAD_ProcessShort(MORVIK_TdVADState* v, const int16_t* s, int32_t n) {
  v->frame_max = 0.0f;
  const int32_t ones = CountOnes(v, s, n);
  // For 160 samples the limit is 106, so 107 active samples are needed.
  v->frame_decision = ones > (2 * n) / 3 ? 1 : 0;
  return v->frame_decision;
}

int32_t MORVIK_TdVAD_ProcessShort3(MORVIK_TdVADState* v, const int16_t* s, int32_t n) {
  if (s == nullptr || n <= 0) return v->latched;
  int32_t largest = 0;
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Widened first, because the magnitude of -32768 does not fit in 16 bits.
    const int32_t m = std::abs(static_cast<int32_t>(s[i]));
    largest = m > largest ? m : largest;
    total += m;
  }
  const int64_t mean = total / n;
  // Until one frame reaches both limits the detector is not run at all and its envelopes keep
  // their starting values. The frame that opens the gate is itself processed below.
  if (!v->active) {
    if (largest < 1000 || mean < 200) return 0;
    v->active = 1;
  }
  auto quiet = [v]() {
    if (++v->quiet_frames >= 3) v->loud_frames = 0;  // three quiet frames in a row
  };
  if (MORVIK_TdVAD_ProcessShort(v, s, n) == 0) {
    quiet();
  } else if (largest >= 450 && mean >= 200) {
    v->loud_frames++;
    v->quiet_frames = 0;
  } else {
    quiet();
  }
  // The sixth loud frame latches. Up to two quiet frames in between do no harm: five loud, two
  // quiet and one loud still reach 6, while a third quiet frame would have cleared the count.
  if (v->loud_frames > 5) v->latched = 1;
  return v->latched;
}

}  // extern "C"

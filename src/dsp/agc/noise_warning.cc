/*
 * Turns per-frame level meters into a noisy-place verdict, a loud-burst indicator and a
 * sustained-speech flag, counting time in steps of 20 ms. Score moves a counter up or down and
 * compares it with a threshold that depends on the noise floor. The voiced hold must be updated
 * before Bursts, which clears its history while the hold lasts, and Speaking relies on the speech
 * time that Score counts. The state is plain memory that needs its tuning values before the first
 * frame.
 */
#include "dsp/agc/noise_warning.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

// Noisy-environment score of one frame; returns true when noisy.
bool Score(MORVIK_NoiseWarning* w, int32_t speech, float m, float n, float x) {
  const float d = m - n;
  const int32_t inc = static_cast<int32_t>(w->params[2] * 20.0f);  // 50
  if (speech) {
    const int32_t old = w->score;
    int32_t s = old + 20;
    w->speech_ms += 20;
    // A distance over 25 dB cancels all gains of the frame, so that check comes last. With n =
    // -35, m = -15 and x = -8 the distance is 20 and the score rises by 20 + 50 + 50 = 120.
    if (n > -38.0f) {
      if (m > -17.0f && d < 16.0f) s = old + 40;
      if (x > -16.0f) {
        s += inc;
        if (m > -16.0f && x > -9.0f) s += inc;
      }
      if (d > 25.0f) s = old;
    } else if (n > -48.0f) {
      if (x > -16.0f) s += inc;
      if (m > -18.0f && x > -9.0f) s += inc;
      if (d > 26.0f)
        s = old;
      else if (m > -16.0f && d < 16.0f)
        s += 20;
    } else {
      if (m > -18.0f && x > -16.0f) s += inc;
      if (m > -18.0f && x > -9.0f) s += inc;
      // Here the last two additions come after the cancelling check and still count: m = -15, n =
      // -50 and x = -90 cancel the base gain, yet the score rises by 35.
      if (d > 29.0f) {
        s = old;
      } else if (m > -19.0f && d < 18.0f) {
        s += 20;
      }
      if (m > -19.0f && m < -12.0f) s += static_cast<int32_t>(w->params[3]);
      if (m > -18.0f && x > -9.0f) s += static_cast<int32_t>(1.5f * static_cast<float>(inc));
    }
    w->score = s;
  } else {
    w->speech_ms = 0;
    w->score -= n > -38.0f ? 320 : n > -42.0f ? 400 : n > -48.0f ? 440 : 640;
  }
  // The ceiling limits how long old noise lingers: from 26000, at n = -35, 60 frames without
  // speech bring the score below its threshold of about 6886.
  w->score = std::clamp(w->score, 0, w->noisy_latch ? 28000 : 26000);
  float threshold;
  if (n > -31.0f)
    threshold = 5400.0f;
  else if (n > -38.0f)
    threshold = 5400.0f + (n + 31.0f) * -371.42856f;
  else if (n > -44.0f)
    threshold = 8000.0f + (n + 38.0f) * -200.0f;
  else
    threshold = 9200.0f;
  if (static_cast<float>(w->score) >= threshold) {
    w->noisy_latch = 1;
    return true;
  }
  return false;
}

// With timing[0] at 20, the plain form starts the hold on the first loud voiced frame and the
// strict form on the second. Starting needs v above 0.8, renewing only above 0.5.
void VoicedHold(MORVIK_NoiseWarning* w, int32_t speech, int32_t trigger, float m, float v, bool strict) {
  if (speech && m > -20.0f && v > 0.8f)
    w->voiced_ms += 20;
  else
    w->voiced_ms = 0;
  w->voiced_hold_ms = std::max(0, w->voiced_hold_ms - 20);
  const bool start = strict ? w->voiced_ms > w->timing[0] : w->voiced_ms >= w->timing[0];
  if (trigger == 1 || start) w->voiced_hold_ms = w->timing[1];
  if (w->voiced_hold_ms > 0) {
    if (m > -15.0f) w->loud_voiced_ms += 20;
    if (v > 0.5f) w->voiced_hold_ms = w->timing[1];
  }
}

void Bursts(MORVIK_NoiseWarning* w, float p, float v) {
  uint8_t grade = 0;
  if (p > -25.5f && v < 0.1f) grade = p > -13.5f ? 3 : p > -18.0f ? 2 : 1;
  std::memmove(w->history, w->history + 1, MORVIK_NW_HISTORY - 1);
  w->history[MORVIK_NW_HISTORY - 1] = grade;
  if (w->voiced_hold_ms > 0) std::memset(w->history, 0, sizeof(w->history));
  // The newest 15 grades are left out, so a burst counts 15 frames late, and speech that starts
  // the hold in between erases it first. 47 counted frames of grade 1 give 47 / 235 = 0.2.
  int32_t sum = 0;
  for (int32_t i = 0; i < 235; ++i) sum += w->history[i];
  w->indicator = std::min(static_cast<float>(sum) / 235.0f, 0.98f);
}

void ClearSpeaking(MORVIK_NoiseWarning* w) {
  w->speaking = 0;
  w->speaking_hold_ms = 0;
  w->countdown = 0;
  w->speech_ms = 0;
}

void Speaking(MORVIK_NoiseWarning* w, float m, float v) {
  const int32_t p = static_cast<int32_t>(v * 100.0f);
  if (p < 78) {
    w->changes = 0;
    w->falling_run = 0;
    w->rising_run = 0;
    w->last_p = 0;
    w->voiced_frames = 0;
    w->change_ratio = 0.0f;
    w->distinct_count = 0;
  } else {
    ++w->voiced_frames;
    // After a break last_p is 0, so the first voiced frame counts as a rise: 80, 82 already makes
    // a rising run of 2, while a falling run of 2 takes 82, 80, 79.
    if (p != w->last_p) {
      if (w->distinct_count < MORVIK_NW_DISTINCT &&
          std::find(w->distinct, w->distinct + w->distinct_count, p) == w->distinct + w->distinct_count)
        w->distinct[w->distinct_count++] = p;
      ++w->changes;
      if (p <= w->last_p) {
        ++w->falling_run;
        w->rising_run = 0;
      } else {
        ++w->rising_run;
        w->falling_run = 0;
      }
      w->last_p = p;
    }
    w->change_ratio = static_cast<float>(w->changes) / static_cast<float>(w->voiced_frames);
  }
  if (m > -20.0f && (w->rising_run > 1 || w->falling_run >= 2 || w->distinct_count > 2)) w->countdown = 10;
  if (w->countdown > 0) {
    --w->countdown;
    // Nine frames, the triggering one included, can arm the hold. It loses 20 ms at once, so the
    // flag lasts 224 frames counted from the last arming.
    if (w->countdown > 0 && m > -18.0f && w->speech_ms > w->speech_long_gate) w->speaking_hold_ms = 4500;
  }
  w->speaking_hold_ms = std::max(0, w->speaking_hold_ms - 20);
  w->speaking = w->speaking_hold_ms > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// Wipes the tuning values and gates too, so MORVIK_NoiseWarningCalcu_API must follow, and
// speech_long_gate, which that call does not set, must be given again.
void MORVIK_NoiseWarningReset_API(MORVIK_NoiseWarning* nw) {
  if (nw != nullptr) std::memset(nw, 0, sizeof(*nw));
}

void MORVIK_NoiseWarningCalcu_API(MORVIK_NoiseWarning* nw) {
  if (nw == nullptr) return;
  nw->params[0] = 400.0f;
  nw->params[1] = 20.0f;
  nw->params[2] = 2.5f;
  nw->params[3] = 35.0f;
  nw->timing[0] = 20;
  nw->timing[1] = 3000;
  nw->timing[2] = 5000;
  nw->timing[3] = 20;
  nw->noisy_gate = 10.0f;
}

MORVIK_NoiseWarning* MORVIK_ulma_nw_open(void) {
  auto* nw = static_cast<MORVIK_NoiseWarning*>(std::calloc(1, sizeof(MORVIK_NoiseWarning)));
  if (nw == nullptr) {
    MORVIK_ADSP_LOG("[NoiseWarning] open failed\n");
    return nullptr;
  }
  MORVIK_NoiseWarningCalcu_API(nw);
  nw->speech_long_gate = 1000;
  MORVIK_ADSP_LOG("[NoiseWarning] noisygate=%f when open \n", static_cast<double>(nw->noisy_gate));
  return nw;
}

void MORVIK_ulma_nw_close(MORVIK_NoiseWarning* nw) { std::free(nw); }

int32_t MORVIK_ulma_nw_ctrl(MORVIK_NoiseWarning* nw, int32_t id, void* value) {
  if (nw == nullptr || value == nullptr) return -1;
  const int32_t v = *static_cast<const int32_t*>(value);
  if (id == 33) {
    nw->speech_long_gate = v;
    MORVIK_ADSP_LOG("[spk] speechlonggate is %d\n", v);
    return 0;
  }
  if (id == 26) {
    MORVIK_ADSP_LOG("[NoiseWarning] noisygate =  %d\n", v);
    // Values 50 and 2050 both give 0.5. Bursts caps the indicator at 0.98, so the 10.0 from open
    // keeps result 1 off until a lower gate is set here.
    nw->noisy_gate = v > 2000 ? static_cast<float>(v - 2000) / 100.0f : static_cast<float>(v) / 100.0f;
    MORVIK_ADSP_LOG("[NoiseWarning] realnoisygate =  %f\n", static_cast<double>(nw->noisy_gate));
    return 0;
  }
  return -1;
}

void MORVIK_ulma_nw_spkenable(MORVIK_NoiseWarning* nw, int32_t on) {
  if (nw == nullptr) return;
  nw->speaking_enable = on;
  if (!on) ClearSpeaking(nw);
}

int32_t MORVIK_ulma_nw_run(MORVIK_NoiseWarning* nw, int32_t speech, int32_t trigger, float m, float n, float x,
                           float p, float v) {
  if (nw == nullptr) return 0;
  const bool noisy = Score(nw, speech, m, n, x);
  VoicedHold(nw, speech, trigger, m, v, false);
  Bursts(nw, p, v);
  if (nw->speaking_enable)
    Speaking(nw, m, v);
  else
    ClearSpeaking(nw);
  if (noisy) return 2;
  return nw->indicator > nw->noisy_gate ? 1 : 0;
}

int32_t MORVIK_ulma_sp_run(MORVIK_NoiseWarning* nw) { return nw == nullptr ? 0 : nw->speaking; }

int32_t MORVIK_NoiseWarningRun_API(MORVIK_NoiseWarning* nw, int32_t /*word*/, int32_t speech, float m, float n,
                                   float x) {
  if (nw == nullptr) return 0;
  return Score(nw, speech, m, n, x) ? 1 : 0;
}

int32_t MORVIK_zayinWarningRun_API(MORVIK_NoiseWarning* nw, int32_t /*word*/, int32_t speech, float m, float n,
                                   float x, float p, float v) {
  if (nw == nullptr) return 0;
  // A noisy frame returns before the hold and the burst history are touched, whereas
  // MORVIK_ulma_nw_run updates both on noisy frames too.
  if (Score(nw, speech, m, n, x)) {
    nw->indicator = 1.0f;
    return 2;
  }
  VoicedHold(nw, speech, 0, m, v, true);
  Bursts(nw, p, v);
  return nw->indicator > nw->noisy_gate ? 1 : 0;
}

}  // extern "C"

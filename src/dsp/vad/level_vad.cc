/*
 * Turns each frame of 16-bit samples into half-frame mean levels and a peak in dB, then into a
 * speech decision. The peak feeds the noise floor, the floor gives a threshold, and the frame mean
 * is tested against it; a frame that fails may still pass through the hang-over. State and hang
 * carry over from frame to frame, so frames must arrive in order. MORVIK_VADCalcu_API has to run
 * after channels or sample_rate change, because the measurement reads the meter's copy of the
 * channel count.
 */
#include "dsp/vad/level_vad.h"

#include "dsp/meter/noise_tracker.h"

namespace {

float Threshold(int32_t state, float n, float a, float b, float on, float off) {
  // Hysteresis: while state is 1 the smaller offset applies, so staying in speech is easier than
  // entering it. With the AGC offsets, a floor of -45 and a >= b, the threshold is -42.428 in
  // speech and -35.75 outside it.
  float t = n + (state == 1 ? on : off);
  if (n < -42.0f) t += a >= b ? 0.9f : 0.7f;
  // A frame that gets louder in its second half gets a slightly lower threshold.
  if (a < b) t -= 0.37f;
  if (t < -50.0f) t = -50.0f;
  if (t > -15.0f) t = -15.0f;
  return t;
}

// The hang-over after speech: `length` frames in which the threshold moves
// between T and -54 dB.
int32_t HangOver(int32_t* hang, float t, float n, float a, float b, float m, int32_t length) {
  if (*hang <= 0) return 0;
  const int32_t old = *hang;
  *hang -= 1;
  // The last count never passes, so a hang of 11 covers at most ten further frames.
  if (old == 1) return 0;
  // Starts near -54 and climbs back to t. With t = -40 and length 11, the first frame needs -52.7
  // and the tenth -41.3. A frame that misses the bar does not end the countdown, so a later one
  // can still pass.
  float tp = t + (-54.0f - t) / static_cast<float>(length) * static_cast<float>(old - 1);
  if (a < b) tp -= 0.17f;
  if (a + 0.35f < b) tp -= 0.67f;
  return m > tp && m > n - 1.0f ? 1 : 0;
}

struct FrameLevels {
  float a;  // mean of the first half
  float b;  // mean of the second half
  float m;  // (a + b) / 2
  float p;  // maximum, at least -140
};

// Envelope levels of one frame, measured in chunks (no frame-size limit).
bool Measure(MORVIK_VADState* vad, const int16_t* x, int32_t count, FrameLevels* out) {
  const int32_t ch = vad->meter.channels;
  // Rejected before the meter runs, so a bad frame leaves the envelope, floor and hang as they
  // were.
  if ((ch != 1 && ch != 2) || x == nullptr) return false;
  const int32_t frames = count / ch;
  if (frames <= 0) return false;
  const int32_t half = frames / 2;
  constexpr int32_t kChunk = 256;
  float levels[kChunk];
  double sum_a = 0.0;
  double sum_b = 0.0;
  float peak = -140.0f;
  for (int32_t start = 0; start < frames; start += kChunk) {
    const int32_t len = frames - start < kChunk ? frames - start : kChunk;
    // The meter keeps its envelope between calls, so the chunks join into one continuous run.
    MORVIK_LevelRun_API(&vad->meter, x + start * ch, len * ch, levels);
    for (int32_t i = 0; i < len; ++i) {
      if (start + i < half) {
        sum_a += levels[i];
      } else {
        sum_b += levels[i];
      }
      if (levels[i] > peak) peak = levels[i];
    }
  }
  out->b = static_cast<float>(sum_b / (frames - half));
  // A single-sample frame has no first half; using b for a makes it count as level, not rising.
  // With an odd number of frames the second half takes the extra one.
  out->a = half > 0 ? static_cast<float>(sum_a / half) : out->b;
  out->m = (out->a + out->b) / 2.0f;
  out->p = peak;
  return true;
}

float RecentMax(const MORVIK_VADState* vad) {
  // Never returns less than -100, even right after a reset, when the history holds -140.
  float x = -100.0f;
  for (int32_t i = 0; i < 3; ++i) x = vad->mean_history[i] > x ? vad->mean_history[i] : x;
  return x;
}

void PushMean(MORVIK_VADState* vad, float m) {
  vad->mean_history[2] = vad->mean_history[1];
  vad->mean_history[1] = vad->mean_history[0];
  vad->mean_history[0] = m;
}

bool MeasureVip(MORVIK_VADState* vad, const int16_t* x, int32_t count, FrameLevels* f) {
  if (!Measure(vad, x, count, f)) return false;
  vad->frame_mean = f->m;
  vad->frame_peak = f->p;
  // The floor follows the frame's peak, while the decision rules test its mean.
  MORVIK_noise_dbvip(0, &vad->noise_floor, &vad->noise_counter, vad->noise_history, MORVIK_VAD_NOISE_WINDOW, f->p);
  return true;
}

}  // namespace

extern "C" {

void MORVIK_Options_for_ULMA_VAD(MORVIK_VADState* vad) {
  vad->meter.smoothing = 0.5f;
  vad->meter.release_ms = 300.0f;
}

// Starts as if in speech, with state 1 and a hang of 11, so the first frames meet the lower
// threshold. probability, external_mode, channels and sample_rate are not touched; the caller must
// set them, with a negative probability to select the rule without one.
void MORVIK_VADReset_API(MORVIK_VADState* vad) {
  vad->noise_floor = 0.0f;
  vad->noise_counter = 0;
  for (float& v : vad->noise_history) v = 0.0f;
  for (float& v : vad->mean_history) v = -140.0f;
  vad->state = 1;
  vad->frame_peak = -95.0f;
  vad->frame_mean = -95.0f;
  vad->hang = 11;
  vad->hold_ms = 0;
  vad->out_flag = 1;
  vad->nonspeech_frames = 0;
  vad->rise_count = 0;
  vad->onset = 0;
  MORVIK_LevelReset_API(&vad->meter);
}

void MORVIK_VADCalcu_API(MORVIK_VADState* vad) {
  vad->meter.channels = vad->channels;
  vad->meter.sample_rate = vad->sample_rate;
  MORVIK_Options_for_ULMA_VAD(vad);
  MORVIK_LevelCalcu_API(&vad->meter);
}

int32_t MORVIK_VADRun_API(MORVIK_VADState* vad, const int16_t* x, int32_t count) {
  FrameLevels f;
  if (!Measure(vad, x, count, &f)) return 0;
  vad->frame_mean = f.m;
  vad->frame_peak = f.p;
  MORVIK_noise_db3(0, &vad->noise_floor, &vad->noise_counter, vad->noise_history, MORVIK_VAD_NOISE_WINDOW, f.p);
  return MORVIK_AGCVAD(&vad->state, &vad->hang, vad->noise_floor, f.a, f.b, f.m);
}

int32_t MORVIK_VAD2Run_API(MORVIK_VADState* vad, const int16_t* x, int32_t count, float reference_db, int32_t flag) {
  FrameLevels f;
  if (!MeasureVip(vad, x, count, &f)) return 0;
  const float recent = RecentMax(vad);
  int32_t r;
  if (vad->probability >= 0.0f) {
    r = MORVIK_vipVADwithextern(vad, &vad->state, &vad->hang, vad->noise_floor, f.a, f.b, f.m, reference_db, recent,
                                flag, vad->probability);
  } else {
    r = MORVIK_vipVAD(&vad->state, &vad->hang, vad->noise_floor, f.a, f.b, f.m, reference_db, recent, flag);
  }
  // Pushed after the decision, so the recent maximum covers the three frames before this one.
  PushMean(vad, f.m);
  return r;
}

int32_t MORVIK_VAD2mod3Run_API(MORVIK_VADState* vad, const int16_t* x, int32_t count, float reference_db,
                               float periodicity) {
  FrameLevels f;
  if (!MeasureVip(vad, x, count, &f)) return 0;
  const int32_t r =
      MORVIK_vipVADmod3(&vad->state, &vad->hang, vad->noise_floor, f.a, f.b, f.m, reference_db, periodicity);
  PushMean(vad, f.m);
  return r;
}

int32_t MORVIK_AGCVAD(int32_t* state, int32_t* hang, float n, float a, float b, float m) {
  const float t = Threshold(*state, n, a, b, 1.672f, 8.7f - 0.35f);
  // A mean of -22 dB or more is speech whatever the floor: with a floor of -25 and state 0 the
  // threshold is -16.65, yet a level frame at -20 passes.
  const bool speech = m >= -22.0f || m > t;
  *state = speech ? 1 : 0;
  if (speech) {
    *hang = 11;
    return 1;
  }
  return HangOver(hang, t, n, a, b, m, 11);
}

namespace {

// Shared body of the reference-level rules; g is the absolute gate.
int32_t VipDecide(int32_t* state, int32_t* hang, float t, float n, float a, float b, float m, float r, float x,
                  int32_t flag, float g) {
  // q1 means the frame is over 14 dB below the reference level; q2 that it misses the threshold or
  // the absolute gate g.
  const bool q1 = m < r - 14.0f;
  const bool q2 = m <= t || m < g;
  if (!q1 && !q2) {
    // A loud frame resumes speech unaided only while hang is above 50, that is after at most 49
    // failed frames. Later it needs flag, or it falls through to the hang-over with state still 0.
    if (*hang > 50 || flag != 0) {
      *state = 1;
      *hang = 100;
      return 1;
    }
    if (*state == 1) {
      *hang = 100;
      return 1;
    }
  } else {
    *state = 0;
    // With flag set, a weak frame still counts as speech when one of the last three means was
    // loud, which bridges short dips.
    if (x >= -16.0f && t < x && r - 13.0f < x && flag != 0) {
      *state = 1;
      *hang = 100;
      return 1;
    }
  }
  return HangOver(hang, t, n, a, b, m, 100);
}

}  // namespace

int32_t MORVIK_vipVAD(int32_t* state, int32_t* hang, float n, float a, float b, float m, float reference,
                      float recent_max, int32_t flag) {
  const float t = Threshold(*state, n, a, b, 14.0f, 18.0f);
  float g = -17.0f;
  if (reference < -14.0f) {
    g = -26.0f;
  } else if (reference > -14.0f && reference < -9.0f) {
    // The gate slides with the reference between -14 and -9: a reference of -12 gives -23, and -10
    // gives -20.
    g = 1.5f * reference - 5.0f;
  }
  return VipDecide(state, hang, t, n, a, b, m, reference, recent_max, flag, g);
}

// The returned verdict comes from VipDecide alone; p affects only hold_ms, nonspeech_frames,
// out_flag and the clearing of onset.
int32_t MORVIK_vipVADwithextern(MORVIK_VADState* vad, int32_t* state, int32_t* hang, float n, float a, float b,
                                float m, float reference, float recent_max, int32_t flag, float p) {
  const float t = Threshold(*state, n, a, b, 14.0f, 18.0f);
  vad->hold_ms = vad->hold_ms > 20 ? vad->hold_ms - 20 : 0;
  const float g = reference < -14.0f ? -26.0f : -17.0f;
  const int32_t r = VipDecide(state, hang, t, n, a, b, m, reference, recent_max, flag, g);
  // Onsets are sought only after at least 49 non-speech frames in a row. With t = -45, a = -42 and
  // b = -40, the rise of 2 dB adds 2 to rise_count, which sets onset although m = -41 is not above
  // t + 4.
  if (vad->nonspeech_frames >= 49) {
    if (a + 0.3f < b && m > t + 3.5f) {
      vad->rise_count += a + 1.5f < b ? 2 : 1;
    } else {
      vad->rise_count = 0;
    }
    if (t < -40.0f && (m > t + 4.0f || (m > t && vad->rise_count > 1))) vad->onset = 1;
  }
  // Reloaded only once it has run down, so 200 lasts ten calls at 20 per call.
  if (vad->hold_ms == 0 && (*state == 1 || (vad->external_mode == 1 && p > 0.5f))) vad->hold_ms = 200;
  const bool quiet = vad->external_mode == 1 ? (*state == 0 && p < 0.5f) : *state == 0;
  vad->nonspeech_frames = quiet ? vad->nonspeech_frames + 1 : 0;
  vad->out_flag = p > 0.5f && *state == 1 ? 1 : 0;
  // onset stays set across calls until speech is confirmed by both p and state, or until a reset.
  if (vad->out_flag) vad->onset = 0;
  return r;
}

int32_t MORVIK_vipVADmod3(int32_t* state, int32_t* hang, float n, float a, float b, float m, float reference,
                          float periodicity) {
  const float t = Threshold(*state, n, a, b, 14.0f, 18.0f);
  if (m >= reference - 11.0f && m >= -15.0f && m > t) {
    // Periodicity matters only once hang has run out: a loud frame at 1.2 or below then cannot
    // start speech from state 0.
    if (*hang < 1 && periodicity <= 1.2f) {
      // Loud but aperiodic after the hang-over ran out: keep the last verdict.
      if (*state == 1) {
        *hang = 11;
        return 1;
      }
      return 0;
    }
    *state = 1;
    *hang = 11;
    return 1;
  }
  *state = 0;
  return HangOver(hang, t, n, a, b, m, 11);
}

}  // extern "C"

/*
 * Shifts the pitch and tempo of 16-bit audio and computes the shift to use. SoundTouchCalcu_API
 * copies the stage's settings into its stretchers and SoundTouchRun_API pushes frames through
 * them. PitchDeltaRun_API averages a tracked lag and maps it, by voice kind, to a smoothed
 * semitone value, while FucPitchDeltaRun_API reads the value from a note sheet. Both only return a
 * shift: the caller has to store it as the stage's pitch and apply it with SoundTouchCalcu_API.
 * Each family keeps its state in its own record, with a reset and a parameter step that belong
 * before the run call.
 */
#include "dsp/voice_changer/pitch_control.h"

#include <SoundTouch.h>

#include <algorithm>
#include <cstring>

const PitchNote songsheet40[8] = {{20, 20, 30},   {50, 50, 30},   {70, 70, 20},   {10, 10, 30},
                                  {-30, -30, 20}, {-50, -50, 30}, {-60, -60, 30}, {60, 60, 20}};

namespace {

// Indexed by Stored, so the two orders must match. These values are the smoothing start points and
// are what the mapping works from until a first non-zero mean arrives.
constexpr float kInitialStored[6] = {9.05f, -3.79f, 6.03f, 9.05f, -4.53f, 5.4f};
enum Stored { kO1 = 0, kO2, kO3, kOg, kO5, kO6 };

float Clamp(float x, float lo, float hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Drains `st` into out (at most `cap` samples) in receive calls of at most
// `max_frames` frames until one returns nothing; returns the samples taken.
int32_t Drain(zvmorvik::dsp::SoundTouchPcm* st, uint32_t max_frames, int16_t* out, int32_t cap) {
  const int32_t ch = static_cast<int32_t>(st->channels());
  int32_t taken = 0;
  for (;;) {
    // Room is counted in whole frames, so a stereo pair is never split at the end of the buffer.
    const int32_t room_frames = (cap - taken) / ch;
    const uint32_t want = std::min<uint32_t>(max_frames, static_cast<uint32_t>(std::max(room_frames, 0)));
    if (want == 0) break;
    const uint32_t got = st->receiveSamples(out + taken, want);
    if (got == 0) break;
    taken += static_cast<int32_t>(got) * ch;
  }
  return taken;
}

// Kinds 1..3: the mapped shift for a non-zero mean lag m.
float MapKind1(AutoPitchDelta_channel_memory* r, float m) {
  float& o1 = r->stored[kO1];
  if (m > 65.0f) {
    r->holdA = 6;
    r->holdB = 0;
  }
  if (m < 42.0f) {
    o1 = o1 * 0.7f + 2.16f;
    return o1;
  }
  // A mean above 65 blocks this slope for a while: after 70, six frames at 50 still head for 10.9,
  // and only the seventh aims at 10.16.
  if (m <= 52.0f && r->holdA < 1) {
    o1 = o1 * 0.9f + ((m - 52.0f) * 0.37f + 10.9f) * 0.1f;
    return o1;
  }
  o1 = o1 * 0.6f + 4.36f;
  if (m < 60.0f && r->holdA >= 1) r->holdA -= 1;
  return o1;
}

// Extreme means load one counter and clear the other; from 37 to 58 both stay as they are. The
// mappings then use them to stick to the recent extreme.
void Kind23Counters(AutoPitchDelta_channel_memory* r, float m) {
  if (m < 30.0f) {
    r->holdA = 0;
    r->holdB = 12;
  } else if (m < 37.0f) {
    r->holdA = 0;
    r->holdB = 8;
  } else if (m > 65.0f) {
    r->holdA = 12;
    r->holdB = 0;
  } else if (m > 58.0f) {
    r->holdA = 6;
    r->holdB = 0;
  }
}

// Targets run from -6 at a mean of 28 or less through -4.9 between 37 and 48 to -1.2 from 56 up,
// joined by straight lines. After a mean of 70, eight frames at 50 keep heading for -1.2 before
// the slope applies.
float MapKind2(AutoPitchDelta_channel_memory* r, float m) {
  float& o2 = r->stored[kO2];
  Kind23Counters(r, m);
  if (m < 37.0f) {
    const float t = m > 28.0f ? (m - 28.0f) * 0.12222221f - 6.0f : -6.0f;
    // Moves slowly towards a lower value and quickly back up.
    o2 = t < o2 ? o2 * 0.7f + t * 0.3f : o2 * 0.3f + t * 0.7f;
    r->holdA = 0;
    return o2;
  }
  if (m >= 48.0f && r->holdB < 4) {
    if (m <= 56.0f && r->holdA < 5) {
      float w_new = 0.2f;
      float w_old = 0.8f;
      if (r->holdB >= 1) {
        // Nearly freezes the output while holdB runs out. After a mean of 25, nine frames at 50
        // head for -4.9, three barely move, and then the normal weights return.
        w_new = 0.0001f;
        w_old = 0.9999f;
        r->holdB -= 1;
      }
      if (r->holdA >= 1) {
        r->holdA -= 1;
        w_new = 0.2f;
        w_old = 0.8f;
      }
      const float t = (m - 56.0f) * 0.4625f - 1.2f;
      o2 = o2 * w_old + t * w_new;
      return o2;
    }
    o2 = o2 * 0.9f - 0.12f;
    if (m < 60.0f) r->holdA -= 1;
    r->holdA = std::max(r->holdA, 3);
    r->holdB = 0;
    return o2;
  }
  o2 = o2 * 0.6f - 1.96f;
  if (m > 35.0f) r->holdB -= 1;
  // Never leaves less than 3, so even a single frame on this path causes the slow frames above
  // once the mean returns to the slope.
  r->holdB = std::max(r->holdB, 3);
  r->holdA = 0;
  return o2;
}

// Mirrors MapKind2 with positive targets: 1.8 below a mean of 42, a line up to 5.8 at 54, then
// from 68 a gentler one to 6.5 at 81. After a mean of 70, nine frames at 50 still head for 5.8.
float MapKind3(AutoPitchDelta_channel_memory* r, float m) {
  float& o3 = r->stored[kO3];
  Kind23Counters(r, m);
  if (m > 68.0f) {
    const float t = m < 81.0f ? (m - 68.0f) * 0.05384614f + 5.8f : 6.5f;
    o3 = t > o3 ? o3 * 0.7f + t * 0.3f : o3 * 0.8f + t * 0.2f;
    r->holdB = 0;
    return o3;
  }
  if (m <= 54.0f && r->holdA < 4) {
    if (m >= 42.0f && r->holdB < 5) {
      if (r->holdB >= 1) r->holdB -= 1;
      if (r->holdA >= 1) r->holdA -= 1;
      const float t = (m - 54.0f) * 0.33333334f + 5.8f;
      o3 = t > o3 ? o3 * 0.9f + t * 0.1f : o3 * 0.4f + t * 0.6f;
      return o3;
    }
    o3 = o3 * 0.9f + 0.18f;
    if (m > 33.0f) r->holdB -= 1;
    r->holdB = std::max(r->holdB, 3);
    r->holdA = 0;
    return o3;
  }
  o3 = o3 * 0.8f + 1.16f;
  if (m < 56.0f) r->holdA -= 1;
  r->holdA = std::max(r->holdA, 3);
  r->holdB = 0;
  return o3;
}

bool IsGeneralKind(int32_t kind) {
  return kind == 4 || kind == 9 || kind == 10 || kind == 13 || kind == 14 || kind == 15 || kind == 1111;
}

// max(x, 6.8) limited to 11.9; the comparison is made in double precision
// against the single-precision 6.8.
float LowFloor68(float x) {
  const float y = static_cast<double>(x) < static_cast<double>(6.8f) ? 6.8f : x;
  return std::min(y, 11.9f);
}

}  // namespace

// Must run before the first SoundTouchRun_API, as SoundTouch needs rate and channel count before
// it takes samples. Every stretcher gets the full shift, so a chain of three set to 2 semitones
// gives 6.
void SoundTouchCalcu_API(VoiceChangerBySoundTouch_channel_memory* m) {
  for (auto& st : m->stretchers) {
    st.setSampleRate(static_cast<uint32_t>(m->sampleRate));
    st.setChannels(static_cast<uint32_t>(m->channels));
    st.setTempoChange(m->tempoChange);
    st.setPitchSemiTones(m->pitch);
    st.setRateChange(m->rateChange);
    st.setSetting(SETTING_USE_QUICKSEEK, 0);
    st.setSetting(SETTING_USE_AA_FILTER, 1);
    // With tuning 0 the timing values already in the stretchers stay in force.
    if (m->tuning != 0) {
      st.setSetting(SETTING_SEQUENCE_MS, 40);
      st.setSetting(SETTING_SEEKWINDOW_MS, 15);
      st.setSetting(SETTING_OVERLAP_MS, 8);
    }
  }
}

void SoundTouchReset_API(VoiceChangerBySoundTouch_channel_memory* m) {
  MORVIK_BufresetAPI(&m->fifo);
  m->fifo.count = 0;
  for (auto& st : m->stretchers) st.clear();
}

void SoundTouchRun_API(VoiceChangerBySoundTouch_channel_memory* m, const int16_t* in, int32_t len, int16_t* out,
                       int32_t* outLen) {
  const int32_t ch = m->channels == 2 ? 2 : 1;
  if (len <= 0 || len > VCST_MAX_OUT) {
    *outLen = 0;
    return;
  }
  const uint32_t frames = static_cast<uint32_t>(len / ch);
  m->stretchers[0].putSamples(in, frames);
  // This path uses only the first stretcher, whatever stnum says.
  if (m->tempoChange == 0.0f && m->rateChange == 0.0f) {
    // Pitch only: whatever is ready goes through the FIFO, which hands out
    // exactly len samples (zeros while the stretcher fills).
    const int32_t got = Drain(&m->stretchers[0], frames, m->work[0], VCST_MAX_OUT);
    MORVIK_putinAPI(&m->fifo, m->work[0], got);
    MORVIK_putoutAPI(&m->fifo, out, len);
    *outLen = len;
    return;
  }
  // A single stretcher writes straight to out; a chain passes through the two work buffers, so no
  // stage overwrites the input it is being fed from.
  int32_t n = Drain(&m->stretchers[0], frames, m->stnum == 3 ? m->work[0] : out, VCST_MAX_OUT);
  if (m->stnum == 3) {
    m->stretchers[1].putSamples(m->work[0], static_cast<uint32_t>(n / ch));
    n = Drain(&m->stretchers[1], frames, m->work[1], VCST_MAX_OUT);
    m->stretchers[2].putSamples(m->work[1], static_cast<uint32_t>(n / ch));
    n = Drain(&m->stretchers[2], frames, out, VCST_MAX_OUT);
  }
  *outLen = n;
}

void PitchDeltaReset_API(AutoPitchDelta_channel_memory* r) {
  MORVIK_PitchAVGReset_API(&r->gate);
  r->gate.average = 0.0f;
  std::memcpy(r->stored, kInitialStored, sizeof(kInitialStored));
  r->mean = 0.0f;
  r->holdA = 0;
  r->holdB = 0;
}

void PitchDeltaCalcu_API(AutoPitchDelta_channel_memory* r) {
  PitchAvgState* g = &r->gate;
  // In all three sets minRun is one more than the window.
  auto set = [g](int32_t n, int32_t min_run, int32_t up, int32_t down, int32_t above, int32_t below) {
    g->delay = 1;
    g->lookBack = 1;
    g->window = n;
    g->minRun = min_run;
    g->maxRiseFromPrevious = up;
    g->maxFallFromPrevious = down;
    g->maxAboveNext = above;
    g->maxBelowNext = below;
  };
  if (r->kind == 1) {
    set(6, 7, 20, 22, 20, 22);
  } else if (r->kind == 2 || r->kind == 3) {
    set(8, 9, 20, 20, 20, 22);
  } else if (r->kind == 5 || r->kind == 6 || IsGeneralKind(r->kind)) {
    set(2, 3, 10, 10, 10, 11);
  }
}

float PitchDeltaRun_API(AutoPitchDelta_channel_memory* r, int32_t lag) {
  MORVIK_PitchAVGRun_API(&r->gate, lag);
  const float m = r->gate.average;
  r->mean = m;
  const int32_t kind = r->kind;
  float* o = r->stored;
  switch (kind) {
    // A zero mean leaves the stored value alone, so the shift holds through unvoiced stretches
    // instead of dropping to 0.
    case 1:
      return m == 0.0f ? o[kO1] : MapKind1(r, m);
    case 2:
      return m == 0.0f ? o[kO2] : MapKind2(r, m);
    case 3:
      return m == 0.0f ? o[kO3] : MapKind3(r, m);
    case 5:
      if (m != 0.0f) {
        const float t = (m - 75.0f) * 0.125f;
        o[kO5] = t > o[kO5] ? o[kO5] * 0.93f + t * 0.07f : o[kO5] * 0.9f + t * 0.1f;
      }
      // Only the returned value is limited; the stored one keeps following its target outside the
      // range.
      return Clamp(o[kO5], -6.0f, -1.2f);
    case 6:
      if (m != 0.0f) o[kO6] = o[kO6] * 0.9f + (m - 18.0f) * 0.125f * 0.1f;
      return Clamp(o[kO6], 1.8f, 6.5f);
    default:
      break;
  }
  if (!IsGeneralKind(kind)) return 0.0f;
  // The general kinds share this one smoothed value and differ only in the final limits and
  // offset. A steady mean of 50 settles at 9.375, which kind 9 returns as 7.875 and kind 13 as
  // -5.625.
  if (m != 0.0f) o[kOg] = o[kOg] * 0.9f + (m + 25.0f) * 0.125f * 0.1f;
  const float x = o[kOg];
  switch (kind) {
    case 9:
      return Clamp(x, 7.2f, 10.9f) - 1.5f;
    case 13:
      return Clamp(x, 7.2f, 10.9f) - 15.0f;
    case 10:
      return LowFloor68(x) - 15.6f;
    case 14:
      return LowFloor68(x) - 16.6f;
    case 15: {
      // Values under 8.2 drop by a further 0.8, so the result jumps there: 8.1 gives 5.05 but 8.3
      // gives 6.05.
      float y = static_cast<double>(x) < 8.2 ? x - 0.8f : x;
      y = std::min(y, 10.9f) - 2.25f;
      return std::max(y, 2.5f);
    }
    default:  // 4 and 1111
      return Clamp(x, 7.2f, 10.9f);
  }
}

void FucPitchDeltaReset_API(FuncPitchDelta_channel_memory* r) {
  r->note = 0;
  r->frame = 0;
}

// Needs the sheet in place and must run again whenever it changes, since FucPitchDeltaRun_API
// reads these slopes and not the end values.
void FucPitchDeltaCalcu_API(FuncPitchDelta_channel_memory* r) {
  const int32_t count = std::min<int32_t>(r->count, FUNC_PITCH_MAX_NOTES);
  for (int32_t i = 0; i < count; ++i) {
    const PitchNote& n = r->sheet[i];
    // Dividing by frames - 1 makes the last frame land on the end value: 0 to 30 over 4 frames
    // plays 0, 1, 2 and 3 semitones.
    r->slope[i] = n.frames > 1 ? static_cast<float>(n.end - n.start) / static_cast<float>(n.frames - 1) : 0.0f;
  }
}

float FucPitchDeltaRun_API(FuncPitchDelta_channel_memory* r) {
  const int32_t count = std::min<int32_t>(r->count, FUNC_PITCH_MAX_NOTES);
  if (r->sheet == nullptr || count <= 0) return 0.0f;
  // Restarts the melody if the index no longer fits, as after a change to a shorter sheet.
  if (r->note >= count || r->note < 0) {
    r->note = 0;
    r->frame = 0;
  }
  const PitchNote& n = r->sheet[r->note];
  const float shift = (static_cast<float>(n.start) + r->slope[r->note] * static_cast<float>(r->frame)) * 0.1f;
  r->frame += 1;
  // Tested after the frame is played, so a note of zero frames still sounds for one.
  if (r->frame >= n.frames) {
    r->frame = 0;
    r->note += 1;
    if (r->note >= count) r->note = 0;
  }
  return shift;
}

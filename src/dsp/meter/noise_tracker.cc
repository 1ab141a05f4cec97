/*
 * Follows the background level of a signal from one dB value per call: quieter levels generally
 * lower the floor quickly, while a rise has to last a full window. The exported trackers share two
 * bodies, one limiting how far the floor moves and one also keeping a sample frame that represents
 * the noise. Floor, counter and history belong to the caller and must be passed back unchanged, as
 * a window fills over many calls. The frame-keeping trackers also need MORVIK_NoiseFrameReset
 * before their first call.
 */
#include "dsp/meter/noise_tracker.h"

#include <cmath>
#include <cstring>

#include "dsp/base/sample_convert.h"

namespace {

constexpr int32_t kCountdownIdle = -9999;
// How long a deep drop under a low floor waits before its candidate may be
// taken (ms, counted down by 20 per call).
constexpr int32_t kDeepDropWaitMs = 200;

float WindowMin(const float* h, int32_t w) {
  float m = h[0];
  for (int32_t i = 1; i < w; ++i) m = h[i] < m ? h[i] : m;
  return m;
}

float WindowMax(const float* h, int32_t w) {
  float m = h[0];
  for (int32_t i = 1; i < w; ++i) m = h[i] > m ? h[i] : m;
  return m;
}

// Shared body of db3 and dbvip.
int32_t FloorWithRiseLimit(float* floor, int32_t* counter, float* history, int32_t window, float level, float limit) {
  if (window < 1) return 0;
  float& f = *floor;
  if (level < f) {
    if (f < -40.0f && level < f - 10.0f) return 0;  // a dropout, not the noise
    f = level > limit ? level : limit;
    *counter = 0;
    return 1;
  }
  if (f > -56.0f && level > -40.0f && level > f + 21.0f) return 0;  // speech, not recorded
  // A counter outside the window is brought back to 0 before it serves as an index, which also
  // covers a window shortened between calls.
  if (*counter < 0 || *counter >= window) *counter = 0;
  history[(*counter)++] = level;
  if (*counter < window) return 0;
  float m = WindowMin(history, window);
  if (m > 0.0f) m = 0.0f;
  // With f = -60 and a window minimum of -45 the floor moves only to -53; the lower limit is
  // applied last.
  if (m > f + 7.0f) m = f + 7.0f;
  f = m > limit ? m : limit;
  *counter = 0;
  return 1;
}

void CopyFrame(int16_t* dst, const int16_t* src, int32_t n, float scale) {
  for (int32_t i = 0; i < n; ++i) dst[i] = scale == 1.0f ? src[i] : MORVIK_saturate_s16(src[i] * scale);
}

template <typename Sample>
void Adopt(int16_t* dst, const Sample* frame, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = MORVIK_saturate_s16(static_cast<double>(frame[i]));
}

// Shared body of db4 (deep_rules) and db5.
template <typename Sample>
int32_t FloorWithSnapshot(float* floor, int32_t* counter, float* history, int32_t window, float level,
                          const Sample* frame, int32_t n, MORVIK_NoiseFrameState* s, bool deep_rules) {
  // Refuses before any state is touched. A null frame is accepted only with n = 0.
  if (window < 1 || n < 0 || n > MORVIK_NOISE_FRAME_MAX || s == nullptr || (n > 0 && frame == nullptr)) return 0;
  float& f = *floor;
  s->frame_length = n;
  // Ticks on every accepted call, loud ones included. Starting from 200 it expires on the tenth
  // later call. If the candidate is then adopted, this call's own level is not examined; otherwise
  // normal handling continues.
  if (s->countdown != kCountdownIdle) {
    s->countdown -= 20;
    if (s->countdown <= 0) {
      s->countdown = kCountdownIdle;
      // Tested against the current floor, which may have moved during the wait.
      if (s->candidate_floor >= f - 15.0f) {
        f = s->candidate_floor;
        std::memcpy(s->snapshot, s->candidate, sizeof(int16_t) * static_cast<size_t>(n));
        *counter = 0;
        return 1;
      }
    }
  }
  if (level > -50.0f && level > f + 18.0f) {
    *counter = 0;
    return 0;
  }
  if (level < f) {
    if (!deep_rules || level >= -65.0f || f > -55.0f) {
      f = level;
      Adopt(s->snapshot, frame, n);
      *counter = 0;
      return 1;
    }
    // Further deep drops during the wait neither restart the countdown nor replace the candidate
    // here.
    if (s->countdown == kCountdownIdle) {
      s->countdown = kDeepDropWaitMs;
      s->candidate_floor = level;
      Adopt(s->candidate, frame, n);
    }
    return 0;
  }
  if (*counter < 0 || *counter >= window) *counter = 0;
  // Must run before the store below, since it compares with the value about to be replaced.
  if (level < history[*counter]) {
    Adopt(s->candidate, frame, n);
    s->candidate_floor = level;
  }
  history[(*counter)++] = level;
  if (*counter < window) return 0;
  const float m = WindowMin(history, window);
  if (m > f + 7.0f) {
    // Scales the candidate from level m to the new floor f + 2, so it must precede the floor
    // update. With f = -60 and m = -48 the gain is 10^(-0.5), about 0.316.
    CopyFrame(s->snapshot, s->candidate, n, std::pow(10.0f, (f + 2.0f - m) / 20.0f));
    f += 2.0f;
  } else {
    CopyFrame(s->snapshot, s->candidate, n, 1.0f);
  }
  // With slots back at 0, any level below 0 dB passes the candidate test in the next window.
  for (int32_t i = 0; i < window; ++i) history[i] = 0.0f;
  *counter = 0;
  return 1;
}

}  // namespace

extern "C" {

int32_t MORVIK_noise_db3(int32_t, float* floor, int32_t* counter, float* history, int32_t window, float level) {
  return FloorWithRiseLimit(floor, counter, history, window, level, -80.0f);
}

int32_t MORVIK_noise_dbvip(int32_t, float* floor, int32_t* counter, float* history, int32_t window, float level) {
  return FloorWithRiseLimit(floor, counter, history, window, level, -67.0f);
}

int32_t MORVIK_noise_db2(int32_t, float* floor, int32_t* counter, float* history, int32_t window, float level) {
  if (window < 1) return 0;
  if (level < *floor) {
    *floor = level;
    *counter = 0;
    return 1;
  }
  if (level > -50.0f && level > *floor + 18.0f) {
    *counter = 0;
    return 0;
  }
  if (*counter < 0 || *counter >= window) *counter = 0;
  history[(*counter)++] = level;
  if (*counter < window) return 0;
  const float m = WindowMin(history, window);
  *floor = m < 0.0f ? m : 0.0f;
  *counter = 0;
  return 1;
}

// The mirror of the floor trackers: it rises at once and falls only when a whole window has stayed
// at or below the maximum.
int32_t MORVIK_Max_dbCalcu(float* max, int32_t* counter, float* history, int32_t window, float level) {
  if (window < 1) return 0;
  if (level > *max) {
    *max = level;
    *counter = 0;
    return 1;
  }
  if (*counter < 0 || *counter >= window) *counter = 0;
  history[(*counter)++] = level;
  if (*counter < window) return 0;
  const float m = WindowMax(history, window);
  *max = m > -100.0f ? m : -100.0f;
  *counter = 0;
  return 1;
}

void MORVIK_NoiseFrameReset(MORVIK_NoiseFrameState* s) {
  std::memset(s, 0, sizeof(*s));
  // The cleared value 0 would count as an expired countdown, and the next call could adopt the
  // zeroed candidate as a floor of 0 dB.
  s->countdown = kCountdownIdle;
}

int32_t MORVIK_noise_db4(int32_t, float* floor, int32_t* counter, float* history, int32_t window, float level,
                         const int16_t* frame, int32_t n, MORVIK_NoiseFrameState* frames) {
  return FloorWithSnapshot(floor, counter, history, window, level, frame, n, frames, true);
}

int32_t MORVIK_noise_db5(int32_t, float* floor, int32_t* counter, float* history, int32_t window, float level,
                         const float* frame, int32_t n, MORVIK_NoiseFrameState* frames) {
  return FloorWithSnapshot(floor, counter, history, window, level, frame, n, frames, false);
}

}  // extern "C"

/*
 * Tracks echo activity in a caller's record, one call at a time. MORVIK_ESDetect_Simplex and
 * MORVIK_SCDetect_Simplex fill the working fields, and MORVIK_FB_Simplex then publishes them in
 * the output fields. The gain-rise check reads out_active as the previous feedback call left it,
 * so it reacts to activity published earlier.
 */
#include "dsp/agc/agc_echo_state.h"

#include <algorithm>
#include <cstring>

extern "C" {

int32_t MORVIK_ESDetect_Simplex(MORVIK_EchoState* es, int32_t e, int32_t d) {
  if (es == nullptr) return 0;
  if (e == 0) es->detection = d;
  const bool detected = (e == 0 && d == 1) || (e != 0 && es->detection == 1);
  if (detected) {
    es->active = 1;
    // After the last detection, nineteen further misses still report active; the twentieth brings
    // hold to 0 and clears it.
    es->hold = 20;
  } else {
    if (es->hold > 0) --es->hold;
    es->active = es->hold > 0 ? 1 : 0;
  }
  es->echo = e;
  if (e == 0)
    es->effective = 0;
  else
    es->effective = (e == 2 || es->active == 0) ? e : 0;
  return es->effective;
}

int32_t MORVIK_SCDetect_Simplex(MORVIK_EchoState* es, int32_t e, float x) {
  if (es == nullptr) return 0;
  const float limit = e == 1 ? 0.15f : 0.4f;
  es->sc_flag = (es->out_active >= 1 && x - es->reference > limit) ? 1 : 0;
  return es->sc_flag;
}

void MORVIK_FB_Simplex(MORVIK_EchoState* es, int32_t e) {
  if (es == nullptr) return;
  if (e < 1) {
    es->mode = 0;
    std::fill(es->adjust, es->adjust + 4, 0.0f);
    es->out_echo = 0;
    es->out_active = 0;
    es->out_effective = 0;
    return;
  }
  if (es->echo != 0)
    es->mode = 3;
  else
    es->mode = e == 1 ? 0 : e == 2 ? 2 : 0;
  const bool flag = es->sc_flag != 0;
  es->adjust[0] = flag ? -3.0f : 0.0f;
  es->adjust[1] = flag ? -4.0f : 0.0f;
  es->adjust[2] = flag ? -10.0f : 0.0f;
  es->adjust[3] = flag ? 200.0f : 0.0f;
  es->out_echo = es->echo;
  es->out_active = es->active;
  es->out_effective = es->effective;
}

int32_t MORVIK_ESdy(MORVIK_StaticCurve* curve, int32_t mode, float level_db, float k) {
  if (curve == nullptr || mode == 0) return 0;
  float level = level_db;
  if (mode == 2) {
    level = std::max(level_db, -40.0f) + 4.0f;
    k = 0.03f;
  }
  curve->points = 1;
  curve->x[0] = level;
  curve->y[0] = level;
  // k becomes the output slope above the point, since MORVIK_DynamicCalcu_API divides level − top
  // by level: −60 dB in mode 2 gives level −36, top −34.92 and slope 0.03.
  curve->top = level * (1.0f - k);
  return 1;
}

int32_t MORVIK_Capavgx_db_ESMOD(int32_t flag, int32_t mode) {
  if (mode == 2) return flag ? 3 : 2;
  if (mode == 1) return flag ? 3 : 0;
  return 0;
}

}  // extern "C"

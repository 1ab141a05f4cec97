// Noise spectrum estimator of the classic suppressor: minimum statistics over
// eight sub-windows with optimally smoothed power, feeding a presence-
// controlled recursive average. Runs once per frame on the caller's thread.
#include <cstring>

#include "dsp/ns/ns_inst.h"

namespace {

// Peak hold per bin: the noise estimate is the loudest power seen so far. A ratio of 1 lets the
// first tracked frame smooth at its full alpha.
void StartUp(const float* P, float* Nz, int32_t B, ULMA_NsInst* s) {
  for (int32_t k = 0; k < B; ++k) {
    s->ratio[k] = 1.0f;
    s->Psm[k] = s->Psm[k] > P[k] ? s->Psm[k] : P[k];
    s->Pmin[k] = s->Pmin[k] > P[k] ? s->Pmin[k] : P[k];
    Nz[k] = s->Pmin[k];
  }
}

}  // namespace

void MORVIK_ULMA_NoiseSpectrumVarEst(const float* P, float* Nz, int32_t B, ULMA_NsInst* s) {
  float E = 0.0f;
  for (int32_t k = 5; k < B; ++k) E += P[k];
  const int32_t fc = s->frame_counter;
  if (s->converge_mode == 0) {
    // Past frame_counter 49 quiet frames are counted too, so a silent stream also gets out of
    // start-up.
    if (fc > 49 || s->conv_counter > 9) {
      if (s->conv_counter < 1000000) s->conv_counter += 1;
    } else if (E > s->conv_thr) {
      s->conv_counter += 1;
    }
    if (s->conv_counter < 10) {
      StartUp(P, Nz, B, s);
      return;
    }
    // A frame below the threshold leaves Nz and every tracker as they were, so silence between
    // sounds can't pull the minima down.
    if (E < s->conv_thr) return;
  } else {
    // Start-up ends at the first (mode 1) or fifth frame with E above 100, or once frame_counter
    // reaches 6 or 10. Storing need + 1 makes later calls skip this block.
    const int32_t need = s->converge_mode == 1 ? 1 : 5;
    const int32_t limit = s->converge_mode == 1 ? 6 : 10;
    if (s->conv_counter <= need) {
      if (fc < limit && s->conv_counter < need) {
        if (E > 100.0f) s->conv_counter += 1;
        if (s->conv_counter < need) {
          StartUp(P, Nz, B, s);
          return;
        }
      }
      s->conv_counter = need + 1;
    }
  }

  float Pf[ULMA_NS_MAX_B];
  MORVIK_ULMA_smooth(P, Pf, MORVIK_ULMA_SmoothWin + 1, B);

  // Frame-wide correction of the smoothing factor.
  float sum_psm = 0.0f;
  float sum_pf = 0.0f;
  for (int32_t k = s->b100; k < B; ++k) {
    sum_psm += s->Psm[k];
    sum_pf += Pf[k];
  }
  // Psm still holds the previous frame here, so this has to come before the per-bin loop. r = 1
  // gives corr 1; r = 2 gives 0.5, raised to 0.7.
  const float r = sum_psm / (sum_pf > s->power_floor ? sum_pf : s->power_floor);
  float corr = 1.0f / ((r - 1.0f) * (r - 1.0f) + 1.0f);
  if (corr < 0.7f) corr = 0.7f;
  s->alpha_c = 0.7f * s->alpha_c + 0.3f * corr;

  // The per-bin loops below store every element unconditionally (a value
  // or the one it had), so that they vectorise; the values are the same.
  float* cur = s->sub_min[s->sub_idx];
  float* psm = s->Psm;
  int32_t* localFlag = s->local_flag;
  const float* ratio = s->ratio;
  const float alphaScale = s->alpha_max * s->alpha_c;
  for (int32_t k = 0; k < B; ++k) {
    const float q = ratio[k] - 1.0f;
    float alpha = alphaScale / (q * q + 1.0f);
    alpha = alpha < 0.3f ? 0.3f : alpha;
    const float smoothed = alpha * psm[k] + (1.0f - alpha) * Pf[k];
    psm[k] = smoothed;
    // The minima are tracked on doubled power, since a minimum lies below the mean; psm itself
    // stays undoubled.
    const float twice = 2.0f * smoothed;
    const bool lower = twice < cur[k];
    cur[k] = lower ? twice : cur[k];
    localFlag[k] = lower ? 1 : 0;
  }

  if (s->subwin_counter != s->V) {
    if (s->subwin_counter >= 2) {
      for (int32_t k = 0; k < B; ++k) {
        if (s->local_flag[k]) {
          s->long_flag[k] = 1;
          s->Pmin[k] = s->Pmin[k] < cur[k] ? s->Pmin[k] : cur[k];
        }
      }
    }
    s->subwin_counter += 1;
  } else {
    // The sub-window closes: Pmin becomes the minimum of all eight. Where it was lowered earlier
    // in this sub-window but not in this frame, a small rise is followed at once: m = 10 with cur
    // = 11 gives 11, with cur = 13 stays 10.
    for (int32_t k = 0; k < B; ++k) {
      if (s->local_flag[k]) s->long_flag[k] = 0;
      float m = s->sub_min[0][k];
      for (int32_t u = 1; u < 8; ++u) m = s->sub_min[u][k] < m ? s->sub_min[u][k] : m;
      s->Pmin[k] = m;
      if (s->long_flag[k] && cur[k] > m && cur[k] < 1.2f * m) s->Pmin[k] = cur[k];
      s->long_flag[k] = 0;
    }
    s->subwin_counter = 1;
    s->sub_idx = (s->sub_idx + 1) % 8;
    float* next = s->sub_min[s->sub_idx];
    for (int32_t k = 0; k < B; ++k) next[k] = 1e32f;
  }

  const float thr = s->presence_thr;
  const float floor = s->power_floor, overest = s->overest;
  float* pmin = s->Pmin;
  float* nsm = s->Nsm;
  float* ratios = s->ratio;
  for (int32_t k = 0; k < B; ++k) {
    const float p = psm[k];
    const float m = p < pmin[k] ? p : pmin[k];
    pmin[k] = m;
    float r = p / (m > floor ? m : floor);
    r = r < 0.01f ? 0.01f : (r > 100.0f ? 100.0f : r);
    ratios[k] = r;
    // With thr 1.6, r = 1.2 gives absent 0.5 and a = 0.925. Above thr a is 1 and the noise
    // estimate stands still.
    const float between = (thr - r) / (thr - 0.8f);
    const float absent = r > thr ? 0.0f : (r < 0.8f ? 1.0f : between);
    const float a = 0.85f + 0.15f * (1.0f - (absent < 0.99f ? absent : 0.99f));
    const float n = a * nsm[k] + (1.0f - a) * p;
    nsm[k] = n;
    // overest scales only the output; inside the recursion it would compound from frame to frame.
    Nz[k] = overest * n;
  }
}

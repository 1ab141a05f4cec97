#include "dsp/aec/residual_echo.h"

#include <cmath>

#include "dsp/ns/ns_inst.h"

namespace {
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

float MORVIK_ULMA_ResidualEchoEst(const float* P, const float* Y, int32_t bins, ULMA_NsInst* ns) {
  float* R = ns->R;
  float c0 = (ns->music_mode >= 1 && ns->builtin_mode == 0) ? 32.0f : 16.0f;
  if (ns->echo_state == 2 || ns->echo_state == 3) c0 = 8.0f;
  if (ns->echo_state == 4) c0 = 4.0f;
  float E[ULMA_NS_MAX_B];
  float G[ULMA_NS_MAX_B];
  const int32_t smooth_from = ns->b500p;
  for (int32_t k = 0; k < bins; ++k) {
    float& S = ns->res_S[k];
    S = (!(ns->phi > 0.0f) || k < smooth_from) ? Y[k] : 0.98f * S + 0.02f * Y[k];
    if (S > P[k]) S = P[k];
    E[k] = Y[k] > S ? Y[k] : S;
    const float g = P[k] / (E[k] + 1e-10f);
    G[k] = g < c0 ? g : c0;
  }
  const int32_t lo = ns->b100p;
  const int32_t hi = ns->b1500p < bins ? ns->b1500p : bins;
  float sP = 0.0f, sW = 0.0f, sN = 0.0f;
  for (int32_t k = lo; k < hi; ++k) {
    ns->res_U[k] = 0.85f * ns->res_U[k] + 0.15f * (P[k] - G[k] * E[k]);
    ns->res_V[k] = 0.85f * ns->res_V[k] + 0.15f * P[k];
    sP += P[k];
    sW += P[k] * ns->res_U[k] / (ns->res_V[k] + 1e-10f);
    sN += ns->Nz[k];
  }
  ns->Ps = 0.9f * ns->Ps + 0.1f * sP;
  ns->Ws = 0.9f * ns->Ws + 0.1f * sW;
  ns->Ns = 0.9f * ns->Ns + 0.1f * sN;
  const float q = ns->Ws / (ns->Ps + 1e-10f);
  const float width_floor = static_cast<float>(hi - lo) * 1000.0f;
  const float q2 = ns->Ws / (ns->Ns > width_floor ? ns->Ns : width_floor);
  const float L = 10.0f * std::log10(q > 1e-10f ? q : 1e-10f);
  const float g1 = Clamp(std::pow(10.0f, (-1.5f * L - 9.0f) / 10.0f), 2.0f, 64.0f);
  const float g2 = Clamp(std::pow(10.0f, (-0.75f * L - 4.5f) / 10.0f), 1.0f, 4.0f);
  const bool strong = q > 0.1f && q2 > 43.0f;
  // The g1 rule outside echo states 3 and 4, the g2 rule inside; the low
  // bins take the g1 rule only when no hardware echo canceller runs.
  const float g1_cap = (strong && g1 > 4.0f) ? 4.0f : g1;
  const float g2_cap = (strong && g2 > 2.0f) ? 2.0f : g2;
  const bool g1_rule = ns->echo_state < 3 || ns->echo_state > 4;
  float upper = g1_rule ? g1_cap : g2_cap;
  float lower = (g1_rule && ns->hw3a == 0) ? g1_cap : g2_cap;
  if (ns->delay_drift_hold != 0) {
    ns->delay_drift_hold -= 1;
    upper = lower = 64.0f;
  }
  if (ns->speaker_switch_hold > 0) {
    ns->speaker_switch_hold -= 1;
    upper = lower = 64.0f;
  }
  for (int32_t k = 0; k < bins; ++k) {
    const float cap = k < 16 ? lower : upper;
    const float g = P[k] / (E[k] + 1e-10f);
    R[k] = E[k] * (g < cap ? g : cap);
  }
  return upper;
}

void MORVIK_ULMA_CNG_NoiseEst(const float* S, float* C, float* M, int32_t* counter, int32_t bins,
                              const ULMA_NsInst* ns) {
  const int32_t f = ns->frame_counter;
  if (f < 11) {
    for (int32_t k = 0; k < bins; ++k) {
      C[k] = 0.9f * C[k] + 0.1f * S[k];
      M[k] = 0.9f * M[k] + 0.1f * S[k];
    }
  }
  const int32_t T = f < 10 ? 200 : (f < 1000 ? 400 : 1000);
  const int32_t before = (*counter)++;
  if (before >= T) {
    for (int32_t k = 0; k < bins; ++k) {
      C[k] = 0.1f * M[k] + 0.9f * C[k];
      M[k] = S[k];
    }
    *counter = 0;
  }
  for (int32_t k = 0; k < bins; ++k) {
    if (S[k] < C[k]) C[k] = 0.1f * S[k] + 0.9f * C[k];
    if (S[k] < M[k]) M[k] = S[k];
  }
}

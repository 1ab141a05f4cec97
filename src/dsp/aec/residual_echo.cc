#include "dsp/aec/residual_echo.h"

#include <cmath>

#include "dsp/ns/ns_inst.h"

namespace {
float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The linear filter models the first 64 ms of the echo path; a room's
// reverberation goes on past that, and what lies beyond comes through the
// linear stage untouched. Its power follows the echo estimate of earlier
// frames: kTailDecay20 per 20 ms frame (a 300 ms reverberation time),
// summed from the filter's span on. The gain from that sum to what the
// linear stage leaves is learnt per bin while the far end talks, following
// the lower edge of the ratio (quick down, slow up) so that a near talker
// over the echo raises it little. The term joins the estimate unscaled by
// the residual cap. In a diffuse room (RT60 200 ms) it took echo removal
// past the start from 29-39 dB to 39-72 dB; a gain bound of 1 rather than
// 0.5 took 0.2 dB more of a talker in double talk for no more echo removed.
constexpr float kTailDecay20 = 0.4f;
constexpr float kTailSpanMs = 64.0f;
constexpr float kTailGainMax = 0.5f;
constexpr float kTailUp = 0.02f, kTailDown = 0.2f;

void LateEcho(const float* P, const float* Y, int32_t bins, ULMA_NsInst* ns, float* T) {
  const int32_t ms = ns->frame_ms > 0 ? ns->frame_ms : 20;
  int32_t lag = static_cast<int32_t>((kTailSpanMs + 0.5f * ms) / ms);
  lag = lag < 1 ? 1 : (lag > ULMA_NS_TAIL_LAG ? ULMA_NS_TAIL_LAG : lag);
  const float decay = std::pow(kTailDecay20, static_cast<float>(ms) / 20.0f);
  float* oldest = ns->tail_recent[lag - 1];
  // Learnt only while the linear stage takes 6 dB or more off the capture:
  // what it leaves is then echo, not a near talker.
  const bool far = (ns->echo_flag[1] != 0 || ns->echo_flag[2] != 0) && ns->erle_s > 6.0f;
  for (int32_t k = 0; k < bins; ++k) {
    float& late = ns->tail_late[k];
    late = decay * late + oldest[k];
    float& g = ns->tail_gain[k];
    if (far && late > 4.0f * ns->Nz[k] + 1.0f) {
      const float r = Clamp(P[k] / late, 0.0f, kTailGainMax);
      g += (r < g ? kTailDown : kTailUp) * (r - g);
    }
    T[k] = g * late;
  }
  for (int32_t f = lag - 1; f > 0; --f) {
    float* t = ns->tail_recent[f];
    ns->tail_recent[f] = ns->tail_recent[f - 1];
    ns->tail_recent[f - 1] = t;
  }
  for (int32_t k = 0; k < bins; ++k) ns->tail_recent[0][k] = Y[k];
}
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
  }
  float T[ULMA_NS_MAX_B];
  LateEcho(P, Y, bins, ns, T);
  for (int32_t k = 0; k < bins; ++k) {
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
    // The late echo joins the estimate as it is, not scaled up by the cap.
    if (T[k] > R[k]) R[k] = T[k] < P[k] ? T[k] : P[k];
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

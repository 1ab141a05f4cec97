#include "dsp/aec/block_aec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dsp/kernels/vector_kernels.h"

namespace {

constexpr int32_t kN = ULMA_AEC_N;
constexpr int32_t kN2 = 2 * ULMA_AEC_N;
constexpr int32_t kK = ULMA_AEC_K;

// Spectrum (scaled by 1/2N) of 2N samples, split layout.
void Spectrum(MORVIK_ULMA_Aec* a, const float* x, float* split) {
  float packed[kN2 + 2];
  MORVIK_dsp_fft_forward(a->fft, x, packed);
  const float scale = 1.0f / kN2;
  for (int32_t k = 0; k < kK; ++k) {
    split[k] = packed[2 * k] * scale;
    split[kK + k] = packed[2 * k + 1] * scale;
  }
}

// Samples of a split spectrum (the backward transform scaled by 2N).
void Inverse(MORVIK_ULMA_Aec* a, const float* split, float* x) {
  float packed[kN2 + 2];
  for (int32_t k = 0; k < kK; ++k) {
    packed[2 * k] = split[k];
    packed[2 * k + 1] = split[kK + k];
  }
  MORVIK_dsp_fft_backward(a->fft, packed, x);
  for (int32_t i = 0; i < kN2; ++i) x[i] *= static_cast<float>(kN2);
}

// The far spectra of `count` blocks (oldest first) through the far end's
// pre-emphasis and windows, the first block warming both up: entry 0 of
// `spectra` the newest. `window` receives the last window and `previous` the
// last sample. False when a block is missing.
bool FarSpectra(MORVIK_ULMA_Aec* a, const int16_t* const* blocks, int32_t count, float* spectra, float* window,
                float* previous) {
  const int32_t stride = 2 * kK;
  std::memset(window, 0, sizeof(float) * kN2);
  float last = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    if (blocks[i] == nullptr) return false;
    std::memmove(window, window + kN, sizeof(float) * kN);
    for (int32_t n = 0; n < kN; ++n) {
      window[kN + n] = blocks[i][n] - a->pre * last;
      last = blocks[i][n];
    }
    if (i >= 1) Spectrum(a, window, spectra + (count - 1 - i) * stride);
  }
  *previous = last;
  return true;
}

void Power(const float* split, float* p) {
  for (int32_t k = 0; k < kK; ++k) p[k] = split[k] * split[k] + split[kK + k] * split[kK + k];
}

// Keeps only the first N taps of a partition (gradient constraint): back to
// the time domain, clear the second half, forward again. The same arithmetic
// as MORVIK_aec_ifft/MORVIK_aec_fft on the packed layout, on the record's plan.
void Constrain(MORVIK_ULMA_Aec* a, float* W) {
  float x[kN2];
  Inverse(a, W, x);
  for (int32_t i = kN; i < kN2; ++i) x[i] = 0.0f;
  Spectrum(a, x, W);
  W[kK] = 0.0f;
  W[kK + kN] = 0.0f;
}

// An echo path returns little more than the loudspeaker plays, so no bin of
// the echo estimate may be louder than kMaxEchoGain times the far end's level
// in that bin over the filter's span. A filter fitted past that (a steady
// near-end tone or hum with a faint copy of itself in the far end, such as
// the other side's canceller returning it) would subtract the near end
// itself. Returns whether a bin was scaled back.
// 2 lets a steady far end's echo reach 8 times its level (+18 dB) and the
// first block of an onset twice (+6 dB); the echo tests' paths, a hot device
// echo among them, stay below it (ERLE unchanged), while 1 cut their ERLE by
// 3 to 7 dB.
constexpr float kMaxEchoGain = 2.0f;

bool LimitEchoGain(const MORVIK_ULMA_Aec* a, float* Y) {
  float far[kK] = {};
  for (int32_t p = 0; p < a->P; ++p) {
    const float* re = a->far_spec + p * 2 * kK;
    const float* im = re + kK;
    for (int32_t k = 0; k < kK; ++k) far[k] += re[k] * re[k] + im[k] * im[k];
  }
  bool limited = false;
  for (int32_t k = 0; k < kK; ++k) {
    const float echo = Y[k] * Y[k] + Y[kK + k] * Y[kK + k];
    const float limit = kMaxEchoGain * kMaxEchoGain * far[k];
    if (echo <= limit) continue;
    const float scale = std::sqrt(limit / echo);
    Y[k] *= scale;
    Y[kK + k] *= scale;
    limited = true;
  }
  return limited;
}

int16_t Saturate(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

// The step below starts from the filter's own echo estimate, which is empty
// at the start: the filter then needs ~100 ms of far-end talk to bootstrap,
// and the echo of the first syllables passes. For the first kStartBlocks
// blocks (0.5 s at 16 kHz) after the far end was aligned to a found delay,
// each bin steps at least as a normalised LMS of step kStartStep would
// (normalised by the far end's power over the partitions, weighted as the
// update weights them; kStartFloor of the mean across bins keeps quiet bins
// from taking huge steps). With the coarse delay from the first syllables it
// took 1 to 17 dB more echo off the first half second at 40 to 80 ms of bulk
// delay (the quicker coarse delay alone lost up to 2.5 dB), the near talker
// in double talk where it was. 0.3 and 0.4 took up to 1 dB more, but the
// device route's near talker then followed its clean envelope less
// (correlation 0.96 -> 0.93). Before a delay is found the floor cost the
// echo-only call with the suppressor on 20 dB, so it waits for one. A filter
// moved to a new delay mid-call starts over from nothing the same way.
// A first placement found under a talking near end keeps the floor twice as
// long: adapting under a talker who talks from the first moment, the filter
// had not learnt the echo of the talker's pauses 0.6-1 s into the call and
// let it through (7.8 dB removed there at the worst far-end phase, 17.1 dB
// with the floor held for a second, the talker kept as before). Held that
// long after every first placement it cost a later delay step under a
// talker 3 dB of echo removal; a filter moved mid-call keeps the shorter
// floor.
constexpr float kStartStep = 0.2f, kStartFloor = 0.1f;
constexpr int32_t kStartBlocks = 125, kUnderTalkerStartBlocks = 250;

void StartStepFloor(MORVIK_ULMA_Aec* a, const float* pw) {
  const int32_t stride = 2 * kK;
  float power[kK];
  float mean = 0.0f;
  for (int32_t k = 0; k < kK; ++k) {
    float v = 0.0f;
    for (int32_t p = 0; p < a->P; ++p) {
      const float* re = a->far_spec + p * stride;
      v += pw[p] * (re[k] * re[k] + re[kK + k] * re[kK + k]);
    }
    power[k] = v;
    mean += v;
  }
  mean /= static_cast<float>(kK);
  for (int32_t k = 0; k < kK; ++k) {
    const float floor = kStartStep / (power[k] + kStartFloor * mean + 1.0f);
    if (a->mu[k] < floor) a->mu[k] = floor;
  }
}

}  // namespace

extern "C" {

int32_t MORVIK_ULMA_Aec_Creat(MORVIK_ULMA_Aec** out) {
  if (out == nullptr) return -1;
  *out = static_cast<MORVIK_ULMA_Aec*>(std::calloc(1, sizeof(MORVIK_ULMA_Aec)));
  return *out != nullptr ? 0 : -1;
}

int32_t MORVIK_ULMA_Aec_Init(MORVIK_ULMA_Aec* a, int32_t N, int32_t P, int32_t rate) {
  if (a == nullptr || N > kN || P > ULMA_AEC_P || N < 1 || P < 2 || rate <= 0) return -1;
  if (MORVIK_aec_fft_init(2 * N) != 0) return -1;
  if (a->fft != nullptr) MORVIK_dsp_fft_close(a->fft);
  std::memset(a, 0, sizeof(*a));
  a->N = N;
  a->N2 = 2 * N;
  a->P = P;
  a->rate = rate;
  a->t_n = static_cast<float>(N) / rate;
  a->t_2n = 2.0f * N / rate;
  a->t_half = static_cast<float>(N) / (2.0f * rate);
  a->pre = 0.9f;
  a->c = a->s2 = 1.0f;
  for (float& m : a->mu) m = 1.0f;
  for (float& w : a->pw_init) w = 0.9f;
  a->fft = MORVIK_dsp_fft_open(2 * N);
  if (a->fft == nullptr) return -1;
  a->startup = 1;
  a->start_mute = 1;
  a->G = 1.2f;
  a->level = -9999;
  return 0;
}

int32_t MORVIK_ULMA_Aec_Free(MORVIK_ULMA_Aec* a) {
  if (a == nullptr) return -1;
  if (a->fft != nullptr) MORVIK_dsp_fft_close(a->fft);
  std::free(a);
  return 0;
}

void MORVIK_ULMA_aec_reset(MORVIK_ULMA_Aec* a) {
  a->divergence = 0;
  std::memset(a->W, 0, sizeof(a->W));
  a->kept = 0;
  std::memset(a->far_spec, 0, sizeof(a->far_spec));
  for (float& m : a->mu) m = 1.0f;
  std::memset(a->A, 0, sizeof(a->A));
  std::memset(a->Bs, 0, sizeof(a->Bs));
  std::memset(a->err_spec, 0, sizeof(float) * kN2);
  std::memset(a->far, 0, sizeof(a->far));
  a->deemph = a->prev_far = a->prev_near = 0.0f;
  a->c = a->s2 = 1.0f;
  for (float& w : a->pw_init) w = 0.9f;
  a->far_active = 0;
}

void MORVIK_Aec_Set_SpeakerSwitch(MORVIK_ULMA_Aec* a) {
  if (a != nullptr) a->speaker_switch_hold = 100;
}

void MORVIK_Aec_set_reset_flag(MORVIK_ULMA_Aec* a) {
  if (a != nullptr) a->reset_request = 1;
}

void MORVIK_Aec_RearmStart(MORVIK_ULMA_Aec* a) {
  if (a == nullptr) return;
  a->placed = 0;
  a->placed_blocks = 0;
  a->replaced = 0;
  a->under_talker = 0;
}
void MORVIK_ULMA_Aec_Realign(MORVIK_ULMA_Aec* a, int32_t blocks) {
  if (a == nullptr || blocks == 0) return;
  const int32_t P = a->P, stride = 2 * kK;
  if (blocks >= P || blocks <= -P) {
    a->reset_request = 1;
    return;
  }
  // Partition p holds the lag (applied delay + p) blocks; the far spectra
  // history moves with it. Lags the span gains start empty.
  const size_t keepW = static_cast<size_t>((P - std::abs(blocks)) * stride);
  const size_t keepX = static_cast<size_t>((P + 1 - std::abs(blocks)) * stride);
  const size_t gap = static_cast<size_t>(std::abs(blocks) * stride);
  if (blocks > 0) {
    std::memmove(a->W, a->W + gap, sizeof(float) * keepW);
    std::memset(a->W + keepW, 0, sizeof(float) * gap);
    std::memmove(a->far_spec, a->far_spec + gap, sizeof(float) * keepX);
    std::memset(a->far_spec + keepX, 0, sizeof(float) * gap);
  } else {
    std::memmove(a->W + gap, a->W, sizeof(float) * keepW);
    std::memset(a->W, 0, sizeof(float) * gap);
    std::memmove(a->far_spec + gap, a->far_spec, sizeof(float) * keepX);
    std::memset(a->far_spec, 0, sizeof(float) * gap);
  }
  // The last error belongs to the old alignment.
  std::memset(a->err_spec, 0, sizeof(a->err_spec));
}

void MORVIK_ULMA_Aec_KeepTaps(MORVIK_ULMA_Aec* a) {
  if (a == nullptr) return;
  std::memcpy(a->W_kept[1], a->W_kept[0], sizeof(a->W_kept[0]));
  std::memcpy(a->W_kept[0], a->W, sizeof(a->W));
  a->kept = a->kept < 2 ? a->kept + 1 : 2;
}

void MORVIK_ULMA_Aec_Repoint(MORVIK_ULMA_Aec* a, const int16_t* const* blocks, int32_t count, int32_t taps) {
  if (a == nullptr || a->fft == nullptr || blocks == nullptr || count != a->P + 2 || taps < 0 || taps > a->kept)
    return;
  if (taps > 0) std::memcpy(a->W, a->W_kept[taps - 1], sizeof(a->W));
  float previous = 0.0f;
  if (!FarSpectra(a, blocks, count, a->far_spec, a->far, &previous)) return;
  a->prev_far = previous;
  // The last error belongs to the old alignment.
  std::memset(a->err_spec, 0, sizeof(a->err_spec));
}

float MORVIK_ULMA_Aec_Trial(MORVIK_ULMA_Aec* a, const int16_t* const* far, const int16_t* const* near, int32_t count,
                            int32_t taps) {
  if (a == nullptr || a->fft == nullptr || far == nullptr || near == nullptr || count < 1 ||
      count > ULMA_AEC_TRIAL_BLOCKS || taps < 0 || taps > a->kept)
    return -1.0f;
  const float* W = taps == 0 ? a->W : a->W_kept[taps - 1];
  const int32_t P = a->P, stride = 2 * kK, farCount = P + 1 + count;
  float spectra[(ULMA_AEC_P + ULMA_AEC_TRIAL_BLOCKS) * 2 * ULMA_AEC_K];
  float window[kN2], previous = 0.0f;
  if (!FarSpectra(a, far, farCount, spectra, window, &previous)) return -1.0f;
  // spectra holds the newest block first: test block t (0 the oldest) pairs
  // partition p with entry (count - 1 - t + p).
  float nearPrevious = 0.0f, in = 0.0f, left = 0.0f;
  for (int32_t i = 0; i < kN; ++i) nearPrevious = near[0][i];
  for (int32_t t = 0; t < count; ++t) {
    if (near[t + 1] == nullptr) return -1.0f;
    float Y[2 * kK], y[kN2];
    std::memset(Y, 0, sizeof(Y));
    MORVIK_fir_conv_cpx(spectra + (count - 1 - t) * stride, W, P, kK, Y);
    Inverse(a, Y, y);
    for (int32_t i = 0; i < kN; ++i) {
      const float x = near[t + 1][i] - a->pre * nearPrevious;
      nearPrevious = near[t + 1][i];
      const float e = x - y[kN + i];
      in += x * x;
      left += e * e;
    }
  }
  return in > 0.0f ? left / in : -1.0f;
}

void MORVIK_ULMA_Aec_ProcessBlock(MORVIK_ULMA_Aec* a, const int16_t* near, const int16_t* far, int16_t* out) {
  if (a == nullptr || a->fft == nullptr || near == nullptr || far == nullptr || out == nullptr) return;
  const int32_t P = a->P;
  const int32_t stride = 2 * kK;
  // 1–2. Reset request and pre-emphasis.
  a->block_counter += 1;
  if (a->reset_request) {
    MORVIK_ULMA_aec_reset(a);
    a->reset_request = 0;
  }
  std::memmove(a->far, a->far + kN, sizeof(float) * kN);
  for (int32_t i = 0; i < kN; ++i) {
    a->near[i] = near[i] - a->pre * a->prev_near;
    a->prev_near = near[i];
    a->far[kN + i] = far[i] - a->pre * a->prev_far;
    a->prev_far = far[i];
  }
  // 3. Far spectra history.
  std::memmove(a->far_spec + stride, a->far_spec, sizeof(float) * static_cast<size_t>(P * stride));
  Spectrum(a, a->far, a->far_spec);
  // 4. First echo estimate.
  float Y[2 * kK];
  float y[kN2];
  std::memset(Y, 0, sizeof(Y));
  MORVIK_fir_conv_cpx(a->far_spec, a->W, P, kK, Y);
  Inverse(a, Y, y);
  float e1[kN];
  for (int32_t i = 0; i < kN; ++i) e1[i] = a->near[i] - y[kN + i];
  const float E1 = MORVIK_vector_energy(e1, kN);
  // 5. Partition weights.
  float pw[ULMA_AEC_P];
  float norms[ULMA_AEC_P];
  float m = 1e-10f;
  for (int32_t p = 0; p < P; ++p) {
    norms[p] = std::sqrt(MORVIK_vector_energy(a->W + p * stride, stride) + 1e-10f);
    m = norms[p] > m ? norms[p] : m;
  }
  float gsum = 0.0f;
  for (int32_t p = 0; p < P; ++p) gsum += norms[p] + 0.1f * m;
  for (int32_t p = 0; p < P; ++p) pw[p] = 0.99f * (norms[p] + 0.1f * m) / (1e-10f + gsum);
  // 6. Update with the previous block's error against the previous far spectra.
  MORVIK_mul_conj(a->far_spec, a->err_spec, a->W, a->mu, pw, P, kK);
  // 7. Gradient constraint on partition 0 and one rotating partition.
  Constrain(a, a->W);
  const int32_t j = 1 + a->block_counter % (P - 1);
  Constrain(a, a->W + j * stride);
  // 8. Second estimate and output.
  std::memset(Y, 0, sizeof(Y));
  MORVIK_fir_conv_cpx(a->far_spec, a->W, P, kK, Y);
  Inverse(a, Y, y);
  // The output subtracts the estimate limited to what an echo path can
  // return; the filter adapts on its own estimate as before.
  float yOut[kN2];
  const float* subtracted = y;
  if (LimitEchoGain(a, Y)) {
    Inverse(a, Y, yOut);
    subtracted = yOut;
  }
  float e2[kN];
  float E2 = 0.0f, EY = 0.0f, C = 0.0f;
  for (int32_t i = 0; i < kN; ++i) {
    e2[i] = a->near[i] - y[kN + i];
    a->deemph = a->near[i] - subtracted[kN + i] + a->pre * a->deemph;
    out[i] = Saturate(a->deemph);
    E2 += e2[i] * e2[i];
    EY += y[kN + i] * y[kN + i];
    C += e2[i] * y[kN + i];
  }
  float buf[kN2];
  std::memset(buf, 0, sizeof(float) * kN);
  std::memcpy(buf + kN, e2, sizeof(e2));
  Spectrum(a, buf, a->err_spec);
  std::memcpy(buf + kN, y + kN, sizeof(float) * kN);
  float ys[2 * kK];
  Spectrum(a, buf, ys);
  float Se[kK], Sy[kK];
  Power(a->err_spec, Se);
  Power(ys, Sy);
  const float EN = MORVIK_vector_energy(a->near, kN);
  const float EF = MORVIK_vector_energy(a->far + kN, kN);
  // 9. Divergence.
  const float big = kN2 * 1e9f;
  const bool bad = !std::isfinite(E2) || !std::isfinite(EY) || !std::isfinite(EF) || E2 < 0 || EY < 0 || EF < 0;
  if (((E1 >= big || EY >= big || EF >= big) && E1 > 6.0f * (EN + 1.0f)) || bad) {
    a->divergence += 50;
    std::memset(out, 0, sizeof(int16_t) * kN);
  } else if (E1 > 100.0f * (EN + 1.0f)) {
    a->divergence += 1;
  } else {
    a->divergence = 0;
  }
  if (a->divergence >= 50) {
    MORVIK_ULMA_aec_reset(a);
    return;
  }
  // 10. Step sizes for the next block.
  const float alpha = 0.35f / P;
  float sx_sum = 0.0f, sy_sum = 0.0f;
  for (int32_t k = 0; k < kK; ++k) {
    const float re = a->far_spec[k], im = a->far_spec[kK + k];
    const float sx = (k == 0 || k == kN) ? re * re : re * re + im * im;
    a->Px[k] = (1 - alpha) * a->Px[k] + alpha * sx + 1.0f;
    a->Pe[k] = (1 - alpha) * a->Pe[k] + alpha * Se[k] + 1.0f;
    sx_sum += sx;
    sy_sum += Sy[k];
  }
  a->Qx = (1 - alpha) * a->Qx + alpha * sx_sum + 1.0f;
  a->Qy = (1 - alpha) * a->Qy + alpha * sy_sum + 1.0f;
  float beta;
  if (a->startup == 0 && a->hang <= 9) {
    beta = a->Qx / a->Qy * 0.05f;
    beta = beta < 0.001f ? 0.001f : (beta > 0.1f ? 0.1f : beta);
    a->G = 1.2f;
  } else {
    beta = 1e-5f;
    a->G = 1.5f;
  }
  if (a->level == 4) {
    a->G = 0.5f;
    beta = 0.1f;
  }
  const float E2p = E2 > kN2 * 100.0f ? E2 : kN2 * 100.0f;
  float num = 1.0f, den = 1.0f;
  const float t = a->t_n;
  for (int32_t k = kN; k >= 0; --k) {
    num += (Se[k] - a->A[k]) * (Sy[k] - a->Bs[k]);
    den += (Sy[k] - a->Bs[k]) * (Sy[k] - a->Bs[k]);
    a->A[k] = t * Se[k] + (1 - t) * a->A[k];
    a->Bs[k] = t * Sy[k] + (1 - t) * a->Bs[k];
  }
  const float ra = EY * kN2 / a->rate;
  const float rb = E2p * kN / (2.0f * a->rate);
  const float r = (ra < rb ? ra : rb) / E2p;
  const float sd = std::sqrt(den);
  a->c = r * num / sd + (1 - r) * a->c;
  a->s2 = r * sd + (1 - r) * a->s2;
  if (a->s2 < 1.0f) a->s2 = 1.0f;
  a->c = a->c < 0.005f * a->s2 ? 0.005f * a->s2 : (a->c > a->s2 ? a->s2 : a->c);
  a->h = a->c / a->s2;
  float rho = (2.0f * EF * 0.0001f + 3.0f * a->h * EY) / E2p;
  const float rho2 = C * C / (E2p * EY + 1.0f);
  rho = rho > rho2 ? rho : rho2;
  if (rho > 0.3f) rho = 0.3f;
  if (a->speaker_switch_hold != 0) {
    a->speaker_switch_hold -= 1;
    a->far_active = 0;
    a->startup = 1;
    a->far_total = 0;
    a->start_mute = 1;
  }
  for (int32_t k = 0; k <= kN; ++k) {
    const float s = Se[k] + 1.0f;
    const float hs = a->h * Sy[k];
    const float lim = 0.3f * s;
    a->mu[k] = a->G * (0.3f * rho * s + 0.7f * (hs < lim ? hs : lim)) / (s * (beta * a->Pe[k] + a->Px[k]));
  }
  const int32_t startBlocks = a->under_talker && !a->replaced ? kUnderTalkerStartBlocks : kStartBlocks;
  if (a->placed && a->placed_blocks < startBlocks) {
    a->placed_blocks += 1;
    if ((a->startup || a->replaced) && a->level != 4 && a->speaker_switch_hold == 0) StartStepFloor(a, pw);
    // A moved filter's floor ends with the shorter span.
    if (a->replaced && a->placed_blocks == kStartBlocks) {
      a->replaced = 0;
      a->placed_blocks = kUnderTalkerStartBlocks;
    }
  }
}

}  // extern "C"

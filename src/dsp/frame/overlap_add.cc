/*
 * Cuts a sample stream into overlapping windowed frames and adds processed frames back into a
 * stream. Analysis keeps the recent input and synthesis keeps the unfinished output, each in its
 * own buffer of the shared state, and both move on by one hop per call. The public entry points
 * differ only in the sample conversion they hand to the two templates. The window is applied on
 * both sides, so its squares, not its values, have to add up to one where frames overlap.
 */
#include "dsp/frame/overlap_add.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double kPi = 3.14159265358979323846;

// For n = 4 and h = 2 the window is 0, 0.707, 1, 0.707. Its squares 0, 0.5, 1, 0.5 add up to 1 at
// a distance of one hop: 0 + 1 and 0.5 + 0.5. With h = n the taper is 0, neither branch is taken
// and every weight stays 1, which also avoids dividing by zero.
void FillWindow(float* w, int32_t n, int32_t h) {
  const int32_t taper = n - h;
  for (int32_t i = 0; i < n; ++i) {
    double value = 1.0;
    if (i < taper) {
      value = std::sqrt((1.0 - std::cos(kPi * i / taper)) / 2.0);
    } else if (i >= h && i >= taper && taper > 0) {
      value = std::sqrt((1.0 - std::cos(kPi * (n - i) / taper)) / 2.0);
    }
    w[i] = static_cast<float>(value);
  }
}

MORVIK_OverlapState* Open(int32_t n, int32_t h) {
  // A hop longer than the frame would make n - h negative, and that difference serves as an offset
  // and a byte count below.
  if (n <= 0 || h <= 0 || h > n) return nullptr;
  auto* s = static_cast<MORVIK_OverlapState*>(std::calloc(1, sizeof(MORVIK_OverlapState)));
  if (s == nullptr) return nullptr;
  s->frame_length = n;
  s->hop_length = h;
  s->window = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
  s->analysis = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
  s->synthesis = static_cast<float*>(std::calloc(static_cast<size_t>(n), sizeof(float)));
  // Close copes with a partly built state, because free ignores the null pointers.
  if (s->window == nullptr || s->analysis == nullptr || s->synthesis == nullptr) {
    MORVIK_OverlapClose(s);
    return nullptr;
  }
  FillWindow(s->window, n, h);
  return s;
}

template <typename In, typename Convert>
void Analysis(MORVIK_OverlapState* s, const In* in, float* frame, Convert convert) {
  if (s == nullptr) return;
  const int32_t n = s->frame_length;
  const int32_t h = s->hop_length;
  float* buffer = s->analysis;
  for (int32_t k = 0; k < h; ++k) buffer[n - h + k] = convert(in[k]);
  for (int32_t i = 0; i < n; ++i) frame[i] = buffer[i] * s->window[i];
  // The kept samples move to the front; the last h slots hold stale values until the next call
  // overwrites them. The ranges can overlap, hence memmove.
  std::memmove(buffer, buffer + h, sizeof(float) * static_cast<size_t>(n - h));
}

template <typename Out, typename Convert>
void Synthesis(MORVIK_OverlapState* s, const float* frame, Out* out, Convert convert) {
  if (s == nullptr) return;
  const int32_t n = s->frame_length;
  const int32_t h = s->hop_length;
  float* acc = s->synthesis;
  // Once this frame is added, the first h sums are complete, since the next frame starts h samples
  // later.
  for (int32_t i = 0; i < n; ++i) acc[i] += frame[i] * s->window[i];
  for (int32_t k = 0; k < h; ++k) out[k] = convert(acc[k]);
  std::memmove(acc, acc + h, sizeof(float) * static_cast<size_t>(n - h));
  // The freed tail must be zero because the next frame is added onto it.
  std::memset(acc + (n - h), 0, sizeof(float) * static_cast<size_t>(h));
}

// NaN is tested first, since it would fail both range checks and reach the cast, which is
// undefined for it.
int16_t Clamp16(double rounded) {
  if (rounded != rounded) return 0;  // NaN
  if (rounded < -32768.0) return -32768;
  if (rounded > 32767.0) return 32767;
  return static_cast<int16_t>(rounded);
}

// Half away from zero: floor(x + 0.5) for x ≥ 0, ceil(x − 0.5) otherwise.
double RoundHalfAway(double x) { return x >= 0.0 ? std::floor(x + 0.5) : std::ceil(x - 0.5); }
// Here x + 0.5f is itself rounded to float, so results can differ from the double form.
float RoundHalfAwayF(float x) { return x >= 0.0f ? std::floor(x + 0.5f) : std::ceil(x - 0.5f); }

}  // namespace

extern "C" {

MORVIK_OverlapState* MORVIK_OverlapOpen(int32_t frame_length, int32_t hop_length) {
  return Open(frame_length, hop_length);
}

MORVIK_OverlapState* MORVIK_ulma_overlap_open(int32_t frame_length, int32_t hop_length) {
  return Open(frame_length, hop_length);
}

void MORVIK_OverlapClose(MORVIK_OverlapState* state) {
  if (state == nullptr) return;
  std::free(state->window);
  std::free(state->analysis);
  std::free(state->synthesis);
  std::free(state);
}

void MORVIK_ulma_overlap_close(MORVIK_OverlapState* state) { MORVIK_OverlapClose(state); }

void MORVIK_OverlapAnalysis(MORVIK_OverlapState* state, const int16_t* in, float* frame) {
  Analysis(state, in, frame, [](int16_t x) { return static_cast<float>(x) * 3.0517578125e-5f; });
}

void MORVIK_OverlapSynthesis(MORVIK_OverlapState* state, const float* frame, int16_t* out) {
  // Full scale 1.0 becomes 32768 and is clamped to 32767.
  Synthesis(state, frame, out,
            [](float acc) { return Clamp16(RoundHalfAway(static_cast<double>(acc) * 32768.0)); });
}

void MORVIK_ulma_overlap_analysis(MORVIK_OverlapState* state, const float* in, float* frame) {
  Analysis(state, in, frame, [](float x) { return x; });
}

void MORVIK_ulma_overlap_analysis_short(MORVIK_OverlapState* state, const int16_t* in, float* frame) {
  Analysis(state, in, frame, [](int16_t x) { return static_cast<float>(x); });
}

void MORVIK_ulma_overlap_synthesis(MORVIK_OverlapState* state, const float* frame, float* out) {
  Synthesis(state, frame, out, [](float acc) { return acc; });
}

void MORVIK_ulma_overlap_synthesis_short(MORVIK_OverlapState* state, const float* frame, int16_t* out) {
  Synthesis(state, frame, out, [](float acc) { return Clamp16(RoundHalfAwayF(acc)); });
}

}  // extern "C"

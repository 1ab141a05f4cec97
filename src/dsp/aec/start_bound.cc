#include "dsp/aec/start_bound.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The echo-path gain the bound allows for, in power: a loudspeaker beside
// the microphone returns its far end up to several dB louder than it was
// played (the test rooms: +7.5 dB), and a band's echo may stand over the
// room's mean. The far end's loudest power over the span already stands over
// the power the echo follows at its delay. On the echo-only start tests
// (an earlier hold) +6 dB left 2 of 80 calls short of 20 dB over their first
// half second, +4 dB 11.
constexpr float kPathGain = 10.0f;  // +10 dB
// Power gain floor where the capture may be echo alone (-40 dB).
constexpr float kFloor2 = 1e-4f;
// A far end quieter than about -50 dBFS (mean square per sample) raises no
// echo worth a bound.
constexpr float kFarActive = 1e4f;
// The bound runs only over the call's first moments: where the capture is
// not louder than it, a near talker without an echo path is taken with the
// echo. Without a delay it ends after kMaxUnplacedFarBlocks far-active
// blocks (0.2 s of far-end talk: the coarse detector places the filter at
// the echo within it on the echo-only start tests; at 0.3 s a near talker
// starting 0.25 s into the far end's talk came out 0.9 dB lower over its
// first 2 s). Once the filter is placed it holds kPlacedBlocks blocks in
// which the filter does not add to the capture (the filter and the coarse
// reference then take the echo; a hold of 8 blocks left 5 and 8 of the 20
// calls of a far voice starting loud short of their aim), at most
// kPlacedAddingBlocks after the placement. A filter placed at a near
// talker's onset with no echo path adds what it fits to the talker, and the
// hold then takes the talker too: in one call of a sweep of other voices
// 1.6 dB over its first 2 s at this bound (1.0 dB at 30 blocks, which left
// a start test short of its aim).
constexpr int32_t kMaxUnplacedFarBlocks = 20;
constexpr int32_t kPlacedBlocks = 20;
constexpr int32_t kPlacedAddingBlocks = 40;
// A capture this much louder (over the bands) than the bound from the far
// end heard before it is a near talker: the bound ends for the call, as it
// would take the talker. So double talk from the first moment, and a near
// end talking before the far end starts, keep their talker as before.
constexpr float kTalker = 4.0f;

}  // namespace

extern "C" {

int32_t MORVIK_StartBound_Init(MORVIK_StartBound* s, int32_t rate) {
  if (s == nullptr || (rate != 8000 && rate != 16000)) return -1;
  ne10_fft_r2c_plan_float32_t* old = s->fft;
  std::memset(s, 0, sizeof(*s));
  if (old != nullptr) MORVIK_dsp_fft_close(old);
  s->rate = rate;
  s->block = rate / 100;
  s->fftSize = rate == 16000 ? MORVIK_START_BOUND_FFT : MORVIK_START_BOUND_FFT / 2;
  s->bands = rate / 2 / MORVIK_START_BOUND_BAND_HZ;
  s->fft = MORVIK_dsp_fft_open(s->fftSize);
  if (s->fft == nullptr) return -1;
  // Periodic Hann over the last two blocks and a bit.
  const double pi = 3.14159265358979323846;
  for (int32_t i = 0; i < s->fftSize; ++i)
    s->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / s->fftSize));
  MORVIK_StartBound_Reset(s);
  return 0;
}

void MORVIK_StartBound_Free(MORVIK_StartBound* s) {
  if (s == nullptr || s->fft == nullptr) return;
  MORVIK_dsp_fft_close(s->fft);
  s->fft = nullptr;
}

void MORVIK_StartBound_Reset(MORVIK_StartBound* s) {
  if (s == nullptr) return;
  std::memset(s->farLine, 0, sizeof(s->farLine));
  std::memset(s->nearLine, 0, sizeof(s->nearLine));
  std::memset(s->farBands, 0, sizeof(s->farBands));
  s->head = 0;
  s->farBlocks = 0;
  s->placedBlocks = s->workingBlocks = 0;
  s->released = 0;
  for (float& c : s->cap) c = 1.0f;
}

void MORVIK_StartBound_Release(MORVIK_StartBound* s) {
  if (s == nullptr) return;
  s->released = 1;
  for (float& c : s->cap) c = 1.0f;
}

}  // extern "C"

namespace {

// Band powers of the line's last fftSize samples.
void BandPowers(MORVIK_StartBound* s, const int16_t* line, float* bands) {
  float x[MORVIK_START_BOUND_FFT];
  float spectrum[MORVIK_START_BOUND_FFT + 2];
  for (int32_t i = 0; i < s->fftSize; ++i) x[i] = s->window[i] * static_cast<float>(line[i]);
  MORVIK_dsp_fft_forward(s->fft, x, spectrum);
  std::fill(bands, bands + s->bands, 0.0f);
  const int32_t half = s->fftSize / 2;
  const int32_t perBand = half / s->bands;
  for (int32_t k = 0; k <= half; ++k) {
    const float p = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    bands[std::min(k / perBand, s->bands - 1)] += p;
  }
}

void Push(int16_t* line, int32_t size, const int16_t* in, int32_t n) {
  std::memmove(line, line + n, sizeof(int16_t) * static_cast<size_t>(size - n));
  std::memcpy(line + size - n, in, sizeof(int16_t) * static_cast<size_t>(n));
}

}  // namespace

extern "C" {

int32_t MORVIK_StartBound_Process(MORVIK_StartBound* s, const int16_t* far, const int16_t* capture, int32_t count,
                                  int32_t placed, int32_t filterAdds) {
  if (s == nullptr || s->fft == nullptr || far == nullptr || capture == nullptr) return 0;
  const int32_t blocks = std::clamp(count / s->block, 0, 2);
  float near[MORVIK_START_BOUND_BANDS] = {};
  float bound[MORVIK_START_BOUND_BANDS] = {};
  for (int32_t b = 0; b < blocks; ++b) {
    const int16_t* f = far + b * s->block;
    Push(s->farLine, s->fftSize, f, s->block);
    Push(s->nearLine, s->fftSize, capture + b * s->block, s->block);
    if (s->released) continue;
    // The bound of this block comes from the far end heard before it: an
    // echo comes some milliseconds after its far end, and a capture louder
    // than that is a talker.
    float nb[MORVIK_START_BOUND_BANDS];
    BandPowers(s, s->nearLine, nb);
    float sumNear = 0.0f, sumBound = 0.0f, nearEnergy = 0.0f;
    for (int32_t i = 0; i < s->block; ++i) nearEnergy += static_cast<float>(capture[b * s->block + i]) * capture[b * s->block + i];
    for (int32_t k = 0; k < s->bands; ++k) {
      float m = 0.0f;
      for (int32_t j = 0; j < MORVIK_START_BOUND_SPAN; ++j) m = std::max(m, s->farBands[j][k]);
      bound[k] += kPathGain * m;
      near[k] += nb[k];
      sumBound += kPathGain * m;
      sumNear += nb[k];
    }
    if (nearEnergy > kFarActive * static_cast<float>(s->block) && sumNear > kTalker * sumBound) {
      MORVIK_StartBound_Release(s);
      continue;
    }
    float energy = 0.0f;
    for (int32_t i = 0; i < s->block; ++i) energy += static_cast<float>(f[i]) * f[i];
    float* slot = s->farBands[s->head];
    s->head = (s->head + 1) % MORVIK_START_BOUND_SPAN;
    if (energy > kFarActive * static_cast<float>(s->block)) {
      BandPowers(s, s->farLine, slot);
      s->farBlocks += 1;
    } else {
      std::fill(slot, slot + s->bands, 0.0f);
    }
  }
  if (placed) {
    s->placedBlocks += blocks;
    if (!filterAdds) s->workingBlocks += blocks;
  }
  if ((!placed && s->farBlocks >= kMaxUnplacedFarBlocks) || s->workingBlocks >= kPlacedBlocks ||
      s->placedBlocks >= kPlacedAddingBlocks)
    MORVIK_StartBound_Release(s);
  if (s->released) return 0;
  for (int32_t k = 0; k < s->bands; ++k) {
    const float g2 = near[k] > 0.0f ? 1.0f - bound[k] / near[k] : 1.0f;
    s->cap[k] = std::sqrt(std::max(g2, kFloor2));
  }
  return s->bands;
}

}  // extern "C"

/*
 * Keeps two independent streams on one record: analysis turns each block of H samples into a
 * windowed frame of W, and synthesis turns each processed frame back into H samples.
 * MORVIK_OWASCalcu_API must run after frameLength or windowType changes, since analysis only reads
 * the stored window. Synthesis applies no window of its own. Both run functions carry state from
 * call to call, so blocks must arrive in stream order.
 */
#include "dsp/voice_changer_blocks/owas.h"

#include <cmath>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

bool SettingsFit(const OwasState* s) {
  const int32_t w = s->frameLength;
  const int32_t h = s->hop;
  return w >= 1 && w <= MORVIK_OWAS_MAX_FRAME && h >= 1 && h <= w && w - h <= MORVIK_OWAS_MAX_FRAME - 1;
}

// Range and NaN are tested before the cast, because converting such a float to int16_t is
// undefined. In range the fraction is dropped: 3.7 gives 3 and −3.7 gives −3.
int16_t Saturate16(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  if (v != v) return 0;  // not a number
  return static_cast<int16_t>(v);
}

}  // namespace

extern "C" {

void MORVIK_OWASReset_API(OwasState* s) {
  if (s == nullptr) return;
  std::memset(s->analysisHistory, 0, sizeof(s->analysisHistory));
  std::memset(s->synthesisOverlap, 0, sizeof(s->synthesisOverlap));
}

void MORVIK_OWASCalcu_API(OwasState* s) {
  if (s == nullptr) return;
  const int32_t w = s->frameLength;
  if (w < 1 || w > MORVIK_OWAS_MAX_FRAME) {
    MORVIK_ADSP_LOG("[zuboowas]OWASCalcu refused W=%d\n", w);
    return;
  }
  // Dividing by W − 1 makes the window symmetric with both ends included: Hann with W = 5 gives 0,
  // 0.5, 1, 0.5, 0.
  const double span = static_cast<double>(w - 1);
  switch (s->windowType) {
    case 0:
      for (int32_t n = 0; n < w; ++n) {
        s->window[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * n / span));
      }
      break;
    case 1:
      for (int32_t n = 0; n < w; ++n) {
        s->window[n] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * n / span));
      }
      break;
    case 2: {
      // One sample would make denom 0, so the window is left as it was.
      if (w < 2) break;
      const float denom = static_cast<float>(w - 1);
      for (int32_t n = 0; n < w; ++n) {
        const float t = 2.0f * static_cast<float>(n) / denom;
        s->window[n] = n < w / 2 ? t : 2.0f - t;
      }
      break;
    }
    default:
      break;
  }
}

void MORVIK_OWASAnalysisRun_API(OwasState* s, const int16_t* in, float* out) {
  if (s == nullptr || in == nullptr || out == nullptr) return;
  if (!SettingsFit(s)) {
    MORVIK_ADSP_LOG("[zuboowas]OWASAnalysisRun refused W=%d H=%d\n", s->frameLength, s->hop);
    return;
  }
  const int32_t w = s->frameLength;
  const int32_t h = s->hop;
  // With W = 8 and H = 2, six stored samples precede two new ones. The frame is built before the
  // history moves on.
  const int32_t keep = w - h;
  for (int32_t i = 0; i < keep; ++i) out[i] = s->window[i] * static_cast<float>(s->analysisHistory[i]);
  for (int32_t i = 0; i < h; ++i) out[keep + i] = s->window[keep + i] * static_cast<float>(in[i]);
  // The new history is the last W − H samples of [history, input].
  if (keep > h) {
    // The ranges overlap, hence memmove.
    std::memmove(s->analysisHistory, s->analysisHistory + h, sizeof(int16_t) * static_cast<size_t>(keep - h));
    std::memcpy(s->analysisHistory + keep - h, in, sizeof(int16_t) * static_cast<size_t>(h));
  } else if (keep > 0) {
    // The input alone covers the new history: W = 4, H = 3 keeps just in[2].
    std::memcpy(s->analysisHistory, in + h - keep, sizeof(int16_t) * static_cast<size_t>(keep));
  }
}

void MORVIK_OWASSynthesisRun_API(OwasState* s, const float* frame, int16_t* out) {
  if (s == nullptr || frame == nullptr || out == nullptr) return;
  if (!SettingsFit(s) || 2 * s->hop > s->frameLength) {  // frame holds 2H values
    MORVIK_ADSP_LOG("[zuboowas]OWASSynthesisRun refused W=%d H=%d\n", s->frameLength, s->hop);
    return;
  }
  const int32_t h = s->hop;
  // The first call after a reset adds zeros, so it emits the frame's first half unchanged.
  for (int32_t i = 0; i < h; ++i) out[i] = Saturate16(s->synthesisOverlap[i] + frame[i]);
  std::memcpy(s->synthesisOverlap, frame + h, sizeof(float) * static_cast<size_t>(h));
}

}  // extern "C"

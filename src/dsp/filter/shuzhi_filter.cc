/*
 * Keeps a moving sum in a ring buffer, replacing the oldest sample at each step, and returns it
 * raw or scaled.
 */
#include "dsp/filter/shuzhi_filter.h"

#include <cstring>

namespace {

bool LengthOk(const MORVIK_shuzhiFilterState* f) {
  return f->length >= 1 && f->length <= MORVIK_SHUZHI_MAX_LENGTH;
}

int32_t Step(MORVIK_shuzhiFilterState* f, int16_t x) {
  // Guards the index after length shrinks; sum may still count skipped slots, so reset after
  // changing length.
  if (f->position < 0 || f->position >= f->length) f->position = 0;
  f->sum = f->sum - f->window[f->position] + x;
  f->window[f->position] = x;
  f->position = (f->position + 1) % f->length;
  return f->sum;
}

}  // namespace

extern "C" {

void MORVIK_shuzhiFilterReset_API(MORVIK_shuzhiFilterState* f) {
  std::memset(f->window, 0, sizeof(f->window));
  f->position = 0;
  f->sum = 0;
}

void MORVIK_shuzhiFilterCalcu_API(MORVIK_shuzhiFilterState* f) {
  if (f->length != 0) f->scale = 1.0f / static_cast<float>(f->length);
}

void MORVIK_shuzhiFilterRun_API(MORVIK_shuzhiFilterState* f, const int16_t* in, int32_t n, int16_t* out) {
  if (!LengthOk(f)) return;
  // With 256 samples the sum stays within 8,388,608 in magnitude, which int32_t holds and float
  // represents exactly.
  for (int32_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(f->scale * static_cast<float>(Step(f, in[i])));
}

int32_t MORVIK_shuzhiFilterRun_API_inonesampleoutsum(MORVIK_shuzhiFilterState* f, int16_t x) {
  if (!LengthOk(f)) return 0;
  return Step(f, x);
}

}  // extern "C"

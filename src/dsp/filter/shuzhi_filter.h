// Moving-sum ("shuzhi") filter on a caller-owned record, used by the
// fingerprint detectors. One record per thread; no allocation.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_SHUZHI_MAX_LENGTH 256

typedef struct MORVIK_shuzhiFilterState {
  int16_t window[MORVIK_SHUZHI_MAX_LENGTH];
  int32_t position;
  int32_t sum;
  float scale;     // 1 / length, set by Calcu
  int32_t length;  // 1 .. 256, set by the caller
} MORVIK_shuzhiFilterState;

// Zeroes window, position and sum; scale and length stay.
void MORVIK_shuzhiFilterReset_API(MORVIK_shuzhiFilterState* filter);
// scale = 1 / length.
void MORVIK_shuzhiFilterCalcu_API(MORVIK_shuzhiFilterState* filter);
// out[i] = trunc(scale * running sum of the last `length` samples). Nothing is
// done while length lies outside 1 .. 256.
void MORVIK_shuzhiFilterRun_API(MORVIK_shuzhiFilterState* filter, const int16_t* in, int32_t n, int16_t* out);
// One-sample update; returns the running sum (0 and no update with a bad length).
int32_t MORVIK_shuzhiFilterRun_API_inonesampleoutsum(MORVIK_shuzhiFilterState* filter, int16_t x);

}  // extern "C"

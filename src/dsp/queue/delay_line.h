// Delay lines on caller-owned records: the input of each run comes out `delay`
// samples later (all channels interleaved). One thread per record; nothing
// here allocates. Fill channels and delay per channel (or delay time and sample
// rate), then call the Calcu operation; the record may be re-configured at any
// time and keeps its history.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_DELAY_HISTORY 10560
#define MORVIK_DELAY_INT_HISTORY 40

typedef struct MORVIK_DelayState {
  int16_t history[MORVIK_DELAY_HISTORY];  // the last `delay` samples, oldest first
  int32_t delay;                          // total delay in samples
  int32_t delay_per_channel;              // samples
  float delay_time;                       // milliseconds
  int32_t channels;
  int32_t sample_rate;                    // Hz
} MORVIK_DelayState;

typedef struct MORVIK_DelayIntState {
  int32_t history[MORVIK_DELAY_INT_HISTORY];  // raw 32-bit words (integers or floats)
  int32_t delay;
  int32_t delay_per_channel;
  float delay_time;
  int32_t channels;
  int32_t sample_rate;
} MORVIK_DelayIntState;

// Zeroes the history only.
void MORVIK_DelayReset_API(MORVIK_DelayState* line);
// delay = channels × delay per channel, kept within 0 .. 10,560 (logged when
// the settings ask for more).
void MORVIK_DelayCalcu_API(MORVIK_DelayState* line);
// delay = channels × trunc(delay time / 1000 × sample rate), kept within range.
void MORVIK_DelayCalcu_API_timein(MORVIK_DelayState* line);
// out[0 .. n-1] = the stream delayed by `delay`; in and out may be the same
// array.
void MORVIK_DelayRun_API(MORVIK_DelayState* line, const int16_t* in, int32_t n, int16_t* out);

void MORVIK_DelayIntReset_API(MORVIK_DelayIntState* line);
void MORVIK_DelayIntCalcu_API(MORVIK_DelayIntState* line);          // within 0 .. 40
void MORVIK_DelayIntCalcu_API_timein(MORVIK_DelayIntState* line);   // within 0 .. 40
void MORVIK_DelayIntRun_API(MORVIK_DelayIntState* line, const int32_t* in, int32_t n, int32_t* out);

}  // extern "C"

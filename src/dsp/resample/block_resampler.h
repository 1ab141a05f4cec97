// Block resampler on a caller-owned record: an integer up/down ratio from the
// two rates, a Chebyshev type II anti-alias low-pass and a band-limited or
// linear-interpolation kernel; 16-bit mono or interleaved stereo. Set the
// options, call Calcu (or Init), then Run blocks of any size: histories and
// phases carry across calls. One record per thread. Run never allocates: the
// kernels work through the record's own buffer in chunks, so it may run on an
// audio thread.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_RESAMPLE_HISTORY 120     // 40 sections of order 2
#define MORVIK_RESAMPLE_MAX_FACTOR 10000
#define MORVIK_RESAMPLE_MAX_ORDER 80
#define MORVIK_RESAMPLE_WORK 2048       // floats of kernel working buffer

typedef struct MORVIK_ResampleChannel {
  float x_history[MORVIK_RESAMPLE_HISTORY];
  float y_history[MORVIK_RESAMPLE_HISTORY];
  int32_t decimation_phase;
  int32_t interp_position;
  int32_t interp_phase;
  int32_t previous_input;     // 16-bit value
  float previous_filtered;
} MORVIK_ResampleChannel;

struct MORVIK_ResampleState;

// Kernel: (channel, record, input, count, output, output count written).
typedef void (*MORVIK_ResampleKernel)(MORVIK_ResampleChannel* channel, struct MORVIK_ResampleState* record,
                                      const int16_t* in, int32_t n, int16_t* out, uint32_t* count);

// Caller-owned, zero-filled before first use.
typedef struct MORVIK_ResampleState {
  MORVIK_ResampleChannel left;
  MORVIK_ResampleChannel right;
  float b[MORVIK_RESAMPLE_HISTORY];
  float a[MORVIK_RESAMPLE_HISTORY];
  int32_t up;    // I = output rate / g
  int32_t down;  // D = input rate / g
  int32_t step[MORVIK_RESAMPLE_MAX_FACTOR];
  float fraction[MORVIK_RESAMPLE_MAX_FACTOR];
  float complement[MORVIK_RESAMPLE_MAX_FACTOR];
  MORVIK_ResampleKernel kernel;  // null until a Calcu succeeds
  // Options, set by the caller before Calcu.
  int32_t input_rate;         // Hz
  int32_t channels;           // 1 or 2
  int32_t output_rate;        // Hz
  int32_t filter_order;       // even, at most 80
  int32_t direct_decimation;  // 1: plain sample picking for pure decimation in mode 0
  int32_t mode;               // 0 .. 5
  float work[MORVIK_RESAMPLE_WORK];
} MORVIK_ResampleState;

// Derives I, D, kernel, filter and tables from the options and resets both
// channels. Leaves the record unchanged (logged) when a rate is not positive,
// a factor exceeds 10,000, the order is odd, negative or above 80, or the mode
// is outside 0 .. 5.
void MORVIK_ResampleCalcu_API(MORVIK_ResampleState* record);
// Calcu then Reset.
void MORVIK_ResampleInit_API(MORVIK_ResampleState* record);
// Histories and phases 0, interpolation phase I - 1, previous samples 0.
void MORVIK_ResampleReset_API(MORVIK_ResampleState* record);
// n input samples (all channels, interleaved when stereo); *count = output
// samples written (all channels). Nothing (count 0) on an unconfigured record
// or a channel count other than 1 or 2.
void MORVIK_ResampleRun_API(MORVIK_ResampleState* record, const int16_t* in, int32_t n, int16_t* out,
                            uint32_t* count);

int32_t MORVIK_Gcd(int32_t a, int32_t b);
void MORVIK_CalcuLinearParameter(int32_t d, int32_t i, int32_t* step, float* fraction, float* complement);
void MORVIK_CalcuLinearParameter2(int32_t d, int32_t i, int32_t* step, float* fraction, float* complement);

void MORVIK_I_D_Shannon(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                        int16_t* out, uint32_t* count);
void MORVIK_I_Shannon(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                      int16_t* out, uint32_t* count);
void MORVIK_D_Shannon(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                      int16_t* out, uint32_t* count);
void MORVIK_DD_Resample(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                        int16_t* out, uint32_t* count);
void MORVIK_I_D_Linear(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                       int16_t* out, uint32_t* count);
void MORVIK_D_I_Linear(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                       int16_t* out, uint32_t* count);
void MORVIK_D_ID_Linear(MORVIK_ResampleChannel* ch, MORVIK_ResampleState* rec, const int16_t* in, int32_t n,
                        int16_t* out, uint32_t* count);

}  // extern "C"

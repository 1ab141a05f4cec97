// Helpers of the classic noise suppressor: sample conversion, the 24-band
// Bark mapping and its tables, spectral gain application and smoothing, order
// statistics, the log-spectral-amplitude gain table, the overlap-add windows,
// and the background noise tracker of the capture pipeline. Plain functions
// over caller-owned data; nothing here allocates except the tracker's open,
// and nothing locks. The shared tables are built once per process on first use
// (thread-safe) and are read-only afterwards.
#pragma once

#include <cstdint>

#include "dsp/meter/level_meter.h"

extern "C" {

// Band count of the Bark scale.
#define MORVIK_ULMA_NS_BANDS 24
// The suppressor's largest median input.
#define MORVIK_ULMA_MEDIAN_MAX 974

// One set of band tables for a base rate: entry k places bin k of the 10 ms
// transform between bands left[k] and right[k] = left[k] + 1.
typedef struct MORVIK_ULMA_BandTable {
  int32_t entries;  // N10/2 + 1
  const int16_t* left;
  const int16_t* right;
  const float* left_weight;
  const float* right_weight;
} MORVIK_ULMA_BandTable;

// The tables for 8000, 16000 or 32000 Hz (null for other rates).
const MORVIK_ULMA_BandTable* MORVIK_ULMA_GetBandTable(int32_t base_rate);

// Saturates to 16 bits, truncating toward zero. Nothing for n < 1.
void MORVIK_ULMA_Float2Short(const float* in, int16_t* out, int32_t n);
// Band sums (24 bands cleared first) of n bins through the tables.
void MORVIK_ULMA_Bin2Bark(const float* in, float* bands, int32_t n, const int16_t* left, const int16_t* right,
                          const float* left_w, const float* right_w);
void MORVIK_ULMA_Bark2Bin(float* out, const float* bands, int32_t n, const int16_t* left, const int16_t* right,
                          const float* left_w, const float* right_w);
// The same for 20 ms transforms: bins 2j and 2j + 1 share table entry j.
void MORVIK_ULMA_Bin2Bark_Update(const float* in, float* bands, int32_t n, const int16_t* left,
                                 const int16_t* right, const float* left_w, const float* right_w);
void MORVIK_ULMA_Bark2Bin_Update(float* out, const float* bands, int32_t n, const int16_t* left,
                                 const int16_t* right, const float* left_w, const float* right_w);
// Scales a packed spectrum (n bins) by per-bin gains; bin 0's real part is
// cleared and the imaginary slots of bins 0 and n − 1 are left alone.
// `unused` is not read.
void MORVIK_ULMA_MultiByGain(float* spectrum, const float* gain, const float* unused, int32_t n);
// Three-tap smoothing; `w` points at the centre weight.
void MORVIK_ULMA_smooth(const float* in, float* out, const float* w, int32_t n);
float MORVIK_ULMA_ns_mean(const float* x, int32_t n);
// e^(E1(v)/2) from the 512-entry table, v clamped to 0.01 .. 5.12.
float MORVIK_ULMA_exp_expint(float v);
// Upper median of a sorted copy; 0 for n < 1 and, with a log line, for more
// than MORVIK_ULMA_MEDIAN_MAX values.
float MORVIK_ULMA_GetMedian(const float* x, int32_t n);
float MORVIK_ULMA_GetMax(const float* x, int32_t n);
float MORVIK_ULMA_GetMin(const float* x, int32_t n);
void MORVIK_ULMA_Sort(const float* in, float* out, int32_t n);
// Flat-top window of length N with sine flanks of M samples.
void MORVIK_ULMA_GetOlaWin(float* w, int32_t M, int32_t N);
// The 512-entry log-spectral-amplitude table.
const float* MORVIK_ULMA_LsaTable(void);
// The three smoothing weights {0.25, 0.5, 0.25}.
extern const float MORVIK_ULMA_SmoothWin[3];

typedef struct MORVIK_ULMA_NoiseRepairOptions {
  float smoothing;
  float limit;
} MORVIK_ULMA_NoiseRepairOptions;
MORVIK_ULMA_NoiseRepairOptions* MORVIK_Options_for_ULMA_NoiseRepair(MORVIK_ULMA_NoiseRepairOptions* options);
void MORVIK_ULMA_NS_Afc_FrameProcess1(void);
void MORVIK_ULMA_NS_Afc_FrameProcess2(void);

// Background noise tracker of the capture pipeline (one per pipeline, one
// thread). Open allocates; run does not.
typedef struct MORVIK_ulma_background_noise {
  float estimate;  // dB
  int32_t tracker_counter;
  float history[100];
  int32_t nonsilent;
  int32_t hold;
  int32_t mode;
  float* levels;  // rate/100 × mode × 2
  MORVIK_LevelState meter;
} MORVIK_ulma_background_noise;

MORVIK_ulma_background_noise* MORVIK_ulma_background_noise_open(int32_t rate, int32_t mode);
// One frame; the noise estimate in dB, −90 while it is not yet valid.
float MORVIK_ulma_background_noise_run(MORVIK_ulma_background_noise* bn, const int16_t* pcm, int32_t n,
                                       float level_a, float level_b);
void MORVIK_ulma_background_noise_close(MORVIK_ulma_background_noise* bn);

}  // extern "C"

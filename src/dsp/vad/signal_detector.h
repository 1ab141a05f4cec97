// Special-signal detector: counts 20 ms frames whose spectrum is a narrow
// band around 420 .. 540 Hz and raises a 4.5-second hold when a 500 ms window
// is full of them. Made by Initial (allocates), driven by one thread (Process
// never allocates), released by Free.
#pragma once

#include <cstdint>

#include "dsp/fft/dsp_fft.h"
#include "dsp/frame/overlap_add.h"

extern "C" {

#define MORVIK_SSD_BINS 129  // 0 .. 4000 Hz in 31.25 Hz steps

// Frequencies of the analysed bins: 0, 31.25, ..., 4000 Hz.
extern const float MORVIK_ssd_fk[MORVIK_SSD_BINS];

typedef struct MORVIK_SignalDetector {
  int32_t frame_length;        // samples per 20 ms
  int32_t fft_size;            // 32 ms of samples: 256, 512 or 1024
  int32_t bins;                // fft_size / 2 + 1
  int32_t min_bins;            // 129
  int32_t sample_rate;
  int32_t frame_counter;
  int32_t window_frames;       // 25 (500 ms)
  int32_t counters[4];         // frames in each centroid band, then in the spread band
  int32_t centroid_threshold;  // 15
  int32_t spread_threshold;    // 20
  int32_t hold;                // frames left of the raised flag
  float centroid_bands[3][2];  // (420, 480), (450, 510), (480, 540) Hz
  float spread_band[2];        // (30, 250) Hz
  float* frame;                // analysis frame, then power spectrum (fft_size floats)
  float* spectrum;             // packed spectrum (fft_size + 2 floats)
  MORVIK_OverlapState* framer;
  ne10_fft_r2c_plan_float32_t* fft;
} MORVIK_SignalDetector;

// Null for rates other than 8000, 16000 and 32000 Hz or when memory runs out.
MORVIK_SignalDetector* MORVIK_SignalDetector_Initial(int32_t sample_rate);
// Clears counters, hold and the framing history.
void MORVIK_SignalDetector_Reset(MORVIK_SignalDetector* detector);
// Null allowed.
void MORVIK_SignalDetector_Free(MORVIK_SignalDetector* detector);
// One frame of exactly 20 ms (else 0) → frames left of the hold (0 = nothing).
int32_t MORVIK_SignalDetector_Process(MORVIK_SignalDetector* detector, const int16_t* frame, int32_t length);
// The same from a power spectrum with 31.25 Hz bins; fewer than 129 bins → 0.
int32_t MORVIK_SignalDetector_ProcessPower(MORVIK_SignalDetector* detector, const float* power, int32_t bins);
// Over the 129 bins: Σ f·P / Σ P and sqrt(Σ P·(f − c)² / Σ P); 0 when Σ P = 0.
float MORVIK_ssd_spectralCentroid(const float* power);
float MORVIK_ssd_spectralSpread(const float* power);

}  // extern "C"

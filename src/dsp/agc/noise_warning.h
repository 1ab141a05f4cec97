// Noise warning and speaking detection: from the AGC core's meters each frame,
// tells whether the talker sits in a noisy place (2) or loud unvoiced bursts
// dominate (1), and flags sustained loud voiced speech. Heap record made by
// open; one thread drives it; run never allocates.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_NW_HISTORY 250
#define MORVIK_NW_DISTINCT 200

typedef struct MORVIK_NoiseWarning {
  int32_t score;
  int32_t speech_ms;
  int32_t noisy_latch;
  float params[4];  // 400, 20, 2.5, 35
  int32_t voiced_ms;
  int32_t loud_voiced_ms;
  int32_t voiced_hold_ms;
  uint8_t history[MORVIK_NW_HISTORY];  // burst grade per frame, newest last
  float indicator;
  float noisy_gate;         // 10.0 at open; control 26
  int32_t speech_long_gate;  // ms, 1000 at open; control 33
  int32_t changes;
  int32_t falling_run;
  int32_t rising_run;
  int32_t last_p;
  int32_t voiced_frames;
  float change_ratio;
  int32_t countdown;
  int32_t distinct[MORVIK_NW_DISTINCT];
  int32_t distinct_count;
  int32_t speaking;
  int32_t speaking_hold_ms;
  int32_t speaking_enable;
  int32_t timing[4];  // 20, 3000, 5000, 20
} MORVIK_NoiseWarning;

MORVIK_NoiseWarning* MORVIK_ulma_nw_open(void);
void MORVIK_ulma_nw_close(MORVIK_NoiseWarning* nw);
// 26: noisy gate from v (v > 2000: (v − 2000) / 100, else v / 100); 33: speech
// long gate. Returns 0, or -1 for other ids or null arguments.
int32_t MORVIK_ulma_nw_ctrl(MORVIK_NoiseWarning* nw, int32_t id, void* value);
void MORVIK_ulma_nw_spkenable(MORVIK_NoiseWarning* nw, int32_t on);
// speech flag, external trigger, frame mean M, noise floor N, render level X,
// frame peak P, periodicity V (0..1 scale) → 0, 1 or 2.
int32_t MORVIK_ulma_nw_run(MORVIK_NoiseWarning* nw, int32_t speech, int32_t trigger, float m, float n, float x,
                           float p, float v);
int32_t MORVIK_ulma_sp_run(MORVIK_NoiseWarning* nw);

void MORVIK_NoiseWarningReset_API(MORVIK_NoiseWarning* nw);
void MORVIK_NoiseWarningCalcu_API(MORVIK_NoiseWarning* nw);
int32_t MORVIK_NoiseWarningRun_API(MORVIK_NoiseWarning* nw, int32_t word, int32_t speech, float m, float n, float x);
int32_t MORVIK_zayinWarningRun_API(MORVIK_NoiseWarning* nw, int32_t word, int32_t speech, float m, float n, float x,
                                   float p, float v);

}  // extern "C"

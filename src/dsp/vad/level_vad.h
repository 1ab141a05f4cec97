// Level voice-activity detector: a per-frame speech decision from the peak
// envelope against a tracked noise floor, with an adaptive threshold and a
// hang-over. The record is caller-owned and driven by one thread; a frame
// decision neither allocates nor locks. 1 = speech.
#pragma once

#include <cstdint>

#include "dsp/meter/level_meter.h"

extern "C" {

#define MORVIK_VAD_NOISE_WINDOW 100

typedef struct MORVIK_VADState {
  MORVIK_LevelState meter;          // smoothing 0.5, release 300 ms
  float noise_floor;                // peak-noise floor (dB), 0 after reset
  int32_t noise_counter;
  float noise_history[MORVIK_VAD_NOISE_WINDOW];
  float mean_history[100];          // -140 after reset; the first three: previous frame means
  int32_t state;                    // instantaneous speech flag, 1 after reset
  float frame_peak;                 // dB, -95 after reset
  float frame_mean;                 // dB, -95 after reset
  int32_t hang;                     // 11 after reset
  int32_t hold_ms;                  // 0 after reset
  float probability;                // external speech probability; -1 = none
  int32_t external_mode;
  int32_t out_flag;                 // 1 after reset
  int32_t nonspeech_frames;         // 0 after reset
  int32_t rise_count;               // 0 after reset
  int32_t onset;                    // 0 after reset
  int32_t channels;
  int32_t sample_rate;
} MORVIK_VADState;

// Level-meter words 0.5 and 300.0.
void MORVIK_Options_for_ULMA_VAD(MORVIK_VADState* vad);
void MORVIK_VADReset_API(MORVIK_VADState* vad);
// Copies channels and rate into the meter, sets 0.5 / 300 ms, configures it.
void MORVIK_VADCalcu_API(MORVIK_VADState* vad);
// One frame (count samples, interleaved when stereo) → 0 or 1; 0 for an
// empty frame or a channel count other than 1 or 2.
int32_t MORVIK_VADRun_API(MORVIK_VADState* vad, const int16_t* samples, int32_t count);
// Reference-level forms: floor limited at -67 dB, three-frame mean history.
// VAD2 decides with the external probability when it is set (>= 0).
int32_t MORVIK_VAD2Run_API(MORVIK_VADState* vad, const int16_t* samples, int32_t count, float reference_db,
                           int32_t flag);
int32_t MORVIK_VAD2mod3Run_API(MORVIK_VADState* vad, const int16_t* samples, int32_t count, float reference_db,
                               float periodicity);

// Decision rules; state and hang are updated in place. n = noise floor,
// a / b = mean level of the first / second half of the frame, m = frame mean.
int32_t MORVIK_AGCVAD(int32_t* state, int32_t* hang, float n, float a, float b, float m);
int32_t MORVIK_vipVAD(int32_t* state, int32_t* hang, float n, float a, float b, float m, float reference,
                      float recent_max, int32_t flag);
int32_t MORVIK_vipVADwithextern(MORVIK_VADState* vad, int32_t* state, int32_t* hang, float n, float a, float b,
                                float m, float reference, float recent_max, int32_t flag, float probability);
int32_t MORVIK_vipVADmod3(int32_t* state, int32_t* hang, float n, float a, float b, float m, float reference,
                          float periodicity);

}  // extern "C"

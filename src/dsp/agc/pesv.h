// Speech-level meter: a level VAD gates a peak-envelope meter whose frame
// levels feed the speech-level histogram; the statistic read from it is the
// loud end of the talker's level distribution (dB), with a quality score and
// a running maximum. Caller-owned record, one thread, no allocation.
#pragma once

#include <cstdint>

#include "dsp/frame/dc_removal.h"
#include "dsp/meter/level_meter.h"
#include "dsp/vad/level_vad.h"

extern "C" {

typedef struct MORVIK_PESVState {
  MORVIK_VWLevelState vwlevel;  // its frame counter counts speech frames
  MORVIK_LevelState meter;      // release 100 ms
  MORVIK_VADState vad;          // release 300 ms; its state word is the speech flag
  MORVIK_DCCState dc;
  float running_max;  // dB, -90 after reset
  int32_t channels;   // set by the owner
  int32_t sample_rate;
  int32_t dc_switch;  // 1 = DC removal in front of the meter
  int32_t reserved;
} MORVIK_PESVState;

// Resets and configures histogram, meter, VAD and DC remover from the
// channels and rate words.
void MORVIK_PESVResetCalcu_API(MORVIK_PESVState* pesv);
// One frame (count samples, interleaved when stereo; DC removal in place when
// the DC switch is set).
void MORVIK_PESVRun_API(MORVIK_PESVState* pesv, int16_t* samples, int32_t count);
// The gated level update of a frame the VAD has already judged (used inline by
// the AGC core): levels from the meter, then the histogram.
void MORVIK_PESVGatedLevels(MORVIK_PESVState* pesv, const int16_t* samples, int32_t count);
// stat (1234.0 before any speech), quality, a = -150, b = 0.
void MORVIK_PESV_API(MORVIK_PESVState* pesv, float* stat, float* quality, float* a, float* b);
// As MORVIK_PESV_API; raises the running maximum with a statistic in (-60, 0)
// after at least 501 speech frames. Returns the running maximum.
float MORVIK_maxPESV_RunAPI(MORVIK_PESVState* pesv, float* stat, float* quality, float* a, float* b);
void MORVIK_PESV_REPORT_API(MORVIK_PESVState* pesv, float* stat);
int32_t MORVIK_PESV_VAD_API(MORVIK_PESVState* pesv);

}  // extern "C"

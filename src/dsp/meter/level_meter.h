// Level meters of the gain-control family: a per-sample peak envelope in dB
// (0 dB = 32768), the speech-level histogram with its loud-end statistic, the
// level/quality mapping and frame extremes. Records are caller-owned and used
// by one thread; the shared dB table is built once per process (thread-safe)
// and read-only afterwards. Nothing here allocates or locks per frame.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_DB_SHORT_SIZE 32769

// 20·log10(k / 32768) for k = 0 .. 32767 (entry 0 is minus infinity), entry
// 32768 = 0. Valid once any meter has been configured (or after
// MORVIK_LevelTableInit).
extern float db_short[MORVIK_DB_SHORT_SIZE];
// Builds db_short once; later calls return at once. Any thread.
void MORVIK_LevelTableInit(void);

typedef struct MORVIK_LevelState {
  float envelope;     // dB, the last envelope value; -150 after reset
  float decay;        // dB per sample
  int32_t channels;   // 1 or 2 (interleaved)
  int32_t sample_rate;
  float smoothing;    // carried for the owner
  float release_ms;   // the envelope falls 80 dB in this time
} MORVIK_LevelState;

void MORVIK_LevelReset_API(MORVIK_LevelState* meter);
// decay = 80000 / (release ms × rate); builds the shared table.
void MORVIK_LevelCalcu_API(MORVIK_LevelState* meter);
// Writes count / channels envelope values (stereo: the larger magnitude of
// each pair). Other channel counts log and write nothing.
void MORVIK_LevelRun_API(MORVIK_LevelState* meter, const int16_t* samples, int32_t count, float* levels);
// The same envelope; returns its mean (0 for other channel counts or no frame).
float MORVIK_LevelRun_API_avgxdb(MORVIK_LevelState* meter, const int16_t* samples, int32_t count);
// 32-bit input: magnitudes above 32768 read 20·log10(|x| / 32768) (above 0 dB).
void MORVIK_LevelRun_API_intin(MORVIK_LevelState* meter, const int32_t* samples, int32_t count, float* levels);

#define MORVIK_VWLEVEL_BINS 40

// Speech-level histogram (head of the speech-level meter record).
typedef struct MORVIK_VWLevelState {
  uint32_t frames;
  float running_sum;  // of the last three frame sums
  float ring[5];      // frame sums, the first ring_length in use
  float means[MORVIK_VWLEVEL_BINS];  // per 1 dB bin, 0 .. -39 dB
  uint32_t counts[MORVIK_VWLEVEL_BINS];
  int32_t ring_index;
  int32_t unused;
  int32_t rate;         // samples per second used for the initial sums
  int32_t ring_length;  // 3
} MORVIK_VWLevelState;

void MORVIK_VWLevelReset_API_Peak(MORVIK_VWLevelState* vw);
// One frame of n envelope values (nothing for n < 1).
void MORVIK_VWLevelRun_API_Peak(MORVIK_VWLevelState* vw, const float* levels, int32_t n);
// The loud end of the speech level distribution in dB; 1234.0 with no frames,
// 12345.0 when nothing qualifies.
float MORVIK_Statistics_API(const MORVIK_VWLevelState* vw);
// Does nothing.
void MORVIK_Statistics_API_yun(MORVIK_VWLevelState* vw);

// Piecewise-linear level (dB) to score and back.
float MORVIK_levelquality(float db);
float MORVIK_level(float score);

// Largest and smallest sample of the frame (max from -32768, min from 32767).
void MORVIK_WaveForm(const int16_t* samples, int32_t count, int16_t* max, int16_t* min);

}  // extern "C"

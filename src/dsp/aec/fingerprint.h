// Audio fingerprints and the fingerprint matcher of the echo canceller.
//
// Every 64 samples of a 5,535 Hz copy of a signal yield one 32-bit word whose
// bits say whether the energy difference of neighbouring bands rose or fell
// since the previous frame. The matcher compares the newest window of the
// second input's words with every shifted window of the first input's history
// and reports how many frames the second input lags the first.
//
// C-style records owned by the caller (they are large: allocate them once).
// One record belongs to one thread; Run never allocates, locks or logs. The
// FFT plan is opened by Calcu (the only allocation) and closed by
// MORVIK_AHRAFSClose / MORVIK_FPAUTHENTICATEClose.
#pragma once

#include <cstdint>

#include "dsp/fft/dsp_fft.h"
#include "dsp/filter/shuzhi_filter.h"
#include "dsp/meter/level_meter.h"
#include "dsp/queue/buf_state.h"
#include "dsp/resample/block_resampler.h"
#include "dsp/voice_changer_blocks/owas.h"

extern "C" {

#define MORVIK_FP_FRAME 256
#define MORVIK_FP_HOP 64
#define MORVIK_FP_BANDS 33
#define MORVIK_FP_RATE 5535
// Input samples handled per extraction step; longer calls run in steps.
#define MORVIK_FP_CHUNK 960
// Hops one extraction step can produce (960 samples, internal rate at most twice the input).
#define MORVIK_FP_MAX_HOPS 32
#define MORVIK_FP_NO_DELAY (-123.0f)

// One signal's fingerprint extractor.
typedef struct MORVIK_AHRAFSState {
  MORVIK_ResampleState resampler;
  MORVIK_BufState fifo;  // reframing queue (linear)
  MORVIK_LevelState level;
  OwasState window;
  ne10_fft_r2c_plan_float32_t* fft;
  int32_t inputRate;     // set by the caller (the matcher) before Calcu
  int32_t internalRate;  // 16000, 5535 or 691 by mode
  int32_t fillCounter;   // samples seen, capped at 256
  int32_t bandEdges[MORVIK_FP_BANDS + 1];
  float previousEnergy[MORVIK_FP_BANDS];
  int32_t mode;       // 0, 1 or 2; set by the caller
  int32_t levelFlag;  // 1: one level (dB) per hop
  int16_t resampled[MORVIK_FP_CHUNK * 2 + 8];
  int16_t hop[MORVIK_FP_HOP];
  float frame[MORVIK_FP_FRAME];
  float spectrum[MORVIK_FP_FRAME + 2];
} MORVIK_AHRAFSState;

void MORVIK_AHRAFSReset_API(MORVIK_AHRAFSState* s);
// Band edges, internal rate, resampler, meter, window; opens the FFT once.
void MORVIK_AHRAFSCalcu_API(MORVIK_AHRAFSState* s);
// Appends one word per completed hop once 256 samples were seen, and (level
// flag) one level per hop. Returns 0. The caller's arrays hold at least
// count × internal rate / input rate / 64 + 2 values.
int32_t MORVIK_AHRAFSExtractionRun_API(MORVIK_AHRAFSState* s, const int16_t* samples, int32_t count,
                                       uint32_t* words, int32_t* wordCount, float* levels,
                                       int32_t* levelCount);
void MORVIK_AHRAFSClose(MORVIK_AHRAFSState* s);

// The matcher.
typedef struct MORVIK_FPAUTHENTICATEState {
  MORVIK_AHRAFSState first;
  MORVIK_AHRAFSState second;
  MORVIK_Buf32State historyA;  // first-input words, at most Dmax + Wl
  MORVIK_Buf32State historyB;  // second-input words, at most Wl
  MORVIK_shuzhiFilterState activity;
  // Settings (preset functions or the owner).
  int32_t shortWindow;      // Ws
  int32_t quietWindow;      // Wq
  float lowestFrequency;    // Hz
  int32_t extractorMode;
  int32_t firstRate;
  int32_t secondRate;
  int32_t reserved;
  int32_t longWindow;       // Wl
  float matchSimilarity;    // s1
  float derivedSimilarity;  // sd
  float lockSimilarity;     // s2
  float secondSimilarity;   // s3
  float thirdSimilarity;    // s4
  float activityLevel;      // La, dB
  float minimumLevel;       // Lmin, dB
  float activityFraction;   // Fa
  float maximumDelayMs;
  float minimumDelayMs;
  float jumpLimitMs;
  // Derived.
  int32_t bitOffset;  // b0
  int32_t bits;       // B
  int32_t window;     // current W
  int32_t maxShift;   // Dmax
  int32_t minShift;   // Dmin
  int32_t T0, T1, T2;
  // Running state.
  float fraction;  // current activity fraction F
  int32_t quietCount;
  int32_t loudCount;
  int32_t locked;
  int32_t lockedDelay;   // frames, -1 before the first
  int32_t instantDelay;  // frames
  int32_t updated;
  int32_t bestDistance;
  int32_t secondDistance;
  int32_t hold;       // loop variant: frames left of the loud hold
  int32_t loudMatch;  // loop variant: loud frame with best < T0
  int32_t lastFrameLoud;  // loop variant: the call's last second-input frame above -45 dB
  float outDelayMs;   // confirmed delay, -123 until the first
  int32_t confirmCount;
  // Per-step scratch.
  uint32_t wordsA[MORVIK_FP_MAX_HOPS];
  uint32_t wordsB[MORVIK_FP_MAX_HOPS];
  float levelsA[MORVIK_FP_MAX_HOPS];
  float levelsB[MORVIK_FP_MAX_HOPS];
  int32_t distances[MORVIK_FP_FRAME + 1];
} MORVIK_FPAUTHENTICATEState;

void MORVIK_FPAUTHENTICATEReset_API(MORVIK_FPAUTHENTICATEState* m);
// Derives limits from the settings, configures both extractors (mode, rates,
// level flag 1) and empties both histories.
void MORVIK_FPAUTHENTICATECalcu_API(MORVIK_FPAUTHENTICATEState* m);
void MORVIK_FPAUTHENTICATEClose(MORVIK_FPAUTHENTICATEState* m);
void MORVIK_FPAUTHENTICATEecdelaySettings_API(MORVIK_FPAUTHENTICATEState* m);
void MORVIK_FPAUTHENTICATEecdelaySettings_Small_API(MORVIK_FPAUTHENTICATEState* m, float maxDelayMs);
void MORVIK_FPAUTHENTICATEecdelayhowlingSettings_API(MORVIK_FPAUTHENTICATEState* m);
void MORVIK_FPAUTHENTICATEechodetectSettings_API(MORVIK_FPAUTHENTICATEState* m);

// 1 when an instant match was found in this call, else 0. Counts of any size.
int32_t MORVIK_FPAUTHENTICATERun_API_ecdelay(MORVIK_FPAUTHENTICATEState* m, const int16_t* first,
                                             int32_t firstCount, const int16_t* second,
                                             int32_t secondCount, int32_t presetMode);
// The adaptive variant (estimator modes 2 and 3).
int32_t MORVIK_FPAUTHENTICATERun_API_ecdelay_v1(MORVIK_FPAUTHENTICATEState* m, const int16_t* first,
                                                int32_t firstCount, const int16_t* second,
                                                int32_t secondCount, int32_t presetMode);
// The loop detector's variant (fixed window, second-input activity, hold).
int32_t MORVIK_FPAUTHENTICATERun_API(MORVIK_FPAUTHENTICATEState* m, const int16_t* first,
                                     int32_t firstCount, const int16_t* second, int32_t secondCount);
int32_t MORVIK_FPAUTHENTICATE_fixedori_Run_API(MORVIK_FPAUTHENTICATEState* m);
float MORVIK_FPAUTHENTICATE_samerate_API(const MORVIK_FPAUTHENTICATEState* m);
float MORVIK_FPAUTHENTICATE_delay_API(const MORVIK_FPAUTHENTICATEState* m);
// Applies the jump rule to the locked delay and returns the confirmed delay.
float MORVIK_FPAUTHENTICATE_delayRealtime_API(MORVIK_FPAUTHENTICATEState* m);

}  // extern "C"

// The VoIP engine's record, shared by its pipeline (ulma_voip.cc) and its
// control entry (ulma_voip_ctrl.cc). Opaque to every other caller; the same
// threading rule as ulma_voip.h (one thread per engine at a time).
#pragma once

#include <cstdint>

#include "dsp/aec/aecm_aec.h"
#include "dsp/agc/pesv.h"
#include "dsp/agc/ulma_agc.h"
#include "dsp/agc/voln.h"
#include "dsp/frame/dc_removal.h"
#include "dsp/meter/level_meter.h"
#include "dsp/neural/nn_ns.h"
#include "dsp/neural/ns_gru.h"
#include "dsp/ns/ns_helpers.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/voip/ulma_voip.h"

// Largest working block: 20 ms at 32 kHz.
#define MORVIK_VOIP_MAX_BLOCK 640
// 20 ms at 16 kHz, the block of the neural 16 kHz stages.
#define MORVIK_VOIP_BLOCK_16K 320
#define MORVIK_VOIP_MAX_CHANNELS 10
// Room for a model path given by commands 51 and 68 (with its terminator).
#define MORVIK_VOIP_PATH_SIZE 4096

struct MORVIK_ulma_voip {
  // 1. Rates.
  int32_t processRate;
  int32_t decimation;  // processing rate / 8000 (0 when below 8000)
  int32_t constantOne;
  int32_t echoState;  // the echo canceller's echo flag word
  // 2. Switches.
  int32_t aecOn;
  int32_t aecLastFlag;
  int32_t nsOn;
  int32_t agcMode;
  int32_t vadOn;
  int32_t noiseWarning;
  int32_t micOffOn;
  // 3. Frame plan.
  int32_t inputRate;
  int32_t internalRate;   // 32000
  int32_t internalBlock;  // 640
  int32_t resampling;
  int32_t tenMs;     // samples in 10 ms at the processing rate
  int32_t wideBand;  // processing above 16 kHz
  int32_t channels;
  // 4. Converters used when resampling.
  MORVIK_ulma_resample* renderIn;
  MORVIK_ulma_resample* captureIn;
  MORVIK_ulma_resample* captureOut;
  int16_t renderBuf[MORVIK_VOIP_MAX_BLOCK];
  int16_t captureBuf[MORVIK_VOIP_MAX_BLOCK];
  // 5. Echo canceller and its noise suppressor.
  MORVIK_AecmAecInst* aec;
  void* ns;
  int32_t nsSceneMode;
  int32_t nsPolicy;
  int32_t rnnMode;
  float rnnLevel;
  // 6. AGC.
  int32_t agcVolume;
  MORVIK_ulma_agc* agc;
  float userFloats[4];
  // 7. Meters.
  MORVIK_ulma_background_noise* noise;
  MORVIK_LevelState captureMeter;
  MORVIK_LevelState renderMeter;
  MORVIK_DCCState dcOffset;  // initialised, not run by the pipeline
  // 8. Levels (dB).
  float captureLevel;
  float renderLevel;
  float noiseLevel;
  // 9. 8 kHz copies and taps.
  int16_t buf8k[MORVIK_VOIP_BLOCK_16K];
  int16_t echoOut8k[MORVIK_VOIP_BLOCK_16K];
  int16_t analysis[MORVIK_VOIP_MAX_BLOCK];
  int16_t* nsOutNoRnn;
  // 10. Voice decision gain stage and onset ramp.
  MORVIK_VOLN* voln;
  int32_t gainType;
  float initGain, maxGain, minGain, targetLevel;
  float ramp[MORVIK_VOIP_MAX_BLOCK / 2];
  // 11. Voice decision.
  int32_t prevVoice;
  int32_t voice;
  int32_t hangCounter;
  int32_t hangLength;
  int32_t leakEchoMode;
  // 12. Reports.
  uint32_t histogram[8];
  uint32_t histogramTotal;
  int32_t report1, report2;
  int32_t report3;  // never filled
  MORVIK_PESVState pesv1, pesv2;
  // 13. Timing (µs) and counters.
  int64_t aecTimeUs;
  int64_t nsTime1Us, nsTime2Us;
  uint32_t blockCounter;
  uint32_t ditherSeed;
  // 14. Microphone-off stage (16 kHz).
  MORVIK_ulma_nn_ns* micOffModel;
  MORVIK_ulma_resample* micOffDown;  // null when the processing rate is 16 kHz
  MORVIK_ulma_resample* micOffUp;
  int16_t micOffIn[MORVIK_VOIP_BLOCK_16K];
  int16_t micOffDither[MORVIK_VOIP_BLOCK_16K];
  int16_t micOffOut[MORVIK_VOIP_BLOCK_16K];
  char micOffPath[MORVIK_VOIP_PATH_SIZE];
  int32_t block16k;
  int32_t micOffOpen;
  // 15. Howling stage (16 kHz).
  MORVIK_ulma_howling_state* howlingModel;
  MORVIK_ulma_resample* howlingDown;
  MORVIK_ulma_resample* howlingUp;
  int16_t howlingBuf[MORVIK_VOIP_BLOCK_16K];
  char howlingPath[MORVIK_VOIP_PATH_SIZE];
  int32_t howlingOn;
  int32_t howlingOpen;
  // 16. DC removal.
  float dcA, dcB;
  float dcState[MORVIK_VOIP_MAX_CHANNELS][2];
  // 17. The part of the gain control's lift taken back from the last block
  // (a factor <= 1 on its output, 1 = the whole lift kept).
  float echoLiftScale;
};

// The engine's own log lines carry the source name "ulma_voip".
#define MORVIK_VOIP_LOG(...) MORVIK_adsp_log_write("ulma_voip", __LINE__, 4, 0, __VA_ARGS__)

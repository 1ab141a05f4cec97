// Volume-normalisation stage (VOLN): one AGC core wrapped with a gain-and-
// dynamics front (the nature mix), an optional DC remover and an optional 8 kHz
// converter for the core's pitch tracker. The core decides a gain; the stage
// applies it as the nature mix's weight on the next frame, followed by the
// mix's limiter curve. Also: the compressor-limiter entry points on wide input
// and the stage's random sources (shared with the voice-changer blocks).
// A record is made by MORVIK_VOLNCreate_API and driven by one thread; runs
// never allocate, lock or log.
#pragma once

#include <cstdint>

#include "dsp/agc/agc_core.h"
#include "dsp/agc/dynamics.h"
#include "dsp/frame/dc_removal.h"
#include "dsp/meter/level_meter.h"
#include "dsp/queue/delay_line.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/voice_changer_blocks/random.h"

extern "C" {

#define MORVIK_NM_MAX_INPUTS 8
#define MORVIK_VOLN_VERSION 30000

typedef struct MORVIK_NatureMix {
  MORVIK_DynamicState dyn;
  MORVIK_LevelState meter;
  MORVIK_DelayIntState delay_line;
  int32_t delay_length;  // the line holds 10 × this many samples
  int32_t channels;
  int32_t sample_rate;
  int32_t no_dynamics;  // 1 = skip level and dynamics, saturate the mix
  int32_t inputs;       // 1 in a VOLN
  float weights[MORVIK_NM_MAX_INPUTS];  // weights[0] doubles as the VOLN line gain
  int32_t delay;        // -1 = no delay line
  int32_t option_set;   // 0 = normal, 1 = VMIC, further selectors
} MORVIK_NatureMix;

typedef struct MORVIK_VOLN {
  MORVIK_AGCCore core;  // first member: a VOLN pointer is also a core pointer
  MORVIK_NatureMix mix;
  MORVIK_DCCState dc;
  float average_level;  // dB, -90 when unavailable
  int32_t dc_switch;
  int32_t moba;
  MORVIK_ulma_resample* resampler;  // 8 kHz converter, or null at 8000 Hz
  int32_t resampler_rate;           // input rate the converter was opened for
} MORVIK_VOLN;

// 0, or -1 when memory runs out (*handle is then null).
int32_t MORVIK_VOLNCreate_API(MORVIK_VOLN** handle);
// Closes the converter and frees; -1 for null.
int32_t MORVIK_VOLNFree_API(MORVIK_VOLN* voln);
void MORVIK_VOLNReset_API(MORVIK_VOLN* voln);
// Opens the 8 kHz converter for `rate` now (MORVIK_VOLNCalcu_API2 opens it
// otherwise), so that a later configuration on the audio thread allocates
// nothing. 0, or -1 when it cannot be opened.
int32_t MORVIK_VOLNPrepareConverter(MORVIK_VOLN* voln, int32_t rate);
// Configuration: 0, or -2 channels not 1/2, -3 negative gain type, -4 max gain
// outside 0..40 dB, -5 init gain outside 0..40 dB, -6 DC switch above 1; an
// error leaves the record untouched.
int32_t MORVIK_VOLNCalcu_API(MORVIK_VOLN* voln, int32_t rate, int32_t channels, int32_t gain_type, int32_t dc_switch,
                             float max_gain_db, float init_gain_db);
int32_t MORVIK_VOLNCalcu_API2(MORVIK_VOLN* voln, int32_t rate, int32_t channels, int32_t gain_type, int32_t dc_switch,
                              int32_t processing, int32_t no_dynamics, float max_gain_db, float init_gain_db,
                              float min_gain_db, float target_db);
int32_t MORVIK_VOLNCalcu_API_int(MORVIK_VOLN* voln, int32_t rate, int32_t channels, int32_t gain_type,
                                 int32_t max_gain_db, int32_t init_gain_db, int32_t dc_switch);
// Runs: count samples (all channels), in may equal out; return the core's VAD
// decision (VMIC run: 0).
int32_t MORVIK_VOLNRun_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out);
int32_t MORVIK_VOLN_AGCRun_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out);
int32_t MORVIK_VOLN_VMICRun_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out);
int32_t MORVIK_VOLN_AGCRun_BGN_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out, int32_t flag,
                                   float noise_db);
int32_t MORVIK_VOLNRun_BGN_API(MORVIK_VOLN* voln, const int16_t* in, int32_t count, int16_t* out, int32_t flag,
                               float noise_db);

void MORVIK_volnrunsetmoba_API(MORVIK_VOLN* voln, int32_t mode);
void MORVIK_volnrun_setpitch_API(MORVIK_VOLN* voln, int32_t period);
void MORVIK_volnrun_enable_setpitch_API(MORVIK_VOLN* voln, int32_t on);
int32_t MORVIK_volnrun_getpitch_API(MORVIK_VOLN* voln);
float MORVIK_getlineagain(MORVIK_VOLN* voln);
int32_t MORVIK_getmemspeech(MORVIK_VOLN* voln);
MORVIK_AGCCore* MORVIK_VOLN_getmemmAGC_API(MORVIK_VOLN* voln);
int32_t MORVIK_getversionvoln(void);

// Nature mix.
void MORVIK_NatureMixReset_API(MORVIK_NatureMix* nm);
void MORVIK_NatureMixCalcu_API(MORVIK_NatureMix* nm);
void MORVIK_NatureMixCalcu_API_ForVMic(MORVIK_NatureMix* nm);
void MORVIK_Options_for_ULMA_NatureMix(MORVIK_NatureMix* nm);
void MORVIK_Options_for_ULMA_NatureMix_ForVMic(MORVIK_NatureMix* nm);
// inputs: nm->inputs arrays of count samples; levels receives count / channels
// values (levels or dynamics gains, see voln.cc).
void MORVIK_NatureMixRun_API(MORVIK_NatureMix* nm, const int16_t* const* inputs, int32_t count, int16_t* out,
                             float* levels);
void MORVIK_NatureMixRun_APItmp(MORVIK_NatureMix* nm, const int16_t* const* inputs, int32_t count, int16_t* out,
                                float* levels);
void MORVIK_NatureMixRun_API_FIXWeight(MORVIK_NatureMix* nm, const float* weights, const int16_t* const* inputs,
                                       int32_t count, int16_t* out, float* levels);

// Compressor-limiter: level envelope and dynamics of wide input to 16 bits.
void MORVIK_ComlimRun_API(MORVIK_NatureMix* nm, const float* in, int32_t count, int16_t* out);
void MORVIK_ComlimRun_API_intIshortO(MORVIK_NatureMix* nm, const int32_t* in, int32_t count, int16_t* out);

}  // extern "C"

// AGC core: the per-frame gain analyser and controller that every volume-
// normalisation record embeds as its first member. Each 20 ms frame of 16-bit
// samples is measured (peak envelope, noise floors, recent maximum, speech
// decision, pitch of an 8 kHz copy, long-term speech statistic) and a gain
// step in dB is decided; the gain drives an analogue volume, a digital gain
// or a boost, depending on the microphone-property flags. The output path
// copies the input or runs the dynamics stage.
// The record is caller-owned, zero-filled before the first reset and has no
// heap memory of its own; one thread drives it. Run never allocates, locks or
// logs.
#pragma once

#include <cstdint>

#include "dsp/agc/agc_echo_state.h"
#include "dsp/agc/dynamics.h"
#include "dsp/agc/pesv.h"
#include "dsp/filter/filter.h"
#include "dsp/frame/dc_removal.h"
#include "dsp/meter/level_meter.h"
#include "dsp/resample/block_resampler.h"
#include "dsp/resample/ulma_resample.h"
#include "dsp/voice_changer_blocks/pitch.h"

extern "C" {

#define MORVIK_AGC_ROWS 7
#define MORVIK_AGC_ROW_LENGTH 21
#define MORVIK_AGC_NO_MIC_RECORD 53191
#define MORVIK_AGC_MEAN_NOISE_WINDOW 120
#define MORVIK_AGC_PEAK_NOISE_WINDOW 100
#define MORVIK_AGC_RECENT_MAX_WINDOW 210
#define MORVIK_AGC_MAX_FRAME 2048  // samples per run (all channels)

// Gain and microphone state. The same layout is the 676-byte persistent-state
// block (little-endian floats, as written to the state file).
typedef struct MORVIK_AGCHead {
  float digital_volume;  // 0..65535
  float min_gain;        // linear
  float max_gain;        // linear
  float boost_db;        // @12
  float boost_db_min;
  float boost_db_max;
  float boost_db_step;
  float analog_volume;  // @28, 0..65535
  float min_volume;     // fraction
  float max_volume;     // fraction
  float boost_value;    // @40, accumulated boost of the last frame
  float boost_min;      // @44, as received from the caller
  float boost_max;
  float boost_step;
  uint16_t mic_flags;  // @56; MORVIK_AGC_NO_MIC_RECORD = none
  uint16_t padding;
  float history[MORVIK_AGC_ROWS][MORVIK_AGC_ROW_LENGTH];  // @60, noise level per volume step
  float ceiling[MORVIK_AGC_ROWS];                          // @648, per-row volume ceiling
} MORVIK_AGCHead;

#define MORVIK_AGC_STATE_BLOCK 676

struct MORVIK_AGCCore;
// Gain-mic rule: multiplier on a rising step (core, boost, gain, step factor).
typedef float (*MORVIK_GainMicRule)(const struct MORVIK_AGCCore* core, float boost, float gain, float step);

// Options written by the owner before MORVIK_AGCCalcu_API.
typedef struct MORVIK_AGCOptions {
  int32_t channels;  // 1 or 2
  int32_t sample_rate;
  float target_db;
  float max_gain_db;
  float min_gain_db;
  float init_gain_db;
  int32_t moba;       // mode
  int32_t gain_type;  // bit set, see agc_core.cc
  int32_t mic_type;   // -30, -20, -5, -1, 0, 10 …
  int32_t fb_mode;
  int32_t passthrough;
  float boost_set[4];                 // boost, boost min, boost max, boost step
  MORVIK_ulma_resample* resampler;    // external 8 kHz converter, or null
  int32_t use_resampler;              // 1 = use it (cleared by Calcu)
} MORVIK_AGCOptions;

typedef struct MORVIK_AGCCore {
  MORVIK_AGCHead head;
  MORVIK_EchoState echo;
  MORVIK_DynamicState dyn;
  MORVIK_LevelState meter;
  MORVIK_AGCHead saved;     // persistent-state block (saved and loaded by the engine)
  int32_t recalled_volume;  // -1 = none
  MORVIK_PESVState pesv;
  float statistic;      // current speech statistic (dB)
  float statistic_max;  // running maximum, -90 after reset
  MORVIK_DCCState dc;
  int32_t dc_enable;
  int32_t dc_block;
  // 8 kHz copy and pitch.
  MORVIK_ResampleState resampler;
  PitchNccState pitch;
  PitchAvgState pitch_avg;
  int32_t pitch_period;  // 8 kHz samples
  int32_t external_pitch;
  int32_t pitch_hold_ms;
  int32_t periodicity_count;
  float periodicity;
  int32_t periodic_ms;
  int32_t speech_a_ms;
  int32_t speech_b_ms;
  int32_t mode1_ms;
  int32_t mode1_counter;
  MORVIK_FilterState highpass;
  int32_t highpass_on;
  // Noise trackers.
  float mean_noise;
  int32_t mean_noise_counter;
  float mean_noise_history[MORVIK_AGC_MEAN_NOISE_WINDOW];
  float peak_noise;
  int32_t peak_noise_counter;
  float peak_noise_history[MORVIK_AGC_PEAK_NOISE_WINDOW];
  float recent_max;
  int32_t recent_max_counter;
  float recent_max_history[MORVIK_AGC_RECENT_MAX_WINDOW];
  // Decision state.
  float gain;
  float acc_boost;
  float prev_boost;
  float frame_peak;
  float frame_mean;
  int32_t vad_state;
  int32_t vad_hang;
  int32_t vad_decision;
  int32_t inc_counter;
  int32_t dec_counter;
  int32_t change_timer_ms;
  int32_t increases;
  int32_t decreases;
  int32_t low_counter;
  int32_t first_done;
  int32_t same_mic;
  int32_t elapsed_ms;
  int32_t noise_timer_ms;
  int32_t boost_flag_out;
  float lowest_volume;
  int32_t w1_frames;
  int32_t w1_low;
  float w1_sum;
  int32_t w2_frames;
  float w2_min_noise;
  float w2_max_level;
  int32_t w2_count;
  int32_t ll_active_frames;
  int32_t ll_quiet_frames;
  int32_t ll_raise_count;
  float ll_remember;
  // Tuning words.
  float dec_margin;
  float quiet_margin;
  float up_step;
  float down_step;
  int32_t inc_hold_ms;
  int32_t dec_hold_ms;
  int32_t window1;
  int32_t window2;
  float boost_ratio;
  int32_t boost_limit1;
  int32_t boost_limit2;
  int32_t boost_count;
  MORVIK_GainMicRule gain_mic;
  MORVIK_AGCOptions options;
} MORVIK_AGCCore;

// Run parameters (7 words): [0] out: step dB; [5] reference level dB (-90 =
// none); [6] noise level dB (12345 = not supplied). Results (5 words): [0]
// volume word, [1] VAD decision, [2] analogue volume, [4] in: echo mode.
#define MORVIK_AGC_NOISE_NOT_SUPPLIED 12345.0f

void MORVIK_AGCReset_API(MORVIK_AGCCore* core);
void MORVIK_AGCCalcu_API(MORVIK_AGCCore* core);
// Writes the tuning tail of MORVIK_AGCCalcu_API only.
void MORVIK_Options_for_ULMA_AGC(MORVIK_AGCCore* core);
// One frame: count samples (interleaved when stereo, at most
// MORVIK_AGC_MAX_FRAME); in may equal out.
void MORVIK_AGCRun_API(MORVIK_AGCCore* core, const int16_t* in, int32_t count, int16_t* out, float* params,
                       int32_t* results);
int32_t MORVIK_AGCInit_API(MORVIK_AGCCore* core);
int32_t MORVIK_AGCUninit_API(MORVIK_AGCCore* core);
void MORVIK_SetELPThreshold(MORVIK_AGCCore* core, float value);
void MORVIK_GetNoiseReset_API(MORVIK_AGCCore* core);
void MORVIK_GetNoiseCalcu_API(MORVIK_AGCCore* core);
float MORVIK_GetNoiseRun_API(MORVIK_AGCCore* core, const int16_t* samples, int32_t count);
float MORVIK_GetNoiseandAvgRun_API(MORVIK_AGCCore* core, const int16_t* samples, int32_t count);

// Gain decision of one frame (steps from the noise level to the written
// volume); called by MORVIK_AGCRun_API. Returns the chosen step in dB.
float MORVIK_AGCDecide(MORVIK_AGCCore* core, const int16_t* frame, int32_t n, float* params, int32_t* results);

}  // extern "C"

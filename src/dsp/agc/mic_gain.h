// Microphone-property and gain helpers of the AGC core: microphone type to
// control flags and gain ranges, the gain-mic rules on rising steps, the
// boost stepper and its feedback, boost smoothing, writing the decision into
// the results, and the clipping grade of a frame. Plain functions on the
// caller's core record; no allocation.
#pragma once

#include <cstdint>

#include "dsp/agc/agc_core.h"

extern "C" {

// Microphone-property flags.
#define MORVIK_MIC_BOOST_RISE 1
#define MORVIK_MIC_STEPPED_BOOST 2
#define MORVIK_MIC_ONOFF_BOOST 4
#define MORVIK_MIC_ANALOGUE 8
#define MORVIK_MIC_BOOST_DB 16
#define MORVIK_MIC_DIGITAL 32

void MORVIK_SetMicProperty(MORVIK_AGCCore* core, int32_t mic_type, const float* boost_set, float max_gain_db,
                           float min_gain_db);
float MORVIK_GainMicMod_fast(const MORVIK_AGCCore* core, float boost, float gain, float step);
float MORVIK_GainMicMod_mid(const MORVIK_AGCCore* core, float boost, float gain, float step);
float MORVIK_GainMicMod_slow(const MORVIK_AGCCore* core, float boost, float gain, float step);
// Request r ∈ {-1, 0, 1}; returns the change in dB (boost dB moved + |boost
// step| × boost output).
float MORVIK_boostdB(MORVIK_AGCCore* core, int32_t request, int32_t* boost_out, int32_t* flag_out,
                     float accumulated, float ceiling);
void MORVIK_BoostChangeFeedbackParameter(MORVIK_AGCCore* core, float ratio);
float MORVIK_volSmoothgain(float change_db);
void MORVIK_MicAdjust(MORVIK_AGCCore* core, int32_t* results, int32_t flag, float boost, float* gain);
void MORVIK_MicChange(MORVIK_AGCCore* core);
// 0, 1 or 2 by runs of samples near the frame's peak (n = all samples).
int32_t MORVIK_ClippingDetec(const int16_t* samples, int32_t n, int32_t channels, int32_t rate);

}  // extern "C"

// Gain-control engine of the voice pipeline: owns a volume-normalisation
// stage at the capture rate and one at 8 kHz, two noise warnings with speaking
// detection and a special-signal detector; asks its owner for fresh
// parameters on every frame through a callback, keeps a 680-byte state file
// (path set by control 2; read at start, written at close) and answers
// integer control commands.
// Threading: no locks. Every call for one instance, controls included, comes
// from the owner's capture thread. Run does not allocate or log per frame.
#pragma once

#include <cstdint>

extern "C" {

typedef struct MORVIK_ulma_agc MORVIK_ulma_agc;

// Parameter callback: user pointer and nine out-parameters (AGC setting,
// neural-suppression mode, capture level slot, render level dB, noise level
// dB, five start parameters, 8 kHz copy, 8 kHz echo-output tap, mean speech
// gain). Returns 0 on success; anything else ends the run.
typedef int32_t (*MORVIK_agc_param_callback)(void* user, int32_t* agc_setting, int32_t* ns_mode, float* capture_level,
                                             float* render_db, float* noise_db, int32_t* start_params,
                                             int16_t** copy_8k, int16_t** tap_8k, float* speech_gain);

// Null when memory runs out (nothing is left allocated).
MORVIK_ulma_agc* MORVIK_ulma_agc_open(int32_t sample_rate, int32_t channels);
// Writes the state file when a path is set; frees everything. Null ignored.
void MORVIK_ulma_agc_close(MORVIK_ulma_agc* agc);
// One frame of count 16-bit samples, processed in place.
void MORVIK_ulma_agc_run(MORVIK_ulma_agc* agc, int16_t* samples, int32_t count);
void MORVIK_ulma_agc_reset(MORVIK_ulma_agc* agc);
// 0 on success, -1 for a null instance or an unknown id (see ulma_agc.cc).
int32_t MORVIK_ulma_agc_ctrl(MORVIK_ulma_agc* agc, int32_t id, void* arg);
int32_t MORVIK_ulma_agc_get_volume(MORVIK_ulma_agc* agc);
// Returns the boost word and clears it.
int32_t MORVIK_ulma_agc_get_boost(MORVIK_ulma_agc* agc);
int32_t MORVIK_ulma_agc_get_digital_pitch(MORVIK_ulma_agc* agc);
// The start sequence (run by the first run after open or a mode change).
void MORVIK_agc_start(MORVIK_ulma_agc* agc, const int32_t* start_params);

}  // extern "C"

// Classic noise suppressor: a spectral speech enhancer for one mono 16-bit
// stream, with optional residual-echo removal (when the echo canceller hands
// it its linear echo estimate) and optional neural gains. C API over a
// caller-owned handle: Create, Init (rate, frame length), per-frame Process*,
// Free. No locks and no allocation per frame (Init and the neural setters
// allocate); one thread drives an instance at a time, setters run between
// frames on that thread. Status results: 0 success, negative on failure.
#pragma once

#include <cstdint>

extern "C" {

typedef struct ULMA_NsInst ULMA_NsInst;

// Copies "Ns V2." (7 bytes with terminator); −1 for a null dst or size < 7.
int32_t MORVIK_ULMA_Ns_get_version(char* dst, int32_t size);
int32_t MORVIK_ULMA_Ns_Create(void** handle);
// rate 8000, 16000, 32000, 44100 or 48000; frame_ms 10 or 20. −1 otherwise
// (nothing changed) or when an allocation fails. A second Init releases the
// arrays of the first.
int32_t MORVIK_ULMA_Ns_Init(void* handle, int32_t rate, int32_t frame_ms);
int32_t MORVIK_ULMA_Ns_Free(void* handle);

// One frame of the length fixed at Init; in and out may alias. 0, −1 for a
// null handle or a failed transform.
int32_t MORVIK_ULMA_Ns_Process(void* handle, const int16_t* in, int16_t* out, int16_t len);
// With the echo canceller's output and its linear echo estimate (may be
// null); writes the frame's echo flag. −1 for len < 1.
int32_t MORVIK_ULMA_Ns_ProcessEcho(void* handle, const int16_t* in, const int16_t* echo_ref, int16_t* out,
                                   int16_t len, int32_t* echo_flag_out);
// As Process, without the neural floor switch.
int32_t MORVIK_ULMA_Ns_Process2(void* handle, const int16_t* in, int16_t* out, int16_t len);

int32_t MORVIK_ULMA_Ns_Set_NRlevel(void* handle, float db);
int32_t MORVIK_ULMA_Ns_Set_NRpolicy(void* handle, int32_t policy);
int32_t MORVIK_ULMA_Ns_Get_NRpolicy(void* handle, uint32_t* out);
int32_t MORVIK_ULMA_NS_Get_Policy(void* handle, uint32_t* out);
int32_t MORVIK_ULMA_Ns_Set_SceneMode(void* handle, int32_t scene);
int32_t MORVIK_ULMA_Ns_EnableNLD(void* handle, uint32_t mode);
int32_t MORVIK_ULMA_Ns_Set_IdName(void* handle, uint32_t id);
int32_t MORVIK_ULMA_Ns_Set_MusicMode(void* handle, int32_t mode);
int32_t MORVIK_ULMA_Ns_EnableKaraokMode(void* handle, int32_t value);
void MORVIK_ULMA_Ns_Set_EchoFlag(void* handle, uint32_t f1, uint32_t f2, uint32_t f3, uint32_t f4, uint32_t f5);
// Neural suppressor: 6 = GRU, other positive modes LSTM, <= 0 off. −2 for a
// null handle.
int32_t MORVIK_ULMA_Ns_Set_RnnMode(void* handle, int32_t mode);
int32_t MORVIK_ULMA_Ns_Set_RnnMode_brother16k(void* handle);
int32_t MORVIK_ULMA_Ns_Set_RnnLevel(void* handle, float db);
int32_t MORVIK_ULMA_Ns_Get_RnnMode(void* handle);
int32_t MORVIK_ULMA_Ns_Get_gruMode(void* handle);
int32_t MORVIK_ULMA_Ns_Get_LeakEcho_RnnMode(void* handle);
int32_t MORVIK_ULMA_Ns_Set_LeakEcho_Mode(void* handle, int32_t mode);
int32_t MORVIK_ULMA_Ns_Set_Clap_Mode(void* handle, uint32_t mode);
int32_t MORVIK_ULMA_Ns_EnableSupressStationaryNoise(void* handle, uint32_t on);
void MORVIK_ULMA_Ns_Set_SpeakerSwitch(void* handle);
void MORVIK_ULMA_Ns_Set_DelayDrifting(void* handle);
// The filter was placed at an echo delay for the first time: the widest
// residual-echo estimate for half a second rather than a second.
void MORVIK_ULMA_Ns_Set_DelayPlaced(void* handle);
// Ends the widest residual-echo estimate's hold at once (another stage
// holds the echo of that time).
void MORVIK_ULMA_Ns_End_DelayHold(void* handle);
// The echo delay was refined by a few blocks and the filter moved with it:
// the half-second hold of Set_DelayPlaced only where the linear stage was
// not yet removing echo.
void MORVIK_ULMA_Ns_Set_DelayRefined(void* handle);
// Caps the next frames' gains: band b (bandHz wide from 0 Hz; the last band
// also covers every bin above it) at most caps[b]. bands 0 (or a null
// caps) lifts the cap; more than 16 bands are cut to 16.
void MORVIK_ULMA_Ns_Set_StartCap(void* handle, const float* caps, int32_t bands, int32_t bandHz);
// on 1: in the next frames a band whose residual-echo estimate covers all
// of its input, in a frame where at least two thirds of the bands are so
// covered, takes no speech carried over from the frames before (its a
// priori SNR from this frame alone); 0 (the default) turns it off.
void MORVIK_ULMA_Ns_Set_CoveredEchoFresh(void* handle, int32_t on);
void MORVIK_ULMA_Ns_Set_HeadsetOn(void* handle, uint32_t on);
void MORVIK_ULMA_Ns_Set_ConvergeMode(void* handle, int32_t mode);
void MORVIK_ULMA_Ns_Set_Howling(void* handle, uint32_t on);
void MORVIK_ULMA_Ns_Set_HighQualityNS(void* handle, uint32_t on);
void MORVIK_ULMA_Ns_Set_LowNoiseSupressWhenNoEcho(void* handle, uint32_t on);
void MORVIK_ULMA_Ns_Set_UseFFT(void* handle, int32_t value);
void MORVIK_ULMA_Ns_Set_OnlyNs(void* handle, int32_t value);
// Writes −1.0 to out[0], then the B neural gains of the last frame when the
// neural suppressor runs; returns B (0 for a null handle or out).
int32_t MORVIK_ULMA_Ns_GetSpeechGain(void* handle, float* out);
void MORVIK_ULMA_Ns_set_HW3A(void* handle, uint32_t on);
void MORVIK_ULMA_Ns_set_DetectNoisy(void* handle, uint32_t on);
// The last frame without neural gains (L samples), or null.
int16_t* MORVIK_ULMA_Get_ProcessOutNoRNN(void* handle);
uint32_t MORVIK_ULMA_Ns_Get_LSTM_Better_Duration(void* handle);
float MORVIK_ULMA_Ns_Get_LSTM_Better_Ratio(void* handle);
uint32_t MORVIK_ULMA_Ns_Get_ValforTest(void* handle);
void MORVIK_ULMA_Ns_Set_LowQualityLSTM(void* handle, uint32_t on);
int32_t MORVIK_ULMA_Ns_Get_Bandwidth_Switch_Cnt(void* handle);
int32_t MORVIK_ULMA_Ns_Get_Bandwidth_Type(void* handle);
int32_t MORVIK_ULMA_Ns_set_SpecialWorkMode(void* handle, uint32_t mode);

// Kept for compatibility; they do nothing.
int32_t MORVIK_ULMA_Ns_Set_EnableMusicDetect(void* handle, int32_t on);
int32_t MORVIK_ULMA_Ns_Set_EnableClapDetect(void* handle, int32_t on);
int32_t MORVIK_ULMA_Ns_DetectMusic(void* handle);
int32_t MORVIK_ULMA_Ns_DetectClap(void* handle);
int32_t MORVIK_ULMA_Ns_Set_Bluetooth_Model(void* handle, int32_t on);
int32_t MORVIK_ULMA_Ns_EnableBandwidthDetect(void* handle, int32_t on);
void MORVIK_NS_EnableTNS(void* handle, int32_t on);
void MORVIK_ULMA_Ns_set_policy_ForTNS(void* handle, int32_t policy);
void MORVIK_ULMA_Ns_SetTnsWorkMode(void* handle, int32_t mode);
int32_t MORVIK_ULMA_Ns_AfcProcess(void* handle, const int16_t* in, int16_t* out, int32_t len);

// Command switch: model paths (the instance copies them), reports and a few
// settings. −1 for a null handle or arg, an id outside 8 .. 325 or an unknown id.
int32_t MORVIK_ulma_ns_ctrl(void* handle, int32_t cmd, void* arg);

}  // extern "C"

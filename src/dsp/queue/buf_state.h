// Fixed-size sample queues on caller-owned records, used linearly (samples at
// the front of the array, a count after them) or circularly (read and write
// positions, one slot always free). A record is used in one mode only and by
// one thread; nothing here allocates. A zero-filled record is an empty queue.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_BUF_SIZE 105600

typedef struct MORVIK_BufState {
  int16_t data[MORVIK_BUF_SIZE];
  int32_t count;  // linear: samples held in data[0 .. count-1]
  int32_t read;   // circular: slot last read
  int32_t write;  // circular: slot last written
} MORVIK_BufState;

typedef struct MORVIK_Buf32State {
  uint32_t data[MORVIK_BUF_SIZE];
  int32_t count;
  int32_t read;
  int32_t write;
} MORVIK_Buf32State;

// ---- linear 16-bit queue (n counts samples) ----
// Zeroes the samples only; count and positions stay.
void MORVIK_BufresetAPI(MORVIK_BufState* q);
// Appends in[0 .. n-1]; what does not fit is dropped.
void MORVIK_putinAPI(MORVIK_BufState* q, const int16_t* in, int32_t n);
// As MORVIK_putinAPI with normalised floats (×32768, saturated, NaN → 0).
void MORVIK_putin_iNormalizeAPI(MORVIK_BufState* q, const float* in, int32_t n);
// Takes n samples (zeros beyond the held ones); returns the zero-padded count.
int32_t MORVIK_putoutAPI(MORVIK_BufState* q, int16_t* out, int32_t n);
// Drops n samples from the front (all when fewer are held).
void MORVIK_putoutAPI_onlymove(MORVIK_BufState* q, int32_t n);
// Exactly n samples, or nothing (out untouched): 1 when taken, else 0.
int32_t MORVIK_putoutAPI_ForReframe(MORVIK_BufState* q, int16_t* out, int32_t n);
// As above, but fills out with n zeros when fewer are held (returning 0).
int32_t MORVIK_putoutAPI_ForReframe_0(MORVIK_BufState* q, int16_t* out, int32_t n);
// putin then putout of n; returns the zero-padded count.
int32_t MORVIK_BufDelayRun_API(MORVIK_BufState* q, const int16_t* in, int32_t n, int16_t* out);

// ---- circular 16-bit queue (at most 105,599 held) ----
void MORVIK_putinAPI_loop(MORVIK_BufState* q, const int16_t* in, int32_t n);
// Stores only in[0], in[2], ... below n (the left channel of stereo).
void MORVIK_putinAPI_loop_onlychannelLin(MORVIK_BufState* q, const int16_t* in, int32_t n);
void MORVIK_putin_iNormalizeAPI_loop(MORVIK_BufState* q, const float* in, int32_t n);
int32_t MORVIK_putoutAPI_loop(MORVIK_BufState* q, int16_t* out, int32_t n);
void MORVIK_putoutAPI_onlymove_loop(MORVIK_BufState* q, int32_t n);
int32_t MORVIK_putoutAPI_ForReframe_loop(MORVIK_BufState* q, int16_t* out, int32_t n);
int32_t MORVIK_putoutAPI_ForReframe_0_loop(MORVIK_BufState* q, int16_t* out, int32_t n);
int32_t MORVIK_BufDelayRun_API_loop(MORVIK_BufState* q, const int16_t* in, int32_t n, int16_t* out);
// Held samples.
int32_t MORVIK_queuehave_API(const MORVIK_BufState* q);
// Relocates the held samples by shift slots; -1 (nothing changed) when
// held + |shift| ≥ 105,599, else 0.
int32_t MORVIK_fastmoveAPI_loop(MORVIK_BufState* q, int32_t shift);
// n samples of -440 in front of the held ones; -1 when held + n ≥ 105,599.
int32_t MORVIK_insert0frontAPI_loop(MORVIK_BufState* q, int32_t n);
// n samples of -40 after the held ones; -1 when held + n ≥ 105,599.
int32_t MORVIK_insert0behindAPI_loop(MORVIK_BufState* q, int32_t n);
// Copies positions and held slots (same slot numbers); returns 0.
int32_t MORVIK_copyAPI_loop(MORVIK_BufState* destination, const MORVIK_BufState* source);

// ---- 32-bit queue (no taking operation: users read data[0 .. count-1]) ----
void MORVIK_Buf_32uint_resetAPI(MORVIK_Buf32State* q);
void MORVIK_putin_32uint_API(MORVIK_Buf32State* q, const uint32_t* in, int32_t n);
void MORVIK_putin_32uint_API_loop(MORVIK_Buf32State* q, const uint32_t* in, int32_t n);
void MORVIK_putout_32uint_API_nottooutput(MORVIK_Buf32State* q, int32_t n);
void MORVIK_putout_32uint_API_nottooutput_loop(MORVIK_Buf32State* q, int32_t n);

}  // extern "C"

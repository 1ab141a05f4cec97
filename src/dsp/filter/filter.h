// General filters on caller-owned records: FIR, direct-form IIR, cascades of
// second-order (or fourth-order) sections and a moving average, 16-bit mono or
// interleaved stereo, plus the float twin with double-precision coefficients.
// One record belongs to one processing thread; nothing here allocates, locks
// or logs per block (only a refused call logs). A 16-bit record is run with
// one block length throughout: the histories are kept contiguous with the
// block. A float record may change its block length from call to call.
#pragma once

#include <cstdint>

extern "C" {

#define MORVIK_FILTER_HISTORY 1656       // input/output history plus block, per channel
#define MORVIK_FILTER_SECTION_HISTORY 600
#define MORVIK_FILTER_SECTION_RESET 360  // what Reset clears of each section history
#define MORVIK_FILTER_COEFS 600
#define MORVIK_FILTER_MAX_BLOCK 1056     // samples per channel per Run

// Filter kinds.
#define MORVIK_FILTER_FIR (-1)
#define MORVIK_FILTER_IIR 0
#define MORVIK_FILTER_SOS 1
#define MORVIK_FILTER_MOVING_AVERAGE 2

// Caller-owned, zero-filled before use. Set kind, channels and coefficients
// (directly or with MORVIK_FilterCalcu_API_FromMatlabTable), reset, then run.
typedef struct MORVIK_FilterState {
  int16_t x_left[MORVIK_FILTER_HISTORY];  // FIR/IIR input history then block; moving-average window
  int32_t ma_position_left;
  int32_t ma_sum_left;
  float y_left[MORVIK_FILTER_HISTORY];  // direct-form IIR output history then block
  float sec_x_left[MORVIK_FILTER_SECTION_HISTORY];
  float sec_y_left[MORVIK_FILTER_SECTION_HISTORY];
  int16_t x_right[MORVIK_FILTER_HISTORY];
  int32_t ma_position_right;
  int32_t ma_sum_right;
  float y_right[MORVIK_FILTER_HISTORY];
  float sec_x_right[MORVIK_FILTER_SECTION_HISTORY];
  float sec_y_right[MORVIK_FILTER_SECTION_HISTORY];
  float b[MORVIK_FILTER_COEFS];
  float a[MORVIK_FILTER_COEFS];  // a[0] is taken as 1 wherever it is not stored
  int32_t b_count;               // read as 16-bit
  int32_t a_count;               // read as 16-bit
  int32_t order;
  int32_t section_count;
  int32_t section_order;  // 2 or 4
  int32_t channels;       // 1 or 2
  int32_t kind;           // MORVIK_FILTER_*
} MORVIK_FilterState;

#define MORVIK_FILTERF_HISTORY 1256
#define MORVIK_FILTERF_COEFS 201

typedef struct MORVIK_FilterfState {
  float x[MORVIK_FILTERF_HISTORY];
  double y[MORVIK_FILTERF_HISTORY];
  double b[MORVIK_FILTERF_COEFS];
  double a[MORVIK_FILTERF_COEFS];
  int32_t b_count;  // read as 16-bit
  int32_t a_count;  // read as 16-bit
  int32_t kind;     // -1 FIR, 0 direct-form IIR
} MORVIK_FilterfState;

// Zeroes input/output histories and moving-average state of both channels and
// the first 360 values of each section history; coefficients and settings stay.
void MORVIK_FilterReset_API(MORVIK_FilterState* filter);

// Loads an exported second-order-section table pair (2S + 1 rows of three
// floats, gain rows alternating with section rows) for order N: b/a counts
// N + 1, section count (N + 1) / 2, section order 2, kind = section_flag.
// Flag below 1 copies N + 1 raw values of each table; 1 or above folds the
// gains into the sections. Refused (record unchanged) when N + 1 exceeds 600.
void MORVIK_FilterCalcu_API_FromMatlabTable(MORVIK_FilterState* filter, const float* num_table,
                                            const float* den_table, int32_t order, int32_t section_flag);

// Filters n samples (all channels; interleaved when stereo). Refused (nothing
// written) when a block exceeds 1,056 samples per channel, when history plus
// block would exceed 1,656, when the sections exceed 360 values or a count
// exceeds 600. Stereo moving average and unknown kinds produce nothing.
void MORVIK_FilterRun_API(MORVIK_FilterState* filter, const int16_t* in, int32_t n, int16_t* out);

// Direct-form IIR, histories contiguous with the block: xh holds nb - 1 + n
// 16-bit samples and yh na - 1 + n floats (caller keeps them that large).
void ZUBOiir(int16_t* out, const int16_t* in, int32_t n, float* yh, int16_t* xh, const float* b, int32_t nb,
             const float* a, int32_t na);

// The same filter with small histories (the last nb - 1 inputs and na - 1
// outputs) and stack working buffers; refused (nothing written) unless
// nb - 1 + n <= 1,090 and na - 1 + n <= 1,086.
void MORVIK_iirtmp(int16_t* out, const int16_t* in, int32_t n, float* yh, int16_t* xh, const float* b, int32_t nb,
                   const float* a, int32_t na);

// Cascade of sections in place over x; coefficients and histories of section
// s at s * (m + 1). Only section orders 2 and 4 are handled.
void filterNOrNsSec(const float* b, const float* a, int32_t section_order, int32_t section_count, float* x,
                    int32_t n, float* xh, float* yh);

void MORVIK_FilterfReset_API(MORVIK_FilterfState* filter);
// Kind -1 FIR (double taps), kind 0 MORVIK_Qiirf; others do nothing. Refused
// when history plus block would exceed 1,256 or a count exceeds 201. The
// history carries over whatever the block lengths, so blocks of any lengths
// give the result of one call; between calls it lies at the front of x and y.
void MORVIK_FilterfRun_API(MORVIK_FilterfState* filter, const float* in, int32_t n, float* out);
// 16-bit input (at most 1,056 samples, else refused) converted to float.
void MORVIK_FilterfRun_API_shortin(MORVIK_FilterfState* filter, const int16_t* in, int32_t n, float* out);

// Double-precision direct-form IIR with float samples (histories as ZUBOiir).
void MORVIK_Qiirf(float* out, const float* in, int32_t n, double* yh, float* xh, const double* b, int32_t nb,
                  const double* a, int32_t na);
// Double-precision FIR; history holds taps - 1 + n floats.
void MORVIK_Qfirf(float* out, const float* in, int32_t n, float* history, const double* taps, int32_t tap_count);

// Folds an exported section table pair into b/a (3 values per section).
void MORVIK_SecOrSecMatlab(float* b, float* a, const float* num_table, const float* den_table,
                           int32_t section_count);

}  // extern "C"

// Statistics, correlation, bit and sort helpers of the voice-changer blocks.
// Pure functions on caller buffers, callable from any thread; no allocation.
//
// Sample blocks are signed 16-bit with a signed 32-bit length n. Products of
// two samples are formed as 32-bit integers, converted to float and summed in
// float; means are float sums divided by n. n < 1 gives 0/n (NaN for n = 0).
#pragma once

#include <cstdint>

extern "C" {

float MORVIK_ZUBO_EX(const int16_t* x, int32_t n);                    // E[x]
float MORVIK_ZUBO_EXY(const int16_t* x, const int16_t* y, int32_t n);  // E[x·y]
float MORVIK_ZUBO_DX(const int16_t* x, int32_t n);                    // E[x²] − E[x]²
float MORVIK_ZUBO_CXY(const int16_t* x, const int16_t* y, int32_t n);  // E[x·y] − E[x]·E[y]
// CXY / √(DX·DY + 1e-10): the sum in float, root and division in double.
float MORVIK_ZUBO_rXY(const int16_t* x, const int16_t* y, int32_t n);
// ±CXY²/(DX·DY) with the sign of the covariance (no guard against 0/0).
float MORVIK_ZUBO_rXYrXY_signed(const int16_t* x, const int16_t* y, int32_t n);
// Σ x[i]·x[i−lag] / √(Σ x[i]² · Σ x[i−lag]²) over i = 0..n−1; the `lag`
// samples before x must be readable. Sums and energy product in float, root
// and division in double.
float MORVIK_ZUBO_NCCF(const int16_t* x, int32_t lag, int32_t n);

// Number of set bits of v (0..32).
int32_t MORVIK_zuboBitCount(uint32_t v);
// Number of bits in which u and v differ.
int32_t MORVIK_zuboBitCompare(uint32_t u, uint32_t v);
// Bit (32 − k) mod 32 of v counted from the least significant bit: k = 1 is
// the most significant bit, k = 32 or 0 the least significant; 0 or 1.
int32_t MORVIK_getbitvalue(uint32_t v, int32_t k);
// Value 1 sets, 0 clears that bit of *word; any other value changes nothing.
void MORVIK_setbitvalue(uint32_t* word, int32_t k, int32_t value);

// Ascending bubble sort in place: pass i compares the first n − 1 − i pairs;
// stops after a pass without a swap or after n − 1 passes. Returns x.
double* MORVIK_BubbleSort(double* x, int32_t n);

}  // extern "C"

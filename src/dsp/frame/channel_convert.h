// Channel conversion: interleaved stereo to planar and back (16- and 32-bit),
// and split/merge of any channel count through arrays of channel pointers.
// Pure functions on caller buffers; no allocation.
#pragma once

#include <cstdint>

extern "C" {

// a ≥ b joins: out1[2k] = in1[k], out1[2k+1] = in2[k] for k < n (n frames).
// Otherwise splits: out1[k] = in1[2k], out2[k] = in1[2k+1] for k < n / 2 (n
// interleaved samples). Returns a.
int32_t MORVIK_ChanelConvert(int32_t a, int32_t b, int32_t n, const int16_t* in1, const int16_t* in2,
                             int16_t* out1, int16_t* out2);
int32_t MORVIK_ChanelConvert_f(int32_t a, int32_t b, int32_t n, const int32_t* in1, const int32_t* in2,
                               int32_t* out1, int32_t* out2);

// channel[ch][k] = input[k × c + ch] for k < n / c (n interleaved samples).
void MORVIK_ChannelSplit(const int16_t* input, int32_t n, int16_t* const* channel, int32_t c);
// output[k × c + ch] = channel[ch][k] for k < n (n frames per channel).
void MORVIK_ChannelMerge(int16_t* output, int32_t n, const int16_t* const* channel, int32_t c);

}  // extern "C"

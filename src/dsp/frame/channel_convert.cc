/*
 * Interleaves separate channels into one buffer and splits them again, for two channels or for c
 * of them. Merging takes n as samples per channel, splitting as the total across channels.
 */
#include "dsp/frame/channel_convert.h"

namespace {

template <typename Sample>
int32_t Convert(int32_t a, int32_t b, int32_t n, const Sample* in1, const Sample* in2, Sample* out1,
                Sample* out2) {
  // Equal a and b also merge. Merging ignores out2 and fills 2n values of out1, which must not
  // overlap the inputs; splitting ignores in2.
  if (a >= b) {
    for (int32_t k = 0; k < n; ++k) {
      out1[2 * k] = in1[k];
      out1[2 * k + 1] = in2[k];
    }
  } else {
    for (int32_t k = 0; k < n / 2; ++k) {
      out1[k] = in1[2 * k];
      out2[k] = in1[2 * k + 1];
    }
  }
  return a;
}

}  // namespace

extern "C" {

int32_t MORVIK_ChanelConvert(int32_t a, int32_t b, int32_t n, const int16_t* in1, const int16_t* in2,
                             int16_t* out1, int16_t* out2) {
  return Convert(a, b, n, in1, in2, out1, out2);
}

int32_t MORVIK_ChanelConvert_f(int32_t a, int32_t b, int32_t n, const int32_t* in1, const int32_t* in2,
                               int32_t* out1, int32_t* out2) {
  return Convert(a, b, n, in1, in2, out1, out2);
}

void MORVIK_ChannelSplit(const int16_t* input, int32_t n, int16_t* const* channel, int32_t c) {
  if (c <= 0) return;
  // Samples beyond the last whole frame are dropped: 7 samples in 2 channels give 3 frames.
  const int32_t frames = n / c;
  for (int32_t ch = 0; ch < c; ++ch) {
    for (int32_t k = 0; k < frames; ++k) channel[ch][k] = input[k * c + ch];
  }
}

void MORVIK_ChannelMerge(int16_t* output, int32_t n, const int16_t* const* channel, int32_t c) {
  if (c <= 0) return;
  for (int32_t ch = 0; ch < c; ++ch) {
    for (int32_t k = 0; k < n; ++k) output[k * c + ch] = channel[ch][k];
  }
}

}  // extern "C"

// Half-band all-pass resamplers, fractional polyphase stages and the 10 ms
// chains between 8, 16 and 48 kHz.
//
// Scales: 16-bit inputs enter the all-pass chains as (x << 15) + 16384 (Q15).
// Halving and low-pass stages average the two branches; doubling interleaves
// them. The fractional stages add 16384 to a Q15-weighted sum, so a plain
// input comes out in Q15 (rounded for the next stage's >> 15).
#include <cstring>

#include "audio/jitter/signal_processing_library.h"

namespace zvmorvik {

namespace {

// Even-phase and odd-phase chains (Q14). The odd chain carries half a branch
// sample more delay, which lines the phases up.
constexpr int16_t kAllpassEven[3] = {3050, 9368, 15063};
constexpr int16_t kAllpassOdd[3] = {821, 6110, 12382};

// One chain of three first-order all-pass sections. state[0] is the previous
// input, state[1..2] the previous outputs of sections 1..2 (= inputs of the
// next), state[3] the previous output. Each section: y = s_in +
// (((x - s_out) + 8192) >> 14) * c.
inline int32_t AllpassChain(int32_t x, const int16_t* c, int32_t* state) {
  int32_t in = x;
  for (int s = 0; s < 3; ++s) {
    const int64_t diff = (int64_t{in} - state[s + 1] + 8192) >> 14;
    const int32_t y = WebRtcSpl_Wrap32(int64_t{state[s]} + diff * c[s]);
    state[s] = in;
    in = y;
  }
  state[3] = in;
  return in;
}

inline int32_t Widen(int16_t x) { return (static_cast<int32_t>(x) << 15) + 16384; }

inline int32_t Average(int32_t a, int32_t b) { return WebRtcSpl_Wrap32(int64_t{a >> 1} + (b >> 1)); }

constexpr int16_t kCoefficients48To32[2][8] = {
    {778, -2050, 1087, 23285, 12903, -3783, 441, 222},
    {222, 441, -3783, 12903, 23285, 1087, -2050, 778},
};

constexpr int16_t kCoefficients32To24[3][8] = {
    {767, -2362, 2434, 24406, 10620, -3838, 721, 90},
    {386, -381, -2646, 19062, 19062, -2646, -381, 386},
    {90, 721, -3838, 10620, 24406, 2434, -2362, 767},
};

// Windowed-sinc polyphase taps (9 per output phase, each row summing to
// 32768): outputs 1/7, 2/6 and 3/5 in mirrored pairs, then output 4.
constexpr int16_t kCoefficients44To32[3][9] = {
    {117, -669, 2245, -6183, 26267, 13529, -2158, -1058, 678},
    {-117, 592, -427, -2918, 13167, 21653, 2769, -2802, 851},
    {136, 704, -3202, 5091, 22491, 10380, -3325, 64, 429},
};
constexpr int16_t kCoefficients44To32Centre[9] = {257, -2210, -1468, 18603, 21691, -1468, -2210, 258, -685};

template <size_t N>
inline int32_t Fir(const int32_t* in, const int16_t (&coef)[N]) {
  int64_t sum = 16384;
  for (size_t j = 0; j < N; ++j) sum += int64_t{coef[j]} * in[j];
  return WebRtcSpl_Wrap32(sum);
}

}  // namespace

void WebRtcSpl_DownBy2IntToShort(const int32_t* in, size_t len, int16_t* out, int32_t* state) {
  for (size_t i = 0; i < len / 2; ++i) {
    const int32_t even = AllpassChain(in[2 * i], kAllpassEven, state);
    const int32_t odd = AllpassChain(in[2 * i + 1], kAllpassOdd, state + 4);
    out[i] = WebRtcSpl_SatW32ToW16(Average(even, odd) >> 15);
  }
}

void WebRtcSpl_DownBy2ShortToInt(const int16_t* in, size_t len, int32_t* out, int32_t* state) {
  for (size_t i = 0; i < len / 2; ++i) {
    const int32_t even = AllpassChain(Widen(in[2 * i]), kAllpassEven, state);
    const int32_t odd = AllpassChain(Widen(in[2 * i + 1]), kAllpassOdd, state + 4);
    out[i] = Average(even, odd);
  }
}

void WebRtcSpl_UpBy2ShortToInt(const int16_t* in, size_t len, int32_t* out, int32_t* state) {
  for (size_t i = 0; i < len; ++i) {
    const int32_t x = Widen(in[i]);
    out[2 * i] = AllpassChain(x, kAllpassOdd, state + 4) >> 15;
    out[2 * i + 1] = AllpassChain(x, kAllpassEven, state) >> 15;
  }
}

void WebRtcSpl_UpBy2IntToInt(const int32_t* in, size_t len, int32_t* out, int32_t* state) {
  for (size_t i = 0; i < len; ++i) {
    const int32_t x = in[i];
    out[2 * i] = AllpassChain(x, kAllpassOdd, state + 4);
    out[2 * i + 1] = AllpassChain(x, kAllpassEven, state);
  }
}

void WebRtcSpl_UpBy2IntToShort(const int32_t* in, size_t len, int16_t* out, int32_t* state) {
  for (size_t i = 0; i < len; ++i) {
    const int32_t x = in[i];
    out[2 * i] = WebRtcSpl_SatW32ToW16(AllpassChain(x, kAllpassOdd, state + 4) >> 15);
    out[2 * i + 1] = WebRtcSpl_SatW32ToW16(AllpassChain(x, kAllpassEven, state) >> 15);
  }
}

namespace {

// Half-band low-pass at the input rate: y[m] = (Odd(x[m], x[m-2], ...) +
// Even(x[m-1], x[m-3], ...)) / 2, run as four chains (16 state values):
// [0..3] odd chain on even samples, [4..7] even chain on odd samples,
// [8..11] odd chain on odd samples, [12..15] even chain on even samples.
// The odd sample preceding the block is the odd-on-odd chain's last input.
template <typename T, int32_t (*Load)(T)>
void LowPassBy2(const T* in, size_t len, int32_t* out, int32_t* state) {
  for (size_t i = 0; i < len / 2; ++i) {
    const int32_t even_in = Load(in[2 * i]);
    const int32_t odd_in = Load(in[2 * i + 1]);
    const int32_t previous_odd = state[8];
    const int32_t a = AllpassChain(even_in, kAllpassOdd, state);
    const int32_t b = AllpassChain(previous_odd, kAllpassEven, state + 4);
    out[2 * i] = Average(a, b) >> 15;
    const int32_t c = AllpassChain(odd_in, kAllpassOdd, state + 8);
    const int32_t d = AllpassChain(even_in, kAllpassEven, state + 12);
    out[2 * i + 1] = Average(c, d) >> 15;
  }
}

int32_t LoadShort(int16_t x) { return Widen(x); }
int32_t LoadInt(int32_t x) { return x; }

}  // namespace

void WebRtcSpl_LPBy2ShortToInt(const int16_t* in, size_t len, int32_t* out, int32_t* state) {
  LowPassBy2<int16_t, LoadShort>(in, len, out, state);
}

void WebRtcSpl_LPBy2IntToInt(const int32_t* in, size_t len, int32_t* out, int32_t* state) {
  LowPassBy2<int32_t, LoadInt>(in, len, out, state);
}

void WebRtcSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, size_t K) {
  for (size_t m = 0; m < K; ++m, in += 3, out += 2) {
    out[0] = Fir(in, kCoefficients48To32[0]);
    out[1] = Fir(in + 1, kCoefficients48To32[1]);
  }
}

void WebRtcSpl_Resample32khzTo24khz(const int32_t* in, int32_t* out, size_t K) {
  for (size_t m = 0; m < K; ++m, in += 4, out += 3) {
    out[0] = Fir(in, kCoefficients32To24[0]);
    out[1] = Fir(in + 1, kCoefficients32To24[1]);
    out[2] = Fir(in + 2, kCoefficients32To24[2]);
  }
}

void WebRtcSpl_ResampDotProduct(const int32_t* in1, const int32_t* in2, const int16_t* coef, int32_t* out1,
                                int32_t* out2) {
  int64_t sum1 = 16384;
  int64_t sum2 = 16384;
  for (int i = 0; i < 9; ++i) {
    sum1 += int64_t{coef[i]} * in1[i];
    sum2 += int64_t{coef[i]} * in2[-i];
  }
  *out1 = WebRtcSpl_Wrap32(sum1);
  *out2 = WebRtcSpl_Wrap32(sum2);
}

void WebRtcSpl_Resample44khzTo32khz(const int32_t* in, int32_t* out, size_t K) {
  for (size_t m = 0; m < K; ++m, in += 11, out += 8) {
    out[0] = WebRtcSpl_Wrap32((int64_t{in[3]} << 15) + 16384);
    out[4] = Fir(in + 5, kCoefficients44To32Centre);
    WebRtcSpl_ResampDotProduct(&in[0], &in[17], kCoefficients44To32[0], &out[1], &out[7]);
    WebRtcSpl_ResampDotProduct(&in[1], &in[16], kCoefficients44To32[1], &out[2], &out[6]);
    WebRtcSpl_ResampDotProduct(&in[3], &in[14], kCoefficients44To32[2], &out[3], &out[5]);
  }
}

void WebRtcSpl_ResetResample48khzTo16khz(WebRtcSpl_State48khzTo16khz* state) { std::memset(state, 0, sizeof(*state)); }
void WebRtcSpl_ResetResample16khzTo48khz(WebRtcSpl_State16khzTo48khz* state) { std::memset(state, 0, sizeof(*state)); }
void WebRtcSpl_ResetResample48khzTo8khz(WebRtcSpl_State48khzTo8khz* state) { std::memset(state, 0, sizeof(*state)); }
// Clears the whole state, including the last doubling stage.
void WebRtcSpl_ResetResample8khzTo48khz(WebRtcSpl_State8khzTo48khz* state) { std::memset(state, 0, sizeof(*state)); }

void WebRtcSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo16khz* state,
                                    int32_t* tmpmem) {
  // 48 -> 48 (low-pass), 480 samples into tmpmem[16..495].
  WebRtcSpl_LPBy2ShortToInt(in, 480, tmpmem + 16, state->S_48_48);
  // 48 -> 32 with 8 samples of history in front.
  std::memcpy(tmpmem + 8, state->S_48_32, 8 * sizeof(int32_t));
  std::memcpy(state->S_48_32, tmpmem + 488, 8 * sizeof(int32_t));
  WebRtcSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 160);
  // 32 -> 16.
  WebRtcSpl_DownBy2IntToShort(tmpmem, 320, out, state->S_32_16);
}

void WebRtcSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State16khzTo48khz* state,
                                    int32_t* tmpmem) {
  // 16 -> 32, 320 samples into tmpmem[16..335].
  WebRtcSpl_UpBy2ShortToInt(in, 160, tmpmem + 16, state->S_16_32);
  // 32 -> 24 with 8 samples of history in front.
  std::memcpy(tmpmem + 8, state->S_32_24, 8 * sizeof(int32_t));
  std::memcpy(state->S_32_24, tmpmem + 328, 8 * sizeof(int32_t));
  WebRtcSpl_Resample32khzTo24khz(tmpmem + 8, tmpmem, 80);
  // 24 -> 48.
  WebRtcSpl_UpBy2IntToShort(tmpmem, 240, out, state->S_24_48);
}

void WebRtcSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out, WebRtcSpl_State48khzTo8khz* state,
                                   int32_t* tmpmem) {
  // 48 -> 24 into tmpmem[256..495].
  WebRtcSpl_DownBy2ShortToInt(in, 480, tmpmem + 256, state->S_48_24);
  // 24 -> 24 (low-pass) into tmpmem[16..255].
  WebRtcSpl_LPBy2IntToInt(tmpmem + 256, 240, tmpmem + 16, state->S_24_24);
  // 24 -> 16 with 8 samples of history in front.
  std::memcpy(tmpmem + 8, state->S_24_16, 8 * sizeof(int32_t));
  std::memcpy(state->S_24_16, tmpmem + 248, 8 * sizeof(int32_t));
  WebRtcSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 80);
  // 16 -> 8.
  WebRtcSpl_DownBy2IntToShort(tmpmem, 160, out, state->S_16_8);
}

void WebRtcSpl_Resample8khzTo48khz(const int16_t* in, int16_t* out, WebRtcSpl_State8khzTo48khz* state,
                                   int32_t* tmpmem) {
  // 8 -> 16 into tmpmem[264..423].
  WebRtcSpl_UpBy2ShortToInt(in, 80, tmpmem + 264, state->S_8_16);
  // 16 -> 12 with 8 samples of history in front, into tmpmem[240..359].
  std::memcpy(tmpmem + 256, state->S_16_12, 8 * sizeof(int32_t));
  std::memcpy(state->S_16_12, tmpmem + 416, 8 * sizeof(int32_t));
  WebRtcSpl_Resample32khzTo24khz(tmpmem + 256, tmpmem + 240, 40);
  // 12 -> 24 into tmpmem[0..239].
  WebRtcSpl_UpBy2IntToInt(tmpmem + 240, 120, tmpmem, state->S_12_24);
  // 24 -> 48.
  WebRtcSpl_UpBy2IntToShort(tmpmem, 240, out, state->S_24_48);
}

}  // namespace zvmorvik

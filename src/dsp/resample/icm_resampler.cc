#include "dsp/resample/icm_resampler.h"

#include <cstring>

namespace {

// 32-bit wrapping arithmetic (sums wrap instead of being undefined).
inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Top 32 bits of a 32 x 16 product: (a × b16) >> 16.
inline int32_t Smulwb(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
inline int32_t Smlawb(int32_t c, int32_t a, int32_t b) { return Add(c, Smulwb(a, b)); }
inline int32_t Rshr(int32_t a, int32_t s) { return ((a >> (s - 1)) + 1) >> 1; }
inline int32_t Smulww(int32_t a, int32_t b) { return Add(Smulwb(a, b), Mul(a, Rshr(b, 16))); }
inline int32_t Smulbb(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int16_t>(a)) * static_cast<int32_t>(static_cast<int16_t>(b));
}
inline int16_t Sat16(int32_t a) {
  return static_cast<int16_t>(a > 32767 ? 32767 : (a < -32768 ? -32768 : a));
}
inline int32_t Shl(int32_t a, int32_t s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }

int32_t Gcd(int32_t a, int32_t b) {
  while (b > 0) {
    const int32_t t = a - b * (a / b);
    a = b;
    b = t;
  }
  return a;
}

// One section of the 2x decimator: all-pass on v with state s, coefficient c.
inline int32_t Down2Branch(int32_t* s, int32_t v, int32_t c, bool add_y) {
  const int32_t y = Sub(v, *s);
  const int32_t x = add_y ? Add(y, Smulwb(y, c)) : Smulwb(y, c);
  const int32_t out = Add(*s, x);
  *s = Add(v, x);
  return out;
}

// Interpolation buffer of the IIR/FIR path and work buffer of the down FIR.
constexpr int32_t kMaxBatch = MORVIK_ICM_RESAMPLER_MAX_BATCH;
constexpr int32_t kOrderFir = MORVIK_ICM_RESAMPLER_ORDER_FIR;
constexpr int32_t kOrderIirFir = MORVIK_ICM_RESAMPLER_ORDER_IIR_FIR;

}  // namespace

extern "C" {

void MORVIK_icm_resampler_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len / 2; ++k) {
    int32_t o = Down2Branch(&s[0], Shl(in[2 * k], 10), MORVIK_icm_resampler_down2_1, true);
    o = Add(o, Down2Branch(&s[1], Shl(in[2 * k + 1], 10), MORVIK_icm_resampler_down2_0, false));
    out[k] = Sat16(Rshr(o, 11));
  }
}

void MORVIK_icm_resampler_private_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  for (int32_t k = 0; k < len / 4; ++k) {
    const int32_t v0 = Shl(static_cast<int32_t>(in[4 * k]) + in[4 * k + 1], 9);
    const int32_t v1 = Shl(static_cast<int32_t>(in[4 * k + 2]) + in[4 * k + 3], 9);
    int32_t o = Down2Branch(&s[0], v0, MORVIK_icm_resampler_down2_1, true);
    o = Add(o, Down2Branch(&s[1], v1, MORVIK_icm_resampler_down2_0, false));
    out[k] = Sat16(Rshr(o, 11));
  }
}

namespace {

// Low-quality 2x all-pass pair; each output written `repeat` times.
void Up2Lq(int32_t* s, int16_t* out, const int16_t* in, int32_t len, int32_t repeat) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t v = Shl(in[k], 10);
    int32_t y = Sub(v, s[0]);
    int32_t x = Smulwb(y, MORVIK_icm_resampler_up2_lq_0);
    const int16_t even = Sat16(Rshr(Add(s[0], x), 10));
    s[0] = Add(v, x);
    y = Sub(v, s[1]);
    x = Add(y, Smulwb(y, MORVIK_icm_resampler_up2_lq_1));
    const int16_t odd = Sat16(Rshr(Add(s[1], x), 10));
    s[1] = Add(v, x);
    for (int32_t r = 0; r < repeat; ++r) out[2 * repeat * k + r] = even;
    for (int32_t r = 0; r < repeat; ++r) out[2 * repeat * k + repeat + r] = odd;
  }
}

}  // namespace

void MORVIK_icm_resampler_up2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) { Up2Lq(s, out, in, len, 1); }

void MORVIK_icm_resampler_private_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  Up2Lq(s, out, in, len, 2);
}

void MORVIK_icm_resampler_private_up2_HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  const int16_t* notch = MORVIK_icm_resampler_up2_hq_notch;
  for (int32_t k = 0; k < len; ++k) {
    const int32_t v = Shl(in[k], 10);
    // Even output.
    int32_t y = Sub(v, s[0]);
    int32_t x = Smulwb(y, MORVIK_icm_resampler_up2_hq_0[0]);
    int32_t o1 = Add(s[0], x);
    s[0] = Add(v, x);
    y = Sub(o1, s[1]);
    x = Add(y, Smulwb(y, MORVIK_icm_resampler_up2_hq_0[1]));
    int32_t o2 = Add(s[1], x);
    s[1] = Add(o1, x);
    o2 = Smlawb(o2, s[5], notch[2]);
    o2 = Smlawb(o2, s[4], notch[1]);
    o1 = Smlawb(o2, s[4], notch[0]);
    s[5] = Sub(o2, s[5]);
    out[2 * k] = Sat16(Add(256, Smulwb(o1, notch[3])) >> 9);
    // Odd output.
    y = Sub(v, s[2]);
    x = Smulwb(y, MORVIK_icm_resampler_up2_hq_1[0]);
    o1 = Add(s[2], x);
    s[2] = Add(v, x);
    y = Sub(o1, s[3]);
    x = Add(y, Smulwb(y, MORVIK_icm_resampler_up2_hq_1[1]));
    o2 = Add(s[3], x);
    s[3] = Add(o1, x);
    o2 = Smlawb(o2, s[4], notch[2]);
    o2 = Smlawb(o2, s[5], notch[1]);
    o1 = Smlawb(o2, s[5], notch[0]);
    s[4] = Sub(o2, s[4]);
    out[2 * k + 1] = Sat16(Add(256, Smulwb(o1, notch[3])) >> 9);
  }
}

void MORVIK_icm_resampler_private_AR2(int32_t* s, int32_t* out_q8, const int16_t* in, const int16_t* a_q14,
                                      int32_t len) {
  // The two states in locals: the output is int32 like them, so through the
  // pointer every store would force them to be reloaded.
  int32_t s0 = s[0], s1 = s[1];
  const int32_t a0 = a_q14[0], a1 = a_q14[1];
  for (int32_t k = 0; k < len; ++k) {
    const int32_t o = Add(s0, Shl(in[k], 8));
    out_q8[k] = o;
    const int32_t o4 = Shl(o, 2);
    s0 = Smlawb(s1, o4, a0);
    s1 = Smulwb(o4, a1);
  }
  s[0] = s0;
  s[1] = s1;
}

void MORVIK_icm_resampler_private_ARMA4(int32_t* s, int16_t* out, const int16_t* in, const int16_t* c,
                                        int32_t len) {
  for (int32_t k = 0; k < len; ++k) {
    const int32_t q = Shl(in[k], 8);
    const int32_t o1 = Add(q, Shl(s[0], 2));
    const int32_t o2 = Add(o1, Shl(s[2], 2));
    s[0] = Smlawb(Smlawb(s[1], q, c[0]), o1, c[2]);
    s[2] = Smlawb(Smlawb(s[3], o1, c[1]), o2, c[4]);
    s[1] = Smlawb(q >> 2, o1, c[3]);
    s[3] = Smlawb(o1 >> 2, o2, c[5]);
    out[k] = Sat16(Smlawb(128, o2, c[6]) >> 8);
  }
}

void MORVIK_icm_resampler_private_up2_HQ_wrapper(MORVIK_icm_resampler_state* state, int16_t* out,
                                                 const int16_t* in, int32_t len) {
  MORVIK_icm_resampler_private_up2_HQ(state->iir_state, out, in, len);
}

void MORVIK_icm_resampler_private_copy(MORVIK_icm_resampler_state*, int16_t* out, const int16_t* in, int32_t len) {
  if (len > 0 && out != in) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(len));
}

void MORVIK_icm_resampler_private_down_FIR(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                           int32_t len) {
  int32_t buf[kOrderFir + kMaxBatch];
  int16_t half[kMaxBatch / 2 + 1];
  const int16_t* fir = state->coefs + 2;
  const int32_t phases = state->fir_fracs;
  std::memcpy(buf, state->fir_state, sizeof(int32_t) * kOrderFir);
  int32_t n = 0;
  while (true) {
    n = len < state->batch_size ? len : state->batch_size;
    const int16_t* src = in;
    if (state->input2x == 1) {
      MORVIK_icm_resampler_down2(state->down2_state, half, in, n);
      n >>= 1;
      src = half;
    }
    MORVIK_icm_resampler_private_AR2(state->iir_state, buf + kOrderFir, src, state->coefs, n);
    const int32_t end = Shl(n, 16);
    for (int32_t index = 0; index < end; index += state->inv_ratio_q16) {
      const int32_t* p = buf + (index >> 16);
      int32_t r = 0;
      if (phases == 1) {
        for (int32_t t = 0; t < 6; ++t) r = Smlawb(r, Add(p[t], p[11 - t]), fir[t]);
      } else {
        const int32_t phase = Smulwb(index & 0xFFFF, phases);
        const int16_t* h = fir + 6 * phase;
        const int16_t* g = fir + 6 * (phases - 1 - phase);
        for (int32_t t = 0; t < 6; ++t) r = Smlawb(r, p[t], h[t]);
        for (int32_t t = 0; t < 6; ++t) r = Smlawb(r, p[11 - t], g[t]);
      }
      *out++ = Sat16(Rshr(r, 6));
    }
    in += n << state->input2x;
    len -= n << state->input2x;
    if (len > state->input2x) {
      std::memmove(buf, buf + n, sizeof(int32_t) * kOrderFir);
    } else {
      break;
    }
  }
  std::memcpy(state->fir_state, buf + n, sizeof(int32_t) * kOrderFir);
}

void MORVIK_icm_resampler_private_IIR_FIR(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in,
                                          int32_t len) {
  int16_t buf[kOrderIirFir + 2 * kMaxBatch];
  const int16_t(*table)[3] = MORVIK_Icm_resampler_frac_FIR_144;
  std::memcpy(buf, state->fir_state, sizeof(int16_t) * kOrderIirFir);
  int32_t n = 0;
  while (true) {
    n = len < state->batch_size ? len : state->batch_size;
    if (state->input2x == 1) {
      state->up2_function(state->iir_state, buf + kOrderIirFir, in, n);
    } else {
      MORVIK_icm_resampler_private_ARMA4(state->iir_state, buf + kOrderIirFir, in, state->coefs, n);
    }
    const int32_t end = Shl(n, 16 + state->input2x);
    for (int32_t index = 0; index < end; index += state->inv_ratio_q16) {
      const int16_t* p = buf + (index >> 16);
      const int32_t t = ((index & 0xFFFF) * 144) >> 16;
      int32_t r = Smulbb(p[0], table[t][0]);
      r += Smulbb(p[1], table[t][1]);
      r += Smulbb(p[2], table[t][2]);
      r += Smulbb(p[3], table[143 - t][2]);
      r += Smulbb(p[4], table[143 - t][1]);
      r += Smulbb(p[5], table[143 - t][0]);
      *out++ = Sat16(Rshr(r, 15));
    }
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + (n << state->input2x), sizeof(int16_t) * kOrderIirFir);
    } else {
      break;
    }
  }
  std::memcpy(state->fir_state, buf + (n << state->input2x), sizeof(int16_t) * kOrderIirFir);
}

void MORVIK_icm_resampler_down2_3(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  constexpr int32_t kOrder = 4;
  const int16_t* c = MORVIK_Icm_Resampler_2_3_COEFS_LQ;
  int32_t buf[kOrder + kMaxBatch];
  std::memcpy(buf, s + 2, sizeof(int32_t) * kOrder);
  int32_t n = 0;
  while (true) {
    n = len < kMaxBatch ? len : kMaxBatch;
    MORVIK_icm_resampler_private_AR2(s, buf + kOrder, in, c, n);
    const int32_t* p = buf;
    for (int32_t counter = n; counter > 2; counter -= 3, p += 3) {
      int32_t r = Smulwb(p[0], c[2]);
      r = Smlawb(r, p[1], c[3]);
      r = Smlawb(r, p[2], c[5]);
      r = Smlawb(r, p[3], c[4]);
      *out++ = Sat16(Rshr(r, 6));
      r = Smulwb(p[1], c[4]);
      r = Smlawb(r, p[2], c[5]);
      r = Smlawb(r, p[3], c[3]);
      r = Smlawb(r, p[4], c[2]);
      *out++ = Sat16(Rshr(r, 6));
    }
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + n, sizeof(int32_t) * kOrder);
    } else {
      break;
    }
  }
  std::memcpy(s + 2, buf + n, sizeof(int32_t) * kOrder);
}

void MORVIK_icm_resampler_down3(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
  constexpr int32_t kOrder = 6;
  const int16_t* c = MORVIK_Icm_Resampler_1_3_COEFS_LQ;
  int32_t buf[kOrder + kMaxBatch];
  std::memcpy(buf, s + 2, sizeof(int32_t) * kOrder);
  int32_t n = 0;
  while (true) {
    n = len < kMaxBatch ? len : kMaxBatch;
    MORVIK_icm_resampler_private_AR2(s, buf + kOrder, in, c, n);
    const int32_t* p = buf;
    for (int32_t counter = n; counter > 2; counter -= 3, p += 3) {
      int32_t r = Smulwb(Add(p[0], p[5]), c[2]);
      r = Smlawb(r, Add(p[1], p[4]), c[3]);
      r = Smlawb(r, Add(p[2], p[3]), c[4]);
      *out++ = Sat16(Rshr(r, 6));
    }
    in += n;
    len -= n;
    if (len > 0) {
      std::memmove(buf, buf + n, sizeof(int32_t) * kOrder);
    } else {
      break;
    }
  }
  std::memcpy(s + 2, buf + n, sizeof(int32_t) * kOrder);
}

int32_t MORVIK_icm_resampler_init(MORVIK_icm_resampler_state* state, int32_t input_rate, int32_t output_rate) {
  std::memset(state, 0, sizeof(*state));
  if (input_rate < 8000 || input_rate > 192000 || output_rate < 8000 || output_rate > 192000) return -1;
  state->input_rate = input_rate;
  state->output_rate = output_rate;
  int32_t in = input_rate;
  int32_t out = output_rate;

  if (in > 96000) {
    state->pre_downsamplers = 2;
    state->pre_down_function = MORVIK_icm_resampler_private_down4;
  } else if (in > 48000) {
    state->pre_downsamplers = 1;
    state->pre_down_function = MORVIK_icm_resampler_down2;
  }
  if (out > 96000) {
    state->post_upsamplers = 2;
    state->post_up_function = MORVIK_icm_resampler_private_up4;
  } else if (out > 48000) {
    state->post_upsamplers = 1;
    state->post_up_function = MORVIK_icm_resampler_up2;
  }
  if (state->pre_downsamplers + state->post_upsamplers > 0) {
    state->ratio_q16 = Shl((out << 13) / in, 3);
    while (Smulww(state->ratio_q16, in) < out) state->ratio_q16++;
    state->batch_size_prepost = in / 100;
    in >>= state->pre_downsamplers;
    out >>= state->post_upsamplers;
  }

  // Each inner batch restarts the interpolation phase, so it must be a
  // whole number of rate cycles: 10 ms when that is (both rates multiples
  // of 100 Hz), else as many whole cycles as fit in 480 samples.
  state->batch_size = in / 100;
  if (state->batch_size * 100 != in || (static_cast<int64_t>(state->batch_size) * out) % in != 0) {
    const int32_t cycle = in / Gcd(in, out);
    const int32_t cycles = kMaxBatch / cycle;
    state->batch_size = cycles == 0 ? kMaxBatch : cycles * cycle;
  }

  int32_t up2 = 0;
  int32_t down2 = 0;
  auto interpolator = [&]() {
    state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
    up2 = 1;
    state->up2_function = in <= 24000 ? MORVIK_icm_resampler_private_up2_HQ : MORVIK_icm_resampler_up2;
  };
  auto down_fir = [&](int32_t fracs, const int16_t* coefs) {
    state->resample_function = MORVIK_icm_resampler_private_down_FIR;
    state->fir_fracs = fracs;
    state->coefs = coefs;
  };
  if (out > in) {
    if (out == 2 * in) {
      state->resample_function = MORVIK_icm_resampler_private_up2_HQ_wrapper;
    } else {
      interpolator();
    }
  } else if (out < in) {
    if (out * 4 == in * 3) {
      down_fir(3, MORVIK_Icm_Resampler_3_4_COEFS);
    } else if (out * 3 == in * 2) {
      down_fir(2, MORVIK_Icm_Resampler_2_3_COEFS);
    } else if (out * 2 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_2_COEFS);
    } else if (out * 8 == in * 3) {
      down_fir(3, MORVIK_Icm_Resampler_3_8_COEFS);
    } else if (out * 3 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_3_COEFS);
    } else if (out * 4 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_2_COEFS);
      down2 = 1;
    } else if (out * 6 == in) {
      down_fir(1, MORVIK_Icm_Resampler_1_3_COEFS);
      down2 = 1;
    } else if (out * 441 == in * 80) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_80_441_ARMA4_COEFS;
    } else if (out * 441 == in * 120) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_120_441_ARMA4_COEFS;
    } else if (out * 441 == in * 160) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_160_441_ARMA4_COEFS;
    } else if (out * 441 == in * 240) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_240_441_ARMA4_COEFS;
    } else if (out * 441 == in * 320) {
      state->resample_function = MORVIK_icm_resampler_private_IIR_FIR;
      state->coefs = MORVIK_Icm_Resampler_320_441_ARMA4_COEFS;
    } else {
      interpolator();
    }
  } else {
    state->resample_function = MORVIK_icm_resampler_private_copy;
  }
  state->input2x = up2 | down2;

  state->inv_ratio_q16 = Shl((in << (14 + up2 - down2)) / out, 2);
  while (Smulww(state->inv_ratio_q16, out << down2) < (in << up2)) state->inv_ratio_q16++;
  state->magic = MORVIK_ICM_RESAMPLER_MAGIC;
  return 0;
}

int32_t MORVIK_icm_resampler_clear(MORVIK_icm_resampler_state* state) {
  std::memset(state->iir_state, 0, sizeof(state->iir_state));
  std::memset(state->fir_state, 0, sizeof(state->fir_state));
  std::memset(state->down2_state, 0, sizeof(state->down2_state));
  std::memset(state->pre_down_state, 0, sizeof(state->pre_down_state));
  std::memset(state->post_up_state, 0, sizeof(state->post_up_state));
  return 0;
}

int32_t MORVIK_icm_resampler(MORVIK_icm_resampler_state* state, int16_t* out, const int16_t* in, int32_t in_len) {
  if (state == nullptr || state->magic != MORVIK_ICM_RESAMPLER_MAGIC) return -1;
  if (in_len <= 0) return 0;
  if (state->pre_downsamplers + state->post_upsamplers == 0) {
    state->resample_function(state, out, in, in_len);
    return 0;
  }
  // 10 ms outer batches keep both intermediate signals within 480 samples
  // (the inner rates are at most 48 kHz).
  int16_t a[kMaxBatch];
  int16_t b[kMaxBatch];
  while (in_len > 0) {
    const int32_t n_in = in_len < state->batch_size_prepost ? in_len : state->batch_size_prepost;
    const int32_t n_out = Smulwb(state->ratio_q16, n_in);
    if (state->pre_downsamplers > 0 && state->post_upsamplers > 0) {
      state->pre_down_function(state->pre_down_state, a, in, n_in);
      state->resample_function(state, b, a, n_in >> state->pre_downsamplers);
      state->post_up_function(state->post_up_state, out, b, n_out >> state->post_upsamplers);
    } else if (state->pre_downsamplers > 0) {
      state->pre_down_function(state->pre_down_state, a, in, n_in);
      state->resample_function(state, out, a, n_in >> state->pre_downsamplers);
    } else {
      state->resample_function(state, b, in, n_in);
      state->post_up_function(state->post_up_state, out, b, n_out >> state->post_upsamplers);
    }
    in += n_in;
    out += n_out;
    in_len -= n_in;
  }
  return 0;
}

}  // extern "C"

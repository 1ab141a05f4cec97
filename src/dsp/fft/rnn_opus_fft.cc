/*
 * Runs mixed-radix complex transforms from a prepared plan. rnn_opus_fft_alloc_twiddles splits the
 * length with factor, fills the twiddles and lets compute_bitrev_table turn the same factor list
 * into a scatter table. Both transforms write each input to its table position in fout, then
 * Transform works in place on fout with one butterfly pass per factor. Table and passes must come
 * from one factor list, or the butterflies would combine the wrong values.
 */
#include "dsp/fft/rnn_opus_fft.h"

#include <cmath>
#include <cstdlib>

namespace zvmorvik::kiss_fft {
namespace {

using cpx = rnn_kiss_fft_cpx;

inline cpx Mul(cpx a, cpx b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
inline cpx Add(cpx a, cpx b) { return {a.r + b.r, a.i + b.i}; }
inline cpx Sub(cpx a, cpx b) { return {a.r - b.r, a.i - b.i}; }

// Each butterfly combines `groups` blocks of p sub-transforms of length m
// (blocks p × m apart); `fstride` steps the twiddles.
void Bfly2(cpx* out, const cpx* tw, int fstride, int m, int groups) {
  for (int g = 0; g < groups; ++g) {
    cpx* f = out + g * 2 * m;
    for (int u = 0; u < m; ++u) {
      const cpx t = Mul(f[u + m], tw[u * fstride]);
      f[u + m] = Sub(f[u], t);
      f[u] = Add(f[u], t);
    }
  }
}

// Outputs 1 and 2 share the term a and differ only in the sign of i * s0, the scaled difference of
// the two twiddled inputs. In each pass radix * m * fstride equals N, so an index such as 2 * u *
// fstride stays below N and needs no wrap.
void Bfly3(cpx* out, const cpx* tw, int fstride, int m, int groups) {
  const float epi3_i = tw[fstride * m].i;  // -sin(2 pi / 3)
  for (int g = 0; g < groups; ++g) {
    cpx* f = out + g * 3 * m;
    for (int u = 0; u < m; ++u) {
      const cpx s1 = Mul(f[u + m], tw[u * fstride]);
      const cpx s2 = Mul(f[u + 2 * m], tw[2 * u * fstride]);
      const cpx s3 = Add(s1, s2);
      cpx s0 = Sub(s1, s2);
      cpx a{f[u].r - 0.5f * s3.r, f[u].i - 0.5f * s3.i};
      s0.r *= epi3_i;
      s0.i *= epi3_i;
      f[u] = Add(f[u], s3);
      f[u + 2 * m] = {a.r + s0.i, a.i - s0.r};
      f[u + m] = {a.r - s0.i, a.i + s0.r};
    }
  }
}

// Only the three inputs need twiddle products: the inner factors are 1, -1, i and -i, so s4 times
// -i is a swap of its parts and one sign change.
void Bfly4(cpx* out, const cpx* tw, int fstride, int m, int groups) {
  for (int g = 0; g < groups; ++g) {
    cpx* f = out + g * 4 * m;
    for (int u = 0; u < m; ++u) {
      const cpx s0 = Mul(f[u + m], tw[u * fstride]);
      const cpx s1 = Mul(f[u + 2 * m], tw[2 * u * fstride]);
      const cpx s2 = Mul(f[u + 3 * m], tw[3 * u * fstride]);
      const cpx s5 = Sub(f[u], s1);
      const cpx f0 = Add(f[u], s1);
      const cpx s3 = Add(s0, s2);
      const cpx s4 = Sub(s0, s2);
      f[u + 2 * m] = Sub(f0, s3);
      f[u] = Add(f0, s3);
      f[u + m] = {s5.r + s4.i, s5.i - s4.r};
      f[u + 3 * m] = {s5.r - s4.i, s5.i + s4.r};
    }
  }
}

// Inputs 1 and 4, like 2 and 3, meet conjugate fifth roots, so their sums (s7, s8) take the
// cosines and their differences (s10, s9) the sines of ya and yb.
void Bfly5(cpx* out, const cpx* tw, int fstride, int m, int groups) {
  const cpx ya = tw[fstride * m];
  const cpx yb = tw[fstride * 2 * m];
  for (int g = 0; g < groups; ++g) {
    cpx* f = out + g * 5 * m;
    for (int u = 0; u < m; ++u) {
      const cpx s0 = f[u];
      const cpx s1 = Mul(f[u + m], tw[u * fstride]);
      const cpx s2 = Mul(f[u + 2 * m], tw[2 * u * fstride]);
      const cpx s3 = Mul(f[u + 3 * m], tw[3 * u * fstride]);
      const cpx s4 = Mul(f[u + 4 * m], tw[4 * u * fstride]);
      const cpx s7 = Add(s1, s4), s10 = Sub(s1, s4), s8 = Add(s2, s3), s9 = Sub(s2, s3);
      f[u] = {s0.r + s7.r + s8.r, s0.i + s7.i + s8.i};
      const cpx s5{s0.r + s7.r * ya.r + s8.r * yb.r, s0.i + s7.i * ya.r + s8.i * yb.r};
      const cpx s6{s10.i * ya.i + s9.i * yb.i, -s10.r * ya.i - s9.r * yb.i};
      f[u + m] = Sub(s5, s6);
      f[u + 4 * m] = Add(s5, s6);
      const cpx s11{s0.r + s7.r * yb.r + s8.r * ya.r, s0.i + s7.i * yb.r + s8.i * ya.r};
      const cpx s12{-s10.i * yb.i + s9.i * ya.i, s10.r * yb.i - s9.r * ya.i};
      f[u + 2 * m] = Add(s11, s12);
      f[u + 3 * m] = Sub(s11, s12);
    }
  }
}

// The stages on data already in digit-reversed order, last factor first.
void Transform(const rnn_kiss_fft_state* st, cpx* out) {
  // fstride[s] is the product of the radices before stage s, and serves as both twiddle step and
  // group count. For N = 6 the factors are 3, then 2: stage 1 runs first as Bfly2 with m = 1 and 3
  // groups, then stage 0 as Bfly3 with m = 2 and 1 group.
  int fstride[RNN_KISS_FFT_MAXFACTORS + 1];
  fstride[0] = 1;
  int stages = 0;
  int m = 0;
  do {
    const int p = st->factors[2 * stages];
    m = st->factors[2 * stages + 1];
    fstride[stages + 1] = fstride[stages] * p;
    ++stages;
  } while (m != 1 && stages < RNN_KISS_FFT_MAXFACTORS);
  for (int s = stages - 1; s >= 0; --s) {
    const int p = st->factors[2 * s];
    m = st->factors[2 * s + 1];
    switch (p) {
      case 2: Bfly2(out, st->twiddles, fstride[s], m, fstride[s]); break;
      case 3: Bfly3(out, st->twiddles, fstride[s], m, fstride[s]); break;
      case 4: Bfly4(out, st->twiddles, fstride[s], m, fstride[s]); break;
      case 5: Bfly5(out, st->twiddles, fstride[s], m, fstride[s]); break;
      default: break;
    }
  }
}

}  // namespace

bool factor(int n, int16_t* factors, int* stages_out) {
  const int total = n;
  int p = 4;
  int stages = 0;
  do {
    while (n % p != 0) {
      p = p == 4 ? 2 : p == 2 ? 3 : p + 2;
      if (p > 32000 || p * p > n) p = n;
    }
    n /= p;
    // A length that needs a ninth stage, such as 19683 = 3^9, is refused too; factors may be
    // partly written by then.
    if (p > 5 || stages >= RNN_KISS_FFT_MAXFACTORS) return false;
    factors[2 * stages] = static_cast<int16_t>(p);
    // Keep the radix-4 stages together: a late 2 trades places with the
    // second stage's 4.
    if (p == 2 && stages > 1) {
      // 480 divides as 4, 4, 2, 3, 5. This swap makes it 4, 2, 4, 3, 5, and the reversal below 5,
      // 3, 4, 2, 4 with remaining lengths 96, 32, 8, 4, 1.
      factors[2 * stages] = 4;
      factors[2] = 2;
    }
    ++stages;
  } while (n > 1);
  for (int i = 0; i < stages / 2; ++i) {
    const int16_t t = factors[2 * i];
    factors[2 * i] = factors[2 * (stages - i - 1)];
    factors[2 * (stages - i - 1)] = t;
  }
  n = total;
  for (int i = 0; i < stages; ++i) {
    n /= factors[2 * i];
    factors[2 * i + 1] = static_cast<int16_t>(n);
  }
  *stages_out = stages;
  return true;
}

// Follows the stages recursively: inputs p * fstride apart form one sub-transform, which owns m
// consecutive output positions from fout. For N = 6 with factors 3, 2 the table becomes 0, 2, 4,
// 1, 3, 5.
void compute_bitrev_table(int fout, int16_t* f, size_t fstride, int in_stride, const int16_t* factors) {
  const int p = factors[0];
  const int m = factors[1];
  if (m == 1) {
    for (int j = 0; j < p; ++j) {
      *f = static_cast<int16_t>(fout + j);
      f += fstride * in_stride;
    }
    return;
  }
  for (int j = 0; j < p; ++j) {
    compute_bitrev_table(fout, f, fstride * p, in_stride, factors + 2);
    f += fstride * in_stride;
    fout += m;
  }
}

}  // namespace zvmorvik::kiss_fft

extern "C" {

rnn_kiss_fft_state* rnn_opus_fft_alloc_twiddles(int nfft) {
  // The upper limit keeps table positions and stage lengths within int16_t.
  if (nfft < 1 || nfft > 32767) return nullptr;
  auto* st = static_cast<rnn_kiss_fft_state*>(std::calloc(1, sizeof(rnn_kiss_fft_state)));
  if (st == nullptr) return nullptr;
  st->nfft = nfft;
  st->scale = 1.0f / static_cast<float>(nfft);
  int stages = 0;
  if (nfft == 1) {
    st->factors[0] = 1;
    st->factors[1] = 1;
  } else if (!zvmorvik::kiss_fft::factor(nfft, st->factors, &stages)) {
    std::free(st);
    return nullptr;
  }
  st->twiddles = static_cast<rnn_kiss_fft_cpx*>(std::malloc(sizeof(rnn_kiss_fft_cpx) * nfft));
  st->bitrev = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * nfft));
  // calloc left both pointers null, so the free routine copes when either allocation fails.
  if (st->twiddles == nullptr || st->bitrev == nullptr) {
    rnn_opus_fft_free(st);
    return nullptr;
  }
  for (int k = 0; k < nfft; ++k) {
    const double phase = -2.0 * M_PI * k / nfft;
    st->twiddles[k] = {static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase))};
  }
  if (nfft == 1) {
    st->bitrev[0] = 0;
  } else {
    zvmorvik::kiss_fft::compute_bitrev_table(0, st->bitrev, 1, 1, st->factors);
  }
  return st;
}

void rnn_opus_fft_c(const rnn_kiss_fft_state* st, const rnn_kiss_fft_cpx* fin, rnn_kiss_fft_cpx* fout) {
  if (st == nullptr || fin == nullptr || fout == nullptr) return;
  for (int i = 0; i < st->nfft; ++i) {
    fout[st->bitrev[i]] = {fin[i].r * st->scale, fin[i].i * st->scale};
  }
  if (st->nfft > 1) zvmorvik::kiss_fft::Transform(st, fout);
}

void rnn_opus_ifft_c(const rnn_kiss_fft_state* st, const rnn_kiss_fft_cpx* fin, rnn_kiss_fft_cpx* fout) {
  if (st == nullptr || fin == nullptr || fout == nullptr) return;
  // Computes conj(FFT(conj(X))): signs flip here and again after the passes, so the forward
  // twiddles serve both directions.
  for (int i = 0; i < st->nfft; ++i) fout[st->bitrev[i]] = {fin[i].r, -fin[i].i};
  if (st->nfft > 1) zvmorvik::kiss_fft::Transform(st, fout);
  for (int i = 0; i < st->nfft; ++i) fout[i].i = -fout[i].i;
}

void rnn_opus_fft_free(rnn_kiss_fft_state* st) {
  if (st == nullptr) return;
  std::free(st->twiddles);
  std::free(st->bitrev);
  std::free(st);
}

}  // extern "C"

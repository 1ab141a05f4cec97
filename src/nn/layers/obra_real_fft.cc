#include "nn/layers/obra_real_fft.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace obra {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfSqrt2 = 0.70710678118654752f;
constexpr int32_t kMaxFactors = 30;

// One stage reads, for each k < l1, `ip` half-complex transforms of length
// `ido` (block k + l1*j holds the transform of sub-sequence j) and writes
// the half-complex transform of length ido*ip they make up, contiguously at
// block k of the output. `roots` holds cos/sin of 2 pi q / n.
struct Stage {
  int32_t ido;
  int32_t l1;
  int32_t ip;
  const float* roots;

  // Input element i of block (k, j) and output element i of part j of k.
  const float& CC(const float* cc, int32_t i, int32_t k, int32_t j) const {
    return cc[i + int64_t{ido} * (k + int64_t{l1} * j)];
  }
  float& CH(float* ch, int32_t i, int32_t j, int32_t k) const {
    return ch[i + int64_t{ido} * (j + int64_t{ip} * k)];
  }
  // e^(-i 2 pi j a / (ido*ip)) as (cos, sin): index q = j*a*l1 of the table.
  float Cos(int64_t q) const { return roots[2 * q]; }
  float Sin(int64_t q) const { return roots[2 * q + 1]; }
};

void dradf2(const Stage& s, const float* cc, float* ch) {
  const int32_t ido = s.ido;
  for (int32_t k = 0; k < s.l1; ++k) {
    s.CH(ch, 0, 0, k) = s.CC(cc, 0, k, 0) + s.CC(cc, 0, k, 1);
    s.CH(ch, ido - 1, 1, k) = s.CC(cc, 0, k, 0) - s.CC(cc, 0, k, 1);
  }
  if (ido < 2) return;
  if (ido > 2) {
    for (int32_t k = 0; k < s.l1; ++k) {
      for (int32_t i = 2; i < ido; i += 2) {
        const int32_t ic = ido - i;
        const int64_t q = int64_t{i / 2} * s.l1;
        const float wr = s.Cos(q), wi = s.Sin(q);
        const float tr2 = wr * s.CC(cc, i - 1, k, 1) + wi * s.CC(cc, i, k, 1);
        const float ti2 = wr * s.CC(cc, i, k, 1) - wi * s.CC(cc, i - 1, k, 1);
        s.CH(ch, i, 0, k) = s.CC(cc, i, k, 0) + ti2;
        s.CH(ch, ic, 1, k) = ti2 - s.CC(cc, i, k, 0);
        s.CH(ch, i - 1, 0, k) = s.CC(cc, i - 1, k, 0) + tr2;
        s.CH(ch, ic - 1, 1, k) = s.CC(cc, i - 1, k, 0) - tr2;
      }
    }
    if (ido % 2 == 1) return;
  }
  // Even ido: the middle (real) value of each half.
  for (int32_t k = 0; k < s.l1; ++k) {
    s.CH(ch, 0, 1, k) = -s.CC(cc, ido - 1, k, 1);
    s.CH(ch, ido - 1, 0, k) = s.CC(cc, ido - 1, k, 0);
  }
}

void dradf4(const Stage& s, const float* cc, float* ch) {
  const int32_t ido = s.ido;
  for (int32_t k = 0; k < s.l1; ++k) {
    const float tr1 = s.CC(cc, 0, k, 1) + s.CC(cc, 0, k, 3);
    const float tr2 = s.CC(cc, 0, k, 0) + s.CC(cc, 0, k, 2);
    s.CH(ch, 0, 0, k) = tr1 + tr2;
    s.CH(ch, ido - 1, 3, k) = tr2 - tr1;
    s.CH(ch, ido - 1, 1, k) = s.CC(cc, 0, k, 0) - s.CC(cc, 0, k, 2);
    s.CH(ch, 0, 2, k) = s.CC(cc, 0, k, 3) - s.CC(cc, 0, k, 1);
  }
  if (ido < 2) return;
  if (ido > 2) {
    for (int32_t k = 0; k < s.l1; ++k) {
      for (int32_t i = 2; i < ido; i += 2) {
        const int32_t ic = ido - i;
        const int64_t q = int64_t{i / 2} * s.l1;
        const float wr1 = s.Cos(q), wi1 = s.Sin(q);
        const float wr2 = s.Cos(2 * q), wi2 = s.Sin(2 * q);
        const float wr3 = s.Cos(3 * q), wi3 = s.Sin(3 * q);
        const float cr2 = wr1 * s.CC(cc, i - 1, k, 1) + wi1 * s.CC(cc, i, k, 1);
        const float ci2 = wr1 * s.CC(cc, i, k, 1) - wi1 * s.CC(cc, i - 1, k, 1);
        const float cr3 = wr2 * s.CC(cc, i - 1, k, 2) + wi2 * s.CC(cc, i, k, 2);
        const float ci3 = wr2 * s.CC(cc, i, k, 2) - wi2 * s.CC(cc, i - 1, k, 2);
        const float cr4 = wr3 * s.CC(cc, i - 1, k, 3) + wi3 * s.CC(cc, i, k, 3);
        const float ci4 = wr3 * s.CC(cc, i, k, 3) - wi3 * s.CC(cc, i - 1, k, 3);
        const float tr1 = cr2 + cr4;
        const float tr4 = cr4 - cr2;
        const float ti1 = ci2 + ci4;
        const float ti4 = ci2 - ci4;
        const float ti2 = s.CC(cc, i, k, 0) + ci3;
        const float ti3 = s.CC(cc, i, k, 0) - ci3;
        const float tr2 = s.CC(cc, i - 1, k, 0) + cr3;
        const float tr3 = s.CC(cc, i - 1, k, 0) - cr3;
        s.CH(ch, i - 1, 0, k) = tr1 + tr2;
        s.CH(ch, ic - 1, 3, k) = tr2 - tr1;
        s.CH(ch, i, 0, k) = ti1 + ti2;
        s.CH(ch, ic, 3, k) = ti1 - ti2;
        s.CH(ch, i - 1, 2, k) = ti4 + tr3;
        s.CH(ch, ic - 1, 1, k) = tr3 - ti4;
        s.CH(ch, i, 2, k) = tr4 + ti3;
        s.CH(ch, ic, 1, k) = tr4 - ti3;
      }
    }
    if (ido % 2 == 1) return;
  }
  // Even ido: the middle values, rotated by an eighth of a turn.
  for (int32_t k = 0; k < s.l1; ++k) {
    const float ti1 = -kHalfSqrt2 * (s.CC(cc, ido - 1, k, 1) + s.CC(cc, ido - 1, k, 3));
    const float tr1 = kHalfSqrt2 * (s.CC(cc, ido - 1, k, 1) - s.CC(cc, ido - 1, k, 3));
    s.CH(ch, ido - 1, 0, k) = tr1 + s.CC(cc, ido - 1, k, 0);
    s.CH(ch, ido - 1, 2, k) = s.CC(cc, ido - 1, k, 0) - tr1;
    s.CH(ch, 0, 1, k) = ti1 - s.CC(cc, ido - 1, k, 2);
    s.CH(ch, 0, 3, k) = ti1 + s.CC(cc, ido - 1, k, 2);
  }
}

// Any odd radix. The factor order puts every odd factor after the 4s and 2s
// in the list, so these stages run first and ido (a product of odd factors)
// is odd: each input holds its DC value and (ido-1)/2 complex pairs. Output
// bin m (m <= (L-1)/2, L = ido*ip) is sum_j W_L^(j*m) Z_j[m mod ido], the
// upper half of each Z_j taken as the conjugate of the lower.
void dradfg(const Stage& s, const float* cc, float* ch, int32_t n) {
  const int32_t ido = s.ido;
  const int32_t half = (ido - 1) / 2;
  const int64_t length = int64_t{ido} * s.ip;
  for (int32_t k = 0; k < s.l1; ++k) {
    float* y = &s.CH(ch, 0, 0, k);
    for (int64_t m = 0; m <= (length - 1) / 2; ++m) {
      const int32_t a = static_cast<int32_t>(m % ido);
      float re = 0.f;
      float im = 0.f;
      for (int32_t j = 0; j < s.ip; ++j) {
        float zr = s.CC(cc, 0, k, j);
        float zi = 0.f;
        if (a >= 1 && a <= half) {
          zr = s.CC(cc, 2 * a - 1, k, j);
          zi = s.CC(cc, 2 * a, k, j);
        } else if (a > half) {
          zr = s.CC(cc, 2 * (ido - a) - 1, k, j);
          zi = -s.CC(cc, 2 * (ido - a), k, j);
        }
        const int64_t q = (int64_t{j} * m * s.l1) % n;
        const float c = s.Cos(q), sn = s.Sin(q);
        re += zr * c + zi * sn;
        im += zi * c - zr * sn;
      }
      if (m == 0) {
        y[0] = re;
      } else {
        y[2 * m - 1] = re;
        y[2 * m] = im;
      }
    }
  }
}

}  // namespace

void kiss_drft_init(kft_t* plan) {
  const int32_t n = plan->n;
  float* roots = plan->table + n;
  const float argh = kTwoPi / static_cast<float>(n);
  for (int32_t q = 0; q < n; ++q) {
    const float arg = static_cast<float>(q) * argh;
    roots[2 * q] = std::cos(arg);
    roots[2 * q + 1] = std::sin(arg);
  }
  // Factors: 4, 2, 3, 5, then every odd number from 7; a 2 goes first.
  int32_t* ifac = plan->factors;
  int32_t nl = n;
  int32_t nf = 0;
  int32_t ntry = 0;
  for (int32_t j = 0; nl > 1 && nf < kMaxFactors; ++j) {
    static constexpr int32_t kFirstTries[4] = {4, 2, 3, 5};
    ntry = j < 4 ? kFirstTries[j] : ntry + 2;
    // Past 5 the tries are odd and rising: once ntry^2 exceeds what is left,
    // no smaller try divides it, so it is the last factor itself.
    if (j >= 4 && int64_t{ntry} * ntry > nl) ntry = nl;
    while (nl % ntry == 0 && nf < kMaxFactors) {
      ++nf;
      ifac[nf + 1] = ntry;
      nl /= ntry;
      if (ntry == 2 && nf != 1) {
        for (int32_t i = nf; i >= 2; --i) ifac[i + 1] = ifac[i];
        ifac[2] = 2;
      }
    }
  }
  ifac[0] = n;
  ifac[1] = nf;
}

void kiss_drft_forward(kft_t* plan, float* data) {
  const int32_t n = plan->n;
  const int32_t nf = plan->factors[1];
  const float* roots = plan->table + n;
  float* src = data;
  float* dst = plan->table;
  int32_t l2 = n;
  // Last factor first: the first stage has ido = 1 and no twiddles.
  for (int32_t k1 = 0; k1 < nf; ++k1) {
    const int32_t ip = plan->factors[nf - k1 + 1];
    const int32_t l1 = l2 / ip;
    const Stage stage{n / l2, l1, ip, roots};
    if (ip == 4) {
      dradf4(stage, src, dst);
    } else if (ip == 2) {
      dradf2(stage, src, dst);
    } else {
      dradfg(stage, src, dst, n);
    }
    std::swap(src, dst);
    l2 = l1;
  }
  if (src != data) std::memcpy(data, src, sizeof(float) * static_cast<size_t>(n));
}

kft_t* kiss_fft_init(int32_t n) {
  if (n < 1) return nullptr;
  auto* plan = new (std::nothrow) kft_t;
  if (plan == nullptr) return nullptr;
  plan->n = n;
  plan->table = new (std::nothrow) float[3 * static_cast<size_t>(n)]();
  if (plan->table == nullptr) {
    delete plan;
    return nullptr;
  }
  kiss_drft_init(plan);
  return plan;
}

void kiss_fft_uninit(kft_t* plan) {
  if (plan == nullptr) return;
  delete[] plan->table;
  delete plan;
}

void kiss_fft2(kft_t* plan, const float* in, float* out) {
  if (in != out) std::memcpy(out, in, sizeof(float) * static_cast<size_t>(plan->n));
  kiss_drft_forward(plan, out);
}

}  // namespace obra

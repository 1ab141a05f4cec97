/*
 * Finds all roots of a real polynomial as the eigenvalues of its companion matrix. MORVIK_hhqr
 * applies double-shift QR steps in real arithmetic and splits off one or two eigenvalues at a time
 * from the bottom of the matrix, which it destroys. The other entry points build the matrix, call
 * it and, in the pole variants, return the reciprocals of the roots. Coefficients run from the
 * constant term up, and the leading one must not be zero because the matrix is divided by it.
 */
#include "dsp/voice_changer_blocks/qr_roots.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "dsp/base/adsp_log.h"

namespace {

// Companion matrix of c[0..n] with c[n] as the leading coefficient.
void BuildCompanion(double* h, const double* c, int32_t n) {
  // The first row holds the negated, normalised coefficients and the subdiagonal holds ones. For 6
  // − 5x + x² the rows are {5, −6} and {1, 0}, with eigenvalues 2 and 3.
  for (int32_t i = 0; i < n * n; ++i) h[i] = 0.0;
  for (int32_t j = 0; j < n; ++j) h[j] = -c[n - 1 - j] / c[n];
  for (int32_t i = 1; i < n; ++i) h[i * n + i - 1] = 1.0;
}

double* AllocateMatrix(int32_t n) {
  return static_cast<double*>(std::malloc(sizeof(double) * static_cast<size_t>(n) * static_cast<size_t>(n)));
}

bool PoleOrderFits(int32_t n, const char* who) {
  if (n <= MORVIK_QRRT_1_MAX_ORDER) return true;
  MORVIK_ADSP_LOG("[zuboqr]%s refused n=%d\n", who, n);
  return false;
}

// Pole 1/x of the root x = u + i·v, rounded to 32 bits.
void Reciprocal(double u, double v, float* a, float* b) {
  // 1/(u + i·v) = (u − i·v)/m, hence the sign change: the root 3 + 4i gives 0.12 − 0.16i.
  const double m = u * u + v * v;
  *a = static_cast<float>(u * (1.0 / m));
  *b = static_cast<float>(-v * (1.0 / m));
}

}  // namespace

extern "C" {

int32_t MORVIK_hhqr(double* h, int32_t n, double* u, double* v, int32_t max_iterations, double eps) {
  auto H = [h, n](int32_t i, int32_t j) -> double& { return h[i * n + j]; };
  int32_t m = n;
  int32_t it = 0;
  while (m > 0) {
    // Walks up from the bottom until a subdiagonal entry is negligible beside its diagonal
    // neighbours; rows l..m−1 then form a block that can be treated alone.
    int32_t l = m - 1;
    while (l > 0 && std::fabs(H(l, l - 1)) > eps * (std::fabs(H(l - 1, l - 1)) + std::fabs(H(l, l)))) --l;
    if (l == m - 1) {
      u[m - 1] = H(m - 1, m - 1);
      v[m - 1] = 0.0;
      m -= 1;
      it = 0;
      continue;
    }
    // Sum and product of the eigenvalues of the trailing 2×2 block. They solve that block
    // directly, or serve as the implicit double shift, which stays real even for a complex pair.
    const double s = H(m - 1, m - 1) + H(m - 2, m - 2);
    const double c = H(m - 1, m - 1) * H(m - 2, m - 2) - H(m - 1, m - 2) * H(m - 2, m - 1);
    if (l == m - 2) {
      const double w = s * s - 4.0 * c;
      const double y = std::sqrt(std::fabs(w));
      if (w > 0.0) {
        // The root of larger magnitude comes first, from terms of equal sign, and the other
        // follows from the product; subtracting would lose digits when they differ widely. With s
        // = 5 and c = 6 this gives 3, then 6 / 3 = 2.
        u[m - 1] = s > 0.0 ? (s + y) / 2.0 : (s - y) / 2.0;
        u[m - 2] = c / u[m - 1];
        v[m - 1] = 0.0;
        v[m - 2] = 0.0;
      } else {
        u[m - 1] = s / 2.0;
        u[m - 2] = s / 2.0;
        v[m - 1] = y / 2.0;
        v[m - 2] = -y / 2.0;
      }
      m -= 2;
      it = 0;
      continue;
    }
    // The count restarts whenever eigenvalues split off, so the limit applies to each of them and
    // not to the whole matrix. On failure only entries m and above of u and v have been set.
    if (it >= max_iterations) {
      std::fputs("fail\n", stdout);
      return -1;
    }
    it += 1;
    // The sweep below reads these entries as its bulge but does not zero them after use, so
    // leftovers from the previous sweep are cleared here.
    for (int32_t j = l + 2; j < m; ++j) H(j, j - 2) = 0.0;
    for (int32_t j = l + 3; j < m; ++j) H(j, j - 3) = 0.0;
    for (int32_t k = l; k <= m - 2; ++k) {
      const bool last = k == m - 2;
      double p;
      double q;
      double r;
      if (k == l) {
        // First column of H² − s·H + c·I, which has just three non-zero entries. It starts the
        // sweep; later steps take the bulge left in column k − 1.
        p = H(l, l) * (H(l, l) - s) + H(l, l + 1) * H(l + 1, l) + c;
        q = H(l + 1, l) * (H(l, l) + H(l + 1, l + 1) - s);
        r = H(l + 1, l) * H(l + 2, l + 1);
      } else {
        p = H(k, k - 1);
        q = H(k + 1, k - 1);
        r = last ? 0.0 : H(k + 2, k - 1);
      }
      // Nothing to eliminate, and sigma would be 0 as a divisor.
      if (std::fabs(p) + std::fabs(q) + std::fabs(r) == 0.0) continue;
      double sigma = std::sqrt(p * p + q * q + r * r);
      // Giving sigma the sign of p keeps p + sigma away from cancellation. The symmetric reflector
      // t maps (p, q, r) to (−sigma, 0, 0): for (3, 4, 0), sigma is 5 and the second row gives
      // −0.8·3 + 0.6·4 = 0.
      if (p < 0.0) sigma = -sigma;
      if (k != l) H(k, k - 1) = -sigma;
      const double t11 = -p / sigma;
      const double t12 = -q / sigma;
      const double t13 = -r / sigma;
      const double t22 = -t11 - t13 * r / (p + sigma);
      const double t23 = t12 * r / (p + sigma);
      const double t33 = -t11 - t12 * q / (p + sigma);
      // Only columns and rows of the active block are updated, which is enough for eigenvalues but
      // leaves no usable triangular form of the whole matrix.
      for (int32_t j = k; j < m; ++j) {
        const double h0 = H(k, j);
        const double h1 = H(k + 1, j);
        if (last) {
          H(k, j) = t11 * h0 + t12 * h1;
          H(k + 1, j) = t12 * h0 + t22 * h1;
        } else {
          const double h2 = H(k + 2, j);
          H(k, j) = t11 * h0 + t12 * h1 + t13 * h2;
          H(k + 1, j) = t12 * h0 + t22 * h1 + t23 * h2;
          H(k + 2, j) = t13 * h0 + t23 * h1 + t33 * h2;
        }
      }
      // The column update reaches row k + 3 at most, which is where the bulge moves for the next
      // step.
      const int32_t top = k + 3 < m - 1 ? k + 3 : m - 1;
      for (int32_t i = l; i <= top; ++i) {
        const double h0 = H(i, k);
        const double h1 = H(i, k + 1);
        if (last) {
          H(i, k) = t11 * h0 + t12 * h1;
          H(i, k + 1) = t12 * h0 + t22 * h1;
        } else {
          const double h2 = H(i, k + 2);
          H(i, k) = t11 * h0 + t12 * h1 + t13 * h2;
          H(i, k + 1) = t12 * h0 + t22 * h1 + t23 * h2;
          H(i, k + 2) = t13 * h0 + t23 * h1 + t33 * h2;
        }
      }
    }
  }
  return 1;
}

int32_t MORVIK_qrrt(const double* c, int32_t n, double* u, double* v, int32_t max_iterations, double eps) {
  // An order below 1 has no roots and counts as success with nothing written.
  if (n < 1) return 1;
  double* h = AllocateMatrix(n);
  if (h == nullptr) return -1;
  BuildCompanion(h, c, n);
  const int32_t result = MORVIK_hhqr(h, n, u, v, max_iterations, eps);
  std::free(h);
  return result;
}

// Needs n·n doubles in work, whose contents are lost. Returns 2 when every root has modulus 1 or
// more, so no pole lies outside the unit circle, and 1 otherwise. A root at 0 has no reciprocal
// and gives −2.
int32_t MORVIK_qrrt_1_ab_work(const double* a, int32_t n, ComplexAbrw* out, int32_t max_iterations, double eps,
                              double* work) {
  if (n < 1) return 2;
  // The check must come before u and v are filled, as they are fixed arrays.
  if (!PoleOrderFits(n, "qrrt_1_ab")) return -1;
  double u[MORVIK_QRRT_1_MAX_ORDER];
  double v[MORVIK_QRRT_1_MAX_ORDER];
  BuildCompanion(work, a, n);
  const int32_t found = MORVIK_hhqr(work, n, u, v, max_iterations, eps);
  if (found <= 0) return found;
  int32_t result = 2;
  // All roots are examined before the first write, so out is untouched on failure. The squared
  // modulus suffices for comparing with 1, and the negated test puts a NaN in the result 1 case.
  for (int32_t i = 0; i < n; ++i) {
    const double m = u[i] * u[i] + v[i] * v[i];
    if (m == 0.0) return -2;
    if (!(m >= 1.0)) result = 1;
  }
  for (int32_t i = 0; i < n; ++i) Reciprocal(u[i], v[i], &out[i].a, &out[i].b);
  return result;
}

int32_t MORVIK_qrrt_1_ab(const double* a, int32_t n, ComplexAbrw* out, int32_t max_iterations, double eps) {
  if (n < 1) return 2;
  if (!PoleOrderFits(n, "qrrt_1_ab")) return -1;
  double* h = AllocateMatrix(n);
  if (h == nullptr) return -1;
  const int32_t result = MORVIK_qrrt_1_ab_work(a, n, out, max_iterations, eps, h);
  std::free(h);
  return result;
}

int32_t MORVIK_qrrt_1_rw(const double* a, int32_t n, ComplexAbrw* out, int32_t max_iterations, double eps) {
  if (n < 1) return 1;
  if (!PoleOrderFits(n, "qrrt_1_rw")) return -1;
  double* h = AllocateMatrix(n);
  if (h == nullptr) return -1;
  double u[MORVIK_QRRT_1_MAX_ORDER];
  double v[MORVIK_QRRT_1_MAX_ORDER];
  BuildCompanion(h, a, n);
  const int32_t result = MORVIK_hhqr(h, n, u, v, max_iterations, eps);
  std::free(h);
  if (result <= 0) return result;
  for (int32_t i = 0; i < n; ++i) {
    ComplexAbrw pole{};
    // The pole is rounded to 32 bits before the polar conversion, so both pole variants start from
    // the same rounded values.
    Reciprocal(u[i], v[i], &pole.a, &pole.b);
    out[i] = MORVIK_ab2rw(pole);
  }
  return result;
}

}  // extern "C"

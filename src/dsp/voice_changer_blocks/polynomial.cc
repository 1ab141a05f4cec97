/*
 * Multiplies and adds polynomials held as coefficient arrays, and expands poles into filter
 * polynomials by multiplying one small factor at a time. One convolution kernel does the products;
 * since it clears its output first, callers give it either copied inputs or a separate output
 * buffer. Design-time functions take heap memory for that, while MORVIK_zabroots2f alternates
 * between two stack buffers.
 */
#include "dsp/voice_changer_blocks/polynomial.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

// out[k] = Σ_i p[i]·q[k−i] for k < p_length + q_length − 1, each sum started
// at zero and accumulated with i ascending. out must not alias p or q.
template <typename T>
void Convolve(T* out, const T* p, int32_t p_length, const T* q, int32_t q_length) {
  const int32_t n = p_length + q_length - 1;
  for (int32_t k = 0; k < n; ++k) out[k] = T(0);
  for (int32_t i = 0; i < p_length; ++i) {
    for (int32_t j = 0; j < q_length; ++j) out[i + j] += p[i] * q[j];
  }
}

template <typename T>
void Multiply(T* out, int32_t* out_length, const T* p, int32_t p_length, const T* q, int32_t q_length) {
  if (out == nullptr) return;
  const int32_t pl = std::max(p_length, 0);
  const int32_t ql = std::max(q_length, 0);
  if ((pl > 0 && p == nullptr) || (ql > 0 && q == nullptr)) return;
  // The extra element keeps the request above zero bytes when both lengths are 0, where malloc may
  // return null without having failed.
  T* copy = static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(pl + ql + 1)));
  if (copy == nullptr) {
    MORVIK_ADSP_LOG("[zubopoly]Polynomial_MUT malloc fail\n");
    return;
  }
  T* pc = copy;
  T* qc = copy + pl;
  if (pl > 0) std::memcpy(pc, p, sizeof(T) * static_cast<size_t>(pl));
  if (ql > 0) std::memcpy(qc, q, sizeof(T) * static_cast<size_t>(ql));
  // Uses the lengths as given, not the clamped ones: 2 and 3 give 4 coefficients, while 0 and 3
  // give 2 zeros.
  const int32_t n = p_length + q_length - 1;
  for (int32_t k = 0; k < n; ++k) out[k] = T(0);
  if (pl > 0 && ql > 0) Convolve(out, pc, pl, qc, ql);
  if (out_length != nullptr) *out_length = n;
  std::free(copy);
}

// A NaN imaginary part counts as real, and so does −0. A negative one is not real: it marks the
// lower member of a conjugate pair.
bool IsRealPole(float b) { return b == 0.0f || b != b; }

}  // namespace

extern "C" {

void MORVIK_Polynomial_MUT(float* out, int32_t* out_length, const float* p, int32_t p_length, const float* q,
                           int32_t q_length) {
  Multiply(out, out_length, p, p_length, q, q_length);
}

void MORVIK_Polynomial_MUT_d(double* out, int32_t* out_length, const double* p, int32_t p_length, const double* q,
                             int32_t q_length) {
  Multiply(out, out_length, p, p_length, q, q_length);
}

void MORVIK_Rational_Fraction_ADD(float* num_out, int32_t* num_length, float* den_out, int32_t* den_length,
                                  const float* n1, int32_t n1_length, const float* d1, int32_t d1_length,
                                  const float* n2, int32_t n2_length, const float* d2, int32_t d2_length) {
  if (num_out == nullptr || den_out == nullptr || n1 == nullptr || d1 == nullptr || n2 == nullptr ||
      d2 == nullptr || n1_length < 1 || d1_length < 1 || n2_length < 1 || d2_length < 1) {
    return;
  }
  const int32_t l1 = n1_length + d2_length - 1;
  const int32_t l2 = n2_length + d1_length - 1;
  const int32_t ld = d1_length + d2_length - 1;
  // One block holds both cross products and the denominator. The outputs are written only after
  // all three are complete, so they may overlap the inputs.
  float* work = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(l1 + l2 + ld)));
  if (work == nullptr) {
    MORVIK_ADSP_LOG("[zubopoly]Rational_Fraction_ADD malloc fail\n");
    return;
  }
  float* p1 = work;
  float* p2 = work + l1;
  float* den = work + l1 + l2;
  Convolve(p1, n1, n1_length, d2, d2_length);
  Convolve(p2, d1, d1_length, n2, n2_length);
  Convolve(den, d1, d1_length, d2, d2_length);
  // The cross products can differ in length; the shorter one adds nothing to the high powers. For
  // 1/(1 − 0.5x) + 1/(1 − 0.25x) they are {1, −0.25} and {1, −0.5}, giving {2, −0.75} over {1,
  // −0.75, 0.125}.
  const int32_t ln = std::max(l1, l2);
  for (int32_t k = 0; k < ln; ++k) num_out[k] = 0.0f;
  for (int32_t k = 0; k < l1; ++k) num_out[k] += p1[k];
  for (int32_t k = 0; k < l2; ++k) num_out[k] += p2[k];
  std::memcpy(den_out, den, sizeof(float) * static_cast<size_t>(ld));
  if (num_length != nullptr) *num_length = ln;
  if (den_length != nullptr) *den_length = ld;
  std::free(work);
}

void MORVIK_aroot2f(float* out, float a) {
  out[0] = 1.0f;
  out[1] = -a;
}

// The poles 0.5 ± 0.5i give {1, −1, 0.5}; the sign of b has no effect.
void MORVIK_abroot2f_2(float* out, float a, float b) {
  out[0] = 1.0f;
  out[1] = -2.0f * a;
  out[2] = a * a + b * b;
}

void MORVIK_abroots2f(float* out, int32_t n, const ComplexAbrw* records) {
  if (out == nullptr || records == nullptr) return;
  MORVIK_abroot2f_2(out, records[0].a, records[0].b);
  int32_t length = 3;
  // Each record stands for a whole pair, so n = 6 reads records 0..2. Passing out as both input
  // and output relies on the copy made by MORVIK_Polynomial_MUT.
  for (int32_t i = 1; i < n / 2; ++i) {
    float factor[3];
    MORVIK_abroot2f_2(factor, records[i].a, records[i].b);
    MORVIK_Polynomial_MUT(out, &length, out, length, factor, 3);
  }
}

int32_t MORVIK_zabroots2f(float* out, int32_t n, const ComplexAbrw* records) {
  if (out == nullptr || records == nullptr || n < 0) return 0;
  const ComplexAbrw* pairs[MORVIK_ZABROOTS_MAX];
  float reals[MORVIK_ZABROOTS_MAX];
  int32_t pair_count = 0;
  int32_t real_count = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Only the upper member of a pair is collected, as its factor already covers the conjugate.
    if (records[i].b > 0.0f) {
      if (pair_count == MORVIK_ZABROOTS_MAX) return 0;
      pairs[pair_count++] = &records[i];
    } else if (IsRealPole(records[i].b)) {
      if (real_count == MORVIK_ZABROOTS_MAX) return 0;
      reals[real_count++] = records[i].a;
    }
  }
  // Each collected pair must account for two records. Imaginary parts 0.5, −0.5, 0 give 2·1 + 1 =
  // 3 and pass; without the −0.5 the total is 3 against n = 2 and the call fails. This also
  // ensures that the final length is n + 1.
  if (2 * pair_count + real_count != n) return 0;
  // Two fixed arrays take turns as product and factor input.
  float buffers[2][2 * MORVIK_ZABROOTS_MAX + MORVIK_ZABROOTS_MAX + 1];
  float* product = buffers[0];
  float* next = buffers[1];
  // Starting from the constant 1 makes n = 0 yield {1} and lets the real factors work without any
  // pair.
  int32_t length = 1;
  product[0] = 1.0f;
  if (pair_count > 0) {
    MORVIK_abroot2f_2(product, pairs[0]->a, pairs[0]->b);
    length = 3;
  }
  for (int32_t i = 1; i < pair_count; ++i) {
    float factor[3];
    MORVIK_abroot2f_2(factor, pairs[i]->a, pairs[i]->b);
    // Convolve must not write over its input, so the product goes to the other buffer and the
    // pointers swap.
    Convolve(next, product, length, factor, 3);
    length += 2;
    std::swap(product, next);
  }
  for (int32_t i = 0; i < real_count; ++i) {
    float factor[2];
    MORVIK_aroot2f(factor, reals[i]);
    Convolve(next, product, length, factor, 2);
    length += 1;
    std::swap(product, next);
  }
  std::memcpy(out, product, sizeof(float) * static_cast<size_t>(n + 1));
  return 1;
}

}  // extern "C"

#include "dsp/voice_changer_blocks/polynomial.h"

#include <cstdlib>
#include <cstring>

#include "dsp/base/adsp_log.h"

namespace {

template <typename T>
void Multiply(T* out, int32_t* out_length, const T* p, int32_t p_length, const T* q, int32_t q_length) {
  if (out == nullptr || p == nullptr || q == nullptr || p_length < 1 || q_length < 1) return;
  T* copy = static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(p_length + q_length)));
  if (copy == nullptr) {
    MORVIK_ADSP_LOG("[zubopoly]Polynomial_MUT malloc fail\n");
    return;
  }
  T* pc = copy;
  T* qc = copy + p_length;
  std::memcpy(pc, p, sizeof(T) * static_cast<size_t>(p_length));
  std::memcpy(qc, q, sizeof(T) * static_cast<size_t>(q_length));
  const int32_t n = p_length + q_length - 1;
  for (int32_t k = 0; k < n; ++k) out[k] = T(0);
  for (int32_t i = 0; i < p_length; ++i) {
    for (int32_t j = 0; j < q_length; ++j) out[i + j] += pc[i] * qc[j];
  }
  if (out_length != nullptr) *out_length = n;
  std::free(copy);
}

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

}  // extern "C"

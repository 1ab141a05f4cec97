// The canceller's 128-point real DFT. A direct transform over a shared
// twiddle table (built once, read-only afterwards): exact for this one size and
// free of per-call state, so any number of cancellers may run on any threads.
#include <cmath>
#include <cstring>

#include "dsp/aec/block_aec.h"

namespace {

struct Twiddles {
  float c[128];
  float s[128];
};

const Twiddles& Table() {
  static const Twiddles* t = [] {
    auto* tw = new Twiddles();
    for (int i = 0; i < 128; ++i) {
      tw->c[i] = static_cast<float>(std::cos(2.0 * M_PI * i / 128.0));
      tw->s[i] = static_cast<float>(std::sin(2.0 * M_PI * i / 128.0));
    }
    return tw;
  }();
  return *t;
}

}  // namespace

extern "C" {

void MORVIK_ulma_aec_rdft_init(void) { (void)Table(); }

void MORVIK_ulma_aec_rdft_forward_128(float* a) {
  const Twiddles& t = Table();
  float out[128];
  for (int k = 0; k <= 64; ++k) {
    float re = 0.0f, im = 0.0f;  // im = Σ a[j]·sin(2πjk/128) = −Im X[k]
    for (int j = 0; j < 128; ++j) {
      const int idx = (j * k) & 127;
      re += a[j] * t.c[idx];
      im += a[j] * t.s[idx];
    }
    if (k == 0) {
      out[0] = re;
    } else if (k == 64) {
      out[1] = re;
    } else {
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
  }
  std::memcpy(a, out, sizeof(out));
}

void MORVIK_ulma_aec_rdft_inverse_128(float* a) {
  // x[j] = ½X0 + ½(−1)^j X64 + Σ_{k=1..63} (Re Xk cos + (−Im Xk) sin): the
  // forward then inverse pair scales by 64.
  const Twiddles& t = Table();
  float out[128];
  for (int j = 0; j < 128; ++j) {
    float v = 0.5f * a[0] + 0.5f * ((j & 1) ? -a[1] : a[1]);
    for (int k = 1; k < 64; ++k) {
      const int idx = (j * k) & 127;
      v += a[2 * k] * t.c[idx] + a[2 * k + 1] * t.s[idx];
    }
    out[j] = v;
  }
  std::memcpy(a, out, sizeof(out));
}

int32_t MORVIK_aec_fft_init(int32_t n) {
  if (n != 128) return -1;
  MORVIK_ulma_aec_rdft_init();
  return 0;
}

int32_t MORVIK_aec_fft(const float* in, float* out, int32_t n) {
  if (n != 128 || in == nullptr || out == nullptr) return -1;
  for (int i = 0; i < 128; ++i) out[i] = in[i] / 128.0f;
  MORVIK_ulma_aec_rdft_forward_128(out);
  return 0;
}

int32_t MORVIK_aec_ifft(const float* in, float* out, int32_t n) {
  if (n != 128 || in == nullptr || out == nullptr) return -1;
  for (int i = 0; i < 128; ++i) out[i] = 2.0f * in[i];
  MORVIK_ulma_aec_rdft_inverse_128(out);
  return 0;
}

}  // extern "C"
